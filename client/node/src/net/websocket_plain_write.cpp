// ws:// connections: sends, pings and the close handshake.
#include "net/websocket_plain.hpp"
#include "net/websocket_stream_write.hpp"

namespace velnor::net::detail {

// The text is taken by value and lives in the coroutine's frame, so the caller's own string need
// not outlast the send.
template asio::awaitable<Status<WsError>> StreamConnection<PlainTraits>::send_text(std::string);
template asio::awaitable<Status<WsError>> StreamConnection<PlainTraits>::send_binary(std::string);
template asio::awaitable<Status<WsError>> StreamConnection<PlainTraits>::ping();
template asio::awaitable<void> StreamConnection<PlainTraits>::close();
// Static, with the connection passed as a shared_ptr: the suspended coroutine itself keeps the
// connection alive.
template asio::awaitable<Status<WsError>> StreamConnection<PlainTraits>::write_here(
    std::shared_ptr<PlainConnection>, WriteKind, std::string);
template asio::awaitable<Status<WsError>> StreamConnection<PlainTraits>::write_now(WriteKind,
                                                                                   std::string);

}  // namespace velnor::net::detail
