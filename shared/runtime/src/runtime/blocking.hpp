// Blocking work (hashing, large file copies, blocking transfers) runs on a
// pool of threads of its own, never on the event threads:
//
//   std::string digest = co_await run_blocking([&] { return hash_file(path); });
//
// The pool belongs to the io_context the calling coroutine runs on (the
// Runtime installs it with its configured size). The caller resumes on its
// own executor with the function's result; an exception thrown by the
// function is rethrown there.
//
// Cancelling the wait (for example losing a `||` race against the shutdown
// token) resumes the caller at once with operation_aborted; the function
// itself cannot be interrupted and runs to its end on the pool, its result
// discarded. Anything it refers to must therefore outlive it: capture by
// value what the caller's frame might drop.
//
// A function that takes a std::stop_token is handed the pool's: it is
// raised when the runtime shuts down, before the shutdown waits for the
// running functions, so that a long one (a transfer that may wait a minute
// for data) can end early:
//
//   auto job = [flag](std::stop_token stopping) {
//       std::stop_callback raise(stopping, [flag] { flag->store(true); });
//       return transfer(*flag);
//   };
//   auto result = co_await run_blocking(job);
//
// (A lambda that owns something goes to run_blocking as a named object:
// g++ 12 destroys a temporary argument of a coroutine twice when it is
// built in the statement that awaits the coroutine.)
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/wait_list.hpp"

namespace velnor::runtime {

// Most threads the blocking pool runs at once when no other cap is
// configured. Long blocking transfers hold a thread each for their whole
// length, so the cap is set for concurrency, not for cores. Threads start
// only when a job finds none free, and end after kBlockingIdleExit without
// work: every live thread holds a stack and, with glibc, a malloc arena of
// its own, so idle threads are not free.
inline constexpr std::size_t kDefaultBlockingThreads = 64;
// How long a pool thread waits for a job before it ends. Long enough that a
// burst of small jobs (hashing a model's files one by one) keeps its thread.
inline constexpr std::chrono::milliseconds kBlockingIdleExit{10'000};

namespace detail {

// A job for the pool, type-erased so the pool lives in one .cpp file: `run`
// does the work on a pool thread, `finish` then hands its outcome to the
// caller.
struct BlockingJob {
    virtual ~BlockingJob() = default;
    virtual void run(std::stop_token stopping) = 0;
    virtual void finish() = 0;
};

// Gives `context` a blocking pool of at most `threads` threads (0: the
// default) whose threads end after `idle_exit` without work; does nothing
// when it already has one.
void install_blocking_pool(asio::execution_context& context, std::size_t threads,
                           std::chrono::milliseconds idle_exit = kBlockingIdleExit);
// The same with one pool shared by all of `contexts`.
void install_blocking_pool(std::span<asio::execution_context* const> contexts, std::size_t threads,
                           std::chrono::milliseconds idle_exit = kBlockingIdleExit);
// Stops taking jobs, raises the jobs' stop token, waits for the running
// ones and drops the queued ones.
void shutdown_blocking_pool(asio::execution_context& context);
// The pool's threads alive now (running a job or waiting for one); for tests.
std::size_t blocking_pool_threads(asio::execution_context& context);

// Queues `job` on the pool of `context` (made with the default size if the
// context has none). After shutdown the job is dropped without running.
void post_blocking(asio::execution_context& context, std::unique_ptr<BlockingJob> job);

// What `fn` returns, called with or without the pool's stop token.
template <typename F>
struct BlockingResultOf {
    using type = std::invoke_result_t<F&>;
};
template <typename F>
requires std::is_invocable_v<F&, std::stop_token>
struct BlockingResultOf<F> {
    using type = std::invoke_result_t<F&, std::stop_token>;
};
template <typename F>
using BlockingResult = typename BlockingResultOf<F>::type;

template <typename R>
using BlockingOutcome = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;

template <typename R>
using BlockingSignature = void(std::exception_ptr, BlockingOutcome<R>);

// The caller's handler, completed by whichever comes first: the job's end or
// the cancellation of the wait.
template <typename R>
struct BlockingCall {
    std::mutex mutex;
    std::optional<Pending<BlockingSignature<R>>> waiter;

    std::optional<Pending<BlockingSignature<R>>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(waiter, std::nullopt);
    }
};

template <typename R>
struct AbandonBlockingCall {
    std::weak_ptr<BlockingCall<R>> call;
    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) {
            return;
        }
        if (auto c = call.lock()) {
            if (auto waiter = c->take()) {
                std::move(*waiter).complete(std::make_exception_ptr(boost::system::system_error(
                                                asio::error::operation_aborted)),
                                            BlockingOutcome<R>{});
            }
        }
    }
};

template <typename R, typename F>
struct BlockingJobFor final : BlockingJob {
    BlockingJobFor(std::shared_ptr<BlockingCall<R>> c, F f)
        : call(std::move(c)), fn(std::move(f)) {}

    void run(std::stop_token stopping) override {
        try {
            if constexpr (std::is_void_v<R>) {
                invoke(stopping);
            } else {
                outcome.emplace(invoke(stopping));
            }
        } catch (...) {
            error = std::current_exception();
        }
    }

    void finish() override {
        if (auto waiter = call->take()) {
            std::move(*waiter).complete(error, std::move(outcome));
        }
    }

    R invoke(std::stop_token& stopping) {
        if constexpr (std::is_invocable_v<F&, std::stop_token>) {
            return std::invoke(fn, std::move(stopping));
        } else {
            return std::invoke(fn);
        }
    }

    std::shared_ptr<BlockingCall<R>> call;
    F fn;
    BlockingOutcome<R> outcome{};
    std::exception_ptr error;
};

}  // namespace detail

template <typename F>
boost::asio::awaitable<detail::BlockingResult<F>> run_blocking(F fn) {
    namespace asio = boost::asio;
    using R = detail::BlockingResult<F>;
    auto executor = co_await asio::this_coro::executor;
    asio::execution_context& context = asio::query(executor, asio::execution::context);

    auto outcome =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::BlockingSignature<R>>(
            [&context, &fn](auto handler) {
                auto call = std::make_shared<detail::BlockingCall<R>>();
                auto slot = asio::get_associated_cancellation_slot(handler);
                call->waiter.emplace(
                    detail::make_pending<detail::BlockingSignature<R>>(std::move(handler)));
                if (slot.is_connected()) {
                    slot.template emplace<detail::AbandonBlockingCall<R>>(
                        detail::AbandonBlockingCall<R>{call});
                }
                detail::post_blocking(
                    context, std::make_unique<detail::BlockingJobFor<R, F>>(call, std::move(fn)));
            },
            asio::use_awaitable);

    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*outcome);
    }
}

}  // namespace velnor::runtime
