// Cancellation tokens, watch channels, notifications and token races, on a
// real multi-threaded runtime, woken from event threads and foreign threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/notify.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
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

awaitable<void> never() {
    CancellationToken never_cancelled;
    co_await never_cancelled.wait();
}

// ---- CancellationToken ----------------------------------------------------

awaitable<void> wait_then_count(CancellationToken token, std::shared_ptr<Countdown> woken) {
    co_await token.wait();
    EXPECT_TRUE(token.is_cancelled());
    woken->done();
}

TEST(CancellationToken, CancelFromForeignThreadWakesEveryWaiter) {
    run_on_runtime([]() -> awaitable<void> {
        constexpr int kWaiters = 300;
        CancellationToken token;
        auto woken = std::make_shared<Countdown>(kWaiters);
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kWaiters; ++i) {
            spawn(ex, wait_then_count(token, woken));
        }
        // Cancelled twice from two threads: the second call must do nothing.
        std::thread first([token] {
            std::this_thread::sleep_for(5ms);
            token.cancel();
        });
        std::thread second([token] {
            std::this_thread::sleep_for(5ms);
            token.cancel();
        });
        co_await woken->wait_all();
        first.join();
        second.join();
        EXPECT_EQ(woken->left(), 0);
        // Waiting on a cancelled token completes at once.
        co_await token.wait();
    }());
}

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
    CancellationToken root;
    CancellationToken child = root.child();
    CancellationToken grandchild = child.child();
    CancellationToken sibling = root.child();

    sibling.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    root.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());

    // A child of a cancelled token starts cancelled.
    EXPECT_TRUE(root.child().is_cancelled());
    EXPECT_FALSE(CancellationToken().is_cancelled());
}

TEST(CancellationToken, ChildWaitersWakeWhenTheParentIsCancelled) {
    run_on_runtime([]() -> awaitable<void> {
        CancellationToken parent;
        auto woken = std::make_shared<Countdown>(20);
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 20; ++i) {
            spawn(ex, wait_then_count(parent.child().child(), woken));
        }
        std::thread canceller([parent] { parent.cancel(); });
        co_await woken->wait_all();
        canceller.join();
    }());
}

// A waker that runs on the waiter's own strand must not resume the waiter
// inside its call: the waiter would then run in the middle of the waker's
// code (here, before the flag is set).
struct Wakers {
    CancellationToken token;
    Notify notify;
    std::pair<WatchSender<int>, WatchReceiver<int>> watch = make_watch(0);
};

awaitable<void> wait_on(std::shared_ptr<Wakers> w, int which, std::shared_ptr<bool> started,
                        std::shared_ptr<bool> waker_returned, std::shared_ptr<Countdown> done) {
    *started = true;
    switch (which) {
        case 0:
            co_await w->token.wait();
            break;
        case 1:
            co_await w->notify.notified();
            break;
        default:
            EXPECT_TRUE(co_await w->watch.second.changed());
            break;
    }
    EXPECT_TRUE(*waker_returned) << "waiter " << which << " resumed inside the waker";
    done->done();
}

TEST(WaitList, CompletionIsPostedNeverRunInsideTheWaker) {
    run_on_runtime([]() -> awaitable<void> {
        for (int which = 0; which < 3; ++which) {
            auto w = std::make_shared<Wakers>();
            auto started = std::make_shared<bool>(false);
            auto waker_returned = std::make_shared<bool>(false);
            auto done = std::make_shared<Countdown>(1);
            // Same strand as this coroutine.
            auto strand = co_await asio::this_coro::executor;
            asio::co_spawn(strand, wait_on(w, which, started, waker_returned, done),
                           asio::detached);
            while (!*started) {
                co_await yield();
            }
            switch (which) {
                case 0:
                    w->token.cancel();
                    break;
                case 1:
                    w->notify.notify();
                    break;
                default:
                    w->watch.first.send(1);
                    break;
            }
            *waker_returned = true;
            co_await done->wait_all();
        }
    }());
}

// ---- Races ------------------------------------------------------------------

TEST(Race, TokenAgainstTimerInBothDirections) {
    run_on_runtime([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;

        // Timer wins, many times over one token: each lost token.wait() must
        // leave the token, or cancelling it afterwards would complete a
        // handler that is gone.
        CancellationToken token;
        for (int i = 0; i < 200; ++i) {
            asio::steady_timer timer(ex, 0ms);
            auto r = co_await (token.wait() || timer.async_wait(use_awaitable));
            EXPECT_EQ(r.index(), 1u);
        }
        token.cancel();

        // Token wins: already cancelled, then cancelled mid-wait from another
        // thread. A 30 s timer shows up as a hung test if it is not cancelled.
        auto r = co_await (token.wait() || sleep(30s));
        EXPECT_EQ(r.index(), 0u);

        CancellationToken later;
        std::thread canceller([later] {
            std::this_thread::sleep_for(10ms);
            later.cancel();
        });
        auto r2 = co_await (sleep(30s) || later.wait());
        EXPECT_EQ(r2.index(), 1u);
        canceller.join();
    }());
}

