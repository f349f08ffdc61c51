/*
 * Checks how raw power readings become the state published to the rest of the node. A reading
 * comes from a fake file or from a Linux sysfs tree, passes through the hold, and is then put on a
 * watch channel. Leaving the normal state takes effect at once, while returning to it takes a run
 * of calm readings as long as the hold. The first tests drive these parts one by one with made-up
 * times and folders. The last two run the whole loop as a task with real timers, and end it
 * through its cancellation token.
 */
#include "pool/host/power.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "context_test_support.hpp"
#include "engine_test_support.hpp"
#include "protocol/json_write.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velnor::node::pool;
using velnor::testing::ContextFixture;
using velnor::testing::LogCapture;
using velnor::testing::run_async;
using velnor::testing::TempDir;
using velnor::testing::write_text;
using Clock = std::chrono::steady_clock;

// The first member is on_battery and the second low_power. Both false is the normal state, the one
// state that the hold delays.
constexpr PowerState kNormal{false, false};
constexpr PowerState kBattery{true, false};
constexpr PowerState kLowPower{false, true};

// One row of a table: the reading fed in at at_secs, and the state that the hold must return for
// it.
struct Step {
    int at_secs;
    PowerState reading;
    PowerState published;
};

// The hold is taken by value, so a table starts from its own copy, but that copy is carried from
// row to row. Rows must therefore stand in time order, and a row's result depends on those before
// it. The times are computed, so nothing sleeps.
void run_steps(PowerHold hold, const std::vector<Step>& steps) {
    const auto t0 = Clock::time_point{} + 1000s;
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << "at " << s.at_secs << " s");
        EXPECT_EQ(hold_power_state(hold, s.reading, t0 + std::chrono::seconds(s.at_secs)),
                  s.published);
    }
}

// The first calm reading comes at 5 s, so at 34 s only 29 s have passed and battery still stands.
// At 35 s the full 30 s are reached, and the limit itself already counts. The battery reading at
// 45 s is published without delay.
TEST(PowerHold, BatteryAtOnceNormalAfterThirtyCalmSeconds) {
    // Started on battery: the channel already says so.
    run_steps(PowerHold{30s, std::nullopt, kBattery}, {
                                                          {5, kNormal, kBattery},
                                                          {10, kNormal, kBattery},
                                                          {34, kNormal, kBattery},
                                                          {35, kNormal, kNormal},
                                                          {40, kNormal, kNormal},
                                                          {45, kBattery, kBattery},
                                                      });
}

// The calm begun at 10 s is broken at 30 s, so the count runs from 35 s. At 60 s that makes 25 s,
// still held, and at 65 s it makes 30 s. Had the count kept its start at 10 s, the row at 60 s
// would already be normal.
TEST(PowerHold, AbnormalReadingRestartsTheCount) {
    run_steps(PowerHold{}, {
                               {0, kNormal, kNormal},
                               {5, kBattery, kBattery},
                               {10, kNormal, kBattery},
                               {30, kBattery, kBattery},  // the count starts again
                               {35, kNormal, kBattery},
                               {60, kNormal, kBattery},
                               {65, kNormal, kNormal},
                           });
}

// The hold delays the return to normal and nothing else. A change from one abnormal state to
// another, or to both flags at once, passes through in the same call.
TEST(PowerHold, SwitchBetweenBatteryAndSaverAtOnce) {
    run_steps(PowerHold{}, {
                               {0, kBattery, kBattery},
                               {5, kLowPower, kLowPower},
                               {10, kBattery, kBattery},
                               {15, PowerState{true, true}, PowerState{true, true}},
                           });
}

TEST(PowerHold, ClockGoingBackCountsAsNoTime) {
    PowerHold hold{30s, std::nullopt, kBattery};
    const auto t = Clock::time_point{} + 1000s;
    EXPECT_EQ(hold_power_state(hold, kNormal, t), kBattery);
    // This reading lies 100 s before the start of the calm. The negative span must not end the
    // hold, so battery stays published.
    EXPECT_EQ(hold_power_state(hold, kNormal, t - 100s), kBattery);
    EXPECT_EQ(hold_power_state(hold, kNormal, t + 30s), kNormal);
}

