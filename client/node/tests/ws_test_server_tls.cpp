// The test websocket server's TLS connections: the upgrade request over TLS.
#include "ws_test_server_websocket.hpp"

namespace velnor::testing::ws_server {

awaitable<void> serve_tls(net::detail::TlsStream stream, Serving& serving) {
    co_await run_websocket(std::move(stream), serving);
}

}  // namespace velnor::testing::ws_server
