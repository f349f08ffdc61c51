// The test websocket server's plain connections: the scripts' side.
#include "ws_test_server_side.hpp"

namespace velnor::testing::ws_server {

template class SideOf<tcp::socket>;

}  // namespace velnor::testing::ws_server
