// A node's QUIC endpoint address as text: what a node reports in its hello
// and the hub hands to the node's peers inside assignments.
//
//   {"id":"<64 lower-case hex digits>","addrs":["192.168.1.5:4433","[fe80::1]:4433"]}
//
// `id` is the endpoint id (the 32-byte public key), `addrs` the UDP socket
// addresses the endpoint is reached at, IPv6 in brackets. Members other than
// these two are skipped, so that later versions may add some.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pool/quic/endpoint.hpp"

namespace velnor::node::pool::p2p {

// The longest endpoint address text a node writes or reads.
inline constexpr std::size_t kMaxPeerAddrBytes = 2048;

// The text of `addr`; none when it would be longer than 2048 bytes.
std::optional<std::string> peer_addr_text(const quic::EndpointAddr& addr);

// The address in `text`, or none, silently, when the text is longer than
// 2048 bytes (it is not read), is not one JSON object of the form above
// followed by nothing but JSON white space, or holds a member that does not
// read: an id that is not 64 lower-case hexadecimal digits naming an Ed25519
// key, an address that is not an IP address and a port from 1 to 65535. A
// single bad address refuses the whole text: a peer that reports addresses
// this node cannot read is not one it can be sure to reach.
std::optional<quic::EndpointAddr> parse_peer_addr(std::string_view text);

}  // namespace velnor::node::pool::p2p
