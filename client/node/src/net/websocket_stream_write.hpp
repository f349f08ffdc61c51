// StreamConnection's writes: sends, pings and the close handshake, one at a
// time on the strand, each within its own time limit. Included only by
// websocket_plain_write.cpp and websocket_tls_write.cpp.
#pragma once

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/error.hpp>

#include "net/websocket_stream.hpp"

namespace velnor::net::detail {

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::send_text(std::string text) {
    co_return co_await asio::co_spawn(
        strand_, write_here(this->shared_from_this(), WriteKind::text, std::move(text)),
        asio::use_awaitable);
}

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::send_binary(std::string bytes) {
    co_return co_await asio::co_spawn(
        strand_, write_here(this->shared_from_this(), WriteKind::binary, std::move(bytes)),
        asio::use_awaitable);
}

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::ping() {
    co_return co_await asio::co_spawn(
        strand_, write_here(this->shared_from_this(), WriteKind::ping, std::string()),
        asio::use_awaitable);
}

template <class Traits>
asio::awaitable<void> StreamConnection<Traits>::close() {
    co_await asio::co_spawn(strand_,
                            write_here(this->shared_from_this(), WriteKind::close, std::string()),
                            asio::use_awaitable);
}

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::write_here(
    std::shared_ptr<StreamConnection> self, WriteKind kind, std::string payload) {
    co_await asio::this_coro::reset_cancellation_state(kIgnoreCancellation);
    // One write at a time; everything here runs on the strand.
    while (self->writing_)
        co_await self->write_free_.notified();
    self->writing_ = true;
    auto result = co_await self->write_now(kind, std::move(payload));
    self->writing_ = false;
    self->write_free_.notify();
    co_return result;
}

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::write_now(WriteKind kind,
                                                                     std::string payload) {
    if (broken_)
        co_return Err(*broken_);
    if (abandoned_)
        co_return Err(WsError{WsErrorKind::closed, "the connection was dropped"});
    if (ended_ && kind != WriteKind::close)
        co_return Err(*ended_);
    const std::chrono::milliseconds limit =
        kind == WriteKind::close ? options().close_timeout : options().write_timeout;
    auto deadline =
        arm(limit, WsError{WsErrorKind::timeout,
                           fmt::format("a write timed out after {}", seconds_text(limit))});
    error_code ec;
    switch (kind) {
        case WriteKind::text:
        case WriteKind::binary: {
            // Each message sets its own kind: writes take turns on the strand.
            ws_.text(kind == WriteKind::text);
            auto [write_ec, written] = co_await ws_.async_write(asio::buffer(payload), kTuple);
            ec = write_ec;
            break;
        }
        case WriteKind::ping: {
            const websocket::ping_data empty;
            auto [ping_ec] = co_await ws_.async_ping(empty, kTuple);
            ec = ping_ec;
            break;
        }
        case WriteKind::close: {
            closing_ = true;
            if (ws_.is_open()) {
                auto [close_ec] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
                ec = close_ec;
            }
            // Whatever the outcome, the connection is finished with.
            drop_socket();
            break;
        }
    }
    deadline->cancel();
    if (broken_)
        co_return Err(*broken_);
    if (ec && kind != WriteKind::close) {
        // The stream ended while this write waited for its turn.
        if (ended_)
            co_return Err(*ended_);
        co_return Err(WsError{
            ec == websocket::error::closed ? WsErrorKind::closed : WsErrorKind::io, ec.message()});
    }
    co_return Ok{};
}

}  // namespace velnor::net::detail
