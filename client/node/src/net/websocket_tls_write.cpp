// wss:// connections: sends, pings and the close handshake.
#include "net/websocket_stream_write.hpp"
#include "net/websocket_tls.hpp"

namespace velnor::net::detail {

// The text is taken by value and moved into the write, so it stays alive while the coroutine waits
// for its turn behind other writes.
template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::send_text(std::string);
template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::send_binary(std::string);
template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::ping();
// Waits its turn like a send, and its time limit starts only when that turn comes. It returns
// nothing, since the socket is dropped whether or not the close handshake succeeds.
template asio::awaitable<void> StreamConnection<TlsTraits>::close();
template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::write_here(
    std::shared_ptr<TlsConnection>, WriteKind, std::string);
template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::write_now(WriteKind,
                                                                                 std::string);

}  // namespace velnor::net::detail