TEST(PowerFakeText, ExactWordsAfterTrimming) {
    // Surrounding whitespace is dropped, then the whole text must match, case included. Anything
    // else gives nullopt and not the normal state, so that the caller can tell an unknown word
    // from "ac".
    const std::pair<std::string_view, std::optional<PowerState>> cases[] = {
        {"ac", kNormal},           {" battery\n", kBattery},     {"low_power\r\n", kLowPower},
        {"Battery", std::nullopt}, {"on battery", std::nullopt}, {"xbattery", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(power_from_fake_text(text), want) << text;
    }
}

// A /sys with the given power supplies: name -> {file -> content}.
struct SysFolder {
    TempDir dir;
    // A second call with the same name rewrites the files it lists, which lets a test change a
    // supply between two readings. The added newline makes the reader trim what it reads.
    void supply(const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
        const fs::path p = dir.path / "class" / "power_supply" / name;
        fs::create_directories(p);
        for (const auto& [file, content] : files) {
            write_text(p / file, content + "\n");
        }
    }
    void profile(const std::string& value) {
        fs::create_directories(dir.path / "firmware" / "acpi");
        write_text(dir.path / "firmware" / "acpi" / "platform_profile", value + "\n");
    }
};

// Passing nullopt means that there is no fake file, so these results come from the folder tree
// alone.
TEST(PowerSource, LinuxSupplies) {
    {
        SysFolder sys;  // a desktop without supplies listed
        EXPECT_EQ(read_power_source_from(std::nullopt, sys.dir.path), kNormal);
    }
    {
        SysFolder sys;
        sys.supply("AC", {{"type", "Mains"}, {"online", "0"}});
        sys.supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}});
        EXPECT_EQ(read_power_source_from(std::nullopt, sys.dir.path), kBattery);
        // The battery still says Discharging here. A mains supply that is online outweighs it, so
        // the result turns normal.
        sys.supply("AC", {{"type", "Mains"}, {"online", "1"}});
        EXPECT_EQ(read_power_source_from(std::nullopt, sys.dir.path), kNormal);
    }
    {
        SysFolder sys;  // no external supply listed at all
        // Without a mains entry, the discharging battery is enough to decide.
        sys.supply("BAT1", {{"type", "Battery"}, {"status", "Discharging"}});
        EXPECT_EQ(read_power_source_from(std::nullopt, sys.dir.path), kBattery);
    }
    {
        SysFolder sys;  // charged battery on mains
        sys.supply("ADP1", {{"type", "Mains"}, {"online", "1"}});
        sys.supply("BAT0", {{"type", "Battery"}, {"status", "Full"}});
        EXPECT_EQ(read_power_source_from(std::nullopt, sys.dir.path), kNormal);
    }
    {
        SysFolder sys;  // a wireless mouse running down says nothing of the machine
        // Apart from its name and scope, this supply matches the BAT1 case above, which reads as
        // battery. The scope Device is what takes it out of the decision.
        sys.supply("hidpp_battery_0",
                   {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}});
        EXPECT_EQ(read_power_source_from(std::nullopt, sys.dir.path), kNormal);
    }
    {
        SysFolder sys;
        // No supply is listed, so low_power follows from the platform profile alone and on_battery
        // stays false.
        sys.profile("low-power");
        EXPECT_EQ(read_power_source_from(std::nullopt, sys.dir.path), kLowPower);
        sys.profile("balanced");
        EXPECT_EQ(read_power_source_from(std::nullopt, sys.dir.path), kNormal);
    }
}

TEST(PowerSource, FakeFileWinsOnlyWithAKnownWord) {
    SysFolder sys;
    // The system reads as battery, a state that neither accepted fake word below gives. A result
    // of kBattery thus proves the fallback.
    sys.supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}});
    TempDir dir;
    const fs::path fake = dir.path / "power";

    write_text(fake, "ac\n");
    EXPECT_EQ(read_power_source_from(fake, sys.dir.path), kNormal);
    write_text(fake, "low_power");
    EXPECT_EQ(read_power_source_from(fake, sys.dir.path), kLowPower);
    // Anything else falls back to the system's reading.
    write_text(fake, "AC");
    EXPECT_EQ(read_power_source_from(fake, sys.dir.path), kBattery);
    // A stray byte after a known word is not trimmed away, so the text is unknown and the system's
    // reading counts.
    write_text(fake, "ac\xff");
    EXPECT_EQ(read_power_source_from(fake, sys.dir.path), kBattery);
    EXPECT_EQ(read_power_source_from(dir.path / "missing", sys.dir.path), kBattery);
}

