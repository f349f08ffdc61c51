// The decisions of the node's supervision, without waiting or I/O: the
// status poll loop, the first-run lending request, and the orderly stop.
// The shell does the requests, the pauses and the process work around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "protocol/json_value.hpp"

namespace velnor::tray {

using namespace std::chrono_literals;

// ---- Status poll loop --------------------------------------------------------

// The pause after each rendering before the next poll.
inline constexpr std::chrono::milliseconds kPollPause = 3s;
// Unanswered polls in a row after which a node no longer held is started again.
inline constexpr std::uint32_t kMissesBeforeRestart = 3;
// The balance is read in answered cycles 0, 20, 40, ...
inline constexpr std::uint32_t kBalanceEvery = 20;

// The first request after start-up: start the node at once when nothing
// answered (no three-miss rule, no test of the child).
constexpr bool start_after_initial_check(bool answered) {
    return !answered;
}

struct PollLoop {
    std::uint32_t fails = 0;
    std::uint32_t cycles = 0;
};

struct PollStep {
    bool refresh_balance = false;  // read "/balance" before rendering
    bool start_node = false;
    friend bool operator==(const PollStep&, const PollStep&) = default;
};

// One cycle's decision after its status request. `child_held` is whether a
// node process is held right now (only looked at after three misses).
PollStep poll_cycle(PollLoop& loop, bool answered, bool child_held);

// The texts of the balance items from a "/balance" answer, or nothing when
// its credits.balance is not a signed 64-bit integer.
std::optional<std::pair<std::string, std::string>> balance_texts(const json::Value& answer);

// ---- First-run lending -------------------------------------------------------

inline constexpr int kLendingAttempts = 60;
inline constexpr std::chrono::milliseconds kLendingPause = 1s;

// After attempt number `attempt` (from 1): whether to try again after the pause.
constexpr bool lending_try_again(int attempt, bool accepted) {
    return !accepted && attempt < kLendingAttempts;
}
inline constexpr std::string_view kLendingBody = R"({"lending":true})";

// ---- Stopping the node -------------------------------------------------------

inline constexpr std::chrono::milliseconds kStopStep = 250ms;
inline constexpr std::chrono::milliseconds kStopLimit = 25s;

enum class StopStep : std::uint8_t { done, sleep, kill };

// After the shutdown request, with `elapsed` slept so far: done when the node
// is gone, sleep one step while fewer than 25 whole seconds have passed,
// else kill. So at most 100 looks and 100 sleeps.
// (`limit` is shortened by tests only.)
constexpr StopStep stop_step(std::chrono::milliseconds elapsed, bool child_gone,
                             std::chrono::milliseconds limit = kStopLimit) {
    if (child_gone)
        return StopStep::done;
    // Whole seconds, as the wait counts them; a limit under a second counts
    // in milliseconds.
    if (limit >= 1s ? std::chrono::duration_cast<std::chrono::seconds>(elapsed) <
                          std::chrono::duration_cast<std::chrono::seconds>(limit)
                    : elapsed < limit)
        return StopStep::sleep;
    return StopStep::kill;
}

}  // namespace velnor::tray
