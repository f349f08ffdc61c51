/*
 * Wraps an answer's body in further streams on its way to the client. Relay passes pieces on, can
 * limit the wait for each, and releases its guard once the body ends or fails. gather_whole_body
 * drains a stream into one string, or returns a Prefixed stream when the body is too large or
 * breaks off. All of them keep to one convention: an item is a piece, an empty optional at the
 * end, or an error.
 */
#include "pool/head/relay.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnor::node::pool::head {

namespace asio = boost::asio;

namespace {

// What a deadline falls back to when now + limit cannot be held.
constexpr std::chrono::seconds kThirtyYears{946'080'000};

class Relay final : public net::ChunkStream {
  public:
    Relay(std::unique_ptr<net::ChunkStream> chunks, RelayGuard guard,
          std::optional<std::chrono::nanoseconds> idle_limit)
        : chunks_(std::move(chunks)), guard_(std::move(guard)), idle_limit_(idle_limit) {}

    asio::awaitable<net::ChunkItem> next() override {
        // After the end or an error further calls report a plain end, so an error is seen once.
        if (!chunks_)
            co_return std::optional<std::string>();
        // Not a conditional expression of two co_awaits: g++ 12 destroys
        // its result twice.
        net::ChunkItem item = std::optional<std::string>();
        if (idle_limit_)
            item = co_await next_within(*idle_limit_);
        else
            item = co_await chunks_->next();
        // The source goes before the guard: an EngineBody is told to abandon its transfer before
        // the request stops counting as in flight.
        if (!item || !item->has_value()) {
            chunks_.reset();
            guard_.release();
        }
        co_return item;
    }

  private:
    asio::awaitable<net::ChunkItem> next_within(std::chrono::nanoseconds limit) {
        using namespace asio::experimental::awaitable_operators;
        // A new timer for each piece, so the limit bounds a gap and not the whole answer: with 60
        // s, a stream that sends every 50 s runs on.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(deadline_after(limit));
        // Both branches report by value; the losing one is cancelled.
        auto first = co_await (chunks_->next() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1)
            co_return Err(platform::io_error(platform::IoErrorKind::TimedOut,
                                             std::string(engine_stopped_sending)));
        co_return std::get<0>(std::move(first));
    }

    std::unique_ptr<net::ChunkStream> chunks_;  // none once the relay has ended
    RelayGuard guard_;
    std::optional<std::chrono::nanoseconds> idle_limit_;
};

// The bytes gathered so far as one piece, then the rest of the body.
class Prefixed final : public net::ChunkStream {
  public:
    Prefixed(std::string prefix, std::optional<net::ChunkItem> ended,
             std::unique_ptr<net::ChunkStream> rest)
        : prefix_(std::move(prefix)), ended_(std::move(ended)), rest_(std::move(rest)) {}

    asio::awaitable<net::ChunkItem> next() override {
        // std::exchange leaves the prefix empty for certain, which a plain move does not promise;
        // the next call relies on it to go on.
        if (!prefix_.empty())
            co_return std::optional<std::string>(std::exchange(prefix_, std::string()));
        // Handed out once; with no rest behind it, the call after that reports the end.
        if (ended_)
            co_return std::exchange(ended_, std::nullopt).value();
        if (!rest_)
            co_return std::optional<std::string>();
        co_return co_await rest_->next();
    }

  private:
    std::string prefix_;
    std::optional<net::ChunkItem> ended_;  // the failure met while gathering
    std::unique_ptr<net::ChunkStream> rest_;
};

}  // namespace

// Gives a string only for a body that ends within the limit; otherwise a stream that replays what
// was read. `chunks` must not be null.
asio::awaitable<std::variant<std::string, std::unique_ptr<net::ChunkStream>>> gather_whole_body(
    std::unique_ptr<net::ChunkStream> chunks, std::size_t limit) {
    std::string whole;
    for (;;) {
        net::ChunkItem item = co_await chunks->next();
        if (item && !item->has_value())
            co_return std::move(whole);
        // The bytes that came before the failure are kept: "ab", "cd" and an error become "abcd"
        // and then the error.
        if (!item) {
            std::unique_ptr<net::ChunkStream> cut =
                std::make_unique<Prefixed>(std::move(whole), std::move(item), nullptr);
            co_return std::move(cut);
        }
        whole += **item;
        // Tested after appending, so `whole` can exceed the limit by part of the last piece. With
        // a limit of 10, pieces of 6 and 4 bytes are still gathered, while 6 and 5 make an 11-byte
        // prefix and the remainder is streamed.
        if (whole.size() > limit) {
            std::unique_ptr<net::ChunkStream> rest =
                std::make_unique<Prefixed>(std::move(whole), std::nullopt, std::move(chunks));
            co_return std::move(rest);
        }
    }
}

std::unique_ptr<net::ChunkStream> relay_engine_chunks(
    std::unique_ptr<net::ChunkStream> chunks, RelayGuard guard,
    std::optional<std::chrono::nanoseconds> idle_limit) {
    return std::make_unique<Relay>(std::move(chunks), std::move(guard), idle_limit);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // Compared by subtraction, since now + limit could itself overflow: a limit of
    // nanoseconds::max() exceeds what is left after a positive `now` and gets the fallback.
    if (limit > Clock::time_point::max() - now)
        return now + kThirtyYears;
    return now + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace velnor::node::pool::head
