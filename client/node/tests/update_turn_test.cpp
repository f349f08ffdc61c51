// The update turn in-process, with a clock the test moves and short waits:
// a grant, refusals (also two in a row with the same answer), silence until
// the day is over, shutdown, the drain of the head engine; and the lease
// file with its reader.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/platform.hpp"
#include "base/unix_time.hpp"
#include "co_require.hpp"
#include "context_test_support.hpp"
#include "models_test_support.hpp"
#include "pool/updates/update_lease.hpp"
#include "pool/updates/update_turn.hpp"
#include "pool/updates/updates.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pool = velnor::node::pool;
using velnor::node::pool::models::testing::run_async;
using velnor::protocol::ToHub;
using Clock = std::chrono::steady_clock;
using Result = velnor::Result<velnor::Ok, std::string>;

// A clock that stands still until the test moves it.
// Counts its readings, so a test can tell that the turn has looked at the
// time since the test moved it.
struct TestClock {
    // The base is the real steady clock at construction. The test moves only `secs`, so a reading
    // is this base plus that many whole seconds.
    const Clock::time_point start = Clock::now();
    // Atomic, because a test changes it while the turn may be reading it.
    std::atomic<std::int64_t> secs{0};
    // Mutable so that the const `now()` can count itself.
    mutable std::atomic<std::uint64_t> readings{0};
    Clock::time_point now() const {
        // Counted before `secs` is loaded, so a raised count tells that a reading has begun, not
        // that it has ended. The drain test therefore waits for two more readings instead of one.
        ++readings;
        return start + std::chrono::seconds(secs.load());
    }
};

// Two kinds of time meet here. `give_up` and `drain_limit` are measured on the test's clock and
// pass only when a test moves `secs`, while the answer wait, the pause and the drain step pass in
// real time. A day of 1000 s thus costs a test a few milliseconds.
pool::TurnTimings short_timings(const std::shared_ptr<TestClock>& clock) {
    pool::TurnTimings t;
    t.answer_wait = 3s;  // an answer the turn misses shows as a long silence
    t.pause = [] { return std::chrono::milliseconds(5); };
    t.give_up = 1000s;
    t.drain_limit = 1800s;
    t.drain_step = 5ms;
    // The lambda holds its own shared pointer, so the clock lives as long as any copy of these
    // timings.
    t.now = [clock] { return clock->now(); };
    return t;
}

// What one turn needs, and what the test sees of it. Tests change `timings` before `start()`,
// which hands the turn its own copy; later changes would not reach it.
struct TurnFixture {
    velnor::testing::ContextFixture f;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // Must be declared after `clock`: members are initialised in order of declaration, and
    // `short_timings` captures that pointer.
    pool::TurnTimings timings = short_timings(clock);
    // Copies share one state: a test cancels this one after `start()` and the turn, which holds a
    // copy, ends.
    velnor::runtime::CancellationToken shutdown;
    // Empty until `join()`. `next_request()` dereferences it unchecked, so it may be called only
    // after joining.
    std::optional<velnor::runtime::ChannelReceiver<ToHub>> requests;
    // Holds nothing until the turn returns, which lets a test tell "not ended" from "ended with an
    // error". Shared with the task, which writes through its own pointer.
    std::shared_ptr<std::optional<Result>> outcome = std::make_shared<std::optional<Result>>();

    // A joined hub session whose outbound queue the test reads.
    void join() {
        // The sender goes to the same `updates` object that `answer()` publishes to, so the two
        // together play the hub's side of the talk.
        auto [tx, rx] = velnor::runtime::make_channel<ToHub>();
        pool::set_hub_sender(f.ctx->updates, tx);
        requests.emplace(std::move(rx));
    }

    // Spawns the turn and returns at once; the result arrives in `outcome`.
    velnor::runtime::TaskHandle start(const boost::asio::any_io_executor& ex,
                                      std::string version = "v0.1.40") {
        // Everything is passed as a by-value parameter and nothing is captured. The closure dies
        // when `start()` returns, so captures would dangle once the coroutine resumes, while
        // parameters live in its frame until it ends.
        auto turn = [](std::shared_ptr<pool::PoolContext> ctx, std::string v,
                       velnor::runtime::CancellationToken token, pool::TurnTimings t,
                       std::shared_ptr<std::optional<Result>> out) -> boost::asio::awaitable<void> {
            auto waiting = pool::wait_update_turn(pool::turn_node(ctx), std::move(v),
                                                  std::move(token), std::move(t));
            *out = co_await std::move(waiting);
        };
        return velnor::runtime::spawn_task(ex, turn(f.ctx, version, shutdown, timings, outcome),
                                           "turn");
    }

