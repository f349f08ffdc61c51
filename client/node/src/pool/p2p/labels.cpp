/*
 * Finds the selected path in a snapshot and turns its remote address and round-trip time into
 * labels and numbers; the labels are string literals, so they outlive the snapshot.
 */
#include "pool/p2p/labels.hpp"

#include <optional>
#include <variant>

namespace velnor::node::pool::p2p {

namespace {

using boost::asio::ip::udp;

// The result points into `paths` and is valid only as long as that snapshot is.
const quic::NetworkPath* selected_path(const quic::PathSnapshot& paths) {
    if (!paths.selected)
        return nullptr;
    for (const quic::NetworkPath& path : paths.paths) {
        if (path.id == *paths.selected)
            return &path;
    }
    return nullptr;
}

bool is_lan_v4(const boost::asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    const unsigned a = bytes[0];
    const unsigned b = bytes[1];
    // The mask keeps the top four bits of the second byte, which give 16 for 16 to 31: 172.20.x.x
    // gives 20 & 0xf0 = 16 and is LAN, 172.32.x.x gives 32 and is not.
    return a == 10 || (a == 192 && b == 168) || (a == 172 && (b & 0xf0) == 16) || a == 127 ||
           (a == 169 && b == 254);
}

bool is_lan_v6(const boost::asio::ip::address_v6& address) {
    const auto bytes = address.to_bytes();
    // The first 16 bits decide, except for loopback: fd12 & fe00 = fc00 and febf & ffc0 = fe80 are
    // LAN, fec0 & ffc0 = fec0 is not.
    const unsigned first = (unsigned{bytes[0]} << 8) | bytes[1];
    return (first & 0xfe00) == 0xfc00 || (first & 0xffc0) == 0xfe80 || address.is_loopback();
}

}  // namespace

std::pair<std::string_view, std::chrono::nanoseconds> conn_type_label(
    const quic::PathSnapshot& paths) {
    const quic::NetworkPath* path = selected_path(paths);
    if (path == nullptr)
        return {"unknown", std::chrono::nanoseconds::zero()};
    const bool ip = std::holds_alternative<udp::endpoint>(path->remote);
    return {ip ? "direct" : "relay", path->rtt};
}

std::pair<std::string_view, std::chrono::nanoseconds> conn_type_label(
    const quic::Connection& connection) {
    return conn_type_label(connection.paths());
}

std::string_view net_kind_label(const quic::PathSnapshot& paths) {
    const quic::NetworkPath* path = selected_path(paths);
    if (path == nullptr)
        return "unknown";
    const auto* ip = std::get_if<udp::endpoint>(&path->remote);
    if (ip == nullptr)
        return "relay";
    const auto address = ip->address();
    const bool lan = address.is_v4() ? is_lan_v4(address.to_v4()) : is_lan_v6(address.to_v6());
    return lan ? "lan" : "internet";
}

std::string_view net_kind_label(const quic::Connection& connection) {
    return net_kind_label(connection.paths());
}

std::uint64_t rtt_millis(std::chrono::nanoseconds rtt) {
    // Without this a negative time would become a huge unsigned number. Above zero the cast
    // truncates: 1.9 ms gives 1, 0.9 ms gives 0.
    if (rtt <= std::chrono::nanoseconds::zero())
        return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count());
}

}  // namespace velnor::node::pool::p2p
