// The node's lock on its state folder: one node per state folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool {

// How many times the node lock is tried: 60 when the process was started
// by a restart into a new build (VELNOR_RESTARTED present, even empty),
// else 1.
int node_lock_attempts(bool restarted);

// "another node runs from {} (node.lock held); not starting a second one"
std::string node_lock_held_text(const std::filesystem::path& state_dir);

// Takes `node.lock` in the state folder. A lock held elsewhere is tried
// again after `retry_wait` while attempts remain; then the held text above
// (kind WouldBlock). Other errors are returned as they are. None when
// `shutdown` comes while it waits.
boost::asio::awaitable<Result<std::optional<platform::LockFile>, platform::IoError>> take_node_lock(
    std::filesystem::path state_dir, int attempts, std::chrono::milliseconds retry_wait,
    runtime::CancellationToken shutdown);

}  // namespace velnor::node::pool
