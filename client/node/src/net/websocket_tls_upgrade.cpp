// wss:// connections: the websocket upgrade over TLS.
#include "net/websocket_stream_upgrade.hpp"
#include "net/websocket_tls.hpp"

namespace velnor::net::detail {

template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::upgrade(const WsUrl&);

}  // namespace velnor::net::detail
