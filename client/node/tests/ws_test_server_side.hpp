// The test websocket server's side of a connection, as the scripts use it.
// Included only by ws_test_server_plain_side.cpp and
// ws_test_server_tls_side.cpp.
#pragma once

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "ws_test_server_websocket.hpp"

namespace velnor::testing::ws_server {

// Uses a new buffer for each call and waits for a whole message, however many frames it came in.
// On failure it sets ended, logs the same text and returns nullopt, which is what stops echo().
template <class Next>
awaitable<std::optional<std::string>> SideOf<Next>::read() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    if (ec) {
        ended = ec == websocket::error::closed ? "closed" : ec.message();
        log_.with([&](Log& l) { l.ends.push_back(ended); });
        co_return std::nullopt;
    }
    binary = ws_.got_binary();
    co_return beast::buffers_to_string(buffer.data());
}

template <class Next>
awaitable<bool> SideOf<Next>::write_text(std::string text) {
    // The text or binary setting stays on the stream, so each write sets its own kind first.
    ws_.text(true);
    // The buffer only points at text, which lives in the coroutine's frame until the write is
    // done.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    co_return !ec;
}

template <class Next>
awaitable<bool> SideOf<Next>::write_binary(std::string bytes) {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), kTuple);
    co_return !ec;
}

template <class Next>
awaitable<bool> SideOf<Next>::ping(std::string payload) {
    // A ping payload holds at most 125 bytes; Beast's fixed-size string throws on more.
    const websocket::ping_data data(payload.data(), payload.size());
    auto [ec] = co_await ws_.async_ping(data, kTuple);
    co_return !ec;
}

template <class Next>
awaitable<void> SideOf<Next>::close(std::uint16_t code, std::string reason) {
    const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    // Sends the close frame and waits for the peer's; an error here is dropped.
    auto [ec] = co_await ws_.async_close(why, kTuple);
    (void)ec;
}

template <class Next>
void SideOf<Next>::drop() {
    // Closing is best effort: an error, such as from a socket already closed, is ignored.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
}

}  // namespace velnor::testing::ws_server
