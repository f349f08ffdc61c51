/*
 * Turns periodic readings of the power source into a published PowerState that worsens at once and
 * recovers slowly. Each round of power_watch_loop sleeps, takes one reading from the fake file or
 * the system, lets hold_power_state decide and publishes a changed outcome. The PowerHold in the
 * loop's frame carries the held state and the start of the calm spell from round to round, so
 * readings must be fed to it in time order.
 */
#include "pool/host/power.hpp"

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "runtime/blocking.hpp"
#include "runtime/boundary.hpp"
#include "runtime/race.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::chrono::nanoseconds elapsed(Clock::time_point from, Clock::time_point to) {
    return to > from ? std::chrono::nanoseconds(to - from) : std::chrono::nanoseconds::zero();
}

bool is_normal(const PowerState& state) {
    return !state.on_battery && !state.low_power;
}

}  // namespace

// Example with a 30 s hold: battery at 0 s is returned immediately, normal at 5 s starts the count
// and still returns battery, and normal at 35 s returns normal. Another battery reading at 20 s
// would clear the count, and the next normal reading would start it afresh.
PowerState hold_power_state(PowerHold& hold, PowerState reading, Clock::time_point now) {
    if (!is_normal(reading)) {
        hold.held = reading;
        hold.calm_since.reset();
        return reading;
    }
    // Skipped when the held state is already normal: there is nothing to wait out, and the normal
    // state is simply stored again.
    if (!is_normal(hold.held)) {
        if (!hold.calm_since) {
            hold.calm_since = now;
        }
        if (elapsed(*hold.calm_since, now) < hold.hold_time) {
            return hold.held;
        }
    }
    hold.held = PowerState{};
    hold.calm_since.reset();
    return hold.held;
}

// Each word sets at most one flag, so a fake file cannot stand for battery and battery saver
// together, whereas the system reading can report both.
std::optional<PowerState> power_from_fake_text(std::string_view raw) {
    const std::string_view word = text::trim(raw);
    if (word == "ac") {
        return PowerState{false, false};
    }
    if (word == "battery") {
        return PowerState{true, false};
    }
    if (word == "low_power") {
        return PowerState{false, true};
    }
    return std::nullopt;
}

PowerState read_power_source_from(const std::optional<fs::path>& fake_file,
                                  const fs::path& sysfs_root) {
    // Read anew each time, so editing the file takes effect at the next reading; anything but a
    // known word leaves the decision to the system.
    if (fake_file) {
        auto content = platform::read_file(*fake_file);
        if (content && text::is_valid_utf8(*content)) {
            if (auto state = power_from_fake_text(*content)) {
                return *state;
            }
        }
    }
    const platform::PowerStatus status = platform::read_power_status(sysfs_root);
    return PowerState{status.on_battery, status.low_power};
}

bool publish_power_state(const runtime::WatchSender<PowerState>& power, PowerState state) {
    // Both flags take part in the comparison, so going from battery to battery saver is published
    // as a change.
    if (power.borrow() == state) {
        return false;
    }
    LOG_INFO(kPowerLogTarget, "Power source changed", log::kv("on_battery", state.on_battery),
             log::kv("low_power", state.low_power));
    power.send(state);
    return true;
}

json::Value power_state_json(const PowerState& state) {
    json::Value value = json::Value::object();
    value.set("low_power", state.low_power);
    value.set("on_battery", state.on_battery);
    return value;
}

boost::asio::awaitable<void> power_watch_loop(runtime::WatchSender<PowerState> power,
                                              runtime::CancellationToken shutdown,
                                              std::optional<fs::path> fake_file,
                                              PowerWatchTiming timing) {
    // The hold starts from the channel's current value. If that is already abnormal, a first
    // normal reading has to last the hold time like any other.
    PowerHold hold{timing.hold_time, std::nullopt, power.borrow()};
    for (;;) {
        if (!co_await runtime::sleep_for(timing.period, shutdown)) {
            co_return;
        }
        // The job keeps its own copy of the path rather than a reference into this coroutine.
        auto job = [fake_file] { return read_power_source_from(fake_file, "/sys"); };
        auto reading = runtime::run_blocking(job);
        const std::optional<PowerState> read = co_await runtime::caught_at_boundary(
            kPowerLogTarget, "reading the power source", std::move(reading));
        // A failed reading counts as normal.
        publish_power_state(power,
                            hold_power_state(hold, read.value_or(PowerState{}), Clock::now()));
    }
}

}  // namespace velnor::node::pool
