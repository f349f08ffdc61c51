// The hub's messages to a node: one JSON object per websocket text frame,
// tagged by its member "type". The node reads them and never writes one.
//
// Handshake: challenge, welcome, reject. Orders (they act only inside a
// `signed` envelope the node has verified): assign, release, link,
// update_lease, prefetch. Envelope: signed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "protocol/assignment.hpp"
#include "protocol/catalog.hpp"
#include "protocol/json.hpp"

namespace velnor::protocol {

struct ToNode {
    struct Challenge {
        std::uint16_t protocol = 0;  // this node speaks 2
        std::string nonce;           // signed in the hello; every signed order names it
        bool operator==(const Challenge&) const = default;
    };
    struct Welcome {
        std::string node_id;
        bool operator==(const Welcome&) const = default;
    };
    struct Reject {
        std::string reason;
        bool operator==(const Reject&) const = default;
    };
    // The assignment's members stand in the message beside "type".
    struct Assign {
        Assignment assignment;
        bool operator==(const Assign&) const = default;
    };
    struct Release {
        std::uint64_t generation = 0;
        bool operator==(const Release&) const = default;
    };
    // The offer's members stand in the message beside "type".
    struct Link {
        LinkOffer offer;
        bool operator==(const Link&) const = default;
    };
    struct UpdateLease {
        bool granted = false;
        std::uint64_t retry_secs = 0;
        bool operator==(const UpdateLease&) const = default;
    };
    struct Prefetch {
        std::uint64_t generation = 0;
        ModelSpec model;
        std::optional<WorkerLayers> layers;
        bool operator==(const Prefetch&) const = default;
    };
    struct Signed {
        std::string body;  // the SignedOrder's JSON text exactly as decoded: the signed bytes
        std::string sig;   // the hub's Ed25519 signature of `body`, in hexadecimal
        bool operator==(const Signed&) const = default;
    };

    // In the order of the tag words below.
    using Value = std::variant<Challenge, Welcome, Reject, Assign, Release, Link, UpdateLease,
                               Prefetch, Signed>;
    Value value = Challenge{};

    bool operator==(const ToNode&) const = default;
};

// The tag words in declaration order; an unknown word is refused listing all nine.
inline constexpr std::string_view to_node_tags[] = {
    "challenge", "welcome",      "reject",   "assign", "release",
    "link",      "update_lease", "prefetch", "signed",
};

// Reads the text of one frame. Faults found while the text is scanned (its
// syntax, the tag) end with " at line {} column {}"; faults in the variant's
// members have no position. Error::text() is the display text.
Result<ToNode, json::Error> read_to_node(std::string_view text);

// The five kinds that act only inside a verified envelope.
bool is_order(const ToNode& message);
// The tag word of the message's variant.
std::string_view tag_word(const ToNode& message);

// The reader of one message from a value, for the signed order's `order`.
json::ReadStatus from_json(const json::Value& v, ToNode& out, json::ReadContext& ctx);

// Diagnostic text, as the session's "expected challenge, got {}" shows it:
// `Release { generation: 5 }`, `Assign(Assignment { .. })`.
std::string debug_text(const ToNode& message);

}  // namespace velnor::protocol