    // The version of the next lease request, waiting at most `limit`.
    boost::asio::awaitable<std::optional<std::string>> next_request(
        std::chrono::milliseconds limit = 1000ms) {
        using namespace boost::asio::experimental::awaitable_operators;
        // Runs in real time, not on the test's clock.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
        // Whichever finishes first cancels the other: index 0 is the receive, index 1 the timer.
        auto first = co_await (requests->recv() || timer.async_wait(boost::asio::use_awaitable));
        // An empty receive counts as no request too, just like the timeout.
        if (first.index() == 1 || !std::get<0>(first))
            co_return std::nullopt;
        // Points into `first`, which stays in the frame until the version has been copied out.
        const auto* lease = std::get_if<ToHub::UpdateLease>(&std::get<0>(first)->value);
        if (lease == nullptr)
            co_return std::string("(another message)");
        co_return lease->version;
    }

    // Tests call this after `next_request()` has returned, so that it answers a request already
    // made.
    void answer(bool granted) { pool::publish_update_lease(f.ctx->updates, granted); }
    fs::path lease_file() const { return pool::update_lease_path(f.dir.path); }
};

// Suspends instead of blocking, so the turn can go on running on the same executor meanwhile.
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Whether `done` comes to hold within `limit`.
boost::asio::awaitable<bool> holds_within(const std::function<bool()>& done,
                                          std::chrono::milliseconds limit) {
    // The limit is counted in steps of 5 ms, not measured: 2000 ms means 400 checks with a pause
    // after each, and on a busy machine that lasts longer than the limit says.
    for (auto waited = 0ms; waited < limit; waited += 5ms) {
        if (done())
            co_return true;
        co_await pause_for(5ms);
    }
    // One last look after the final pause. It also gives a limit of zero a single check.
    co_return done();
}

// Whether the task ends within `limit`.
boost::asio::awaitable<bool> ends_within(const velnor::runtime::TaskHandle& task,
                                         std::chrono::milliseconds limit) {
    // Polls instead of joining, so a turn that hangs fails the test rather than blocking it for
    // good. It counts its limit in steps as `holds_within` does.
    for (auto waited = 0ms; waited < limit; waited += 5ms) {
        if (task.is_finished())
            co_return true;
        co_await pause_for(5ms);
    }
    co_return task.is_finished();
}

TEST(UpdateTurn, AGrantEndsTheTurnAndIsWrittenDown) {
    TurnFixture t;
    t.join();
    auto scenario = [&]() -> boost::asio::awaitable<void> {
        auto task = t.start(co_await boost::asio::this_coro::executor, "v0.1.40");
        EXPECT_EQ(co_await t.next_request(), "v0.1.40");
        // The request alone must leave no lease; only the grant below may write one.
        EXPECT_FALSE(fs::exists(t.lease_file()));
        t.answer(true);
        CO_REQUIRE(co_await ends_within(task, 2000ms), "the turn did not end");
        co_await task.join();
    };
    // Taken before the turn starts, so that the granted time can be bounded from both sides. Both
    // bounds include equality, since all of it may happen within one second.
    const std::uint64_t before = velnor::unix_now();
    run_async(scenario());
    ASSERT_TRUE(t.outcome->has_value());
    EXPECT_TRUE(**t.outcome);
    auto text = velnor::platform::read_file(t.lease_file());
    ASSERT_TRUE(text);
    const std::string expected_prefix = R"({"granted_unix":)";
    ASSERT_TRUE(text->starts_with(expected_prefix)) << *text;
    // `stoull` stops at the first character that is not a digit, here the comma before "version".
    const std::uint64_t granted = std::stoull(text->substr(expected_prefix.size()));
    EXPECT_GE(granted, before);
    EXPECT_LE(granted, velnor::unix_now());
    EXPECT_TRUE(text->ends_with(R"(,"version":"v0.1.40"})")) << *text;
    // Nothing may remain under the lease's name with ".tmp" added.
    EXPECT_FALSE(fs::exists(t.lease_file().string() + ".tmp"));
}

