// Pool mode from start to stop.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "app_error.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "pool/environment.hpp"
#include "pool/session/backoff.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool {

// The run's waits; tests shorten them.
struct PoolRunTiming {
    SessionBackoff backoff;
    std::chrono::milliseconds lock_retry{1'000};
};

// Runs pool mode until the shutdown token is cancelled. `env` is the
// environment as read once at start-up (read_pool_environment()).
boost::asio::awaitable<Status<AppError>> run_pool_node(const config::NodeConfig& cfg,
                                                       PoolEnvironment env,
                                                       runtime::CancellationToken shutdown,
                                                       PoolRunTiming timing = {});

}  // namespace velnor::node::pool
