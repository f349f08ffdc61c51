// Coordinator mode: the node program run without arguments while its
// configuration leaves pool mode off. It registers with the coordinator,
// keeps a heartbeat, polls for chat tasks within its task slots, starts the
// websocket and layer training workers, and deregisters when it stops.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_error.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "coordinator/chat_task.hpp"
#include "coordinator/shared_state.hpp"
#include "coordinator/training_worker.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::coordinator {

// What the run needs besides the configuration: its waits (tests shorten
// them), the places it works with, and the start of the websocket worker.
struct CoordinatorRunOptions {
    // The domain of the hosted coordinator for the address rule.
    std::string hosted_domain;
    // A failed registration waits this times 2^min(failures, 5).
    std::chrono::milliseconds backoff_unit{1'000};
    std::chrono::milliseconds poll_failure_pause{2'000};
    std::chrono::milliseconds task_wait_limit{30'000};
    // How long shutdown waits for the websocket worker to stop its layer
    // server and end.
    std::chrono::milliseconds ws_worker_wait_limit{15'000};
    std::chrono::milliseconds request_limit{30'000};
    ChatTaskSettings chat;
    // The model folder; none: ".velnor/qwen2.5-7b" in the home folder.
    std::optional<std::string> model_folder;
    TrainingWorkerSettings training;
    // Starts the websocket worker; empty: it is not started (a line says so).
    WsWorkerStarter start_ws_worker;
};

// The options of the program itself: the build's hosted domain, the places
// the Python lookups read from the process, and the websocket worker.
CoordinatorRunOptions default_run_options();

// 2^min(failures, 5): the units a failed registration waits.
std::uint64_t registration_backoff_units(std::uint32_t failures);

// Runs coordinator mode until the shutdown token is cancelled. Fails only
// when it is stopped before the first registration succeeded, with the
// last registration error.
boost::asio::awaitable<Status<AppError>> run_coordinator_node(const config::NodeConfig& cfg,
                                                              runtime::CancellationToken shutdown,
                                                              CoordinatorRunOptions options);
boost::asio::awaitable<Status<AppError>> run_coordinator_node(const config::NodeConfig& cfg,
                                                              runtime::CancellationToken shutdown);

}  // namespace velnor::node::coordinator