TEST(UpdateTurn, EveryRefusalIsSeenEvenWhenItRepeatsTheLastAnswer) {
    TurnFixture t;
    t.join();
    auto scenario = [&]() -> boost::asio::awaitable<void> {
        auto task = t.start(co_await boost::asio::this_coro::executor);
        // A refusal that went unseen would hold the turn for the whole
        // answer wait (3 s) before it asked again.
        EXPECT_EQ(co_await t.next_request(), "v0.1.40");
        t.answer(false);
        // `next_request()` waits 1000 ms by default, well under the 3 s answer wait. A missed
        // refusal therefore gives an empty result here and fails the comparison.
        EXPECT_EQ(co_await t.next_request(), "v0.1.40");
        t.answer(false);
        EXPECT_EQ(co_await t.next_request(), "v0.1.40");
        EXPECT_FALSE(task.is_finished());
        EXPECT_FALSE(fs::exists(t.lease_file()));
        t.answer(true);
        CO_REQUIRE(co_await ends_within(task, 2000ms), "the turn did not end");
    };
    run_async(scenario());
    ASSERT_TRUE(t.outcome->has_value());
    EXPECT_TRUE(**t.outcome);
    EXPECT_TRUE(fs::exists(t.lease_file()));
}

TEST(UpdateTurn, SilenceForADayGoesOnWithoutALease) {
    struct Case {
        std::string name;
        bool session;  // a session that never answers, or none at all
    };
    for (const Case& c : {Case{"no session", false}, Case{"no answer", true}}) {
        SCOPED_TRACE(c.name);
        TurnFixture t;
        // Short in real time, so that several silences fit into the waits below.
        t.timings.answer_wait = 20ms;
        if (c.session)
            t.join();
        auto scenario = [&]() -> boost::asio::awaitable<void> {
            auto task = t.start(co_await boost::asio::this_coro::executor);
            if (c.session) {
                // It asks again after every silence.
                EXPECT_TRUE(co_await t.next_request());
                // A second request shows that the first silence ran out and did not end the turn.
                EXPECT_TRUE(co_await t.next_request());
            } else {
                // Nothing to see: give the turn a moment to note its start.
                EXPECT_FALSE(co_await ends_within(task, 50ms));
            }
            // One second short of `give_up`. The 100 ms that follow leave room for several rounds
            // of a 20 ms silence and a 5 ms pause, each judged at second 999.
            t.clock->secs = 999;
            EXPECT_FALSE(co_await ends_within(task, 100ms));
            // Exactly 1000 s after the start: the limit itself already counts as over.
            t.clock->secs = 1000;
            CO_REQUIRE(co_await ends_within(task, 2000ms), "the turn did not give up");
        };
        run_async(scenario());
        ASSERT_TRUE(t.outcome->has_value());
        // Giving up is a success for the caller, told from a grant only by the lease file that is
        // not there.
        EXPECT_TRUE(**t.outcome);
        EXPECT_FALSE(fs::exists(t.lease_file()));
    }
}

TEST(UpdateTurn, ARefusalStartsTheDayOver) {
    TurnFixture t;
    // Long enough that the refusal is never missed on a loaded machine; each
    // silence below costs one such wait.
    t.timings.answer_wait = 1000ms;
    t.join();
    auto scenario = [&]() -> boost::asio::awaitable<void> {
        auto task = t.start(co_await boost::asio::this_coro::executor);
        EXPECT_TRUE(co_await t.next_request());
        // Moved before the refusal is sent, so that the turn dates it at 900. Dated at 0, the day
        // would be over at 1000 and the step to 1800 would end the turn.
        t.clock->secs = 900;
        t.answer(false);
        EXPECT_TRUE(co_await t.next_request());
        // 1800 s after the start, 900 s after the refusal: after this
        // silence it asks again.
        t.clock->secs = 1800;
        // The request comes only after the running silence of 1000 ms and a pause, so the default
        // limit of 1000 ms would be too short.
        EXPECT_TRUE(co_await t.next_request(3000ms));
        EXPECT_FALSE(task.is_finished());
        // 1000 s after the refusal: the next silence ends the turn.
        t.clock->secs = 1900;
        CO_REQUIRE(co_await ends_within(task, 4000ms), "the turn did not give up");
    };
    run_async(scenario());
    ASSERT_TRUE(t.outcome->has_value());
    EXPECT_TRUE(**t.outcome);
}

