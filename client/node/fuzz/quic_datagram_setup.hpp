// What the QUIC datagram fuzz target and the program that writes its seeds
// share: the server's key and limits, the peer's addresses, and the form of
// an input.
//
// An input is a list of records: [step][length, 2 bytes big-endian][datagram].
// The low 7 bits of step move the clock on (0-99 ms, then whole seconds up
// to 28), the high bit sends from the peer's second address; a length past
// the end takes what is left.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "pool/quic/core.hpp"

namespace velnor::node::pool::quic::fuzz {

using core::Address;
using core::Timestamp;

constexpr Timestamp kMs = 1'000'000;
constexpr Timestamp kSecond = 1000 * kMs;
constexpr std::uint8_t kFromSecondAddress = 0x80;

inline void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

inline Address ipv6(std::uint8_t last, std::uint16_t port) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr.s6_addr[0] = 0x20;  // 2001:db8::/32, for documentation
    in6.sin6_addr.s6_addr[1] = 0x01;
    in6.sin6_addr.s6_addr[2] = 0x0d;
    in6.sin6_addr.s6_addr[3] = 0xb8;
    in6.sin6_addr.s6_addr[15] = last;
    Address address;
    check(address.assign(&in6, sizeof in6));
    return address;
}

inline Address ipv4(std::uint8_t last, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(0xc0000200u | last);  // 192.0.2.0/24, for documentation
    Address address;
    check(address.assign(&in, sizeof in));
    return address;
}

inline const Address& server_address() {
    static const Address address = ipv6(1, 4433);
    return address;
}

// The peer's two addresses: on different families, so that a change
// between them is a new path and a new per-address count.
inline const Address& peer_address(std::uint8_t step) {
    static const Address addresses[] = {ipv6(2, 50000), ipv4(2, 50001)};
    return addresses[(step & kFromSecondAddress) != 0 ? 1 : 0];
}

inline Timestamp clock_step(std::uint8_t step) {
    const unsigned n = step & 0x7f;
    return n < 100 ? n * kMs : (n - 99) * kSecond;
}

inline protocol::SigningKey key_from(std::uint8_t fill) {
    crypto::Ed25519Seed seed;
    seed.fill(fill);
    return protocol::SigningKey(seed);
}

// The server's configuration, made once: building its certificate costs
// more than a run. Small connection limits, so that inputs reach them.
inline std::shared_ptr<const core::CoreConfig> server_config() {
    static const auto config = [] {
        auto identity = TlsIdentity::create(key_from(0x5e));
        check(identity.has_value());
        TransportLimits limits;
        limits.max_connections = 8;
        limits.max_connections_per_address = 4;
        // A third unfinished handshake is asked to retry, a fifth refused.
        limits.max_handshakes = 4;
        limits.retry_after_handshakes = 2;
        return std::make_shared<const core::CoreConfig>(
            core::CoreConfig{*identity, {"loomvale-llm/rpc/1"}, limits, server_address()});
    }();
    return config;
}

inline void append_record(std::vector<std::uint8_t>& input, std::uint8_t step,
                          std::span<const std::uint8_t> datagram) {
    check(datagram.size() <= 0xffff);
    input.push_back(step);
    input.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
    input.push_back(static_cast<std::uint8_t>(datagram.size()));
    input.insert(input.end(), datagram.begin(), datagram.end());
}

}  // namespace velnor::node::pool::quic::fuzz
