/*
 * Checks the rules for watching, starting and stopping the node as plain function calls, with no
 * process, network or real waiting. The tests feed in what a cycle would have seen and compare the
 * decision that comes back. Only PollLoop carries state from one call to the next, so its cycles
 * must be fed in order; the other functions decide from their arguments alone.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/supervision.hpp"
#include "test_json.hpp"

namespace velnor::tray {
namespace {

using testing::doc;

TEST(PollLoop, InitialCheckStartsTheNodeOnlyWhenNothingAnswered) {
    EXPECT_TRUE(start_after_initial_check(false));
    EXPECT_FALSE(start_after_initial_check(true));
}

// A run of cycles: whether each was answered, whether a child was held, and
// the decision.
TEST(PollLoop, Cycles) {
    struct Cycle {
        bool answered;
        bool child_held;
        PollStep step;
    };
    // The first flag of a PollStep asks for a balance refresh, the second for a start of the node.
    const PollStep nothing{};
    const PollStep balance{true, false};
    const PollStep start{false, true};
    std::vector<Cycle> cycles = {
        {false, true, nothing},  // cycle 0 unanswered: no balance
        {false, true, nothing},
        {false, true, nothing},  // a held child is left alone however long it is silent
        {false, true, nothing},
        {false, false, start},  // its stream ended: the first miss with no child starts
        {false, false, nothing},
        {false, false, nothing},
        {false, false, start},  // three more misses
    };
    // Fills indexes 8 to 19, so that the next entry pushed is cycle 20, where a balance refresh is
    // due again.
    for (int i = 8; i < 20; ++i)
        cycles.push_back({true, true, nothing});
    cycles.push_back({true, true, balance});  // cycles == 20
    cycles.push_back({true, true, nothing});
    PollLoop loop;
    for (std::size_t i = 0; i < cycles.size(); ++i)
        EXPECT_EQ(poll_cycle(loop, cycles[i].answered, cycles[i].child_held), cycles[i].step)
            << "cycle " << i;
    // 8 listed cycles, 12 from the loop and 2 more. The last 14 were answered, which leaves no
    // misses counted.
    EXPECT_EQ(loop.cycles, 22u);
    EXPECT_EQ(loop.fails, 0u);
}

TEST(PollLoop, BalanceOnCyclesZeroTwentyFortyWhenAnswered) {
    PollLoop loop;
    std::vector<std::uint32_t> refreshed;
    for (std::uint32_t i = 0; i < 60; ++i) {
        // Cycle 20 is unanswered: that chance is skipped.
        const bool answered = i != 20;
        if (poll_cycle(loop, answered, true).refresh_balance)
            refreshed.push_back(i);
    }
    // The refresh missed at cycle 20 is not made up at cycle 21; the next one waits for cycle 40.
    EXPECT_EQ(refreshed, (std::vector<std::uint32_t>{0, 40}));
}

TEST(PollLoop, BalanceTexts) {
    // There are no texts unless the balance is a whole number that fits a signed 64-bit integer;
    // 9223372036854775808 is one too many. The earnings are more lenient: missing, negative or
    // fractional, they read as 0 and the balance is still shown.
    struct Case {
        const char* answer;
        std::optional<std::pair<std::string, std::string>> texts;
    } cases[] = {
        {R"({"credits": {"balance": 1234567}, "totals": {"earned_today": 89}})",
         std::pair{"Balance: 1,234,567 credits", "Earned today: 89"}},
        {R"({"credits": {"balance": -1234}})",
         std::pair{"Balance: -1,234 credits", "Earned today: 0"}},
        {R"({"credits": {"balance": 5}, "totals": {"earned_today": -3}})",
         std::pair{"Balance: 5 credits", "Earned today: 0"}},
        {R"({"credits": {"balance": 5}, "totals": {"earned_today": 1.5}})",
         std::pair{"Balance: 5 credits", "Earned today: 0"}},
        {R"({"credits": {"balance": 12.5}})", std::nullopt},
        {R"({"credits": {"balance": "12"}})", std::nullopt},
        {R"({"credits": {"balance": 9223372036854775808}})", std::nullopt},
        {R"({"credits": 5})", std::nullopt},
        {R"({"balance": 5})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(balance_texts(doc(c.answer)), c.texts) << c.answer;
}

TEST(LendingDefault, UpToSixtyAttempts) {
    int sent = 0;
    // The loop has no bound of its own and ends only when lending_try_again says no. Attempts
    // count from 1, and each is sent before the question is asked.
    for (int attempt = 1;; ++attempt) {
        ++sent;
        if (!lending_try_again(attempt, attempt == 5))
            break;
    }
    EXPECT_EQ(sent, 5);
    sent = 0;
    for (int attempt = 1;; ++attempt) {
        ++sent;
        if (!lending_try_again(attempt, false))
            break;
    }
    // So the answer is yes after attempts 1 to 59 and no after the 60th.
    EXPECT_EQ(sent, 60);
}

TEST(StopNode, HundredLooksThenAKill) {
    std::chrono::milliseconds elapsed{0};
    int sleeps = 0;
    while (stop_step(elapsed, false) == StopStep::sleep) {
        elapsed += kStopStep;
        ++sleeps;
    }
    EXPECT_EQ(sleeps, 100);
    // The loop above would also end on done, so the kill is checked by itself. Time alone brings
    // it, once elapsed reaches the limit.
    EXPECT_EQ(stop_step(elapsed, false), StopStep::kill);
    EXPECT_EQ(elapsed, kStopLimit);
    // A node that is gone at the first look: no sleep at all.
    EXPECT_EQ(stop_step(std::chrono::milliseconds(0), true), StopStep::done);
    // One millisecond before the 25 s limit, a node that is gone still counts as done and is not
    // killed.
    EXPECT_EQ(stop_step(std::chrono::milliseconds(24999), true), StopStep::done);
}

}  // namespace
}  // namespace velnor::tray
