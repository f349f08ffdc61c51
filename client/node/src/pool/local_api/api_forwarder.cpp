#include "pool/local_api/api_forwarder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.hpp"
#include "net/byte_stream.hpp"
#include "pool/local_api/guard.hpp"
#include "pool/local_api/router.hpp"
#include "pool/node/context.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::local_api {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadPiece = 16 * 1024;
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

// Finds where each request ends, by the same parser and rules as the head's
// HTTP server, so that both agree on it: a request hidden in what one of
// them takes for another's body would pass unchecked. It keeps nothing.
class RequestFramer final : public http::basic_parser<true> {
    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::beast::error_code&) override {}
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {
    }
    void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                       boost::beast::error_code&) override {}
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&,
                           boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(boost::beast::error_code&) override {}
};

// What became of a connection's requests.
enum class Verdict {
    carrying,  // every head so far passed the guard
    refused,   // a head failed the guard: answered 403 after what was carried
    unframed,  // a request that is not HTTP, whose head is too large or too slow
    ended,     // the caller or the head ended the connection
};

// Shared by a connection's reading and writing halves.
struct GuardState {
    Verdict verdict = Verdict::carrying;
    // Cancelled once the head has ended its side: no later request could
    // be answered, so none is waited for.
    runtime::CancellationToken head_ended;
};

// The caller's side of a forwarded connection, as the head reads it: the
// bytes of each request whose head passed the guard, then the end of the
// stream at the first request that did not (or could not be framed, or
// came too slowly).
class GuardedRequests final : public net::ByteReader {
  public:
    GuardedRequests(std::shared_ptr<net::ByteReader> caller, std::shared_ptr<GuardState> state,
                    const asio::any_io_executor& executor)
        : caller_(std::move(caller)),
          state_(std::move(state)),
          timer_(executor),
          head_deadline_(Clock::now() + forwarded_head_wait) {}

    // Reads until the first request's head has been judged; true when it
    // passed.
    awaitable<bool> first_request() {
        bool more = true;
        while (more && heads_admitted_ == 0 && state_->verdict == Verdict::carrying)
            more = co_await read_more();
        co_return heads_admitted_ > 0;
    }

    awaitable<net::IoCount> read_some(std::span<char> into) override {
        for (;;) {
            if (passable_ > 0) {
                const std::size_t n = std::min(passable_, into.size());
                std::memcpy(into.data(), pending_.data() + front_, n);
                front_ += n;
                passable_ -= n;
                co_return n;
            }
            if (state_->verdict != Verdict::carrying)
                co_return std::size_t{0};
            // Even when nothing more is to come, what was admitted before
            // the verdict goes first.
            (void)co_await read_more();
        }
    }

  private:
    // The caller's next bytes; none (and the verdict set) when a head in
    // progress is not whole by its deadline, or the head ended its side.
    awaitable<std::optional<net::IoCount>> read_in_time(std::span<char> into) {
        using namespace asio::experimental::awaitable_operators;
        if (head_deadline_) {
            timer_.expires_at(*head_deadline_);
            auto first =
                co_await (caller_->read_some(into) || timer_.async_wait(asio::use_awaitable) ||
                          state_->head_ended.wait());
            if (first.index() == 0)
                co_return std::get<0>(std::move(first));
            state_->verdict = first.index() == 1 ? Verdict::unframed : Verdict::ended;
            co_return std::nullopt;
        }
        auto first = co_await (caller_->read_some(into) || state_->head_ended.wait());
        if (first.index() == 0)
            co_return std::get<0>(std::move(first));
        state_->verdict = Verdict::ended;
        co_return std::nullopt;
    }

    // Reads more of the caller's bytes and judges them; false when nothing
    // more is to be carried (the verdict says why).
    awaitable<bool> read_more() {
        if (passable_ == 0 && front_ > 0) {
            pending_.erase(0, front_);
            front_ = 0;
        }
        std::array<char, kReadPiece> piece;
        const std::optional<net::IoCount> read = co_await read_in_time(piece);
        if (!read)
            co_return false;
        const net::IoCount& n = *read;
        if (!n || *n == 0) {
            state_->verdict = Verdict::ended;
            co_return false;
        }
        if (!head_deadline_ && !framer_)
            head_deadline_ = Clock::now() + forwarded_head_wait;
        pending_.append(piece.data(), *n);
        judge();
        co_return state_->verdict == Verdict::carrying;
    }

    // Moves the framer on over what has been read: body bytes become
    // passable at once, a head only once it is whole and admitted.
    void judge() {
        while (state_->verdict == Verdict::carrying) {
            const std::size_t start = front_ + passable_ + head_taken_;
            if (start >= pending_.size())
                return;
            if (!framer_) {
                framer_.emplace();
                framer_->body_limit(boost::none);
                head_deadline_ = head_deadline_.value_or(Clock::now() + forwarded_head_wait);
            }
            const bool in_head = !framer_->is_header_done();
            if (in_head) {
                // The limit counts the whole head, however many reads it took.
                if (head_taken_ >= forwarded_head_limit) {
                    state_->verdict = Verdict::unframed;
                    return;
                }
                framer_->header_limit(
                    static_cast<std::uint32_t>(forwarded_head_limit - head_taken_));
            }
            boost::beast::error_code ec;
            const std::size_t used =
                framer_->put(asio::buffer(pending_.data() + start, pending_.size() - start), ec);
            if (in_head)
                head_taken_ += used;
            else
                passable_ += used;
            if (ec && ec != http::error::need_more) {
                state_->verdict = Verdict::unframed;
                return;
            }
            // An unfinished head as large as the limit will not end within it.
            if (in_head && ec == http::error::need_more &&
                head_taken_ + (pending_.size() - start - used) >= forwarded_head_limit) {
                state_->verdict = Verdict::unframed;
                return;
            }
            if (in_head && framer_->is_header_done()) {
                const std::string_view head(pending_.data() + front_ + passable_, head_taken_);
                if (!forwarded_request_admitted(head)) {
                    state_->verdict = Verdict::refused;
                    return;
                }
                passable_ += head_taken_;
                head_taken_ = 0;
                head_deadline_.reset();
                ++heads_admitted_;
            }
            if (framer_->is_done())
                framer_.reset();
            else if (ec == http::error::need_more || used == 0)
                return;
        }
    }