// One loop over three kinds of events, each given the win in turn.
TEST(Race, OneWaitOverChannelTimerAndToken) {
    run_on_runtime([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_watch(std::string("start"));
        CancellationToken token;

        // The timer is short only where it is meant to win; where another
        // event must win it is long, so a slow thread start cannot lose it.
        auto wait_any = [&](std::chrono::milliseconds timer_after) {
            auto timer = std::make_shared<asio::steady_timer>(ex, timer_after);
            return [](CancellationToken t, WatchReceiver<std::string> r,
                      std::shared_ptr<asio::steady_timer> tm) -> awaitable<std::size_t> {
                auto which = co_await (t.wait() || r.changed() || tm->async_wait(use_awaitable));
                co_return which.index();
            }(token, rx, timer);
        };

        // Nothing happens: the timer wins.
        EXPECT_EQ(co_await wait_any(20ms), 2u);

        // A value sent from another thread wins.
        std::thread sender([tx = tx] { tx.send("changed"); });
        EXPECT_EQ(co_await wait_any(10s), 1u);
        sender.join();
        EXPECT_EQ(rx.borrow_and_update(), "changed");

        // The token wins.
        token.cancel();
        EXPECT_EQ(co_await wait_any(10s), 0u);
    }());
}

awaitable<void> mark_started(std::shared_ptr<bool> started) {
    *started = true;
    co_return;
}

awaitable<int> throw_runtime_error() {
    throw std::runtime_error("inner failure");
    co_return 0;
}

awaitable<int> answer_after(std::chrono::milliseconds d) {
    co_await sleep(d);
    co_return 42;
}

TEST(Race, WithCancel) {
    run_on_runtime([]() -> awaitable<void> {
        CancellationToken token;
        EXPECT_EQ(co_await with_cancel(token, answer_after(1ms)), std::optional<int>(42));

        // The operation throws: the exception reaches the caller.
        bool threw = false;
        try {
            (void)co_await with_cancel(token, throw_runtime_error());
        } catch (const std::runtime_error& e) {
            threw = std::string(e.what()) == "inner failure";
        }
        EXPECT_TRUE(threw);

        // Cancelled while the operation waits.
        std::thread canceller([token] {
            std::this_thread::sleep_for(5ms);
            token.cancel();
        });
        EXPECT_FALSE(co_await with_cancel(token, never()));
        canceller.join();

        // Already cancelled: the operation is not even started.
        auto started = std::make_shared<bool>(false);
        EXPECT_FALSE(co_await with_cancel(token, mark_started(started)));
        EXPECT_FALSE(*started);
        EXPECT_EQ(co_await with_cancel(token, answer_after(1ms)), std::nullopt);
    }());
}

TEST(Race, SleepFor) {
    run_on_runtime([]() -> awaitable<void> {
        CancellationToken token;
        EXPECT_TRUE(co_await sleep_for(1ms, token));

        std::thread canceller([token] {
            std::this_thread::sleep_for(5ms);
            token.cancel();
        });
        EXPECT_FALSE(co_await sleep_for(30s, token));
        canceller.join();
        EXPECT_FALSE(co_await sleep_for(30s, token));
    }());
}

// Cancels tokens from a foreign thread while waiters are being parked on
// them and removed from them by their timers, thousands of times: a waiter
// must be completed exactly once whichever side gets to it first.
class ForeignCanceller {
  public:
    ForeignCanceller() : thread_([this] { loop(); }) {}
    ~ForeignCanceller() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void cancel_soon(CancellationToken token) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(token));
        }
        cv_.notify_one();
    }

  private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            CancellationToken token = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            token.cancel();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<CancellationToken> queue_;
    bool stop_ = false;
    std::thread thread_;
};

awaitable<void> race_once(CancellationToken token, std::chrono::microseconds timeout,
                          std::shared_ptr<std::atomic<int>> token_wins,
                          std::shared_ptr<Countdown> done) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto r = co_await (token.wait() || timer.async_wait(use_awaitable));
    if (r.index() == 0) {
        EXPECT_TRUE(token.is_cancelled());
        token_wins->fetch_add(1);
    }
    done->done();
}

