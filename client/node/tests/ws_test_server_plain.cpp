// The test websocket server's plain connections: the upgrade request.
#include "ws_test_server_websocket.hpp"

namespace velnor::testing::ws_server {

awaitable<void> serve_plain(tcp::socket socket, Serving& serving) {
    co_await run_websocket(std::move(socket), serving);
}

}  // namespace velnor::testing::ws_server
