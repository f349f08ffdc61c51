// What the hub session does with one message from the hub once joined, and
// where it connects: plain decisions, kept apart from the websocket so they
// can be checked on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/assignment.hpp"
#include "protocol/signed_order.hpp"
#include "protocol/to_node.hpp"

namespace velnor::node::pool {

// The hub's websocket address: the first "http" of the hub address becomes
// "ws" (so https gives wss), then "/pool/v1/ws".
std::string hub_ws_url(std::string_view hub_url);

// The session's view of the hub's order sequence.
struct OrderGateState {
    std::string_view hub_key;  // the order key trusted, 64 hex digits or "unset"
    std::string_view node_id;
    std::string_view nonce;  // the challenge's nonce: the session every order names
    std::uint64_t last_counter = 0;
    std::uint64_t now = 0;  // Unix seconds
};

struct GateDecision {
    struct Ignore {};    // challenge, welcome: dropped without a word
    struct Unsigned {};  // an order outside an envelope: "Refused an unsigned order"
    struct Refused {
        protocol::OrderError error;  // "Refused an order from the hub connection"
    };
    struct Rejected {
        std::string reason;  // ends the session with "rejected: {}"
    };
    struct Accepted {
        protocol::SignedOrder order;  // its counter becomes the session's last one
    };
    std::variant<Ignore, Unsigned, Refused, Rejected, Accepted> value;
};

GateDecision gate_hub_message(const protocol::ToNode& message, const OrderGateState& state);

// What an `assign` does to the assignment the session runs.
enum class AssignAction : std::uint8_t {
    start,      // nothing runs yet
    keep,       // the same assignment: the engine stays
    move_head,  // a worker whose head alone changed: kept, head updated
    replace,    // anything else: stop the old one, start the new one
};

AssignAction assign_action(const protocol::Assignment* current, const protocol::Assignment& next);

}  // namespace velnor::node::pool
