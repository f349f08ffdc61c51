// Helpers shared by the runtime tests: a real multi-threaded runtime per
// test, and a countdown that a coroutine can wait on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace velnor::runtime::testing {

namespace asio = boost::asio;

// Runs `main` on a fresh runtime with four event threads, as the node would,
// and returns its value.
template <typename T>
T run_on_runtime(asio::awaitable<T> main, std::size_t threads = 4) {
    auto built = Runtime::build({.worker_threads = threads, .blocking_threads = 2});
    if (!built) {
        ADD_FAILURE() << "Failed building the Runtime: " << built.error();
        std::abort();
    }
    return built->run_main(std::move(main));
}

// Counts finished tasks; `wait_all()` returns once `expected` have called
// `done()`. Tasks hold it by shared reference (it must outlive them).
class Countdown {
  public:
    explicit Countdown(int expected) : left_(expected) {}
    void done() {
        if (left_.fetch_sub(1) == 1) {
            all_done_.notify();
        }
    }
    asio::awaitable<void> wait_all() const {
        if (left_.load() > 0) {
            co_await all_done_.notified();
        }
    }
    int left() const { return left_.load(); }

  private:
    std::atomic<int> left_;
    Notify all_done_;
};

// Lets every other ready task run once.
inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A plain timer wait, without a token.
inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velnor::runtime::testing
