/*
 * Turns the signed text of an order into a SignedOrder the node may act on, or into the one reason
 * it is refused. verify_signed_order first proves the raw bytes of the body, only then parses
 * them, and then compares the fields with what the caller knows about its node, session and clock.
 * It keeps no state: the counter of an accepted order comes back inside the result, and the caller
 * has to pass it as `last_counter` next time for the replay check to hold.
 */
#include "protocol/signed_order.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "protocol/identity.hpp"
#include "protocol/key_text.hpp"

namespace velnor::protocol {

json::ReadStatus from_json(const json::Value& v, SignedOrder& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct SignedOrder")
        .required("node_id", out.node_id)
        .required("session", out.session)
        .required("counter", out.counter)
        .required("expires", out.expires)
        .required("order", out.order)
        .finish();
}

Result<SignedOrder, json::Error> read_signed_order(std::string_view text) {
    return json::read<SignedOrder>(text);
}

std::string display(const OrderError& error) {
    // One overload for each alternative of OrderError::Value, so a new kind of error does not
    // compile until it has its text here.
    struct Display {
        std::string operator()(const OrderError::BadSignature&) const {
            return "the order's signature does not verify";
        }
        std::string operator()(const OrderError::Malformed& e) const {
            return fmt::format("the order is malformed: {}", e.text);
        }
        std::string operator()(const OrderError::WrongTarget&) const {
            return "the order is for another node or session";
        }
        std::string operator()(const OrderError::Replayed&) const {
            return "the order is replayed";
        }
        std::string operator()(const OrderError::Expired&) const { return "the order has expired"; }
    };
    return std::visit(Display{}, error.value);
}

Result<SignedOrder, OrderError> verify_signed_order(std::string_view body, std::string_view sig,
                                                    std::string_view hub_key,
                                                    std::string_view node_id,
                                                    std::string_view session_nonce,
                                                    std::uint64_t last_counter, std::uint64_t now) {
    const auto key = public_key_from_hex(hub_key);
    if (!key)
        return Err(OrderError{OrderError::BadSignature{}});
    const auto signature = signature_from_hex(sig);
    // The test for an undecodable signature comes first because the call after it dereferences
    // both optionals.
    if (!signature || !verify(*key, body, *signature))
        return Err(OrderError{OrderError::BadSignature{}});

    auto order = read_signed_order(body);
    if (!order)
        return Err(OrderError{OrderError::Malformed{order.error().text()}});
    if (order->node_id != node_id || order->session != session_nonce)
        return Err(OrderError{OrderError::WrongTarget{}});
    // Equal counts as replayed: after counter 5, another 5 is refused and 6 passes, as does 9,
    // since gaps are allowed.
    if (order->counter <= last_counter)
        return Err(OrderError{OrderError::Replayed{}});
    // An `expires` within the allowance of the largest value never lapses.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // With `expires` 1000 an order passes up to `now` 1300 and is refused from 1301. The first
    // half keeps the sum from wrapping to a small number, which would make a far-off expiry look
    // long past.
    if (order->expires <= kMax - kOrderExpiryAllowanceSecs &&
        now > order->expires + kOrderExpiryAllowanceSecs)
        return Err(OrderError{OrderError::Expired{}});
    // The reader accepts any hub message as `order`, so a validly signed welcome, or a signed
    // message inside this one, gets this far and is stopped here.
    if (!is_order(order->order))
        return Err(OrderError{OrderError::Malformed{"not an order"}});
    return std::move(order).value();
}

}  // namespace velnor::protocol
