#include "pool/local_api/api_forwarder.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "pool/context.hpp"
#include "pool/local_api/guard.hpp"
#include "pool/local_api/router.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::local_api {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Peeking again at once would see the same bytes: the next look waits a
// little, and a little longer each time (a head in several pieces is rare,
// our own HTTP client sends it in one write).
constexpr std::chrono::milliseconds kFirstLookAgain{1};
constexpr std::chrono::milliseconds kLongestLookAgain{50};
// A refused caller's body is read for at most this long, and at most as
// much as a request to the API may carry.
constexpr std::chrono::seconds kDrainWait{2};
constexpr std::size_t kMostDrained = request_body_limit + forwarded_head_limit;

std::string refusal_text() {
    const std::string body(guard_refusal);
    return "HTTP/1.1 403 Forbidden\r\ncontent-type: text/plain; charset=utf-8\r\n"
           "content-length: " +
           std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

// The head of the first request, read without taking it off the socket;
// none when the connection ends first or the head is too large.
awaitable<std::optional<std::string>> peek_first_head(tcp::socket& socket) {
    std::string bytes(forwarded_head_limit, '\0');
    auto pause = kFirstLookAgain;
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        auto [ec, n] =
            co_await socket.async_receive(asio::buffer(bytes), tcp::socket::message_peek, kTuple);
        if (ec || n == 0)
            co_return std::nullopt;
        const std::string_view seen(bytes.data(), n);
        if (const auto length = request_head_length(seen))
            co_return std::string(seen.substr(0, *length));
        if (n == bytes.size())
            co_return std::nullopt;
        timer.expires_after(pause);
        co_await timer.async_wait(kTuple);
        pause = std::min(pause * 2, kLongestLookAgain);
    }
}

// The same within forwarded_head_wait.
awaitable<std::optional<std::string>> peek_first_head_in_time(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(socket.get_executor());
    limit.expires_after(forwarded_head_wait);
    auto first = co_await (peek_first_head(socket) || limit.async_wait(asio::use_awaitable));
    if (first.index() == 1)
        co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

// What the caller still sends (a body) is read and dropped until it ends its
// side: closing with unread bytes would reset the connection, and the
// caller could lose the answer.
awaitable<void> drain(tcp::socket& socket) {
    std::array<char, 16 * 1024> sink;
    std::size_t left = kMostDrained;
    while (left > 0) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (ec)
            co_return;
        left -= std::min(left, n);
    }
}

awaitable<void> refuse(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    const std::string refusal = refusal_text();
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(refusal), kTuple);
    (void)n;
    if (ec)
        co_return;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer limit(socket.get_executor());
    limit.expires_after(kDrainWait);
    (void)co_await (drain(socket) || limit.async_wait(asio::use_awaitable));
}

awaitable<void> carry_if_admitted(tcp::socket local, link::LinkParams params) {
    const auto head = co_await peek_first_head_in_time(local);
    if (!head)
        co_return;
    if (!forwarded_request_admitted(*head)) {
        co_await refuse(local);
        co_return;
    }
    co_await link::run_rpc_link(std::move(local), std::move(params));
}

awaitable<void> accept_all(tcp::acceptor& listener, const link::LinkParams& params) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, local] = co_await listener.async_accept(kTuple);
        if (ec)
            co_return;
        // Not kept: a link outlives the forwarder that took its connection.
        runtime::spawn(executor, carry_if_admitted(std::move(local), params), "api link");
    }
}

}  // namespace

std::optional<std::size_t> request_head_length(std::string_view bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return std::nullopt;
    return end + 4;
}

std::optional<std::string_view> first_header_value(std::string_view head, std::string_view name) {
    // The request line first, then one header a line, up to the blank line.
    auto line_end = head.find("\r\n");
    while (line_end != std::string_view::npos) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
        if (line.empty())
            break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        if (text::to_lower_ascii(line.substr(0, colon)) != text::to_lower_ascii(name))
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        return value;
    }
    return std::nullopt;
}

bool forwarded_request_admitted(std::string_view head) {
    return admits_loopback_caller(first_header_value(head, "host"),
                                  first_header_value(head, "origin"));
}

awaitable<void> serve_api_forwarder(tcp::acceptor listener, link::LinkParams params,
                                    runtime::CancellationToken stop) {
    auto accepting = accept_all(listener, params);
    (void)co_await runtime::with_cancel(std::move(stop), std::move(accepting));
}

}  // namespace velnor::node::pool::local_api