    std::shared_ptr<net::ByteReader> caller_;
    std::shared_ptr<GuardState> state_;
    asio::steady_timer timer_;
    std::string pending_;                  // read from the caller; handed on from `front_`
    std::size_t front_ = 0;                // the first byte not handed on yet
    std::size_t passable_ = 0;             // bytes from `front_` on that may go to the head
    std::size_t head_taken_ = 0;           // bytes after those: the framer's part of a head
    std::optional<RequestFramer> framer_;  // none between requests
    // While a head is awaited: the time it must be whole by.
    std::optional<Clock::time_point> head_deadline_;
    std::size_t heads_admitted_ = 0;
};

// The caller's side for the head's answers. When the head ends its side,
// a refused request's 403 goes after its answers, then the end.
class AnswersBack final : public net::ByteWriter {
  public:
    AnswersBack(std::shared_ptr<net::ByteWriter> caller, std::shared_ptr<GuardState> state)
        : caller_(std::move(caller)), state_(std::move(state)) {}

    awaitable<net::IoCount> write_some(std::span<const char> bytes) override {
        co_return co_await caller_->write_some(bytes);
    }
    awaitable<net::IoStatus> flush() override { co_return co_await caller_->flush(); }
    awaitable<net::IoStatus> shutdown() override {
        state_->head_ended.cancel();
        if (state_->verdict == Verdict::refused) {
            const std::string refusal = refusal_text();
            if (auto sent = co_await net::write_all(*caller_, refusal); !sent)
                co_return sent;
            if (auto flushed = co_await caller_->flush(); !flushed)
                co_return flushed;
        }
        co_return co_await caller_->shutdown();
    }

  private:
    std::shared_ptr<net::ByteWriter> caller_;
    std::shared_ptr<GuardState> state_;
};

// What the caller still sends (a body) is read and dropped until it ends its
// side, for at most kDrainWait: closing with unread bytes would reset the
// connection, and the caller could lose the answer.
awaitable<void> drain(net::ByteReader& caller) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(kDrainWait);
    std::array<char, kReadPiece> sink;
    std::size_t left = kMostDrained;
    while (left > 0) {
        auto first = co_await (caller.read_some(sink) || limit.async_wait(asio::use_awaitable));
        if (first.index() == 1)
            co_return;
        const net::IoCount& n = std::get<0>(first);
        if (!n || *n == 0)
            co_return;
        left -= std::min(left, *n);
    }
}

awaitable<void> refuse(net::ByteReader& reader, net::ByteWriter& writer) {
    const std::string refusal = refusal_text();
    if (auto sent = co_await net::write_all(writer, refusal); !sent)
        co_return;
    if (auto flushed = co_await writer.flush(); !flushed)
        co_return;
    (void)co_await writer.shutdown();
    co_await drain(reader);
}

awaitable<void> carry_if_admitted(tcp::socket accepted, dispatch::LinkParams params) {
    const auto executor = co_await asio::this_coro::executor;
    // The connection joins this task's loop, where its hub link opens.
    auto moved = net::move_to_loop(std::move(accepted), executor);
    if (!moved)
        co_return;
    tcp::socket local = std::move(*moved);
    boost::system::error_code ignored;
    local.set_option(tcp::no_delay(true), ignored);
    net::ByteStreamHalves halves = net::tcp_byte_stream(std::move(local));
    // Kept here too: after the link, what the caller still sends is drained.
    std::shared_ptr<net::ByteReader> reader = std::move(halves.reader);
    std::shared_ptr<net::ByteWriter> writer = std::move(halves.writer);
    auto state = std::make_shared<GuardState>();
    auto requests = std::make_unique<GuardedRequests>(reader, state, executor);
    if (!co_await requests->first_request()) {
        if (state->verdict == Verdict::refused)
            co_await refuse(*reader, *writer);
        co_return;
    }
    net::ByteStreamHalves guarded{std::move(requests),
                                  std::make_unique<AnswersBack>(writer, state)};
    auto carrying = dispatch::run_hub_link(std::move(guarded), std::move(params));
    co_await std::move(carrying);
    co_await drain(*reader);
}

awaitable<void> accept_all(tcp::acceptor& listener, const dispatch::LinkParams& params) {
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

awaitable<void> serve_api_forwarder(tcp::acceptor listener, dispatch::LinkParams params,
                                    runtime::CancellationToken stop) {
    auto accepting = accept_all(listener, params);
    (void)co_await runtime::with_cancel(std::move(stop), std::move(accepting));
}

}  // namespace velnor::node::pool::local_api