TEST(UpdateTurn, ShutdownEndsTheTurnBeforeARequestAndInAPauseButNotAGrant) {
    {
        SCOPED_TRACE("cancelled before the turn");
        TurnFixture t;
        t.join();
        // Cancelled before `start()`, so the turn has no moment in which it could ask first.
        t.shutdown.cancel();
        auto scenario = [&]() -> boost::asio::awaitable<void> {
            auto task = t.start(co_await boost::asio::this_coro::executor);
            CO_REQUIRE(co_await ends_within(task, 2000ms), "the turn did not end");
            // The session is joined and could have carried a request, so an empty queue shows that
            // none was sent.
            EXPECT_FALSE(t.requests->try_recv());
        };
        run_async(scenario());
        ASSERT_TRUE(t.outcome->has_value());
        ASSERT_FALSE(**t.outcome);
        EXPECT_EQ((*t.outcome)->error(), "shutting down");
    }
    {
        SCOPED_TRACE("cancelled in a long pause");
        TurnFixture t;
        // Ten minutes: ending within the 2 s allowed below can only come from the cancellation.
        // There is no session here, so no answer can end the turn either.
        t.timings.pause = [] { return std::chrono::milliseconds(600'000); };
        auto scenario = [&]() -> boost::asio::awaitable<void> {
            auto task = t.start(co_await boost::asio::this_coro::executor);
            // Time for the turn to get from its start into the pause.
            co_await pause_for(50ms);
            EXPECT_FALSE(task.is_finished());
            t.shutdown.cancel();
            CO_REQUIRE(co_await ends_within(task, 2000ms), "the pause outlived the shutdown");
        };
        run_async(scenario());
        ASSERT_TRUE(t.outcome->has_value());
        ASSERT_FALSE(**t.outcome);
        EXPECT_EQ((*t.outcome)->error(), "shutting down");
    }
    {
        SCOPED_TRACE("cancelled while the answer is awaited");
        TurnFixture t;
        t.join();
        auto scenario = [&]() -> boost::asio::awaitable<void> {
            auto task = t.start(co_await boost::asio::this_coro::executor);
            EXPECT_TRUE(co_await t.next_request());
            t.shutdown.cancel();
            // Time to notice the cancellation, yet far below the 3 s answer wait, so a turn still
            // running is waiting for its answer and not starting another round.
            co_await pause_for(30ms);
            EXPECT_FALSE(task.is_finished());
            t.answer(true);
            CO_REQUIRE(co_await ends_within(task, 2000ms), "the turn did not end");
        };
        run_async(scenario());
        ASSERT_TRUE(t.outcome->has_value());
        // A grant that comes after the cancellation still counts and is written down, unlike the
        // "shutting down" error of the two cases above.
        EXPECT_TRUE(**t.outcome);
        EXPECT_TRUE(fs::exists(t.lease_file()));
    }
}

TEST(UpdateTurn, TheHeadEngineDrainsUntilIdleGoneOrOutOfTime) {
    enum class End { idle, gone, out_of_time };
    for (const End end : {End::idle, End::gone, End::out_of_time}) {
        // The trace shows the number of the case: 0 idle, 1 gone, 2 out of time.
        SCOPED_TRACE(static_cast<int>(end));
        TurnFixture t;
        t.join();
        auto head = std::make_shared<pool::HeadEngine>();
        // Not zero, so the drain has something to wait for. It is set before the turn starts; an
        // idle engine would let the turn end right after the grant.
        head->requests_in_flight = 2;
        t.f.ctx->head.set(head);
        auto scenario = [&]() -> boost::asio::awaitable<void> {
            auto task = t.start(co_await boost::asio::this_coro::executor);
            EXPECT_TRUE(co_await t.next_request());
            t.answer(true);
            // Written before the drain, which holds while requests are in flight.
            CO_REQUIRE(co_await holds_within([&] { return fs::exists(t.lease_file()); }, 10000ms),
                       "the grant was not written down");
            EXPECT_FALSE(task.is_finished());
            switch (end) {
                case End::idle:
                    // The clock still stands at 0, so only the idle engine can end the drain.
                    head->requests_in_flight = 0;
                    break;
                case End::gone:
                    // The test keeps its own pointer, so the engine still exists with two requests
                    // in flight. What ends the drain is that the context no longer names it as the
                    // head.
                    t.f.ctx->head.set(nullptr);
                    break;
                case End::out_of_time: {
                    // Two readings from here on, and the drain has set its
                    // deadline (its first reading after the lease is written)
                    // at second 0; two more after the move, and it has seen 1799.
                    const auto two_more_readings = [&]() -> boost::asio::awaitable<bool> {
                        // A reading may be under way when this count is taken. The first one
                        // counted after it begins later and so sees the current second, and the
                        // second one shows that the first has finished.
                        const std::uint64_t seen = t.clock->readings.load();
                        co_return co_await holds_within(
                            [&] { return t.clock->readings.load() >= seen + 2; }, 10000ms);
                    };
                    CO_REQUIRE(co_await two_more_readings(), "the drain did not look at the clock");
                    // Moved only once the deadline is fixed. Moved earlier, the deadline could be
                    // taken from 1799 and lie at 3599, and the drain would not end at 1800.
                    t.clock->secs = 1799;
                    CO_REQUIRE(co_await two_more_readings(),
                               "the drain stopped looking at the clock");
                    EXPECT_FALSE(task.is_finished());
                    // The deadline itself ends the drain, with both requests still in flight.
                    t.clock->secs = 1800;
                    break;
                }
            }
            CO_REQUIRE(co_await ends_within(task, 10000ms), "the drain did not end");
        };
        run_async(scenario());
        ASSERT_TRUE(t.outcome->has_value());
        EXPECT_TRUE(**t.outcome);
    }
}

// The policy alone, as a table of timed steps: each row is an answer at a
// second of the clock, and what the turn does next.
TEST(UpdateTurnPolicy, GrantRefusalAndSilenceOverADay) {
    using pool::LeaseAnswer;
    using pool::TurnStep;
    // One call of `decide_turn`: the answer at a second, and the decision expected from it.
    struct Step {
        std::int64_t at_secs;
        LeaseAnswer answer;
        TurnStep step;
        // A refusal sets it to its own second. Silence and a grant leave it as it was.
        std::int64_t day_start_secs;  // after the step
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const auto give_up = std::chrono::milliseconds(1000s);
    const std::vector<Case> cases = {
        {"a grant at once", {{0, LeaseAnswer::granted, TurnStep::take_lease, 0}}},
        {"silence until the day is over",
         {{0, LeaseAnswer::none, TurnStep::pause, 0},
          {999, LeaseAnswer::none, TurnStep::pause, 0},
          {1000, LeaseAnswer::none, TurnStep::go_on_without_lease, 0}}},
        {"a refusal starts the day over",
         {{900, LeaseAnswer::refused, TurnStep::pause, 900},
          {1800, LeaseAnswer::none, TurnStep::pause, 900},
          {1899, LeaseAnswer::none, TurnStep::pause, 900},
          {1900, LeaseAnswer::none, TurnStep::go_on_without_lease, 900}}},
        {"refusals in a row, then a grant",
         {{10, LeaseAnswer::refused, TurnStep::pause, 10},
          {20, LeaseAnswer::refused, TurnStep::pause, 20},
          {5000, LeaseAnswer::granted, TurnStep::take_lease, 20}}},
        {"a grant after the day is over still counts",
         {{2000, LeaseAnswer::granted, TurnStep::take_lease, 0}}},
    };
    // The clock's epoch serves as second 0, since the policy gets its times as arguments and needs
    // no running clock.
    const Clock::time_point origin{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Carried from step to step, so the rows of a case depend on their order.
        Clock::time_point day_start = origin;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.at_secs);
            // In the refusal case the day starts at 900: at 1899 only 999 s have passed and the
            // turn pauses, at 1900 it is 1000 s and the turn goes on without a lease.
            const pool::TurnDecision d = pool::decide_turn(
                s.answer, day_start, origin + std::chrono::seconds(s.at_secs), give_up);
            EXPECT_EQ(d.step, s.step);
            EXPECT_EQ(d.day_start, origin + std::chrono::seconds(s.day_start_secs));
            // The decision keeps no state of its own; the caller must hand the day's start back in
            // with the next answer.
            day_start = d.day_start;
        }
    }
}

TEST(UpdateTurnPolicy, TheDrainEndsWhenTheEngineIsIdleGoneOrOutOfTime) {
    const Clock::time_point deadline = Clock::time_point{} + 1800s;
    struct Case {
        // Empty when there is no head engine, which ends the drain just as a count of 0 does.
        std::optional<std::uint64_t> in_flight;
        std::int64_t at_secs;
        bool over;
    };
    // Without an engine or with an idle one the drain is over at second 0. With requests in flight
    // only the time decides: not at 1799, but at 1800 and later.
    const std::vector<Case> cases = {
        {std::nullopt, 0, true}, {0, 0, true},    {3, 0, false},
        {3, 1799, false},        {3, 1800, true}, {1, 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at_secs);
        EXPECT_EQ(pool::drain_over(c.in_flight,
                                   Clock::time_point{} + std::chrono::seconds(c.at_secs), deadline),
                  c.over);
    }
}

TEST(UpdateTurn, PausesLastTwoToThreeMinutes) {
    // The length varies from call to call, so many draws are checked against the bounds.
    for (int i = 0; i < 2000; ++i) {
        const auto pause = pool::node_jitter(150s, 30);
        ASSERT_GE(pause, 120s);
        // The spread is open at the top: 150 s less 30 is 120 s, but the most that is added is 29
        // s, giving 179 s.
        ASSERT_LE(pause, 179s);
        ASSERT_EQ(pause % 1000ms, 0ms);
    }
    // A spread of 0 counts as 1.
    for (int i = 0; i < 200; ++i) {
        const auto pause = pool::node_jitter(10s, 0);
        // With a spread of 1 the offset is -1 or 0 seconds, hence 9 s or 10 s.
        ASSERT_TRUE(pause == 9s || pause == 10s) << pause.count();
    }
    // It stops at zero and keeps a fraction of a second otherwise.
    for (int i = 0; i < 200; ++i) {
        const auto pause = pool::node_jitter(1500ms, 30);
        // Offsets are whole seconds: -1 gives 500 ms, 0 gives 1500 ms, and from -2 down the result
        // would be negative and becomes 0.
        ASSERT_TRUE(pause == 0ms || pause % 1000ms == 500ms) << pause.count();
    }
}

TEST(UpdateLeaseFile, TheHelloTellsOfALeaseUntilItsVersionRuns) {
    velnor::testing::TempDir dir;
    const fs::path file = pool::update_lease_path(dir.path);
    // One state of the lease file, what reading it reports, and whether the file is still there
    // afterwards.
    struct Case {
        std::optional<std::string> content;  // none: no file
        // The version and the seconds since the grant. Empty when there is nothing to report.
        std::optional<velnor::protocol::LeaseInfo> lease;
        bool kept;
    };
    // The running version is "0.1.38+abc" and the time is 1500. A grant at 1000 is 500 s old, and
    // one at 2000 lies ahead and counts as 0. A lease for the running version is removed, while
    // content that cannot be used is left in place and not reported.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false},
        {R"({"granted_unix":1000,"version":"0.1.40"})", velnor::protocol::LeaseInfo{"0.1.40", 500},
         true},
        {R"({"granted_unix":2000,"version":"0.1.40"})", velnor::protocol::LeaseInfo{"0.1.40", 0},
         true},
        {R"({"granted_unix":1000,"version":"0.1.38+abc"})", std::nullopt, false},  // running
        {R"({"granted_unix":1.5,"version":"0.1.40"})", std::nullopt, true},
        {R"({"granted_unix":-3,"version":"0.1.40"})", std::nullopt, true},
        {R"({"version":"0.1.40"})", std::nullopt, true},
        {R"({"granted_unix":1000,"version":40})", std::nullopt, true},
        {"not json", std::nullopt, true},
        {"[]", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.value_or("(no file)"));
        // Each row starts without the file of the row before; removing a file that does not exist
        // is no error.
        fs::remove(file);
        if (c.content) {
            ASSERT_TRUE(velnor::platform::write_file(file, *c.content));
        }
        // Must come before the check of the file, because reading is what removes a lease whose
        // version is running.
        EXPECT_EQ(pool::read_update_lease(dir.path, "0.1.38+abc", 1500), c.lease);
        EXPECT_EQ(fs::exists(file), c.kept);
    }

    // The later of two grants is the one kept; a version with quotes stays
    // one JSON string.
    pool::write_update_lease(dir.path, "0.1.40", 10);
    // The quote and brace would end the string and the object early if they were written
    // unescaped.
    pool::write_update_lease(dir.path, "0.1.41\"}x", 20);
    // A file that cannot be read becomes an empty string, so it fails the comparison instead of
    // throwing.
    EXPECT_EQ(velnor::platform::read_file(file).value_or(""),
              R"({"granted_unix":20,"version":"0.1.41\"}x"})");
    // Read back, the version has its quote again without the backslash, and the age is 25 - 20 = 5
    // s.
    EXPECT_EQ(pool::read_update_lease(dir.path, "0.1.38", 25),
              (velnor::protocol::LeaseInfo{"0.1.41\"}x", 5}));
}

}  // namespace
