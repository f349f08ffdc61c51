/*
 * Makes its decisions from the arguments alone and keeps no state. The caller applies the result,
 * and has to carry an accepted order's counter into the state it passes next time.
 */
#include "pool/session/order_gate.hpp"

namespace velnor::node::pool {

std::string hub_ws_url(std::string_view hub_url) {
    std::string url(hub_url);
    if (const auto at = url.find("http"); at != std::string::npos)
        url.replace(at, 4, "ws");
    return url + "/pool/v1/ws";
}

GateDecision gate_hub_message(const protocol::ToNode& message, const OrderGateState& state) {
    using protocol::ToNode;
    if (const auto* env = std::get_if<ToNode::Signed>(&message.value)) {
        auto checked =
            protocol::verify_signed_order(env->body, env->sig, state.hub_key, state.node_id,
                                          state.nonce, state.last_counter, state.now);
        if (!checked)
            return {GateDecision::Refused{std::move(checked.error())}};
        return {GateDecision::Accepted{std::move(*checked)}};
    }
    if (const auto* reject = std::get_if<ToNode::Reject>(&message.value))
        return {GateDecision::Rejected{reject->reason}};
    // Reached only by messages outside an envelope, so an order here has no signature to check.
    if (protocol::is_order(message))
        return {GateDecision::Unsigned{}};
    return {GateDecision::Ignore{}};
}

AssignAction assign_action(const protocol::Assignment* current, const protocol::Assignment& next) {
    if (current == nullptr)
        return AssignAction::start;
    // Equality is tested before the head-only comparison, so a repeated assignment leaves the
    // running role alone. A null current means that nothing runs.
    if (*current == next)
        return AssignAction::keep;
    if (protocol::only_head_peer_changed(*current, next))
        return AssignAction::move_head;
    return AssignAction::replace;
}

}  // namespace velnor::node::pool
