// The coordinator websocket's messages: what the coordinator sends the node
// (`CoordinatorMessage`, one JSON document per text frame, tagged by "type",
// as an object or as an array [tag, fields...]) and what the node sends back
// (`WorkerMessage`, compact JSON objects with "type" first and every field
// always written, an absent one as null).
//
// Hidden states never travel inside these texts: they follow as binary
// frames (forwarding_frames.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "protocol/json.hpp"

namespace velnor::node::coordinator {

// ---- From the coordinator ---------------------------------------------------------

struct CoordinatorMessage {
    struct TrainShard {
        std::string assignment_id;
        std::uint64_t layer_start = 0;
        std::uint64_t layer_end = 0;
        std::string data_url;
        bool operator==(const TrainShard&) const = default;
    };
    struct InferenceStart {
        std::string request_id;
        std::vector<std::uint32_t> token_ids;
        std::uint64_t layer_start = 0;
        std::uint64_t layer_end = 0;
        std::uint64_t max_tokens = 0;
        std::optional<float> temperature;
        std::optional<float> top_p;
        std::optional<std::uint32_t> top_k;
        bool operator==(const InferenceStart&) const = default;
    };
    struct InferenceForward {
        std::string request_id;
        std::string hidden_states_ref;
        std::uint64_t layer_start = 0;
        std::uint64_t layer_end = 0;
        bool is_last = false;
        std::optional<float> temperature;
        std::optional<float> top_p;
        std::optional<std::uint32_t> top_k;
        bool operator==(const InferenceForward&) const = default;
    };
    struct InferenceContinue {
        std::string request_id;
        std::uint32_t new_token_id = 0;
        std::uint64_t layer_start = 0;
        std::uint64_t layer_end = 0;
        std::uint64_t max_tokens = 0;
        float temperature = 0;  // required here, unlike in the other two
        std::optional<float> top_p;
        std::optional<std::uint32_t> top_k;
        bool operator==(const InferenceContinue&) const = default;
    };
    struct InferenceEnd {
        std::string request_id;
        bool operator==(const InferenceEnd&) const = default;
    };
    struct LayerAssignment {
        std::uint64_t layer_start = 0;
        std::uint64_t layer_end = 0;
        bool skip_download = false;
        std::uint64_t generation = 0;
        bool operator==(const LayerAssignment&) const = default;
    };
    struct SwitchRole {
        std::string role;
        std::string urgency;
        bool operator==(const SwitchRole&) const = default;
    };
    struct Ping {
        bool operator==(const Ping&) const = default;
    };

    // In the order of the tag words below.
    using Value = std::variant<TrainShard, InferenceStart, InferenceForward, InferenceContinue,
                               InferenceEnd, LayerAssignment, SwitchRole, Ping>;
    Value value = Ping{};

    bool operator==(const CoordinatorMessage&) const = default;
};

inline constexpr std::string_view coordinator_message_tags[] = {
    "TrainShard",   "InferenceStart",  "InferenceForward", "InferenceContinue",
    "InferenceEnd", "LayerAssignment", "SwitchRole",       "Ping",
};
static_assert(std::size(coordinator_message_tags) ==
              std::variant_size_v<CoordinatorMessage::Value>);

json::ReadStatus from_json(const json::Value& v, CoordinatorMessage& out, json::ReadContext& ctx);

// The text of one text frame as a message. Faults are reported in the order
// a reader scanning from the left meets them; their text() is what the
// session logs.
Result<CoordinatorMessage, json::Error> decode_coordinator_message(std::string_view text);

// ---- From the node ---------------------------------------------------------------

struct WorkerMessage {
    struct Register {
        std::string node_name;
        std::string hardware_info;
        std::vector<std::string> models;
        std::uint64_t ram_mb = 0;
        bool has_gpu = false;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> layer_range;  // first, last
        std::string client_version;
        std::string os;
        bool operator==(const Register&) const = default;
    };
    struct Heartbeat {
        std::uint32_t active_tasks = 0;
        std::string current_role;
        std::uint64_t gpu_memory_used_mb = 0;
        bool operator==(const Heartbeat&) const = default;
    };
    struct ShardComplete {
        std::string assignment_id;
        float loss = 0;  // not finite: written as null
        std::uint64_t steps = 0;
        std::string adapter_data;  // bytes, written one integer per byte
        bool operator==(const ShardComplete&) const = default;
    };
    struct ForwardResult {
        std::string request_id;
        std::string hidden_states;  // bytes; the node always leaves it empty
        std::vector<std::uint64_t> shape;
        bool operator==(const ForwardResult&) const = default;
    };
    struct TokenGenerated {
        std::string request_id;
        std::uint32_t token_id = 0;
        bool is_eos = false;
        bool operator==(const TokenGenerated&) const = default;
    };
    struct StateUpdate {
        std::string state;  // "connecting", "ready", "downloading", "reinitializing", "error"
        std::string detail;
        bool operator==(const StateUpdate&) const = default;
    };
    struct Pong {
        bool operator==(const Pong&) const = default;
    };

    using Value = std::variant<Register, Heartbeat, ShardComplete, ForwardResult, TokenGenerated,
                               StateUpdate, Pong>;
    Value value = Pong{};

    bool operator==(const WorkerMessage&) const = default;
};

inline constexpr std::string_view worker_message_tags[] = {
    "Register",       "Heartbeat",   "ShardComplete", "ForwardResult",
    "TokenGenerated", "StateUpdate", "Pong",
};
static_assert(std::size(worker_message_tags) == std::variant_size_v<WorkerMessage::Value>);

// Compact JSON, "type" first, then every field in declaration order; strings
// as raw UTF-8 with only the quote, the backslash and control characters
// escaped. Every value has a form, so writing cannot fail.
std::string encode_worker_message(const WorkerMessage& message);

// A JSON array of unsigned integers ("[1,7,3584]") as sizes: the layer
// server's shape texts.
Result<std::vector<std::uint64_t>, json::Error> read_size_list(std::string_view text);

}  // namespace velnor::node::coordinator
