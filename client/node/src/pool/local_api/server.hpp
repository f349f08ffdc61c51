// The local API's server: HTTP on 127.0.0.1 only, for programs on this
// machine (the tray app, `velnor-node ctl`, anything that speaks the OpenAI
// completion API). Routes and the loopback guard are in router.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_server.hpp"
#include "pool/node/context.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool::local_api {

inline constexpr std::string_view local_api_log_target = "velnor_node::pool::local_api";

struct LocalApiOptions {
    // Binding is tried this often, `bind_retry` apart, before the node gives
    // up on its local API.
    unsigned bind_attempts = 1;
    std::chrono::milliseconds bind_retry{1000};
    // How long each connection waits for its caller's bytes.
    net::ReadDeadlines deadlines{};
    // With more connections open than this, the oldest one is asked to
    // close: at once when it waits for its next request, after its answer
    // otherwise. Each open connection holds a descriptor of the node's, and
    // the node needs its descriptors for its engines, links and files.
    std::size_t max_connections = 256;
};

// A node started by its predecessor (VELNOR_RESTARTED) waits up to a minute
// for the old process to free the port; any other node tries once, so a
// second node on the same port learns it at once.
unsigned local_api_bind_attempts(bool restarted);

// Binds 127.0.0.1:`port` ("Local API listening", or after the last failed
// attempt the warning "Local API could not bind; spending disabled" and the
// task ends while the node runs on) and serves every connection on a task
// of its own until `shutdown` is cancelled; then it accepts nothing more
// and returns once the open connections have finished their answers.
boost::asio::awaitable<void> serve_local_api(std::shared_ptr<PoolContext> ctx, std::uint16_t port,
                                             runtime::CancellationToken shutdown,
                                             LocalApiOptions options = {});

// The same server around any handler (serve_local_api gives it the router
// of build_local_router). Accepting costs the same however many
// connections are open: each one leaves the server's list by itself when it
// ends.
boost::asio::awaitable<void> serve_local_router(std::shared_ptr<net::HttpRequestHandler> router,
                                                std::uint16_t port,
                                                runtime::CancellationToken shutdown,
                                                LocalApiOptions options = {});

}  // namespace velnor::node::pool::local_api
