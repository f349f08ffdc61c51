// The address this machine uses towards a host: what a peer on the same
// network reaches it at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velnor::net {

// Resolves `host`, connects a UDP socket to the first address found (no
// packet leaves the machine) and gives the socket's local IP address as
// text. Nothing when the name does not resolve or no route leads there.
boost::asio::awaitable<std::optional<std::string>> local_address_towards(std::string host,
                                                                         std::uint16_t port);

}  // namespace velnor::net
