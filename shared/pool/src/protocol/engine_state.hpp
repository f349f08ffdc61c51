// Where the engine of the current generation stands in its life: fetching the
// role's files, starting, ready, failed or stopped. The hub session keeps it,
// reports each change to the hub and the status document shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/json_map.hpp"
#include "protocol/json_value.hpp"
#include "protocol/json_write.hpp"

namespace velnor::protocol {

// Tagged by `state` on the wire, with the variant's members beside the tag.
struct EngineState {
    struct Downloading {
        std::uint64_t done_bytes = 0;   // of the role's files, fetched so far
        std::uint64_t total_bytes = 0;  // of the role's files in all
        bool operator==(const Downloading&) const = default;
    };
    struct Starting {
        bool operator==(const Starting&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct Failed {
        std::string detail;  // why the engine failed
        bool operator==(const Failed&) const = default;
    };
    struct Stopped {
        bool operator==(const Stopped&) const = default;
    };

    using Value = std::variant<Downloading, Starting, Ready, Failed, Stopped>;
    Value value = Starting{};

    bool operator==(const EngineState&) const = default;
};

// "downloading", "starting", "ready", "failed" or "stopped".
std::string_view state_word(const EngineState& state);

// The form of log lines: "Starting", "Downloading { done_bytes: 1, total_bytes: 2 }",
// "Failed { detail: \"no port\" }" (the detail quoted with escapes).
std::string debug_text(const EngineState& state);

// {"state":"downloading","done_bytes":…,"total_bytes":…}: the tag first, then
// the variant's members in their order.
void to_json(json::Writer& w, const EngineState& state);
json::Value engine_state_to_value(const EngineState& state);

// The tag may stand anywhere; the members of unit variants are ignored.
json::ReadStatus from_json(const json::Value& v, EngineState& out, json::ReadContext& ctx);

}  // namespace velnor::protocol
