/*
 * Counts status polls in the caller's PollLoop to decide when to read the balance and when to
 * start the node, and formats the balance texts.
 */
#include "core/supervision.hpp"

#include "core/formats.hpp"
#include "core/reading.hpp"

namespace velnor::tray {

PollStep poll_cycle(PollLoop& loop, bool answered, bool child_held) {
    PollStep step;
    if (answered) {
        // Unanswered cycles count too: if cycle 20 goes unanswered, the next balance read is due
        // at 40.
        step.refresh_balance = loop.cycles % kBalanceEvery == 0;
        ++loop.cycles;
        loop.fails = 0;
        return step;
    }
    ++loop.cycles;
    ++loop.fails;
    if (loop.fails >= kMissesBeforeRestart && !child_held) {
        // The restarted node gets three fresh misses.
        loop.fails = 0;
        step.start_node = true;
    }
    return step;
}

std::optional<std::pair<std::string, std::string>> balance_texts(const json::Value& answer) {
    const auto balance = read_i64(&answer, {"credits", "balance"});
    if (!balance)
        return std::nullopt;
    const std::uint64_t earned = read_count(&answer, {"totals", "earned_today"}).value_or(0);
    return std::pair{"Balance: " + group_digits(*balance) + " credits",
                     "Earned today: " + group_digits_unsigned(earned)};
}

}  // namespace velnor::tray
