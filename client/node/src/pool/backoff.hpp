// The waits between hub sessions.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool {

// How the session loop spaces its attempts. Tests shorten these.
struct SessionBackoff {
    std::chrono::milliseconds first{1'000};
    std::chrono::milliseconds most{30'000};
    // A session that failed after holding longer than this many whole
    // seconds counts as a good one: the next wait starts again at `first`.
    std::chrono::seconds held_reset{59};
};

// The wait before the next session, given the current one, how the session
// ended and how long it held. A clean end, or a failure after a long hold,
// starts again at `first`.
std::chrono::milliseconds backoff_after_session(std::chrono::milliseconds current, bool failed,
                                                std::chrono::steady_clock::duration held,
                                                const SessionBackoff& rules = {});

// The back-off after a wait: doubled, at most `most`.
std::chrono::milliseconds doubled_backoff(std::chrono::milliseconds current,
                                          const SessionBackoff& rules = {});

}  // namespace velnor::node::pool
