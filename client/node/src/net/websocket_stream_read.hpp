// StreamConnection's reader task: frames into the queue, control frames
// through Beast's callback, and how the stream ended. Included only by
// websocket_plain_read.cpp and websocket_tls_read.cpp.
#pragma once

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "net/websocket_stream.hpp"

namespace velnor::net::detail {

template <class Traits>
void StreamConnection<Traits>::start_reader() {
    auto self = this->shared_from_this();
    std::weak_ptr<StreamConnection> weak = self;
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
        auto me = weak.lock();
        if (!me)
            return;
        WsFrame frame;
        frame.data = std::string(payload);
        switch (kind) {
            case websocket::frame_type::ping:
                frame.kind = WsFrameKind::ping;
                break;
            case websocket::frame_type::pong:
                frame.kind = WsFrameKind::pong;
                break;
            case websocket::frame_type::close:
                frame.kind = WsFrameKind::close;
                frame.close_code = static_cast<std::uint16_t>(me->ws_.reason().code);
                frame.data.assign(me->ws_.reason().reason.data(), me->ws_.reason().reason.size());
                me->peer_closed_ = true;
                break;
        }
        me->frames().push(std::move(frame));
        // After a half close our close frame is out already: Beast, which
        // does not know it, would send a second one. The handshake is
        // complete, so the connection is dropped instead.
        if (kind == websocket::frame_type::close && me->half_closed_)
            me->drop_socket();
    });
    asio::co_spawn(strand_, read_loop(self), asio::detached);
}

template <class Traits>
asio::awaitable<void> StreamConnection<Traits>::read_loop(std::shared_ptr<StreamConnection> self) {
    beast::flat_buffer buffer;
    for (;;) {
        co_await self->frames().wait_for_room();
        if (self->abandoned_) {
            self->frames().finish(WsError{WsErrorKind::closed, "the connection was dropped"});
            break;
        }
        auto [ec, size] = co_await self->ws_.async_read(buffer, kTuple);
        if (ec) {
            self->ended_ = self->read_error(ec);
            self->frames().finish(*self->ended_);
            break;
        }
        WsFrame frame;
        frame.kind = self->ws_.got_text() ? WsFrameKind::text : WsFrameKind::binary;
        frame.data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        self->frames().push(std::move(frame));
    }
    // The callback holds only a weak reference, but it would still be
    // called by a later read; there is none.
    self->ws_.control_callback();
}

template <class Traits>
WsError StreamConnection<Traits>::read_error(const error_code& ec) const {
    // A read still pending when our own close handshake completes is
    // aborted by Beast: the stream ended as cleanly as with `closed`.
    if (ec == websocket::error::closed || (closing_ && ec == asio::error::operation_aborted))
        return WsError{WsErrorKind::closed, "the websocket is closed"};
    // This side has ended: the server's close frame, or the server dropping
    // the connection, ends the other direction as cleanly.
    if (half_closed_ && (peer_closed_ || ec == asio::error::eof || Traits::is_truncated(ec) ||
                         ec == asio::error::operation_aborted))
        return WsError{WsErrorKind::closed, "the websocket is closed"};
    if (abandoned_)
        return WsError{WsErrorKind::closed, "the connection was dropped"};
    if (broken_)
        return *broken_;
    if (ec == asio::error::eof || Traits::is_truncated(ec))
        return WsError{WsErrorKind::io, "the connection was cut without a close frame"};
    if (ec == websocket::error::message_too_big)
        return WsError{WsErrorKind::io, fmt::format("a message was larger than {} bytes",
                                                    options().max_message_bytes)};
    return WsError{WsErrorKind::io, ec.message()};
}

}  // namespace velnor::net::detail
