/*
 * Turns periodic readings of available memory into a steady pressure flag. Each round of
 * memory_watch_loop sleeps, takes one reading from the fake file or the system totals, passes it
 * through hold_memory_pressure and publishes the outcome if it changed. The PressureHold lives in
 * the loop's frame and is the only memory between rounds, so readings must reach it one at a time
 * and in time order.
 */
#include "pool/host/memory.hpp"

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

// The log lines name the real hold times, also when a test shortens them.
constexpr int kEnterLogSecs = 30;
constexpr int kLeaveLogMins = 10;

// Clamped to zero when the times are out of order, so a hold time is never compared with a
// negative span.
std::chrono::nanoseconds elapsed(Clock::time_point from, Clock::time_point to) {
    return to > from ? std::chrono::nanoseconds(to - from) : std::chrono::nanoseconds::zero();
}

}  // namespace

bool hold_memory_pressure(PressureHold& hold, bool reading, Clock::time_point now) {
    if (reading == hold.held) {
        hold.since.reset();
        return hold.held;
    }
    // The count runs from the first differing reading, and later ones leave it alone. With 30 s to
    // enter, pressure read at 0 s flips the flag at the first reading at or after 30 s; a calm
    // reading at 20 s would clear the start.
    if (!hold.since) {
        hold.since = now;
    }
    const auto needed = reading ? hold.enter_after : hold.leave_after;
    if (elapsed(*hold.since, now) >= needed) {
        hold.held = reading;
        hold.since.reset();
    }
    return hold.held;
}

std::optional<bool> pressure_from_fake_text(std::string_view raw) {
    const std::string_view word = text::trim(raw);
    if (word == "ok") {
        return false;
    }
    if (word == "pressure") {
        return true;
    }
    return std::nullopt;
}

// The comparison is strict. With 64 GiB in total the limit is 3.2 GiB; with 16 GiB a twentieth is
// only 0.8 GiB, so the 2 GiB floor applies. The two meet at 40 GiB.
bool pressure_from_totals(std::uint64_t total_bytes, std::uint64_t available_bytes) {
    const std::uint64_t threshold = std::max(total_bytes / 20, kPressureFloorBytes);
    return available_bytes < threshold;
}

bool memory_pressure_from(const std::optional<fs::path>& fake_file, const fs::path& proc_root) {
    // The file is read anew for each reading, so its word can change while the watcher runs. An
    // unreadable file, invalid UTF-8 or an unknown word falls through to the real totals.
    if (fake_file) {
        auto content = platform::read_file(*fake_file);
        if (content && text::is_valid_utf8(*content)) {
            if (auto pressure = pressure_from_fake_text(*content)) {
                return *pressure;
            }
        }
    }
    const auto memory = platform::read_memory_status(proc_root);
    return memory && pressure_from_totals(memory->total_bytes, memory->available_bytes);
}

bool publish_memory_pressure(const runtime::WatchSender<bool>& pressure, bool value) {
    if (pressure.borrow() == value) {
        return false;
    }
    if (value) {
        LOG_WARN(kMemoryLogTarget,
                 fmt::format("Host under memory pressure for {}s: lending pauses to protect it",
                             kEnterLogSecs));
    } else {
        LOG_INFO(kMemoryLogTarget,
                 fmt::format("Host memory fine for {} min: lending resumes", kLeaveLogMins));
    }
    pressure.send(value);
    return true;
}

boost::asio::awaitable<void> memory_watch_loop(runtime::WatchSender<bool> pressure,
                                               runtime::CancellationToken shutdown,
                                               std::optional<fs::path> fake_file,
                                               MemoryWatchTiming timing) {
    PressureHold hold{timing.enter_after, timing.leave_after, std::nullopt, false};
    for (;;) {
        // Sleeping first means the first reading comes one period after the start. A false result
        // is the loop's only normal way out.
        if (!co_await runtime::sleep_for(timing.period, shutdown)) {
            co_return;
        }
        // The path is captured by value, so the blocking job owns what it reads.
        auto job = [fake_file] { return memory_pressure_from(fake_file, "/proc"); };
        auto reading = runtime::run_blocking(job);
        const std::optional<bool> read = co_await runtime::caught_at_boundary(
            kMemoryLogTarget, "reading the memory pressure", std::move(reading));
        // A failed reading counts as calm.
        publish_memory_pressure(pressure,
                                hold_memory_pressure(hold, read.value_or(false), Clock::now()));
    }
}

}  // namespace velnor::node::pool