TEST(Race, StressCancelWhileWaitersComeAndGo) {
    run_on_runtime([]() -> awaitable<void> {
        constexpr int kRounds = 1000;
        constexpr int kWaitersPerRound = 3;
        ForeignCanceller canceller;
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> micros(0, 40);
        auto token_wins = std::make_shared<std::atomic<int>>(0);
        auto ex = co_await asio::this_coro::executor;
        for (int round = 0; round < kRounds; ++round) {
            CancellationToken token;
            auto done = std::make_shared<Countdown>(kWaitersPerRound);
            for (int i = 0; i < kWaitersPerRound; ++i) {
                spawn(ex,
                      race_once(token, std::chrono::microseconds(micros(rng)), token_wins, done));
            }
            canceller.cancel_soon(token);
            co_await done->wait_all();
        }
        // Both outcomes happened; the exact split depends on the machine.
        EXPECT_GT(token_wins->load(), 0);
        EXPECT_LT(token_wins->load(), kRounds * kWaitersPerRound);
    }());
}

// ---- Watch channel --------------------------------------------------------

awaitable<void> wait_for_change(WatchReceiver<int> rx, int expected,
                                std::shared_ptr<Countdown> done) {
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), expected);
    done->done();
}

TEST(Watch, ReceiversThatMissedChangesSeeTheLatestValue) {
    run_on_runtime([]() -> awaitable<void> {
        auto [tx, rx] = make_watch(0);
        WatchReceiver<int> copy = rx;
        WatchReceiver<int> other_copy = rx;
        WatchReceiver<int> subscribed = tx.subscribe();
        EXPECT_FALSE(rx.has_changed());

        tx.send(1);
        tx.send(2);
        tx.send(3);
        for (WatchReceiver<int>* r : {&rx, &copy, &subscribed}) {
            EXPECT_TRUE(r->has_changed());
            EXPECT_TRUE(co_await r->changed());  // at once: a value is unseen
            EXPECT_EQ(r->borrow(), 3);
            EXPECT_FALSE(r->has_changed());
        }

        // Copies keep their own mark: this one never looked.
        EXPECT_TRUE(other_copy.has_changed());
        EXPECT_EQ(other_copy.borrow_and_update(), 3);

        // One send from a foreign thread wakes every waiting receiver.
        constexpr int kReceivers = 50;
        auto done = std::make_shared<Countdown>(kReceivers);
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kReceivers; ++i) {
            spawn(ex, wait_for_change(rx, 4, done));
        }
        std::thread sender([tx = tx] {
            std::this_thread::sleep_for(5ms);
            tx.send(4);
        });
        co_await done->wait_all();
        sender.join();
    }());
}

TEST(Watch, ChangedMarksTheValueSeen) {
    run_on_runtime([]() -> awaitable<void> {
        auto [tx, rx] = make_watch(std::string("a"));
        tx.send("a");  // an equal value still counts as a change
        EXPECT_TRUE(rx.has_changed());
        EXPECT_EQ(rx.borrow(), "a");
        EXPECT_TRUE(rx.has_changed());  // borrow() does not mark
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_FALSE(rx.has_changed());
        EXPECT_EQ(tx.borrow(), "a");

        // Seen: changed() now waits, here until a timer wins.
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, 5ms);
        auto r = co_await (rx.changed() || timer.async_wait(use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        // The lost wait left nothing behind that a send could trip over.
        tx.send("b");
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.borrow(), "b");
        tx.send("c");
        EXPECT_EQ(rx.borrow_and_update(), "c");
        EXPECT_FALSE(rx.has_changed());
    }());
}

awaitable<void> expect_closed(WatchReceiver<int> rx, std::shared_ptr<Countdown> done) {
    auto r = co_await rx.changed();
    EXPECT_FALSE(r);
    done->done();
}

TEST(Watch, DroppingTheLastSenderClosesTheChannel) {
    run_on_runtime([]() -> awaitable<void> {
        auto channel = std::make_optional(make_watch(1));
        WatchReceiver<int> rx = channel->second;
        std::optional<WatchSender<int>> sender_copy = channel->first;

        channel->first.send(2);
        auto done = std::make_shared<Countdown>(3);
        auto ex = co_await asio::this_coro::executor;
        WatchReceiver<int> waiting = rx;
        (void)waiting.borrow_and_update();
        for (int i = 0; i < 3; ++i) {
            spawn(ex, expect_closed(waiting, done));
        }

        // One sender copy gone: still open, so a receiver that has seen
        // everything goes on waiting.
        channel.reset();
        WatchReceiver<int> seen_all = waiting;
        asio::steady_timer timer(ex, 5ms);
        auto r = co_await (seen_all.changed() || timer.async_wait(use_awaitable));
        EXPECT_EQ(r.index(), 1u);

        // The last one gone: waiting receivers wake with the error.
        std::thread dropper([&sender_copy] { sender_copy.reset(); });
        co_await done->wait_all();
        dropper.join();

        // An unseen value is delivered before the closure, and the value
        // stays readable.
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.borrow(), 2);
        EXPECT_FALSE(co_await rx.changed());
        EXPECT_FALSE(co_await rx.changed());
        EXPECT_EQ(rx.borrow(), 2);
    }());
}

