// The memory watcher: reads the host's memory every few seconds and
// publishes whether it is under pressure on the context's
// `memory_pressure` channel. Pressure must last 30 s before lending pauses
// and calm must last 10 minutes before it resumes.
//
// The decision is a plain function of the reading and the time
// (`hold_memory_pressure`); the loop around it only waits, reads and
// publishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool {

inline constexpr std::string_view kMemoryLogTarget = "velnor_node::pool::memory";

inline constexpr std::chrono::nanoseconds kMemoryPeriod = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kPressureEnterAfter = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kPressureLeaveAfter = std::chrono::seconds(600);

// Pressure is never declared below 2 GiB available, whatever the total.
inline constexpr std::uint64_t kPressureFloorBytes = 2ull << 30;

// The memory watcher's hysteresis.
struct PressureHold {
    std::chrono::nanoseconds enter_after = kPressureEnterAfter;
    std::chrono::nanoseconds leave_after = kPressureLeaveAfter;
    // When the first reading that differs from `held` came.
    std::optional<std::chrono::steady_clock::time_point> since;
    bool held = false;  // last published
};

// The flag to publish for this reading: a change only after readings that
// all differ from the held flag for `enter_after` (towards pressure) or
// `leave_after` (towards calm); one reading equal to the held flag starts the
// count again.
bool hold_memory_pressure(PressureHold& hold, bool reading,
                          std::chrono::steady_clock::time_point now);

// The reading a fake memory file's text stands for, after trimming; none for
// any other text.
std::optional<bool> pressure_from_fake_text(std::string_view text);

// Available memory below max(total / 20, 2 GiB).
bool pressure_from_totals(std::uint64_t total_bytes, std::uint64_t available_bytes);

// One reading: the fake file's when there is one holding a known word ("ok"
// or "pressure", trimmed), else the system's memory totals under `proc_root`
// ("/proc"; no pressure when they cannot be read). Blocking.
bool memory_pressure_from(const std::optional<std::filesystem::path>& fake_file,
                          const std::filesystem::path& proc_root);

// Sends the flag when it differs from the channel's, with the warning or
// the info line of the change; an equal flag wakes nobody. True when sent.
// The watcher is the channel's only writer.
bool publish_memory_pressure(const runtime::WatchSender<bool>& pressure, bool value);

struct MemoryWatchTiming {
    std::chrono::nanoseconds period = kMemoryPeriod;
    std::chrono::nanoseconds enter_after = kPressureEnterAfter;
    std::chrono::nanoseconds leave_after = kPressureLeaveAfter;
};

// Reads the memory once a period until `shutdown` is cancelled (noticed
// while it sleeps). The held flag starts false, as the channel does.
// `fake_file` replaces the readings as memory_pressure_from says.
boost::asio::awaitable<void> memory_watch_loop(runtime::WatchSender<bool> pressure,
                                               runtime::CancellationToken shutdown,
                                               std::optional<std::filesystem::path> fake_file,
                                               MemoryWatchTiming timing = {});

}  // namespace velnor::node::pool
