// Coordinator mode: the node program run without arguments.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app_error.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::coordinator {

// Runs coordinator mode until the shutdown token is cancelled.
boost::asio::awaitable<Status<AppError>> run_coordinator_node(const config::NodeConfig& cfg,
                                                              runtime::CancellationToken shutdown);

}  // namespace velnor::node::coordinator
