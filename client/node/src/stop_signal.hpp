// The stop signal: SIGINT (Ctrl+C) or SIGTERM cancels the shutdown token once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.hpp"

namespace velnor::node {

// Registers for the stop signal and starts the task that waits for it. The
// first signal cancels `shutdown` and gives the signals back to the system,
// so a second one during a slow shutdown ends the process at once. If the
// registration fails, a warning is logged and the node keeps running.
boost::asio::awaitable<void> start_stop_signal_task(runtime::CancellationToken shutdown);

}  // namespace velnor::node