TEST(PowerPublish, OnlyChangesWakeAndLog) {
    // The default PowerState equals kNormal, so the first publish below repeats the current value:
    // it returns false, wakes no receiver and logs nothing.
    auto [tx, rx] = velnor::runtime::make_watch(PowerState{});
    LogCapture log;
    EXPECT_FALSE(publish_power_state(tx, kNormal));
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(log.lines().empty());

    EXPECT_TRUE(publish_power_state(tx, kBattery));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), kBattery);
    auto lines = log.matching({" INFO", "velnor_node::pool::power: Power source changed",
                               "on_battery=true", "low_power=false"});
    EXPECT_EQ(lines.size(), 1u);
    // Counting all lines as well shows that the change logged nothing besides the expected one.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(PowerJson, SortedMembers) {
    velnor::json::Writer w;
    w.value(power_state_json(kBattery));
    // low_power comes first because members are sorted by name, although PowerState holds them the
    // other way round.
    EXPECT_EQ(w.text(), R"({"low_power":false,"on_battery":true})");
}

// The loop against a fake file, with short times.
TEST(PowerWatchLoop, FollowsTheFakeFileWithItsHold) {
    TempDir dir;
    const fs::path fake = dir.path / "power";
    write_text(fake, "battery\n");
    ContextFixture f;
    LogCapture log;

    const auto hold = 300ms;
    // Looks at the current value before it waits, so a state published before the call is not
    // missed. borrow_and_update marks the value as seen, so changed() then waits for a newer one.
    // It returns false if that wait fails.
    auto wait_for = [](velnor::runtime::WatchReceiver<PowerState>& rx,
                       PowerState want) -> asio::awaitable<bool> {
        velnor::runtime::CancellationToken never;
        while (rx.borrow_and_update() != want) {
            auto changed = co_await velnor::runtime::with_cancel(never, rx.changed());
            if (!changed) {
                co_return false;
            }
        }
        co_return true;
    };

    const Clock::duration calm_took = run_async([&]() -> asio::awaitable<Clock::duration> {
        velnor::runtime::CancellationToken shutdown;
        auto ex = co_await asio::this_coro::executor;
        velnor::runtime::TaskHandle loop = velnor::runtime::spawn_task(
            ex, power_watch_loop(f.ctx->power, shutdown, fake, {20ms, hold}));
        auto rx = f.ctx->power.subscribe();

        asio::steady_timer limit(ex, 5s);
        using namespace asio::experimental::awaitable_operators;
        // Whichever side finishes first cancels the other. Index 0 means that the state arrived,
        // index 1 that the 5 s ran out.
        auto battery = co_await (wait_for(rx, kBattery) || limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(battery.index(), 0u) << "battery not published";

        // Replaced in one step: the loop must never read a half-written file,
        // which would count as the system's reading and start the calm early.
        write_text(dir.path / "next", "ac");
        fs::rename(dir.path / "next", fake);
        const auto calm_from = Clock::now();
        // Arms the same timer afresh, so the second wait gets its own 5 s.
        limit.expires_after(5s);
        auto normal = co_await (wait_for(rx, kNormal) || limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(normal.index(), 0u) << "normal not published";
        const auto took = Clock::now() - calm_from;

        shutdown.cancel();
        // The loop is joined before the token and the other locals it was given go out of scope.
        co_await loop.join();
        co_return took;
    }());

    EXPECT_GE(calm_took, hold);
    // One line for normal to battery and one for the way back. The many readings in between, one
    // about every 20 ms, repeat the state and log nothing.
    EXPECT_EQ(log.matching({"Power source changed"}).size(), 2u);
}

// The loop would sleep for 3600 s between readings. Its join must beat the 5 s limit, which works
// only if the cancellation interrupts the sleep.
TEST(PowerWatchLoop, ShutdownEndsTheSleepAtOnce) {
    ContextFixture f;
    run_async([&]() -> asio::awaitable<void> {
        velnor::runtime::CancellationToken shutdown;
        auto ex = co_await asio::this_coro::executor;
        velnor::runtime::TaskHandle loop = velnor::runtime::spawn_task(
            ex, power_watch_loop(f.ctx->power, shutdown, std::nullopt, {3600s, 30s}));
        shutdown.cancel();
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(ex, 5s);
        auto which = co_await (loop.join() || limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(which.index(), 0u) << "the loop slept on past the shutdown";
    }());
    EXPECT_EQ(f.ctx->power.borrow(), kNormal);
}

}  // namespace
