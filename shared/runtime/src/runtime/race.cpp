// Token races that need no template.
#include "runtime/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnor::runtime {

boost::asio::awaitable<bool> with_cancel(CancellationToken token, boost::asio::awaitable<void> op) {
    namespace asio = boost::asio;
    if (token.is_cancelled()) {
        co_return false;
    }
    auto ex = co_await asio::this_coro::executor;
    // wait_for_one cancels the other branch once the first finishes, but the group completes only
    // when both have ended, so op no longer uses anything it refers to when this returns.
    auto [order, token_error, op_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, token.wait(), asio::deferred),
            asio::co_spawn(ex, std::move(op), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    // order[0] is the index of the branch that finished first: 0 for the token, 1 for op.
    if (order[0] == 0) {
        if (token_error) {
            std::rethrow_exception(token_error);
        }
        co_return false;
    }
    if (op_error) {
        std::rethrow_exception(op_error);
    }
    co_return true;
}

boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                       CancellationToken token) {
    if (token.is_cancelled()) {
        co_return false;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    // Awaited here instead of returning the awaitable, because the timer lives in this frame.
    co_return co_await with_cancel(token, timer.async_wait(boost::asio::use_awaitable));
}

}  // namespace velnor::runtime
