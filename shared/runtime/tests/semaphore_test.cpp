// The counting semaphore on a real multi-threaded runtime: never more
// holders than permits, first-come order, and permits given back by
// cancelled waiters and dropped holders.
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "test_support.hpp"

namespace velnor::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using testing::Countdown;
using testing::run_on_runtime;
using testing::sleep;
using testing::yield;

// Coroutines take permits from an AsyncSemaphore and the tests then check its counters. Copies of
// the semaphore share one state, so a test can pass `slots` by value to a helper and still read
// the effect on its own copy. A permit goes back when its Permit object is released or destroyed,
// so scopes decide when that happens. Spawned helpers count down a Countdown when they finish, and
// the tests read the totals after wait_all().
struct Shared {
    explicit Shared(std::size_t permits) : slots(permits) {}
    AsyncSemaphore slots;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
};

awaitable<void> hold_a_while(std::shared_ptr<Shared> s, int rounds,
                             std::shared_ptr<Countdown> done) {
    for (int i = 0; i < rounds; ++i) {
        auto permit = co_await s->slots.acquire();
        const int now = s->inside.fetch_add(1) + 1;
        int seen = s->most.load();
        // A failed exchange reloads `seen`, so the loop stops once a higher maximum is stored.
        // With now 3 and seen 2, another holder storing 4 makes seen 4, and 3 is not written over
        // it.
        while (now > seen && !s->most.compare_exchange_weak(seen, now)) {
        }
        co_await yield();
        // Leave the count before the permit goes back at the end of the iteration. The other way
        // round, the next holder could be counted beside this one and push `most` to 5.
        s->inside.fetch_sub(1);
    }
    done->done();
}

TEST(AsyncSemaphore, NeverMoreHoldersThanPermits) {
    run_on_runtime([]() -> awaitable<void> {
        auto s = std::make_shared<Shared>(4);
        auto done = std::make_shared<Countdown>(16);
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 16; ++i)
            spawn(ex, hold_a_while(s, 100, done));
        co_await done->wait_all();
        // How many got in at once depends on how the threads were
        // scheduled; never more than the permits.
        EXPECT_LE(s->most.load(), 4);
        EXPECT_GE(s->most.load(), 1);
        EXPECT_EQ(s->slots.available(), 4u);
        // Every permit can be held at the same time, and one more waits.
        std::vector<AsyncSemaphore::Permit> held;
        for (int i = 0; i < 4; ++i)
            held.push_back(co_await s->slots.acquire());
        EXPECT_FALSE(s->slots.try_acquire().has_value());
        held.clear();
        EXPECT_EQ(s->slots.available(), 4u);
    }());
}

awaitable<void> take_in_turn(AsyncSemaphore slots, int id, std::shared_ptr<std::vector<int>> order,
                             std::shared_ptr<Countdown> done) {
    auto permit = co_await slots.acquire();
    order->push_back(id);  // one permit: only its holder writes
    done->done();
}

TEST(AsyncSemaphore, WaitersGetPermitsInTheOrderTheyAsked) {
    run_on_runtime([]() -> awaitable<void> {
        AsyncSemaphore slots(2);
        auto a = co_await slots.acquire();
        auto b = co_await slots.acquire();
        EXPECT_FALSE(slots.try_acquire().has_value());
        // One permit goes round the waiters: `b` stays held throughout.
        auto order = std::make_shared<std::vector<int>>();
        auto done = std::make_shared<Countdown>(5);
        auto ex = co_await asio::this_coro::executor;
        // Both permits are held, so every new coroutine must queue. The yield after each start
        // lets it reach its acquire before the next id is started, which fixes the expected order.
        for (int id = 0; id < 5; ++id) {
            asio::co_spawn(ex, take_in_turn(slots, id, order, done), asio::detached);
            co_await yield();
        }
        EXPECT_EQ(slots.waiting(), 5u);
        // This one release starts a chain: id 0 gets the permit, gives it back when its coroutine
        // ends, and so on to id 4. It then stays free, hence one available while `b` is held.
        a.release();
        co_await done->wait_all();
        EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_EQ(slots.waiting(), 0u);
        EXPECT_EQ(slots.available(), 1u);
        b.release();
        EXPECT_EQ(slots.available(), 2u);
    }());
}