// ---- Notify -----------------------------------------------------------------

TEST(Notify, OnePermitIsStoredWhenNobodyWaits) {
    run_on_runtime([]() -> awaitable<void> {
        Notify notify;
        notify.notify();
        notify.notify();  // still one permit
        co_await notify.notified();

        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, 5ms);
        auto r = co_await (notify.notified() || timer.async_wait(use_awaitable));
        EXPECT_EQ(r.index(), 1u);

        // The timed-out wait took nothing: the next permit is kept for us.
        notify.notify();
        co_await notify.notified();
    }());
}

awaitable<void> wait_notified(Notify notify, std::shared_ptr<std::atomic<int>> woken) {
    co_await notify.notified();
    woken->fetch_add(1);
}

TEST(Notify, EachNotificationWakesOneWaiter) {
    run_on_runtime([]() -> awaitable<void> {
        Notify notify;
        auto woken = std::make_shared<std::atomic<int>>(0);
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) {
            spawn(ex, wait_notified(notify, woken));
        }
        // Let them all park.
        co_await sleep(20ms);

        std::thread notifier([notify] { notify.notify(); });
        notifier.join();
        co_await sleep(20ms);
        EXPECT_EQ(woken->load(), 1);

        notify.notify();
        notify.notify();
        co_await sleep(20ms);
        EXPECT_EQ(woken->load(), 3);

        // Nobody waits now: the next one is stored.
        notify.notify();
        co_await notify.notified();
    }());
}

// Two wakes for one `||` land in the same few turns of its strand, in
// either order: the consuming branch (notified, changed) may be woken and
// then lose. Whichever branch wins, its event must not be lost or doubled.
struct Contest {
    Notify notify;
    WatchSender<int> tx = make_watch(0).first;
    WatchReceiver<int> rx = tx.subscribe();
    CancellationToken token;
    bool started = false;
    std::size_t winner = 9;
    Countdown done{1};
};

awaitable<void> contest_notify(std::shared_ptr<Contest> c) {
    c->started = true;
    c->winner = (co_await (c->notify.notified() || c->token.wait())).index();
    c->done.done();
}

awaitable<void> contest_watch(std::shared_ptr<Contest> c) {
    c->started = true;
    c->winner = (co_await (c->rx.changed() || c->token.wait())).index();
    c->done.done();
}

TEST(Race, WokenLoserKeepsItsEvent) {
    run_on_runtime([]() -> awaitable<void> {
        auto strand = co_await asio::this_coro::executor;
        std::size_t event_wins = 0;
        std::size_t token_wins = 0;
        for (bool watch : {false, true}) {
            for (bool event_first : {false, true}) {
                for (int gap = 0; gap < 4; ++gap) {
                    auto c = std::make_shared<Contest>();
                    // On this coroutine's strand, so the wakes below are
                    // ordered against the contest's turns.
                    asio::co_spawn(strand, watch ? contest_watch(c) : contest_notify(c),
                                   asio::detached);
                    while (!c->started) {
                        co_await yield();
                    }
                    for (int i = 0; i < 4; ++i) {
                        co_await yield();  // let both branches park
                    }
                    auto raise_event = [&] {
                        if (watch) {
                            c->tx.send(1);
                        } else {
                            c->notify.notify();
                        }
                    };
                    if (event_first) {
                        raise_event();
                    } else {
                        c->token.cancel();
                    }
                    for (int i = 0; i < gap; ++i) {
                        co_await yield();
                    }
                    if (event_first) {
                        c->token.cancel();
                    } else {
                        raise_event();
                    }
                    co_await c->done.wait_all();

                    const bool event_won = c->winner == 0;
                    (event_won ? event_wins : token_wins) += 1;
                    // No SCOPED_TRACE: it is per thread, and this coroutine
                    // changes threads.
                    const std::string where = "watch=" + std::to_string(watch) +
                                              " event_first=" + std::to_string(event_first) +
                                              " gap=" + std::to_string(gap);
                    if (watch) {
                        EXPECT_EQ(c->rx.has_changed(), !event_won) << where;
                    } else {
                        asio::steady_timer timer(strand, event_won ? 5ms : 2s);
                        auto again =
                            co_await (c->notify.notified() || timer.async_wait(use_awaitable));
                        EXPECT_EQ(again.index(), event_won ? 1u : 0u) << where;
                    }
                }
            }
        }
        // Both outcomes occur across the table.
        EXPECT_GT(event_wins, 0u);
        EXPECT_GT(token_wins, 0u);
    }());
}

}  // namespace
}  // namespace velnor::runtime
