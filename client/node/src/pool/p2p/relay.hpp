// The relay server the node's QUIC endpoint is configured with, derived
// from the hub address the node runs with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/build_settings.hpp"

namespace velnor::node::pool::p2p {

// Trailing slashes are removed from `hub`; the default hub's address gives
// the default relay server, any other address serves as its own relay. None
// when nothing is left, when the relay address does not read as a URL, or
// when `hub` does not begin with "https://" (a hub over plain HTTP has no
// relay).
std::optional<std::string> relay_url_or_default(
    std::string_view hub, std::string_view default_hub = build::default_hub_url(),
    std::string_view default_relay = build::default_relay_url());

}  // namespace velnor::node::pool::p2p
