// Tests of the tray app that need its fixed port 17080 run in a network
// namespace of their own, with only the loopback interface, so that they
// meet neither each other nor a node running on this machine.
#pragma once

#include <optional>
#include <string>

namespace velnor::tray::testing {

// Moves this process (and the children it starts later) into a new network
// namespace with loopback up. Call before any thread starts. Gives the
// reason when the system does not allow it.
std::optional<std::string> enter_private_network();

// The reason given by the call above, for tests to skip on.
const std::optional<std::string>& private_network_failure();

}  // namespace velnor::tray::testing
