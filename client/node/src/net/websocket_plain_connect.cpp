// ws:// connections: resolve and connect.
#include "net/websocket_plain.hpp"
#include "net/websocket_stream_connect.hpp"

namespace velnor::net::detail {

template asio::awaitable<Status<WsError>> StreamConnection<PlainTraits>::connect_steps(
    const WsUrl&);

}  // namespace velnor::net::detail