// Nothing else has a copy of `never`, so this coroutine ends only by being cancelled, and its
// permit must come back as its frame is torn down.
awaitable<int> take_and_hold_forever(AsyncSemaphore slots,
                                     std::shared_ptr<std::atomic<bool>> holding) {
    auto permit = co_await slots.acquire();
    // Set only once the permit is held. The canceller waits for it, because a token cancelled
    // earlier would stop the operation before it took anything.
    holding->store(true);
    CancellationToken never;
    co_await never.wait();
    co_return 1;
}

TEST(AsyncSemaphore, CancelledWaitersAndDroppedHoldersGiveEverythingBack) {
    run_on_runtime([]() -> awaitable<void> {
        AsyncSemaphore slots(1);
        {
            auto held = co_await slots.acquire();
            // The only permit is taken, so the timer wins with index 1, and the losing acquire
            // must leave the queue.
            auto which = co_await (slots.acquire() || sleep(2ms));
            EXPECT_EQ(which.index(), 1u);
            EXPECT_EQ(slots.waiting(), 0u);
        }
        EXPECT_EQ(slots.available(), 1u);

        CancellationToken token;
        auto holding = std::make_shared<std::atomic<bool>>(false);
        std::thread canceller([token, holding] {
            while (!holding->load())
                std::this_thread::sleep_for(1ms);
            token.cancel();
        });
        auto op = take_and_hold_forever(slots, holding);
        EXPECT_EQ(co_await with_cancel(token, std::move(op)), std::nullopt);
        canceller.join();
        EXPECT_EQ(slots.available(), 1u);

        // A moved permit is given back once.
        auto first = co_await slots.acquire();
        AsyncSemaphore::Permit moved = std::move(first);
        EXPECT_FALSE(first.holds());
        first.release();
        EXPECT_EQ(slots.available(), 0u);
        moved.release();
        // A second release does nothing; if it counted, two permits would be available instead of
        // one.
        moved.release();
        EXPECT_EQ(slots.available(), 1u);
    }());
}

awaitable<void> race_for_permit(AsyncSemaphore slots, std::chrono::microseconds patience,
                                std::shared_ptr<std::atomic<int>> got,
                                std::shared_ptr<Countdown> done) {
    {
        // When acquire wins, `r` owns the permit. The inner block destroys it before done(), so
        // the round's check cannot run while a permit is still out.
        auto r = co_await (slots.acquire() || sleep(patience));
        if (r.index() == 0) {
            got->fetch_add(1);
            co_await yield();
        }
    }
    done->done();
}

// Waiters give up while permits are being handed around: one handed a
// permit just as it lost its race must pass it on.
TEST(AsyncSemaphore, StressWaitersGiveUpWhilePermitsMove) {
    run_on_runtime([]() -> awaitable<void> {
        AsyncSemaphore slots(2);
        std::mt19937 rng(5);
        // Waits of 0 to 60 microseconds let some timers expire close to a handover.
        std::uniform_int_distribution<int> micros(0, 60);
        auto got = std::make_shared<std::atomic<int>>(0);
        auto ex = co_await asio::this_coro::executor;
        for (int round = 0; round < 300; ++round) {
            auto done = std::make_shared<Countdown>(5);
            for (int i = 0; i < 5; ++i)
                spawn(ex,
                      race_for_permit(slots, std::chrono::microseconds(micros(rng)), got, done));
            co_await done->wait_all();
            EXPECT_EQ(slots.available(), 2u) << "round " << round;
        }
        // With no winner at all, the rounds would have shown nothing about permits changing hands.
        EXPECT_GT(got->load(), 0);
    }());
}

}  // namespace
}  // namespace velnor::runtime
