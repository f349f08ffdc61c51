// What the websocket worker's sessions share and hand each other: the layer
// range being served, the ready flag, the local layer server, the sampling
// choices of the inference requests in flight, and what an inference handler
// gives the session to send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "coordinator/messages.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/locked.hpp"

namespace velnor::net {
class HttpClient;
}

namespace velnor::node::coordinator {

class LayerServer;

// Where the local layer server listens: HTTP on `http_port` (handed to the
// server as its --port) and the framed TCP fast path on `fast_port`, both on
// the loopback address.
struct LayerServerPorts {
    std::uint16_t http_port = 18100;
    std::uint16_t fast_port = 18101;
};

// Time limits of the worker; tests shorten them.
struct WorkerTimings {
    std::chrono::milliseconds keepalive{30'000};
    std::chrono::milliseconds reconnect_pause{5'000};
    std::chrono::milliseconds download_retry_pause{10'000};
    // A layer download may take long on a slow line, but not for ever.
    std::chrono::milliseconds download_limit{6 * 3600'000};
    std::chrono::milliseconds server_ready_limit{120'000};
    // How long a stopped layer server may take to go.
    std::chrono::milliseconds server_stop_limit{10'000};
    std::chrono::milliseconds fast_connect_limit{200};
    // The fast path's write and reads after the connection, together.
    std::chrono::milliseconds fast_exchange_limit{300'000};
    // A whole HTTP request to the layer server, answer included.
    std::chrono::milliseconds http_limit{300'000};
};

// One inference request's sampling choices.
struct SamplingParams {
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;

    bool operator==(const SamplingParams&) const = default;
};

// Request id -> sampling choices, for the requests this node has seen start.
using InferenceSessions = runtime::Locked<std::map<std::string, SamplingParams>>;

// The layer range served, as (first layer, last layer).
using LayerRange = std::pair<std::uint64_t, std::uint64_t>;

// The running local layer server, behind the lock that its replacement and
// its stop take.
struct LayerServerSlot {
    LayerServerSlot();
    ~LayerServerSlot();
    LayerServerSlot(const LayerServerSlot&) = delete;
    LayerServerSlot& operator=(const LayerServerSlot&) = delete;

    runtime::AsyncMutex lock;
    std::unique_ptr<LayerServer> server;  // touched only with `lock` held
};

// Shared by every session of one worker, so that a reconnect keeps the
// layers, the server and the requests in flight.
struct WsWorkerShared {
    WsWorkerShared();
    ~WsWorkerShared();
    WsWorkerShared(const WsWorkerShared&) = delete;
    WsWorkerShared& operator=(const WsWorkerShared&) = delete;

    runtime::Locked<std::optional<LayerRange>, std::shared_mutex> layer_range;
    std::atomic<bool> ready{false};
    LayerServerSlot inference_server;
    InferenceSessions inference_sessions;
    // The client of every HTTP request to the layer server: its connections
    // are kept between requests.
    std::shared_ptr<net::HttpClient> local_inference_http_client;
};

// What an inference handler gives the session to send: nothing, a text
// frame, or a text frame followed by a binary frame.
struct HandlerReply {
    struct Nothing {};
    struct Message {
        WorkerMessage message;
    };
    struct MessageAndBytes {
        WorkerMessage message;
        std::string bytes;
    };
    std::variant<Nothing, Message, MessageAndBytes> value = Nothing{};
};

}  // namespace velnor::node::coordinator
