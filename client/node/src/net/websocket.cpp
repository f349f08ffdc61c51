// The part of the websocket client that does not depend on the stream: the
// address, the frame queue, the handle and connect's choice of stream.
#include "net/websocket.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "net/websocket_detail.hpp"

namespace velnor::net {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Makes an asio operation return its error code inside a tuple instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Unexpected<WsError> address_error(std::string text) {
    return Err(WsError{WsErrorKind::address, std::move(text)});
}

// Folds only A to Z, independent of the locale, so "WSS" equals "wss" while bytes outside ASCII
// must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// target() answers only for the exact type held, so the strand and the plain form are tried
// separately. Null means the executor is neither of the two for this Executor type.
template <class Executor>
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<Executor>>())
        return &strand->get_inner_executor().context();
    if (const auto* plain = executor.target<Executor>())
        return &plain->context();
    return nullptr;
}

// A new strand directly over the io_context: a strand over the caller's
// strand would serialise the connection with the task that opened it. The
// runtime's tasks run on strands of an io_context, with or without tracked
// work; any other executor gets a strand over itself, which is still correct.
asio::any_io_executor fresh_strand(const asio::any_io_executor& executor) {
    using Plain = asio::io_context::executor_type;
    using Tracked =
        decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
    // An executor that tracks outstanding work has a different type from the plain one, so a
    // second lookup is needed before falling back to a strand over the executor itself.
    asio::io_context* io = io_context_of<Plain>(executor);
    if (io == nullptr)
        io = io_context_of<Tracked>(executor);
    if (io != nullptr)
        return asio::make_strand(*io);
    return asio::make_strand(executor);
}

}  // namespace

Result<WsUrl, WsError> parse_ws_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return address_error("the address must start with ws:// or wss://");
    WsUrl out;
    const std::string_view scheme = url.substr(0, sep);
    if (ascii_iequals(scheme, "ws")) {
        out.secure = false;
    } else if (ascii_iequals(scheme, "wss")) {
        out.secure = true;
    } else {
        return address_error(fmt::format("unsupported scheme \"{}\": use ws or wss", scheme));
    }
    std::string_view rest = url.substr(sep + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view target =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // Only the authority is searched, so an '@' in the path or query is allowed.
    if (authority.find('@') != std::string_view::npos)
        return address_error("user information in the address is not supported");
    // '#' also ends the authority, so a fragment directly after the host lands in `target` and is
    // caught here too.
    if (target.find('#') != std::string_view::npos)
        return address_error("a websocket address has no fragment");

    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return address_error("unclosed [ in the address's host");
        out.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':'))
                return address_error("unexpected text after the address's host");
            port_text = after.substr(1);
            if (port_text.empty())
                return address_error("empty port in the address");
        }
    } else {
        // The first colon splits host from port, so an IPv6 address must have brackets: "fe80::1"
        // without them becomes host "fe80" with port text ":1", which the port check refuses.
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty())
                return address_error("empty port in the address");
        }
    }
    if (out.host.empty())
        return address_error("the address has no host");
    out.port = out.secure ? 443 : 80;
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The number must use up the whole text: "80x" stops early, "+80" does not parse, and 0
        // and 70000 are out of range. A value too large for unsigned is reported through ec.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
            value > 65535)
            return address_error(fmt::format("invalid port \"{}\" in the address", port_text));
        out.port = static_cast<std::uint16_t>(value);
    }
    out.target = target.empty() ? "/" : std::string(target);
    // A request target must begin with a slash, so a query directly after the host gets one:
    // "?x=1" becomes "/?x=1".
    if (out.target.starts_with('?'))
        out.target.insert(0, "/");
    return out;
}

namespace detail {

// Whole seconds print without a fraction: 30000 ms gives "30 s", 1500 ms gives "1.5 s".
std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 == 0)
        return fmt::format("{} s", ms / 1000);
    return fmt::format("{} s", static_cast<double>(ms) / 1000.0);
}

// A colon in the host can only mean IPv6, because parse_ws_url cuts any other host at its first
// colon. The brackets it removed are put back so that the port stays distinguishable.
std::string host_port(const WsUrl& url) {
    if (url.host.find(':') != std::string::npos)
        return fmt::format("[{}]:{}", url.host, url.port);
    return fmt::format("{}:{}", url.host, url.port);
}

