#include "pool/head/relay.hpp"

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
        if (!chunks_)
            co_return std::optional<std::string>();
        // Not a conditional expression of two co_awaits: g++ 12 destroys
        // its result twice.
        net::ChunkItem item = std::optional<std::string>();
        if (idle_limit_)
            item = co_await next_within(*idle_limit_);
        else
            item = co_await chunks_->next();
        if (!item || !item->has_value()) {
            chunks_.reset();
            guard_.release();
        }
        co_return item;
    }

  private:
    asio::awaitable<net::ChunkItem> next_within(std::chrono::nanoseconds limit) {
        using namespace asio::experimental::awaitable_operators;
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

}  // namespace

std::unique_ptr<net::ChunkStream> relay_engine_chunks(
    std::unique_ptr<net::ChunkStream> chunks, RelayGuard guard,
    std::optional<std::chrono::nanoseconds> idle_limit) {
    return std::make_unique<Relay>(std::move(chunks), std::move(guard), idle_limit);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (limit > Clock::time_point::max() - now)
        return now + kThirtyYears;
    return now + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace velnor::node::pool::head
