// The power watcher: reads the power source every few seconds and publishes
// a PowerState on the context's `power` channel, holding a return to normal
// back until it has lasted, so that a short dip does not make lending flap.
//
// The decision is a plain function of the reading and the time
// (`hold_power_state`); the loop around it only waits, reads and publishes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/json_value.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool {

// The power signals, as the power watcher publishes them.
struct PowerState {
    bool on_battery = false;  // the machine runs from its battery
    bool low_power = false;   // the system's battery saver is on

    bool operator==(const PowerState&) const = default;
};

inline constexpr std::string_view kPowerLogTarget = "velnor_node::pool::power";

inline constexpr std::chrono::nanoseconds kPowerPeriod = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kPowerHoldTime = std::chrono::seconds(30);

// The power watcher's hysteresis.
struct PowerHold {
    std::chrono::nanoseconds hold_time = kPowerHoldTime;
    // When the first normal reading after an abnormal state came.
    std::optional<std::chrono::steady_clock::time_point> calm_since;
    PowerState held;  // last published
};

// The state to publish for this reading: a battery or low-power reading at
// once (also a switch between the two), a normal one only after normal
// readings for `hold_time`.
PowerState hold_power_state(PowerHold& hold, PowerState reading,
                            std::chrono::steady_clock::time_point now);

// The reading a fake power file's text stands for, after trimming; none for
// any other text.
std::optional<PowerState> power_from_fake_text(std::string_view text);

// One reading: the fake file's when there is one holding a known word
// ("ac", "battery" or "low_power", trimmed), else the system's power status
// under `sysfs_root` ("/sys"). Blocking.
PowerState read_power_source_from(const std::optional<std::filesystem::path>& fake_file,
                                  const std::filesystem::path& sysfs_root);

// Sends the value when it differs from the channel's, logging
// "Power source changed"; an equal value wakes nobody. True when sent.
// The watcher is the channel's only writer, so nothing changes the value
// between the comparison and the send.
bool publish_power_state(const runtime::WatchSender<PowerState>& power, PowerState state);

// {"low_power":…,"on_battery":…}, for the status document.
json::Value power_state_json(const PowerState& state);

struct PowerWatchTiming {
    std::chrono::nanoseconds period = kPowerPeriod;
    std::chrono::nanoseconds hold_time = kPowerHoldTime;
};

// Reads the power source once a period until `shutdown` is cancelled (which
// is noticed while it sleeps; a reading under way is finished and published
// first).
// `fake_file` replaces the readings as read_power_source_from says.
boost::asio::awaitable<void> power_watch_loop(runtime::WatchSender<PowerState> power,
                                              runtime::CancellationToken shutdown,
                                              std::optional<std::filesystem::path> fake_file,
                                              PowerWatchTiming timing = {});

}  // namespace velnor::node::pool