// The port is left out only when it is the scheme's own: wss on 443 gives the bare host, while wss
// on 80 gives "host:80".
std::string host_header(const WsUrl& url) {
    const bool default_port = url.port == (url.secure ? 443 : 80);
    if (default_port)
        return url.host.find(':') != std::string::npos ? fmt::format("[{}]", url.host) : url.host;
    return host_port(url);
}

// Adds a frame without checking any bound; the limits hold only if the pushing side goes through
// wait_for_room() first. Frames that come after finish() are dropped, so nothing follows the end
// of the stream.
void FrameQueue::push(WsFrame frame) {
    {
        std::lock_guard lock(mutex_);
        if (end_)
            return;
        // The size must be read before the frame is moved into the queue.
        bytes_ += frame.data.size();
        frames_.push_back(std::move(frame));
    }
    arrived_.notify();
}

// The first error stands and later calls change nothing, so every take() after the last frame
// reports the same cause. Frames already queued stay available.
void FrameQueue::finish(WsError error) {
    {
        std::lock_guard lock(mutex_);
        if (end_)
            return;
        end_ = std::move(error);
    }
    // Notified after the lock is released, so a woken taker does not run straight into a held
    // mutex.
    arrived_.notify();
}

// Wakes a task waiting for room so that it looks at the queue's state again. Queued frames and the
// recorded end are left alone, so take() still works afterwards.
void FrameQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    room_.notify();
}

// Sees that there is room but does not reserve it: two pushers could both pass on the last free
// place. The condition is tested again after each wake-up, as a notification alone does not prove
// there is room.
awaitable<void> FrameQueue::wait_for_room() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (has_room_locked())
                co_return;
        }
        co_await room_.notified();
    }
}

// Hands out the oldest frame, or the final error once the queue is empty. It looks at the queue,
// suspends in every case, and then looks again before removing anything.
awaitable<Result<WsFrame, WsError>> FrameQueue::take() {
    for (;;) {
        bool ready = false;
        {
            std::lock_guard lock(mutex_);
            ready = !frames_.empty() || end_.has_value();
        }
        // Suspend in either case. When this take is a branch of `||`, its
        // result is handed over synchronously only if the coroutine resumed
        // at least once; a take that finished without suspending would be
        // reported through a post, during which another branch could win
        // and the frame already taken would be lost.
        if (ready) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        } else {
            co_await arrived_.notified();
        }
        // Cancelled while suspended: whoever cancelled us drops our result,
        // so take nothing.
        auto cancel_state = co_await asio::this_coro::cancellation_state;
        if (cancel_state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        // The lock was free during the suspension, so another taker may have emptied the queue
        // since `ready` was computed. In that case neither branch below applies and the loop waits
        // again.
        std::unique_lock lock(mutex_);
        if (!frames_.empty()) {
            WsFrame frame = std::move(frames_.front());
            frames_.pop_front();
            // Undoes exactly what push() added; the size is read from the moved-to frame, which
            // now holds the data.
            bytes_ -= frame.data.size();
            lock.unlock();
            room_.notify();
            co_return frame;
        }
        // Checked only after the queue proved empty, so frames that arrived before the end are
        // delivered first. The error is copied, not moved, because later calls must get it again.
        if (end_)
            co_return Err(*end_);
    }
}

