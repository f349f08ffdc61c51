// Waits that race the shutdown token, so that no task sleeps or waits past a
// shutdown. Every duration is a parameter: callers pass their real defaults,
// tests pass short ones.
//
// To wait on several events at once use the awaitable operators; every
// primitive of this library cancels cleanly as a losing branch, and a
// consuming one (`changed()`, `notified()`) that was woken but loses keeps
// its event for the next wait:
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   auto which = co_await (token.wait() || rx.changed() || timer.async_wait(use_awaitable));
//   switch (which.index()) { ... }
//
// Two traps of `||`:
//   - It waits for the first branch to *succeed*. A branch that throws does
//     not end the wait: the others go on (a failed read racing the token
//     would wait for shutdown, then report the token). Race only branches
//     that report failures as values, or use `with_cancel`, which ends with
//     whichever branch finishes first and rethrows its exception.
//   - With g++ 12, a lambda with captures (or any aggregate temporary) built
//     inside a `co_await` expression is destroyed twice. Name it first:
//       auto job = [path] { return hash_file(path); };
//       auto digest = co_await with_cancel(token, run_blocking(job));
//
// All branches run on the calling task's strand; which one wins when several
// are ready at the same moment is not defined.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/cancellation.hpp"

namespace velnor::runtime {

namespace detail {

// co_spawn needs a default-constructible result; optional<T> always is.
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}

}  // namespace detail

// Runs `op` until it completes or `token` is cancelled, whichever comes
// first; the other is cancelled through its cancellation slot. Gives nullopt
// when the token won (also when it was cancelled before the call, in which
// case `op` is not started). An exception from `op` propagates at once.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_cancel(CancellationToken token,
                                                     boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    if (token.is_cancelled()) {
        co_return std::nullopt;
    }
    auto ex = co_await asio::this_coro::executor;
    auto [order, token_error, op_error, value] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, token.wait(), asio::deferred),
            asio::co_spawn(ex, detail::as_optional(std::move(op)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
        // token.wait() only fails when this whole wait was cancelled.
        if (token_error) {
            std::rethrow_exception(token_error);
        }
        co_return std::nullopt;
    }
    if (op_error) {
        std::rethrow_exception(op_error);
    }
    co_return std::move(value);
}

// The same for an operation without a value: true when `op` completed, false
// when the token won.
boost::asio::awaitable<bool> with_cancel(CancellationToken token, boost::asio::awaitable<void> op);

// Sleeps for `duration` unless `token` is cancelled first. True when the
// whole duration passed, false when cancelled (at once if it already was).
boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                       CancellationToken token);

}  // namespace velnor::runtime
