// The Beast side of the websocket client, as a template over the stream
// under the websocket (a TCP socket, or TLS over one). Included only by
// websocket_plain.cpp and websocket_tls.cpp, which instantiate it once each so
// that the two heavy instantiations build in parallel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/websocket_detail.hpp"
#include "runtime/notify.hpp"

namespace velnor::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Operations started on the connection's strand on behalf of a caller are not
// cancelled with the caller: a websocket write cut off halfway breaks the
// stream for everyone. Each has its own time limit instead. The spawned
// coroutine installs this filter first, so the caller's cancellation stops
// there.
struct IgnoreCancellation {
    asio::cancellation_type_t operator()(asio::cancellation_type_t) const {
        return asio::cancellation_type::none;
    }
};
inline constexpr IgnoreCancellation kIgnoreCancellation{};

// What differs between a plain and a TLS stream, supplied by Traits:
//   using Next                    the websocket's next layer
//   using Extra                   state the stream needs beside it (the TLS context)
//   static Next make_next(strand, Extra&)
//   static awaitable<Status<WsError>> secure(Next&, const WsUrl&)   after the TCP connect
//   static bool is_truncated(const error_code&)   the peer cut the stream short
template <class Traits>
class StreamConnection final : public WsConnection,
                               public std::enable_shared_from_this<StreamConnection<Traits>> {
  public:
    using Next = typename Traits::Next;
    using Extra = typename Traits::Extra;

    StreamConnection(asio::any_io_executor strand, const WsOptions& options,
                     std::unique_ptr<Extra> extra)
        : WsConnection(options),
          strand_(std::move(strand)),
          extra_(std::move(extra)),
          ws_(Traits::make_next(strand_, *extra_)) {}

    asio::awaitable<Status<WsError>> open(WsUrl url, runtime::CancellationToken token) override {
        co_return co_await asio::co_spawn(
            strand_, open_here(this->shared_from_this(), std::move(url), std::move(token)),
            asio::use_awaitable);
    }

    asio::awaitable<Status<WsError>> send_text(std::string text) override {
        co_return co_await asio::co_spawn(
            strand_, write_here(this->shared_from_this(), WriteKind::text, std::move(text)),
            asio::use_awaitable);
    }

    asio::awaitable<Status<WsError>> ping() override {
        co_return co_await asio::co_spawn(
            strand_, write_here(this->shared_from_this(), WriteKind::ping, std::string()),
            asio::use_awaitable);
    }

    asio::awaitable<void> close() override {
        co_await asio::co_spawn(
            strand_, write_here(this->shared_from_this(), WriteKind::close, std::string()),
            asio::use_awaitable);
    }

    void abandon() override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self] {
            self->abandoned_ = true;
            self->drop_socket();
            self->frames().stop();
        });
    }

  private:
    enum class WriteKind { text, ping, close };

    // A time limit on one step: when it passes, `broken_` takes its reason
    // and the socket is closed, which ends whatever operation is pending with
    // an error. Everything runs on the strand.
    std::shared_ptr<asio::steady_timer> arm(std::chrono::milliseconds limit, WsError reason) {
        auto timer = std::make_shared<asio::steady_timer>(strand_);
        timer->expires_after(limit);
        asio::co_spawn(strand_, watch(this->shared_from_this(), timer, std::move(reason)),
                       asio::detached);
        return timer;
    }

    static asio::awaitable<void> watch(std::shared_ptr<StreamConnection> self,
                                       std::shared_ptr<asio::steady_timer> timer, WsError reason) {
        auto [ec] = co_await timer->async_wait(kTuple);
        if (ec)
            co_return;  // disarmed: the step finished in time
        self->break_with(std::move(reason));
    }

    // The connect steps give up on the token as well.
    static asio::awaitable<void> watch_token(std::shared_ptr<StreamConnection> self,
                                             std::shared_ptr<asio::steady_timer> connected,
                                             runtime::CancellationToken token) {
        using namespace asio::experimental::awaitable_operators;
        auto which = co_await (token.wait() || connected->async_wait(kTuple));
        if (which.index() == 0 && self->connecting_)
            self->break_with(WsError{WsErrorKind::cancelled, "cancelled"});
    }

    void break_with(WsError reason) {
        if (!broken_)
            broken_ = std::move(reason);
        drop_socket();
        if (connect_over_)
            connect_over_->notify();
    }

    void drop_socket() {
        error_code ignored;
        if (resolver_)
            resolver_->cancel();
        beast::get_lowest_layer(ws_).close(ignored);
    }

    static asio::awaitable<void> run_connect_steps(std::shared_ptr<StreamConnection> self,
                                                   WsUrl url,
                                                   std::shared_ptr<Status<WsError>> result,
                                                   std::shared_ptr<runtime::Notify> over) {
        *result = co_await self->connect_steps(url);
        over->notify();
    }

    static asio::awaitable<Status<WsError>> open_here(std::shared_ptr<StreamConnection> self,
                                                      WsUrl url, runtime::CancellationToken token) {
        co_await asio::this_coro::reset_cancellation_state(kIgnoreCancellation);
        const std::chrono::milliseconds limit = self->options().connect_timeout;
        auto deadline = self->arm(
            limit,
            WsError{WsErrorKind::timeout, fmt::format("timed out after {}", seconds_text(limit))});
        // Never expires: cancelled when the connect is over, to end the watch.
        auto connected = std::make_shared<asio::steady_timer>(
            self->strand_, asio::steady_timer::time_point::max());
        self->connecting_ = true;
        asio::co_spawn(self->strand_, watch_token(self, connected, std::move(token)),
                       asio::detached);
        // The steps run on their own, and giving up does not wait for them:
        // closing the socket ends every step but name resolution, which
        // cannot be interrupted and may take long. Steps left behind notice
        // that the connect was given up and stop.
        auto result = std::make_shared<Status<WsError>>(Ok{});
        self->connect_over_ = std::make_shared<runtime::Notify>();
        asio::co_spawn(self->strand_,
                       run_connect_steps(self, std::move(url), result, self->connect_over_),
                       asio::detached);
        co_await self->connect_over_->notified();
        self->connect_over_.reset();
        self->connecting_ = false;
        deadline->cancel();
        connected->cancel();
        if (self->broken_)
            co_return Err(*self->broken_);
        if (self->abandoned_)
            co_return Err(WsError{WsErrorKind::closed, "the connection was dropped"});
        if (!*result)
            co_return *result;
        self->start_reader();
        co_return Ok{};
    }

    // True when the connect was given up between two steps: the socket is
    // closed by then, but a later step could open it again.
    bool given_up() const { return broken_.has_value() || abandoned_; }

    asio::awaitable<Status<WsError>> connect_steps(const WsUrl& url) {
        tcp::resolver resolver(strand_);
        resolver_ = &resolver;
        auto [resolve_ec, endpoints] =
            co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
        resolver_ = nullptr;
        if (given_up())
            co_return Ok{};
        if (resolve_ec)
            co_return Err(WsError{WsErrorKind::connect,
                                  fmt::format("resolve {}: {}", url.host, resolve_ec.message())});

        auto [connect_ec, endpoint] =
            co_await asio::async_connect(beast::get_lowest_layer(ws_), endpoints, kTuple);
        if (given_up())
            co_return Ok{};
        if (connect_ec)
            co_return Err(
                WsError{WsErrorKind::connect,
                        fmt::format("connect to {}: {}", host_port(url), connect_ec.message())});
        error_code ignored;
        beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);

        auto secured = co_await Traits::secure(ws_.next_layer(), url);
        if (given_up())
            co_return Ok{};
        if (!secured)
            co_return secured;

        ws_.read_message_max(options().max_message_bytes);
        websocket::response_type response;
        auto [upgrade_ec] =
            co_await ws_.async_handshake(response, host_header(url), url.target, kTuple);
        if (given_up())
            co_return Ok{};
        if (upgrade_ec) {
            if (upgrade_ec == websocket::error::upgrade_declined)
                co_return Err(WsError{
                    WsErrorKind::handshake,
                    fmt::format("websocket upgrade refused with HTTP {}", response.result_int())});
            co_return Err(WsError{WsErrorKind::handshake,
                                  fmt::format("websocket upgrade: {}", upgrade_ec.message())});
        }
        co_return Ok{};
    }

    static std::string host_port(const WsUrl& url) {
        if (url.host.find(':') != std::string::npos)
            return fmt::format("[{}]:{}", url.host, url.port);
        return fmt::format("{}:{}", url.host, url.port);
    }

    // The Host header: the port only when it is not the scheme's own.
    static std::string host_header(const WsUrl& url) {
        const bool default_port = url.port == (url.secure ? 443 : 80);
        if (default_port)
            return url.host.find(':') != std::string::npos ? fmt::format("[{}]", url.host)
                                                           : url.host;
        return host_port(url);
    }

    void start_reader() {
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
                    frame.data.assign(me->ws_.reason().reason.data(),
                                      me->ws_.reason().reason.size());
                    break;
            }
            me->frames().push(std::move(frame));
        });
        asio::co_spawn(strand_, read_loop(self), asio::detached);
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<StreamConnection> self) {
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

    WsError read_error(const error_code& ec) const {
        // A read still pending when our own close handshake completes is
        // aborted by Beast: the stream ended as cleanly as with `closed`.
        if (ec == websocket::error::closed || (closing_ && ec == asio::error::operation_aborted))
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

    static asio::awaitable<Status<WsError>> write_here(std::shared_ptr<StreamConnection> self,
                                                       WriteKind kind, std::string payload) {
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

    asio::awaitable<Status<WsError>> write_now(WriteKind kind, std::string payload) {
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
            case WriteKind::text: {
                ws_.text(true);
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
                    auto [close_ec] =
                        co_await ws_.async_close(websocket::close_code::normal, kTuple);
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
            co_return Err(
                WsError{ec == websocket::error::closed ? WsErrorKind::closed : WsErrorKind::io,
                        ec.message()});
        }
        co_return Ok{};
    }

    asio::any_io_executor strand_;
    std::unique_ptr<Extra> extra_;  // before ws_, which may refer to it
    websocket::stream<Next> ws_;
    tcp::resolver* resolver_ = nullptr;  // while resolving, so a drop can cancel it
    bool connecting_ = false;
    std::shared_ptr<runtime::Notify> connect_over_;  // while connecting: the steps ended or gave up
    bool abandoned_ = false;
    bool writing_ = false;
    bool closing_ = false;  // close() was called
    runtime::Notify write_free_;
    // Why the connection was given up from outside a step (a time limit, the
    // token): the steps report this instead of the error they then get.
    std::optional<WsError> broken_;
    std::optional<WsError> ended_;  // how the reader's stream ended
};

}  // namespace velnor::net::detail
