// The waits between hub sessions: plain decisions over the time a session
// held and how it ended, so that a test runs an hour of back-off at once.
#pragma once

#include <chrono>

namespace velnor::node::pool {

// How the session loop spaces its attempts. Tests shorten these.
struct SessionBackoff {
    std::chrono::milliseconds first{1'000};
    std::chrono::milliseconds most{30'000};
    // A session that failed after holding longer than this many whole
    // seconds counts as a good one: the next wait starts again at `first`.
    std::chrono::seconds held_reset{59};
    // Each wait gets 0 to jitter - 1 ms more (see with_jitter_at), so that
    // nodes cut off together do not come back together.
    std::chrono::milliseconds jitter{1'000};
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

// The back-off the session loop carries from one session to the next.
class SessionRetry {
  public:
    explicit SessionRetry(SessionBackoff rules = {});

    // The wait (without jitter) after a session that ended so and held so
    // long; the one after it is doubled.
    std::chrono::milliseconds after_session(bool failed, std::chrono::steady_clock::duration held);

  private:
    SessionBackoff rules_;
    std::chrono::milliseconds next_;
};

// `d` plus 0 to span - 1 ms, taken from the sub-second part of the system
// clock's reading `at` (its nanoseconds modulo the span in milliseconds);
// `d` itself for a span of 0 or a reading before 1970.
std::chrono::nanoseconds with_jitter_at(std::chrono::nanoseconds d,
                                        std::chrono::system_clock::time_point at,
                                        std::chrono::milliseconds span = std::chrono::seconds(1));

}  // namespace velnor::node::pool
