// The waits between hub sessions and the node's lock on its state folder.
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

// How many times the lock is tried: 60 when the process was started by a
// restart into a new build (VELNOR_RESTARTED present, even empty), else 1.
int node_lock_attempts(bool restarted);

// "another node runs from {} (node.lock held); not starting a second one"
std::string node_lock_held_text(const std::filesystem::path& state_dir);

// Takes `node.lock` in the state folder. A lock held elsewhere is tried
// again after `retry_wait` while attempts remain; then the held text above
// (kind WouldBlock). Other errors are returned as they are.
boost::asio::awaitable<Result<platform::LockFile, platform::IoError>> acquire_node_lock(
    std::filesystem::path state_dir, int attempts,
    std::chrono::milliseconds retry_wait = std::chrono::seconds(1));

}  // namespace velnor::node::pool
