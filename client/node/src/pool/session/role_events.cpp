/*
 * Wraps both ends of a new channel so they can be stored together.
 */
#include "pool/session/role_events.hpp"

namespace velnor::node::pool {

EventChannel make_event_channel() {
    auto [sender, receiver] = runtime::make_channel<RoleEvent>();
    return EventChannel{std::move(sender), std::move(receiver)};
}

}  // namespace velnor::node::pool
