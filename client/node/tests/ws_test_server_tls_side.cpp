// The test websocket server's TLS connections: the scripts' side.
#include "ws_test_server_side.hpp"

namespace velnor::testing::ws_server {

template class SideOf<net::detail::TlsStream>;

}  // namespace velnor::testing::ws_server
