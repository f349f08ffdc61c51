// Layer serving: a layer assignment from the coordinator makes sure the
// weights of the range are on disk (the layer script in download mode, up to
// three attempts) and that the local layer server serves them (the script in
// serve mode, a long-lived child that announces itself with a line on its
// output). Each step is reported to the coordinator.
//
// The layer server ends with the worker: it is stopped when a new range
// replaces it and when the worker shuts down, so no old server keeps the
// ports.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "coordinator/messages.hpp"
#include "coordinator/worker_state.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"

namespace velnor::node::coordinator {

// The script and interpreter lookups, asked anew for every run.
struct LayerScripts {
    // Given the script's path relative to the repository root.
    std::function<std::string(std::string_view)> find_worker_script;
    std::function<std::string()> find_worker_python;
};

inline constexpr std::string_view kLayerScript = "inference/node_forward.py";

struct LayerServingConfig {
    std::string model_folder;
    std::string coordinator_http_base;  // the download's --coordinator
    LayerServerPorts ports;
    WorkerTimings timings;
    LayerScripts scripts;
};

// The folder that holds the weights of a range: the model folder, then
// "/inference_layers_{first}_{last}"; the model folder itself without a range.
std::string layer_folder(const std::string& model_folder, const std::optional<LayerRange>& range);

// A running layer server: the child and the task that drains its output.
class LayerServer {
  public:
    LayerServer(runtime::ChildProcess child, runtime::TaskHandle drain);
    // Kills the child when it was not stopped.
    ~LayerServer();
    LayerServer(const LayerServer&) = delete;
    LayerServer& operator=(const LayerServer&) = delete;

    int pid() const { return child_.pid(); }

    // Kills the child and waits for it to end, at most `limit`.
    boost::asio::awaitable<void> stop(std::chrono::milliseconds limit);

  private:
    runtime::ChildProcess child_;
    runtime::TaskHandle drain_;
};

// Runs the script in download mode for the range unless the folder already
// holds weights ("config.json" or a ".safetensors" file).
boost::asio::awaitable<Status<std::string>> download_layer_weights(const LayerServingConfig& config,
                                                                   const std::string& folder,
                                                                   LayerRange range);

// Starts the script in serve mode on the HTTP port and waits for its first
// output line; the server counts as running only with that line and the
// process still alive.
boost::asio::awaitable<Result<std::unique_ptr<LayerServer>, std::string>> start_inference_server(
    const LayerServingConfig& config, const std::string& folder, LayerRange range);

// Sends one report to the coordinator; a report that cannot be sent is let go.
using SendReport = std::function<boost::asio::awaitable<void>(WorkerMessage)>;

boost::asio::awaitable<void> handle_layer_assignment(CoordinatorMessage::LayerAssignment assignment,
                                                     WsWorkerShared& shared,
                                                     const LayerServingConfig& config,
                                                     SendReport send);

// Stops the layer server in the slot, if any (the worker's end).
boost::asio::awaitable<void> stop_layer_server(WsWorkerShared& shared,
                                               std::chrono::milliseconds limit);

}  // namespace velnor::node::coordinator
