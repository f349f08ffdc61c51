// StreamConnection's writes: sends, pings and the close handshake, one at a
// time on the strand, each within its own time limit. Included only by
// websocket_plain_write.cpp and websocket_tls_write.cpp.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include "net/websocket_stream.hpp"

namespace velnor::net::detail {

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::send_text(std::string text) {
    co_return co_await on_strand(
        write_here(this->shared_from_this(), WriteKind::text, std::move(text)));
}

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::send_binary(std::string bytes) {
    co_return co_await on_strand(
        write_here(this->shared_from_this(), WriteKind::binary, std::move(bytes)));
}

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::send_binary_view(
    std::span<const char> bytes) {
    co_return co_await on_strand(
        write_here(this->shared_from_this(), WriteKind::binary, std::string(), bytes));
}

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::ping() {
    co_return co_await on_strand(
        write_here(this->shared_from_this(), WriteKind::ping, std::string()));
}

template <class Traits>
asio::awaitable<void> StreamConnection<Traits>::close() {
    co_await on_strand(write_here(this->shared_from_this(), WriteKind::close, std::string()));
}

template <class Traits>
asio::awaitable<void> StreamConnection<Traits>::half_close() {
    co_await on_strand(write_here(this->shared_from_this(), WriteKind::half_close, std::string()));
}

// A client's close frame with code 1000, masked as every frame from a client
// must be.
inline std::string masked_close_frame() {
    std::random_device random;
    const std::uint32_t key = random();
    const unsigned char mask[4] = {
        static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
        static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
    const unsigned char code[2] = {0x03, 0xE8};
    std::string frame;
    frame.push_back(static_cast<char>(0x88));  // final, close
    frame.push_back(static_cast<char>(0x80 | 2));
    frame.append(reinterpret_cast<const char*>(mask), 4);
    frame.push_back(static_cast<char>(code[0] ^ mask[0]));
    frame.push_back(static_cast<char>(code[1] ^ mask[1]));
    return frame;
}

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::write_here(
    std::shared_ptr<StreamConnection> self, WriteKind kind, std::string payload,
    std::span<const char> borrowed) {
    // One write at a time; everything here runs on the strand.
    while (self->writing_)
        co_await self->write_free_.notified();
    self->writing_ = true;
    auto result = co_await self->write_now(kind, std::move(payload), borrowed);
    self->writing_ = false;
    self->write_free_.notify();
    co_return result;
}

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::write_now(
    WriteKind kind, std::string payload, std::span<const char> borrowed) {
    if (broken_)
        co_return Err(*broken_);
    if (abandoned_)
        co_return Err(WsError{WsErrorKind::closed, "the connection was dropped"});
    if (half_closed_) {
        if (kind == WriteKind::close) {
            closing_ = true;
            drop_socket();
            co_return Ok{};
        }
        co_return Err(WsError{WsErrorKind::closed, "the websocket is closed"});
    }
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
            const asio::const_buffer data =
                borrowed.data() != nullptr ? asio::const_buffer(borrowed.data(), borrowed.size())
                                           : asio::const_buffer(payload.data(), payload.size());
            auto [write_ec, written] = co_await ws_.async_write(data, kTuple);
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
        case WriteKind::half_close: {
            // Beast's own close would read on and throw away every message
            // until the server's close frame, so the frame is written here,
            // under it: its writes go out one at a time (writing_), and it
            // sends nothing of its own but pongs. When the server's close
            // frame arrives, the reader drops the connection before Beast
            // can answer it with a second one.
            half_closed_ = true;
            if (!ended_ && ws_.is_open()) {
                const std::string frame = masked_close_frame();
                auto [write_ec, written] =
                    co_await asio::async_write(ws_.next_layer(), asio::buffer(frame), kTuple);
                ec = write_ec;
            }
            break;
        }
    }
    deadline->cancel();
    if (broken_)
        co_return Err(*broken_);
    if (ec && kind != WriteKind::close && kind != WriteKind::half_close) {
        // The stream ended while this write waited for its turn.
        if (ended_)
            co_return Err(*ended_);
        co_return Err(WsError{
            ec == websocket::error::closed ? WsErrorKind::closed : WsErrorKind::io, ec.message()});
    }
    co_return Ok{};
}

}  // namespace velnor::net::detail
