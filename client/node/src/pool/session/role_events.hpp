// What role tasks, the prefetch task and the metrics poller tell the hub
// session: engine states and stats, on one channel that outlives sessions.
#pragma once

#include <cstdint>
#include <variant>

#include "protocol/engine_state.hpp"
#include "protocol/to_hub.hpp"
#include "runtime/channel.hpp"

namespace velnor::node::pool {

struct RoleEvent {
    struct Engine {
        std::uint64_t generation = 0;
        protocol::EngineState state;
        // The assignment (RunningAssignment::id) the event belongs to, so that
        // a replaced role's late event is never taken for its successor's
        // when both share a generation; 0 for events of no assignment.
        std::uint64_t assignment = 0;
        bool operator==(const Engine&) const = default;
    };
    using Stats = protocol::ToHub::Stats;

    std::variant<Engine, Stats> value;
    bool operator==(const RoleEvent&) const = default;
};

using EventSender = runtime::ChannelSender<RoleEvent>;
using EventReceiver = runtime::ChannelReceiver<RoleEvent>;

// Both ends of the session event channel; the slot keeps them between
// sessions so that events sent meanwhile reach the next session.
struct EventChannel {
    EventSender sender;
    EventReceiver receiver;
};
EventChannel make_event_channel();

}  // namespace velnor::node::pool
