// Labels of a QUIC connection's current path, for log fields and the link
// meter: how the packets travel ("direct", "relay", "unknown") with the
// path's round-trip time, and over which kind of network ("internet", "lan",
// "relay", "unknown").
//
// Both read the connection's path snapshot once and take no lock of their
// own. A connection without a selected path, or whose selected path is not in
// its list, is "unknown" with a zero round-trip time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "pool/quic/endpoint.hpp"

namespace velnor::node::pool::p2p {

// ("direct", rtt) over an IP address, ("relay", rtt) over anything else.
std::pair<std::string_view, std::chrono::nanoseconds> conn_type_label(
    const quic::PathSnapshot& paths);
std::pair<std::string_view, std::chrono::nanoseconds> conn_type_label(
    const quic::Connection& connection);

// "lan" for private, loopback and link-local addresses (IPv4 10/8,
// 172.16/12, 192.168/16, 127/8, 169.254/16; IPv6 fc00::/7, fe80::/10, ::1),
// "internet" for every other IP address, "relay" for anything else. An IPv6
// address that embeds an IPv4 one is judged as IPv6.
std::string_view net_kind_label(const quic::PathSnapshot& paths);
std::string_view net_kind_label(const quic::Connection& connection);

// A round-trip time in whole milliseconds, truncated.
std::uint64_t rtt_millis(std::chrono::nanoseconds rtt);

}  // namespace velnor::node::pool::p2p
