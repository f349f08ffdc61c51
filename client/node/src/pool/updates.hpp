// What the hub session shares with the tasks that talk to the hub through
// it: the current session's outbound queue, and the hub's answers to the
// updater's lease requests.
#pragma once

#include <optional>

#include "protocol/to_hub.hpp"
#include "runtime/channel.hpp"
#include "runtime/locked.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool {

// The hub session's outbound queue as other tasks see it.
using HubSender = runtime::ChannelSender<protocol::ToHub>;
using HubReceiver = runtime::ChannelReceiver<protocol::ToHub>;

struct UpdateState {
    UpdateState();

    // The sender of the current hub session: set by each session after
    // welcome, cleared when it ends, so nothing is queued while no session
    // is joined.
    runtime::Locked<std::optional<HubSender>> hub_sender;
    // The hub's answers to the updater's lease requests.
    runtime::WatchSender<bool> lease;
};

// Publishes the sender of a session that has just joined (dropping any
// earlier one) / clears it when the session ends.
void set_hub_sender(UpdateState& updates, HubSender sender);
void clear_hub_sender(UpdateState& updates);
// True while a session is joined.
bool has_hub_sender(const UpdateState& updates);
// Queues the message on the current session's channel. False when no session
// is joined (or it has just ended): the message is dropped.
bool send_to_hub(UpdateState& updates, protocol::ToHub message);

// Passes a lease answer to the updater (wakes it also for an equal value).
void publish_update_lease(UpdateState& updates, bool granted);

}  // namespace velnor::node::pool
