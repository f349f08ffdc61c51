// UDP datagrams in batches and the machine's own IP addresses: what a QUIC
// endpoint needs of the system beyond what Asio gives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::platform {

// Room for any socket address the system hands out (a sockaddr_storage).
struct alignas(8) SocketAddressBytes {
    std::array<std::uint8_t, 128> bytes{};
    std::uint32_t size = 0;
};

// One address of a network interface that is up.
struct InterfaceAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
    std::uint32_t scope_id = 0;            // IPv6 link-local addresses only
    bool loopback = false;
};

// The IPv4 and IPv6 addresses of the interfaces that are up, in the
// system's order; empty when they cannot be read.
std::vector<InterfaceAddress> interface_addresses();

// What the system can do with runs of datagrams on a UDP socket: send a
// run of equal-sized ones in one call and have it cut them apart (GSO), and
// hand over a run of received ones in one buffer (GRO).
struct UdpOffload {
    bool segmented_send = false;
    bool joined_receive = false;
};

// Finds out what the system offers and switches joined receives on for
// the socket; nothing is on where the system has neither.
UdpOffload enable_udp_offload(int fd);

// Sets the don't-fragment flag on what the socket sends, IPv4 and IPv6, so
// that a datagram too large for the path is lost rather than cut into IP
// fragments: QUIC finds the path's size itself by probing. Where the
// system refuses, the socket stays as it was.
void set_dont_fragment(int fd);

// Closes a socket no event loop owns any more (one released from one loop
// that another could not take).
void close_socket(int fd);

struct OutgoingDatagram {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    const void* address = nullptr;  // a sockaddr of the socket's family
    std::uint32_t address_size = 0;
    // Non-zero: `data` is a run of datagrams of this size (the last one may
    // be shorter) that the system cuts apart (UdpOffload::segmented_send).
    std::uint16_t segment_size = 0;
};

// Sends datagrams on a non-blocking UDP socket, in order, with as few calls
// as the system allows: how many went. A datagram the system refuses for
// its own sake (an unreachable address) counts as gone, so one bad peer
// does not hold up the rest; IoErrorKind::WouldBlock when the socket's
// buffer is full before the first one. A run the system will not cut
// apart after all (a device without the offload) goes as single datagrams,
// and `segmentation_refused` is set so the caller stops asking.
Result<std::size_t, IoError> send_datagrams(int fd, std::span<const OutgoingDatagram> datagrams,
                                            bool* segmentation_refused = nullptr);

struct IncomingDatagram {
    std::uint8_t* data = nullptr;  // the caller's buffer
    std::size_t capacity = 0;
    std::size_t size = 0;  // filled in
    SocketAddressBytes from;
    bool truncated = false;  // longer than `capacity`: the rest was lost
    // Non-zero: `data` holds a run of datagrams of this size from one
    // sender, the last one possibly shorter (UdpOffload::joined_receive).
    std::size_t segment_size = 0;
};

// Takes the datagrams waiting on a non-blocking UDP socket, at most
// `slots.size()` of them: how many were filled in. IoErrorKind::WouldBlock
// when none was waiting.
Result<std::size_t, IoError> receive_datagrams(int fd, std::span<IncomingDatagram> slots);

}  // namespace velnor::platform
