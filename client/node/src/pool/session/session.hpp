// One connection of the node to the pool's hub: connect, the signed
// handshake, the session loop, and its end (the running assignment is
// parked for the next session).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/context.hpp"
#include "pool/session/backoff.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool {

// The session's clocks; tests shorten them.
struct SessionTiming {
    std::chrono::milliseconds ping{10'000};       // websocket ping; telemetry every sixth
    std::chrono::milliseconds handshake{10'000};  // each read before the session is joined
    std::chrono::steady_clock::duration parked_role_limit = std::chrono::seconds(315'360'000);
};

// Runs one session to its end. Ends without error on shutdown, a wallet
// change, or the hub closing; else with the error text.
boost::asio::awaitable<Status<std::string>> run_hub_session(std::shared_ptr<SessionContext> sctx,
                                                            runtime::CancellationToken shutdown,
                                                            SessionTiming timing = {});

// Runs hub sessions one after another until shutdown, waiting between them
// as `backoff` says (plus jitter) and logging each failed one.
boost::asio::awaitable<void> run_session_loop(std::shared_ptr<SessionContext> sctx,
                                              runtime::CancellationToken shutdown,
                                              SessionBackoff backoff = {},
                                              SessionTiming timing = {});

// Stops the role still parked when the node shuts down, and waits for it.
boost::asio::awaitable<void> stop_parked_role(SessionContext& sctx);

}  // namespace velnor::node::pool
