// The node's connections to the pool's hub, one after another: connect, the
// signed handshake, the joined session and its end (the running assignment
// is parked for the next session). The decisions are the core's
// (core.hpp); this part waits, reads and sends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pool/session/assignment_state.hpp"
#include "pool/session/backoff.hpp"
#include "pool/session/core.hpp"
#include "pool/session/session_context.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool {

// The session's clocks; tests shorten them.
struct SessionTiming {
    std::chrono::milliseconds ping{10'000};  // websocket ping; telemetry every sixth
    // No frame from the hub this long ends the session (VELNOR_POOL_PONG_SECS,
    // read once by the run); 2^64 - 1 s: never.
    WholeSecs silence = kDefaultSilenceLimit;
    std::chrono::milliseconds handshake{10'000};  // each read before the session is joined
    // The close handshake at the end: a hub that does not answer it is
    // dropped after this, so it holds up neither the next session nor
    // shutdown.
    std::chrono::milliseconds close{2'000};
    std::chrono::steady_clock::duration parked_role_limit = kParkedRoleLimit;
};

struct SessionOptions {
    // The hub order key the sessions trust: 64 hex digits, or "unset", with
    // which every order is refused. The run passes the build's.
    std::string hub_order_key;
    SessionTiming timing = {};
    SessionBackoff backoff = {};
};

// Runs hub sessions one after another until shutdown, waiting between them
// as `options.backoff` says (plus jitter) and logging each failed one.
boost::asio::awaitable<void> run_session_loop(std::shared_ptr<SessionContext> sctx,
                                              runtime::CancellationToken shutdown,
                                              SessionOptions options);

// Stops the role still parked when the node shuts down, and waits for it.
boost::asio::awaitable<void> stop_parked_role(SessionContext& sctx);

}  // namespace velnor::node::pool
