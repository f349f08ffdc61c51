// wss:// connections: the reader task.
#include "net/websocket_stream_read.hpp"
#include "net/websocket_tls.hpp"

namespace velnor::net::detail {

// The definitions come from the included template header; instantiating them here gives the
// program one compiled copy for TLS.
template void StreamConnection<TlsTraits>::start_reader();
// The shared pointer is taken by value, so the coroutine's frame keeps the connection alive until
// the loop ends.
template asio::awaitable<void> StreamConnection<TlsTraits>::read_loop(
    std::shared_ptr<TlsConnection>);
template WsError StreamConnection<TlsTraits>::read_error(const error_code&) const;

}  // namespace velnor::net::detail
