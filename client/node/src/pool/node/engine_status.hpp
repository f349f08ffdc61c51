// The node's engine as the status document and the hub reports show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/engine_state.hpp"
#include "protocol/json_write.hpp"

namespace velnor::node::pool {

struct EngineStatus {
    bool connected = false;  // a hub session has joined and is open
    std::optional<std::uint64_t> generation;
    std::optional<std::string> role;  // "head" or "worker"
    std::optional<std::string> model_id;
    std::optional<protocol::EngineState> state;

    bool operator==(const EngineStatus&) const = default;
};

// {"connected":…,"generation":…,"role":…,"model_id":…,"state":{…}} in this
// order; absent members are left out.
void to_json(json::Writer& w, const EngineStatus& status);

}  // namespace velnor::node::pool
