/*
 * Follows a memory reading on its way to the published pressure flag: the threshold on the totals,
 * the fake file's words and the fallback to meminfo, the hold that delays a change, and the
 * publishing with its log lines. The hold tests pass in made-up time points and so cover many
 * minutes without waiting. The last test runs the whole loop on the real clock, with holds cut to
 * milliseconds.
 */
#include "pool/host/memory.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "context_test_support.hpp"
#include "engine_test_support.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velnor::node::pool;
using velnor::testing::ContextFixture;
using velnor::testing::kGiB;
using velnor::testing::LogCapture;
using velnor::testing::run_async;
using velnor::testing::TempDir;
using velnor::testing::write_text;
using Clock = std::chrono::steady_clock;

// Feeds one reading every 5 s from t = 0: `pressure` readings first, then
// calm ones, and gives the published flag after each.
std::vector<bool> feed(PressureHold& hold, const std::vector<bool>& readings, int start_secs = 0) {
    // A fixed base, so that two calls with the same hold share one timeline when the second passes
    // a later `start_secs`.
    const auto t0 = Clock::time_point{} + 1000s;
    std::vector<bool> out;
    int t = start_secs;
    for (bool r : readings) {
        out.push_back(hold_memory_pressure(hold, r, t0 + std::chrono::seconds(t)));
        t += 5;
    }
    return out;
}

TEST(PressureHold, ShortPressureIsNeverDeclared) {
    PressureHold hold;
    // 25 s of pressure (readings at 0..25), then calm.
    auto out = feed(hold, {true, true, true, true, true, true, false, true, true});
    // The calm reading at 30 s ends the first run before it counts as 30 s long. The pressure at
    // 35 and 40 s is a new run of only 5 s.
    EXPECT_EQ(out, std::vector<bool>(9, false));
}

TEST(PressureHold, DeclaredAfterThirtySecondsClearedAfterTenMinutes) {
    PressureHold hold;
    // The seventh reading in a row is the first at 30 s.
    auto out = feed(hold, std::vector<bool>(7, true));
    EXPECT_EQ(out, (std::vector<bool>{false, false, false, false, false, false, true}));

    // Calm readings from 35 s: the flag holds for 120 of them (600 s from
    // the first one exclusive), the 121st clears it.
    std::vector<bool> calm(121, false);
    auto after = feed(hold, calm, 35);
    // Index 119 is the reading at 630 s, 595 s into the calm, and must still show pressure; the
    // last, at 635 s, completes the 600 s.
    for (std::size_t i = 0; i + 1 < after.size(); ++i) {
        ASSERT_TRUE(after[i]) << "cleared early at reading " << i;
    }
    EXPECT_FALSE(after.back());
}

TEST(PressureHold, OneReadingEqualToTheHeldFlagRestartsTheCount) {
    // Starts with the flag already declared and no change being timed: 30 s to enter, 600 s to
    // leave.
    PressureHold hold{30s, 600s, std::nullopt, true};
    const auto t0 = Clock::time_point{} + 1000s;
    EXPECT_TRUE(hold_memory_pressure(hold, false, t0));
    EXPECT_TRUE(hold_memory_pressure(hold, false, t0 + 590s));
    EXPECT_TRUE(hold_memory_pressure(hold, true, t0 + 595s));  // starts again
    // Without the restart this reading would clear the flag, being 600 s after the first calm one.
    // Instead it begins a new count, which stands at 599 s on the next line and reaches 600 s on
    // the last.
    EXPECT_TRUE(hold_memory_pressure(hold, false, t0 + 600s));
    EXPECT_TRUE(hold_memory_pressure(hold, false, t0 + 1199s));
    EXPECT_FALSE(hold_memory_pressure(hold, false, t0 + 1200s));
}