namespace {

// The shared_ptr is a by-value parameter and so lives in the coroutine's frame. It holds the
// connection but not the WsOwner, so a pending operation does not count as a copy of the handle.
// The other small wrappers below work the same way.
awaitable<Result<WsFrame, WsError>> take_from(std::shared_ptr<WsConnection> connection) {
    co_return co_await connection->frames().take();
}

awaitable<Result<WsFrame, WsError>> take_within(std::shared_ptr<WsConnection> connection,
                                                runtime::CancellationToken token,
                                                std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // Checked before the race, so a token that is already cancelled wins even when a frame is
    // waiting; that frame stays queued.
    if (token.is_cancelled())
        co_return Err(WsError{WsErrorKind::cancelled, "cancelled"});
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Every branch reports failures as values: a take never throws here
    // except when cancelled, and the token's wait only then.
    auto which = co_await (connection->frames().take() || token.wait() || timer.async_wait(kTuple));
    // The index follows the order of the operands of `||`: take, token, timer. Reordering them
    // means reordering these cases.
    switch (which.index()) {
        case 0:
            co_return std::get<0>(std::move(which));
        case 1:
            co_return Err(WsError{WsErrorKind::cancelled, "cancelled"});
        default:
            co_return Err(WsError{WsErrorKind::timeout,
                                  fmt::format("nothing received in {}", seconds_text(limit))});
    }
}

awaitable<Status<WsError>> send_on(std::shared_ptr<WsConnection> connection, std::string text) {
    co_return co_await connection->send_text(std::move(text));
}

awaitable<Status<WsError>> send_binary_on(std::shared_ptr<WsConnection> connection,
                                          std::string bytes) {
    co_return co_await connection->send_binary(std::move(bytes));
}

// Only the span is copied into the coroutine's frame, not the bytes it points to.
awaitable<Status<WsError>> send_binary_view_on(std::shared_ptr<WsConnection> connection,
                                               std::span<const char> bytes) {
    co_return co_await connection->send_binary_view(bytes);
}

awaitable<Status<WsError>> ping_on(std::shared_ptr<WsConnection> connection) {
    co_return co_await connection->ping();
}

awaitable<void> close_on(std::shared_ptr<WsConnection> connection) {
    co_await connection->close();
}

awaitable<void> half_close_on(std::shared_ptr<WsConnection> connection) {
    co_await connection->half_close();
}

}  // namespace

}  // namespace detail

// Each operation hands the connection to a coroutine of its own, so that the
// operation stays valid even if this handle goes while it is suspended.
WebSocket::WebSocket(std::shared_ptr<detail::WsOwner> owner) : owner_(std::move(owner)) {}

awaitable<Status<WsError>> WebSocket::send_text(std::string text) const {
    return detail::send_on(owner_->connection, std::move(text));
}

awaitable<Status<WsError>> WebSocket::send_binary(std::string bytes) const {
    return detail::send_binary_on(owner_->connection, std::move(bytes));
}

awaitable<Status<WsError>> WebSocket::send_binary_view(std::span<const char> bytes) const {
    return detail::send_binary_view_on(owner_->connection, bytes);
}

awaitable<Status<WsError>> WebSocket::ping() const {
    return detail::ping_on(owner_->connection);
}

// Has no time limit of its own: it waits until a frame arrives, the stream ends or the wait is
// cancelled.
awaitable<Result<WsFrame, WsError>> WebSocket::receive() const {
    return detail::take_from(owner_->connection);
}

awaitable<Result<WsFrame, WsError>> WebSocket::receive(runtime::CancellationToken token,
                                                       std::chrono::milliseconds limit) const {
    return detail::take_within(owner_->connection, std::move(token), limit);
}

awaitable<void> WebSocket::close() const {
    return detail::close_on(owner_->connection);
}

awaitable<void> WebSocket::half_close() const {
    return detail::half_close_on(owner_->connection);
}

asio::any_io_executor WebSocket::executor() const {
    return owner_->connection->strand();
}

// Checks the address, picks a strand, builds a TLS or plain connection on it and opens that. The
// address comes first, so a malformed one is reported as such even when the token is already
// cancelled.
awaitable<Result<WebSocket, WsError>> ws_connect(std::string url, runtime::CancellationToken token,
                                                 WsOptions options) {
    auto parsed = parse_ws_url(url);
    if (!parsed)
        co_return Err(std::move(parsed).error());
    if (token.is_cancelled())
        co_return Err(WsError{WsErrorKind::cancelled, "cancelled"});
    const asio::any_io_executor strand = fresh_strand(co_await asio::this_coro::executor);
    // `secure` must be read here, before the parsed address is moved into open() below.
    std::shared_ptr<detail::WsConnection> connection =
        parsed->secure ? detail::make_tls_connection(strand, options)
                       : detail::make_plain_connection(strand, options);
    auto opened = co_await connection->open(std::move(parsed).value(), token);
    if (!opened) {
        // No WsOwner exists yet at this point, so a failed connection has to be given up
        // explicitly.
        connection->abandon();
        co_return Err(std::move(opened).error());
    }
    // From here the owner is shared by all copies of the handle, while operations take only the
    // connection out of it.
    co_return WebSocket(std::make_shared<detail::WsOwner>(std::move(connection)));
}

}  // namespace velnor::net
