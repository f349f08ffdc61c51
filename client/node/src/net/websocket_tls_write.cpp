// wss:// connections: sends, pings and the close handshake.
#include "net/websocket_stream_write.hpp"
#include "net/websocket_tls.hpp"

namespace velnor::net::detail {

template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::send_text(std::string);
template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::send_binary(std::string);
template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::ping();
template asio::awaitable<void> StreamConnection<TlsTraits>::close();
template asio::awaitable<void> StreamConnection<TlsTraits>::half_close();
template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::send_binary_view(
    std::span<const char>);
template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::write_here(
    std::shared_ptr<TlsConnection>, WriteKind, std::string, std::span<const char>);
template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::write_now(
    WriteKind, std::string, std::span<const char>);

}  // namespace velnor::net::detail
