/*
 * Works out the waits between session attempts as pure functions: the caller keeps the current
 * wait, resets or keeps it after a session, and doubles it after waiting. With the default rules,
 * repeated quick failures wait 1, 2, 4, 8, 16 and then 30 seconds.
 */
#include "pool/backoff.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnor::node::pool {

std::chrono::milliseconds backoff_after_session(std::chrono::milliseconds current, bool failed,
                                                std::chrono::steady_clock::duration held,
                                                const SessionBackoff& rules) {
    if (!failed)
        return rules.first;
    // The cast drops fractions: with the default 59, a hold of 59.9 s counts as 59 and keeps the
    // current wait, while 60 s resets it.
    if (std::chrono::duration_cast<std::chrono::seconds>(held) > rules.held_reset)
        return rules.first;
    return current;
}

std::chrono::milliseconds doubled_backoff(std::chrono::milliseconds current,
                                          const SessionBackoff& rules) {
    // The cap applies after doubling: 16 s becomes 32 s and is cut to 30 s.
    return std::min(current * 2, rules.most);
}

}  // namespace velnor::node::pool
