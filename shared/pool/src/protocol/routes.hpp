// The hub's answers about the pool as a whole: which node heads the copy that
// serves the pool's model (a route), and what state the pool is in. A route
// comes with a 2xx answer to the signed route request; a 503 answer carries a
// pool status instead, as does the hub's status route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_map.hpp"
#include "protocol/json_value.hpp"
#include "protocol/json_write.hpp"

namespace velnor::protocol {

struct Route {
    std::uint64_t generation = 0;  // of the serving copy, as in the hub's assignments
    std::string model_id;
    std::string model_name;
    std::string head;           // node id of the copy's head
    std::uint32_t context = 0;  // context length of the served model, in tokens

    bool operator==(const Route&) const = default;
};

enum class PoolState : std::uint8_t { idle, forming, serving };

// "idle", "forming" or "serving".
std::string_view pool_state_word(PoolState state);

// The one model that waits for enough lenders.
struct Waiting {
    std::string model_id;
    std::string model_name;
    std::uint64_t footprint_bytes = 0;  // memory the model needs across its copy
    std::uint64_t min_members = 0;
    std::uint64_t lent_bytes = 0;  // offered towards it so far
    std::uint64_t nodes_lending = 0;

    bool operator==(const Waiting&) const = default;
};

struct PoolStatus {
    PoolState state = PoolState::idle;
    std::optional<std::uint64_t> generation;
    std::optional<std::string> model_id;
    std::optional<std::string> model_name;
    std::uint64_t members = 0;
    std::uint64_t nodes_online = 0;
    std::uint64_t nodes_lending = 0;
    std::uint64_t lent_bytes = 0;
    std::uint64_t clusters = 0;  // serving copies; older hubs leave it out
    std::optional<Waiting> waiting;

    bool operator==(const PoolStatus&) const = default;
};

// ---- Reading ------------------------------------------------------------------
//
// With json::read<Route>(body) and the like. Members are matched by exact
// name and others skipped; counts and byte sizes take only non-negative whole
// numbers of their width; a state is one of the three lower-case words. Null
// stands for none where a member is optional (`waiting` included); `clusters`
// may only be left out.

json::ReadStatus from_json(const json::Value& v, Route& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, PoolState& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, Waiting& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, PoolStatus& out, json::ReadContext& ctx);

// ---- Writing (the node's status document) --------------------------------------

// The state's word as a JSON string.
json::Value to_value(PoolState state);

// Adds the member `name` with the state's word to an object under construction.
void put_pool_state(json::Value& object, std::string_view name, PoolState state);

// The members in the order model_id, model_name, footprint_bytes, min_members,
// lent_bytes, nodes_lending.
json::Value waiting_to_value(const Waiting& waiting);

// The members in the order state, generation, model_id, model_name, members,
// nodes_online, nodes_lending, lent_bytes, clusters, waiting: generation and
// the model as null when there is none, clusters always, waiting left out
// when there is none.
json::Value pool_status_to_value(const PoolStatus& status);
// The same as text.
void to_json(json::Writer& w, const PoolStatus& status);

// Diagnostic text: `Route { generation: 7, model_id: "m", model_name: "M",
// head: "ab…", context: 32768 }`.
std::string debug_text(const Route& route);

}  // namespace velnor::protocol
