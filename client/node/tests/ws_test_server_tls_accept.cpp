// The test websocket server's TLS connections: the upgrade and the script.
#include "ws_test_server_accept.hpp"

namespace velnor::testing::ws_server {

template awaitable<void> accept_and_run(websocket::stream<net::detail::TlsStream>&,
                                        http::request<http::string_body>, Serving&);

}  // namespace velnor::testing::ws_server
