/*
 * Sleeps, sends one heartbeat with the current task count, logs a failure or a received signal,
 * and repeats until the sleep reports cancellation.
 */
#include "coordinator/heartbeat.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "runtime/race.hpp"

namespace velnor::node::coordinator {

namespace {
constexpr std::string_view kNodeTarget = "velnor_node";
}  // namespace

boost::asio::awaitable<void> coordinator_heartbeat_loop(CoordinatorClient client,
                                                        std::chrono::seconds interval,
                                                        runtime::CancellationToken shutdown,
                                                        ActiveTaskCounter active) {
    const auto wait = std::max(interval, kShortestHeartbeatInterval);
    while (co_await runtime::sleep_for(wait, shutdown)) {
        // The count is loaded anew for each send, as chat tasks may start or end while the loop
        // sleeps.
        auto outcome = co_await heartbeat(client, active->load());
        if (!outcome) {
            LOG_WARN(kNodeTarget,
                     fmt::format("Heartbeat failed: {}", config::fmt_node_error(outcome.error())));
            // A failed heartbeat does not end the loop; the next try comes after the normal wait.
            continue;
        }
        if (const auto& signal = *outcome)
            LOG_INFO(kNodeTarget, "Received signal from coordinator",
                     log::kv("signal", signal->signal), log::kv("role", signal->role));
    }
}

}  // namespace velnor::node::coordinator