TEST(PressureThreshold, TwoGibFloorThenFivePercent) {
    // Five percent of 16 GiB is 0.8 GiB, so the 2 GiB floor decides. Exactly 2 GiB available is
    // not pressure, as the comparison is strict.
    EXPECT_TRUE(pressure_from_totals(16 * kGiB, 1.9 * kGiB));
    EXPECT_FALSE(pressure_from_totals(16 * kGiB, 2 * kGiB));
    // 64 GiB / 20 = 3,435,973,836 (integer division).
    EXPECT_TRUE(pressure_from_totals(64 * kGiB, 3'435'973'835));
    EXPECT_FALSE(pressure_from_totals(64 * kGiB, 3'435'973'836));
    // The floor applies to a total of zero as well: 0 bytes available is below 2 GiB.
    EXPECT_TRUE(pressure_from_totals(0, 0));
}

TEST(MemoryFakeText, ExactWordsAfterTrimming) {
    EXPECT_EQ(pressure_from_fake_text("ok"), false);
    EXPECT_EQ(pressure_from_fake_text(" pressure\n"), true);
    // An unknown word gives nullopt and not false, so a caller can tell "no answer" from "no
    // pressure". Case counts, and only surrounding whitespace is forgiven.
    EXPECT_EQ(pressure_from_fake_text("Pressure"), std::nullopt);
    EXPECT_EQ(pressure_from_fake_text("ok!"), std::nullopt);
    EXPECT_EQ(pressure_from_fake_text(""), std::nullopt);
}

TEST(MemoryReading, FromProcAndFakeFile) {
    TempDir proc;
    // Turns GiB into the kB figures of meminfo, 1048576 to the GiB, dropping fractions: 1.9
    // becomes 1992294.
    const auto kb = [](double gib) {
        return std::to_string(static_cast<long long>(gib * 1048576));
    };
    write_text(proc.path / "meminfo", "MemTotal:       " + kb(16) + " kB\nMemFree:  " + kb(8) +
                                          " kB\nMemAvailable:   " + kb(1.9) + " kB\n");
    // MemFree is a calm 8 GiB here, so the result is true only if MemAvailable is the figure used.
    EXPECT_TRUE(memory_pressure_from(std::nullopt, proc.path));

    // Without MemAvailable the free memory counts.
    write_text(proc.path / "meminfo", "MemTotal: " + kb(16) + " kB\nMemFree: " + kb(8) + " kB\n");
    EXPECT_FALSE(memory_pressure_from(std::nullopt, proc.path));
    auto status = velnor::platform::read_memory_status(proc.path);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->total_bytes, 16 * kGiB);
    EXPECT_EQ(status->available_bytes, 8 * kGiB);

    // Nothing readable: no pressure.
    TempDir empty;
    EXPECT_FALSE(memory_pressure_from(std::nullopt, empty.path));

    TempDir dir;
    const fs::path fake = dir.path / "memory";
    write_text(fake, "pressure\n");
    // The empty folder alone gave false above, so this true can come only from the fake file.
    EXPECT_TRUE(memory_pressure_from(fake, empty.path));
    write_text(fake, "ok");
    EXPECT_FALSE(memory_pressure_from(fake, proc.path));
    write_text(fake, "PRESSURE");  // falls back to the system's figures
    EXPECT_FALSE(memory_pressure_from(fake, proc.path));
}

TEST(MemoryPublish, ExactLinesOnChangesOnly) {
    // The channel starts at false. Publishing returns whether the value changed, and publishing an
    // equal value neither wakes the receiver nor logs.
    auto [tx, rx] = velnor::runtime::make_watch(false);
    LogCapture log;
    EXPECT_FALSE(publish_memory_pressure(tx, false));
    EXPECT_FALSE(rx.has_changed());

    EXPECT_TRUE(publish_memory_pressure(tx, true));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_FALSE(publish_memory_pressure(tx, true));
    EXPECT_TRUE(publish_memory_pressure(tx, false));

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Searched for as part of the line, since other text may stand before the level; the "\n" in
    // the pattern pins the end of the message.
    EXPECT_NE(lines[0].find(" WARN velnor_node::pool::memory: Host under memory pressure for 30s: "
                            "lending pauses to protect it\n"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" INFO velnor_node::pool::memory: Host memory fine for 10 min: "
                            "lending resumes\n"),
              std::string::npos)
        << lines[1];
}

TEST(MemoryWatchLoop, FollowsTheFakeFileWithItsHolds) {
    TempDir dir;
    const fs::path fake = dir.path / "memory";
    write_text(fake, "pressure");
    ContextFixture f;

    const MemoryWatchTiming timing{20ms, 100ms, 300ms};
    auto wait_for = [](velnor::runtime::WatchReceiver<bool>& rx,
                       bool want) -> asio::awaitable<void> {
        // Looks at the current value before waiting, so it returns at once when the flag is
        // already as wanted.
        while (rx.borrow_and_update() != want) {
            (void)co_await rx.changed();
        }
    };
    struct Took {
        Clock::duration enter, leave;
    };
    // The lambda's captures live in a temporary that lasts until the end of this full expression,
    // so the coroutine may use them while run_async runs it.
    const Took took = run_async([&]() -> asio::awaitable<Took> {
        using namespace asio::experimental::awaitable_operators;
        velnor::runtime::CancellationToken shutdown;
        auto ex = co_await asio::this_coro::executor;
        auto rx = f.ctx->memory_pressure.subscribe();
        // Taken before the loop is spawned, so the measured span covers the whole hold and a slow
        // machine can only lengthen it.
        const auto started = Clock::now();
        velnor::runtime::TaskHandle loop = velnor::runtime::spawn_task(
            ex, memory_watch_loop(f.ctx->memory_pressure, shutdown, fake, timing));

        asio::steady_timer limit(ex, 5s);
        // Whichever side finishes first cancels the other; index 0 is the flag, index 1 the time
        // limit. A flag that never changes thus fails the check after 5 s instead of hanging the
        // test.
        auto entered = co_await (wait_for(rx, true) || limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(entered.index(), 0u) << "pressure not declared";
        const auto enter = Clock::now() - started;

        // Replaced in one step: the loop must never read a half-written file,
        // which would count as the system's reading and start the calm early.
        write_text(dir.path / "next", "ok");
        fs::rename(dir.path / "next", fake);
        const auto calm_from = Clock::now();
        limit.expires_after(5s);
        auto left = co_await (wait_for(rx, false) || limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(left.index(), 0u) << "pressure not cleared";
        const auto leave = Clock::now() - calm_from;

        // The loop has to end before this coroutine does, because `shutdown` is local to it.
        shutdown.cancel();
        co_await loop.join();
        co_return Took{enter, leave};
    }());

    // Only lower bounds are checked, since scheduling may delay either change; the 5 s limits
    // above catch one that never comes.
    EXPECT_GE(took.enter, timing.enter_after);
    EXPECT_GE(took.leave, timing.leave_after);
}

}  // namespace
