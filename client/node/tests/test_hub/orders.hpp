// Hub-signed orders as the test hub makes them, good and deliberately bad.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/identity.hpp"

namespace velnor::test_hub {

// What binds an order to one node, session and time.
struct Seal {
    std::string node_id;
    std::string session;
    std::uint64_t counter = 0;
    std::uint64_t expires = 0;
    bool with_expires = true;  // false: a body that is no SignedOrder
};

// The SignedOrder text: node_id, session, counter, expires, then `order`
// inserted byte for byte (the caller's JSON, not re-written).
std::string order_body(const Seal& seal, std::string_view order_json);

// The `signed` message that carries `body` and its signature.
std::string signed_envelope(std::string_view body, std::string_view sig_hex);

// An order of the given kind with `members_json`'s members beside "type":
// ("assign", {"generation":3,...}) gives {"type":"assign","generation":3,...}.
// Fails unless `members_json` is a JSON object.
Result<std::string, std::string> order_with_type(std::string_view type,
                                                 std::string_view members_json);

// The signature with one bit of R flipped: well-formed, never valid.
std::string spoil_signature(std::string sig_hex);

}  // namespace velnor::test_hub
