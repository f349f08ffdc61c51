// The channel that hands messages to one receiving task, and task handles:
// spawned, joined, aborted, and dropped.
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/cancellation.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velnor::runtime;
using velnor::runtime::testing::Countdown;
using velnor::runtime::testing::run_on_runtime;

TEST(Channel, KeepsOrderAndEndsWithTheLastSender) {
    auto received = run_on_runtime([]() -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = make_channel<int>();
        {
            auto tx2 = tx;
            tx.send(1);
            tx2.send(2);
            tx.send(3);
        }
        std::vector<int> got;
        { auto sender = std::move(tx); }
        while (auto v = co_await rx.recv()) {
            got.push_back(*v);
        }
        co_return got;
    }());
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, ReceiverGoneDropsAndRefuses) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto payload = std::make_shared<int>(1);
    ASSERT_TRUE(tx.send(payload));
    EXPECT_EQ(payload.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(payload.use_count(), 1) << "queued messages go with the receiver";
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(payload));
}

TEST(Channel, WakesAWaitingReceiverFromAnotherTask) {
    auto got = run_on_runtime([]() -> asio::awaitable<std::optional<int>> {
        auto [tx, rx] = make_channel<int>();
        auto ex = co_await asio::this_coro::executor;
        auto producer = [](ChannelSender<int> tx) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
            co_await t.async_wait(asio::use_awaitable);
            tx.send(42);
        };
        spawn_task(ex, producer(tx));
        co_return co_await rx.recv();
    }());
    EXPECT_EQ(got, 42);
}

// A receive that loses a race must leave its message queued: against a
// branch that was ready first, and when a second task on the same strand
// ends the race and sends while the receive is suspended (in both orders).
TEST(Channel, LosingRaceKeepsTheMessage) {
    using namespace asio::experimental::awaitable_operators;
    for (int round = 0; round < 20; ++round) {
        const int seen = run_on_runtime([]() -> asio::awaitable<int> {
            auto [tx, rx] = make_channel<int>();
            CancellationToken token;
            token.cancel();
            tx.send(7);
            auto which = co_await (token.wait() || rx.recv());
            co_return (which.index() == 1 ? 1 : 0) + (rx.try_recv() ? 1 : 0);
        }());
        ASSERT_EQ(seen, 1) << "round " << round;
    }
    for (const bool cancel_first : {true, false}) {
        const int seen = run_on_runtime([cancel_first]() -> asio::awaitable<int> {
            auto [tx, rx] = make_channel<int>();
            CancellationToken token;
            auto ex = co_await asio::this_coro::executor;
            auto meddle = [](ChannelSender<int> tx, CancellationToken token,
                             bool cancel_first) -> asio::awaitable<void> {
                if (cancel_first) {
                    token.cancel();
                }
                tx.send(7);
                token.cancel();
                co_return;
            };
            asio::co_spawn(ex, meddle(tx, token, cancel_first), asio::detached);
            auto which = co_await (rx.recv() || token.wait());
            co_return (which.index() == 0 ? 1 : 0) + (rx.try_recv() ? 1 : 0);
        }());
        EXPECT_EQ(seen, 1) << "cancel_first=" << cancel_first;
    }
}

TEST(TaskHandle, JoinAndAbort) {
    run_on_runtime([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto quick = [](int ms) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
            co_await t.async_wait(asio::use_awaitable);
        };
        TaskHandle a = spawn_task(ex, quick(10), "quick");
        co_await a.join();
        EXPECT_TRUE(a.is_finished());

        // A task that would wait an hour ends at once when aborted.
        TaskHandle b = spawn_task(ex, quick(3'600'000), "long");
        EXPECT_FALSE(b.is_finished());
        b.abort();
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(ex, 5s);
        auto which = co_await (b.join() || limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(which.index(), 0u) << "the aborted task did not end";
        EXPECT_TRUE(b.is_finished());
        b.abort();  // harmless after the end
    }());
}

// Tasks whose handles are dropped at once, ending in every way a task ends:
// without ever suspending (co_spawn then still uses the cancellation slot
// after the task's frame is gone), after a wait, by an exception, and by
// the runtime's shutdown while they wait. The sanitizers see any use of the
// task's state after it is freed.
TEST(TaskHandle, DroppedHandlesOutliveNothingTheTaskStillUses) {
    for (int round = 0; round < 50; ++round) {
        Countdown ended(4 * 8);
        run_on_runtime([](Countdown& ended) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto at_once = [](Countdown& c) -> asio::awaitable<void> {
                c.done();
                co_return;
            };
            auto after_wait = [](Countdown& c) -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
                co_await t.async_wait(asio::use_awaitable);
                c.done();
            };
            auto throws = [](Countdown& c) -> asio::awaitable<void> {
                c.done();
                throw std::runtime_error("task error on purpose");
                co_return;
            };
            auto waits_forever = [](Countdown& c) -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                c.done();
                co_await t.async_wait(asio::use_awaitable);
            };
            for (int i = 0; i < 8; ++i) {
                spawn_task(ex, at_once(ended), "at once");
                spawn_task(ex, after_wait(ended), "after wait");
                spawn_task(ex, throws(ended), "throws");
                spawn_task(ex, waits_forever(ended), "waits forever");
            }
            co_await ended.wait_all();
        }(ended));
        ASSERT_EQ(ended.left(), 0);
    }
}

}  // namespace
