// ws:// connections: the reader task.
#include "net/websocket_plain.hpp"
#include "net/websocket_stream_read.hpp"

namespace velnor::net::detail {

template void StreamConnection<PlainTraits>::start_reader();
// Waits for room in the queue before it reads, so a slow consumer holds back the socket instead of
// growing memory.
template asio::awaitable<void> StreamConnection<PlainTraits>::read_loop(
    std::shared_ptr<PlainConnection>);
template WsError StreamConnection<PlainTraits>::read_error(const error_code&) const;

}  // namespace velnor::net::detail
