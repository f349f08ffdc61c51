// The websocket worker of coordinator mode: one websocket to the coordinator
// at a time, over which the node registers, reports its state, keeps the
// connection alive with a Pong every 30 seconds, takes layer assignments and
// serves split-layer inference. A session that ends is followed by a new one
// after a pause, until shutdown.
//
//   auto shared = std::make_shared<WsWorkerShared>();
//   co_await run_ws_worker(config, shared, shutdown);  // returns at shutdown
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "coordinator/layer_serving.hpp"
#include "coordinator/worker_state.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::coordinator {

struct WsWorkerConfig {
    std::string coordinator_url;  // the coordinator's base address ("http://host:17000")
    std::string node_name;
    std::string hardware_info;
    std::string model_folder;
    bool has_gpu = false;
    LayerServerPorts ports;
    WorkerTimings timings;
    LayerScripts scripts;
    // The largest message taken from the coordinator, and the largest hidden
    // states taken from the layer server.
    std::size_t max_message_bytes = 256u << 20;
    // Each frame sent to the coordinator must be written within this.
    std::chrono::milliseconds write_limit{120'000};
};

// Sent in Register.
inline constexpr std::uint64_t kRegisterRamMb = 48000;
inline constexpr std::string_view kClientVersion = "0.1.0-a9988f8";

// The websocket address: "https://" becomes "wss://", "http://" becomes
// "ws://", trailing slashes go, "/ws" is appended.
std::string ws_address(std::string_view coordinator_url);

// The coordinator's HTTP base: "wss://" becomes "https://", "ws://" becomes
// "http://", and a last path segment "/ws" is removed.
std::string coordinator_http_base(std::string_view coordinator_url);

// One connection, from connect to close: success when the coordinator
// closed it, the stream ended or shutdown came; the error's text when the
// connection could not be made or a frame of the node's could not be sent.
boost::asio::awaitable<Status<std::string>> ws_worker_session(const WsWorkerConfig& config,
                                                              WsWorkerShared& shared,
                                                              runtime::CancellationToken shutdown);

// Runs sessions until shutdown, then stops the layer server.
boost::asio::awaitable<void> run_ws_worker(WsWorkerConfig config,
                                           std::shared_ptr<WsWorkerShared> shared,
                                           runtime::CancellationToken shutdown);

}  // namespace velnor::node::coordinator
