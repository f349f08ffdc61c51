// ws:// connections: the websocket upgrade.
#include "net/websocket_plain.hpp"
#include "net/websocket_stream_upgrade.hpp"

namespace velnor::net::detail {

template asio::awaitable<Status<WsError>> StreamConnection<PlainTraits>::upgrade(const WsUrl&);

}  // namespace velnor::net::detail
