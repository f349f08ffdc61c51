// What the node keeps for its HTTP requests to the hub: their limits and
// the routes the hub gave.
#pragma once

#include <chrono>

#include "protocol/routes.hpp"

namespace velnor::node::pool {

// The limits of the node's HTTP requests to the hub (the route lookup).
struct HubRequestLimits {
    std::chrono::milliseconds connect{5'000};
    std::chrono::milliseconds whole{10'000};  // connecting, sending and the whole answer
};

// A route the hub gave, and the monotonic instant at which it was stored.
struct CachedRoute {
    protocol::Route route;
    std::chrono::steady_clock::time_point stored;
};

}  // namespace velnor::node::pool
