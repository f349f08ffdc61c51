// Orders the hub signs: each names the one node and the one hub session it is
// for, its place in that session's sequence and when it lapses, so that a
// recorded order cannot be replayed to this node later, to another node, or
// in another session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "protocol/json.hpp"
#include "protocol/to_node.hpp"

namespace velnor::protocol {

// The JSON object carried as the `body` text of a `signed` message.
struct SignedOrder {
    std::string node_id;        // the one node that may act on it
    std::string session;        // the nonce of the challenge that opened the session
    std::uint64_t counter = 0;  // larger than every order accepted before in the session
    std::uint64_t expires = 0;  // Unix seconds, with kOrderExpiryAllowanceSecs of slack
    ToNode order;

    bool operator==(const SignedOrder&) const = default;
};

// How long after `expires` an order still passes, for clocks that disagree.
inline constexpr std::uint64_t kOrderExpiryAllowanceSecs = 300;

json::ReadStatus from_json(const json::Value& v, SignedOrder& out, json::ReadContext& ctx);

// All five members required, others skipped; `order` read as a hub message of
// any kind; only white space after the object.
Result<SignedOrder, json::Error> read_signed_order(std::string_view text);

struct OrderError {
    struct BadSignature {
        bool operator==(const BadSignature&) const = default;
    };
    struct Malformed {
        std::string text;  // the JSON reader's message, or "not an order"
        bool operator==(const Malformed&) const = default;
    };
    struct WrongTarget {
        bool operator==(const WrongTarget&) const = default;
    };
    struct Replayed {
        bool operator==(const Replayed&) const = default;
    };
    struct Expired {
        bool operator==(const Expired&) const = default;
    };

    using Value = std::variant<BadSignature, Malformed, WrongTarget, Replayed, Expired>;
    Value value;

    bool operator==(const OrderError&) const = default;
};

// "the order's signature does not verify", "the order is malformed: {}",
// "the order is for another node or session", "the order is replayed",
// "the order has expired".
std::string display(const OrderError& error);

// Checks one `signed` envelope and gives the order inside it. The checks run
// in this order and the first failure decides: the hub key and the signature
// text decode (the signature trimmed of white space, either case) and the
// signature verifies strictly over the exact bytes of `body`; the body reads
// as a SignedOrder; it names this node and this session (byte for byte);
// its counter is above `last_counter`; `now` is at most `expires` + 300
// (without wrap-around); its order is one of the five order kinds.
//
// `hub_key` is the hub order key the caller trusts (the node's run passes
// the build's, build::hub_order_key()); without one ("unset") every order is
// refused as BadSignature. `last_counter`
// is 0 right after the challenge, so the first acceptable counter is 1.
Result<SignedOrder, OrderError> verify_signed_order(std::string_view body, std::string_view sig,
                                                    std::string_view hub_key,
                                                    std::string_view node_id,
                                                    std::string_view session_nonce,
                                                    std::uint64_t last_counter, std::uint64_t now);

}  // namespace velnor::protocol
