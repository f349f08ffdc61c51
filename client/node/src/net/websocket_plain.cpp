// ws:// connections: made here, with their connect as a whole and its time
// limits. The steps, the reader and the writes have files of their own.
#include "net/websocket_plain.hpp"
#include "net/websocket_stream_open.hpp"

namespace velnor::net::detail {

// The caller waits here while open_here() runs on the strand; cancelling the caller does not stop
// the connect, but cancelling the token does.
template asio::awaitable<Status<WsError>> StreamConnection<PlainTraits>::open(
    WsUrl, runtime::CancellationToken);
// Only posts to the strand; the posted handler holds a shared_ptr, so the connection outlives the
// owner that drops it.
template void StreamConnection<PlainTraits>::abandon();
template std::shared_ptr<asio::steady_timer> StreamConnection<PlainTraits>::arm(
    std::chrono::milliseconds, WsError);
template asio::awaitable<void> StreamConnection<PlainTraits>::watch(
    std::shared_ptr<PlainConnection>, std::shared_ptr<asio::steady_timer>, WsError);
template asio::awaitable<void> StreamConnection<PlainTraits>::watch_token(
    std::shared_ptr<PlainConnection>, std::shared_ptr<asio::steady_timer>,
    runtime::CancellationToken);
// Result and notify are shared because giving up does not wait for the steps: a slow name
// resolution may still write its result after open_here() has returned.
template asio::awaitable<void> StreamConnection<PlainTraits>::run_connect_steps(
    std::shared_ptr<PlainConnection>, WsUrl, std::shared_ptr<Status<WsError>>,
    std::shared_ptr<runtime::Notify>);
template asio::awaitable<Status<WsError>> StreamConnection<PlainTraits>::open_here(
    std::shared_ptr<PlainConnection>, WsUrl, runtime::CancellationToken);

std::shared_ptr<WsConnection> make_plain_connection(asio::any_io_executor strand,
                                                    const WsOptions& options) {
    // Extra is empty here, but the constructor dereferences the pointer, so it must not be null.
    return std::make_shared<PlainConnection>(std::move(strand), options,
                                             std::make_unique<PlainTraits::Extra>());
}

}  // namespace velnor::net::detail
