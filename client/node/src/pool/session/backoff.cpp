/*
 * Works out the wait between hub sessions from plain values, without reading a clock. SessionRetry
 * holds the one piece of state, the next wait, and runs it through the two free functions before
 * it. Jitter is worked out apart from that, so it never enters the doubling.
 */
#include "pool/session/backoff.hpp"

#include <algorithm>

namespace velnor::node::pool {

std::chrono::milliseconds backoff_after_session(std::chrono::milliseconds current, bool failed,
                                                std::chrono::steady_clock::duration held,
                                                const SessionBackoff& rules) {
    if (!failed)
        return rules.first;
    // The cast drops the fraction: with the default rules a hold of 59.9 s counts as 59 and keeps
    // the back-off, while 60 s resets it.
    if (std::chrono::duration_cast<std::chrono::seconds>(held) > rules.held_reset)
        return rules.first;
    return current;
}

std::chrono::milliseconds doubled_backoff(std::chrono::milliseconds current,
                                          const SessionBackoff& rules) {
    return std::min(current * 2, rules.most);
}

SessionRetry::SessionRetry(SessionBackoff rules) : rules_(rules), next_(rules.first) {}

std::chrono::milliseconds SessionRetry::after_session(bool failed,
                                                      std::chrono::steady_clock::duration held) {
    const auto wait = backoff_after_session(next_, failed, held, rules_);
    // With the default rules, short failures in a row wait 1, 2, 4, 8, 16 and then 30 s each time.
    next_ = doubled_backoff(wait, rules_);
    return wait;
}

std::chrono::nanoseconds with_jitter_at(std::chrono::nanoseconds d,
                                        std::chrono::system_clock::time_point at,
                                        std::chrono::milliseconds span) {
    const auto since = at.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero() || span.count() <= 0)
        return d;
    const auto sub_second = std::chrono::duration_cast<std::chrono::nanoseconds>(
        since - std::chrono::duration_cast<std::chrono::seconds>(since));
    // A reading 0.123456789 s past the full second gives 123456789 % 1000 = 789 ms with the
    // default span.
    return d + std::chrono::milliseconds(sub_second.count() % span.count());
}

}  // namespace velnor::node::pool
