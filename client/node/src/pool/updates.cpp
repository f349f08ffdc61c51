/*
 * Keeps the current hub session's sender and the lease answers where the session and other tasks
 * can both reach them.
 */
#include "pool/updates.hpp"

#include <utility>

namespace velnor::node::pool {

UpdateState::UpdateState() : lease(runtime::make_watch<bool>(false).first) {}

void set_hub_sender(UpdateState& updates, HubSender sender) {
    updates.hub_sender.set(std::move(sender));
}

void clear_hub_sender(UpdateState& updates) {
    updates.hub_sender.set(std::nullopt);
}

bool has_hub_sender(const UpdateState& updates) {
    return updates.hub_sender.read(
        [](const std::optional<HubSender>& sender) { return sender.has_value(); });
}

bool send_to_hub(UpdateState& updates, protocol::ToHub message) {
    // The test and the send share one access to the sender, so it can't be cleared in between.
    return updates.hub_sender.write([&message](std::optional<HubSender>& sender) {
        return sender && sender->send(std::move(message));
    });
}

void publish_update_lease(UpdateState& updates, bool granted) {
    updates.lease.send(granted);
}

}  // namespace velnor::node::pool
