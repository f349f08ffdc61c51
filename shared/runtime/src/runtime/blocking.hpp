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
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/wait_list.hpp"

namespace velnor::runtime {

// Blocking-pool size when none is configured. Long blocking transfers hold a
// thread each for their whole length, so the pool is sized for concurrency,
// not for cores; idle threads cost only address space.
inline constexpr std::size_t kDefaultBlockingThreads = 64;

namespace detail {

// A job for the pool, type-erased so the pool lives in one .cpp file.
struct BlockingJob {
    virtual ~BlockingJob() = default;
    virtual void run() = 0;
};

// Gives `context` a blocking pool of `threads` threads; does nothing when it
// already has one.
void install_blocking_pool(asio::execution_context& context, std::size_t threads);
// Stops taking jobs, waits for the running ones and drops the queued ones.
void shutdown_blocking_pool(asio::execution_context& context);
// Queues `job` on the pool of `context` (made with the default size if the
// context has none). After shutdown the job is dropped without running.
void post_blocking(asio::execution_context& context, std::unique_ptr<BlockingJob> job);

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

    void run() override {
        BlockingOutcome<R> outcome{};
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                std::invoke(fn);
            } else {
                outcome.emplace(std::invoke(fn));
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (auto waiter = call->take()) {
            std::move(*waiter).complete(error, std::move(outcome));
        }
    }

    std::shared_ptr<BlockingCall<R>> call;
    F fn;
};

}  // namespace detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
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
