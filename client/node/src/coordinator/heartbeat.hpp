// The heartbeat task: tells the coordinator at a fixed interval that the
// node is alive and how many chat tasks it runs; registers again when the
// coordinator has lost the node, and logs the signals it sends.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "coordinator/chat_task.hpp"
#include "coordinator/client.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::coordinator {

// Shorter intervals (0 included) are taken as this one, so that a
// coordinator cannot make the node send heartbeats back to back.
inline constexpr std::chrono::seconds kShortestHeartbeatInterval{1};

// Runs until `shutdown` is cancelled during a wait between heartbeats; the
// first heartbeat goes out one interval after the start.
boost::asio::awaitable<void> coordinator_heartbeat_loop(CoordinatorClient client,
                                                        std::chrono::seconds interval,
                                                        runtime::CancellationToken shutdown,
                                                        ActiveTaskCounter active);

}  // namespace velnor::node::coordinator
