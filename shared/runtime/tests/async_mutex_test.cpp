// The asynchronous mutex on a real multi-threaded runtime: exclusion between
// tasks on different threads, first-come order, and cancellation while
// waiting and while holding.
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace velnor::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using testing::Countdown;
using testing::run_on_runtime;
using testing::sleep;
using testing::yield;

struct Shared {
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<long> total{0};
};

awaitable<void> hold_a_while(std::shared_ptr<Shared> s, int rounds,
                             std::shared_ptr<Countdown> done) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await s->mutex.lock();
        if (s->inside.fetch_add(1) != 0) {
            s->overlaps.fetch_add(1);
        }
        // Suspend while holding: another thread must not get in meanwhile.
        co_await yield();
        s->total.fetch_add(1);
        s->inside.fetch_sub(1);
    }
    done->done();
}

TEST(AsyncMutex, ExcludesTasksOnOtherThreads) {
    run_on_runtime([]() -> awaitable<void> {
        constexpr int kTasks = 16;
        constexpr int kRounds = 200;
        auto s = std::make_shared<Shared>();
        auto done = std::make_shared<Countdown>(kTasks);
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kTasks; ++i) {
            spawn(ex, hold_a_while(s, kRounds, done));
        }
        co_await done->wait_all();
        EXPECT_EQ(s->overlaps.load(), 0);
        EXPECT_EQ(s->total.load(), kTasks * kRounds);
        EXPECT_FALSE(s->mutex.is_locked());
    }());
}

awaitable<void> take_in_turn(AsyncMutex mutex, int id, std::shared_ptr<std::vector<int>> order,
                             std::shared_ptr<Countdown> done) {
    auto guard = co_await mutex.lock();
    order->push_back(id);  // only the holder writes
    done->done();
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    run_on_runtime([]() -> awaitable<void> {
        AsyncMutex mutex;
        auto first = co_await mutex.lock();
        auto order = std::make_shared<std::vector<int>>();
        auto done = std::make_shared<Countdown>(5);
        auto ex = co_await asio::this_coro::executor;
        for (int id = 0; id < 5; ++id) {
            // On this task's own strand the new task runs up to its wait
            // (where it queues) before this one resumes after the yield.
            asio::co_spawn(ex, take_in_turn(mutex, id, order, done), asio::detached);
            co_await yield();
        }
        EXPECT_FALSE(mutex.try_lock().has_value());
        first.unlock();
        co_await done->wait_all();
        EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_TRUE(mutex.try_lock().has_value());
    }());
}

awaitable<int> lock_and_hold_forever(AsyncMutex mutex, std::shared_ptr<std::atomic<bool>> holding) {
    auto guard = co_await mutex.lock();
    holding->store(true);
    CancellationToken never;
    co_await never.wait();
    co_return 1;
}

TEST(AsyncMutex, CancellingWaitersAndHoldersReleasesEverything) {
    run_on_runtime([]() -> awaitable<void> {
        AsyncMutex mutex;

        // A waiter that loses a race leaves the queue: the lock stays free
        // for the next taker once the holder is done.
        {
            auto guard = co_await mutex.lock();
            auto which = co_await (mutex.lock() || sleep(2ms));
            EXPECT_EQ(which.index(), 1u);
        }
        EXPECT_FALSE(mutex.is_locked());

        // A holder whose task is dropped through with_cancel gives the lock
        // back at once.
        CancellationToken token;
        auto holding = std::make_shared<std::atomic<bool>>(false);
        auto ex = co_await asio::this_coro::executor;
        std::thread canceller([token, holding] {
            while (!holding->load())
                std::this_thread::sleep_for(1ms);
            token.cancel();
        });
        auto op = lock_and_hold_forever(mutex, holding);
        EXPECT_EQ(co_await with_cancel(token, std::move(op)), std::nullopt);
        canceller.join();
        EXPECT_TRUE(holding->load());
        EXPECT_FALSE(mutex.is_locked());
        (void)ex;
    }());
}

awaitable<void> race_for_lock(AsyncMutex mutex, std::chrono::microseconds patience,
                              std::shared_ptr<std::atomic<int>> got,
                              std::shared_ptr<Countdown> done) {
    {
        auto r = co_await (mutex.lock() || sleep(patience));
        if (r.index() == 0) {
            got->fetch_add(1);
            co_await yield();
        }
    }  // the guard, if any, is gone before the round may end
    done->done();
}

// Waiters time out while the lock is being handed around: one that was
// handed the lock just as it lost its race must pass it on, or everyone
// after it would wait forever.
TEST(AsyncMutex, StressWaitersGiveUpWhileTheLockMoves) {
    run_on_runtime([]() -> awaitable<void> {
        AsyncMutex mutex;
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> micros(0, 60);
        auto got = std::make_shared<std::atomic<int>>(0);
        auto ex = co_await asio::this_coro::executor;
        constexpr int kRounds = 300;
        constexpr int kPerRound = 4;
        for (int round = 0; round < kRounds; ++round) {
            auto done = std::make_shared<Countdown>(kPerRound);
            for (int i = 0; i < kPerRound; ++i) {
                spawn(ex, race_for_lock(mutex, std::chrono::microseconds(micros(rng)), got, done));
            }
            co_await done->wait_all();
            EXPECT_FALSE(mutex.is_locked()) << "round " << round;
        }
        EXPECT_GT(got->load(), 0);
    }());
}

}  // namespace
}  // namespace velnor::runtime
