// Linux UDP batches (sendmmsg, recvmmsg) and interface addresses (getifaddrs).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/platform_net.hpp"

namespace velnor::platform {

// Moves UDP datagrams between the caller's buffers and the kernel in batches, through header
// arrays on the stack. enable_udp_offload comes first on a socket: its answer tells the caller
// whether outgoing entries may carry a segment_size, and it decides whether receive_datagrams can
// meet joined runs. Sending loops over the whole span until the socket's buffer is full, while
// receiving takes one batch per call. A run the device refuses goes through send_run_unsegmented,
// which calls back into send_datagrams piece by piece. No state is kept between calls, and
// payloads are not copied here, so the caller's buffers must stay valid during a call.
void close_socket(int fd) {
    (void)::close(fd);
}

namespace {

// Datagrams per system call: enough to carry a congestion window's burst
// in a few calls, small enough for the headers to sit on the stack.
constexpr std::size_t kBatch = 64;

bool is_would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return out;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so this test must come
        // before sa_family is read.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        InterfaceAddress address;
        address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            std::memcpy(address.bytes.data(), &in->sin_addr, 4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            address.v6 = true;
            std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
            address.scope_id = in6->sin6_scope_id;
        } else {
            // Other families, such as the link-layer entries Linux lists for each interface, are
            // passed over.
            continue;
        }
        out.push_back(address);
    }
    ::freeifaddrs(list);
    return out;
}

UdpOffload enable_udp_offload(int fd) {
    UdpOffload offload;
    int size = 0;
    socklen_t len = sizeof size;
    // Only whether the call succeeds matters: a kernel that does not know the option fails it. The
    // device may still refuse a run later, which send_datagrams handles.
    offload.segmented_send = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
    const int on = 1;
    offload.joined_receive = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    return offload;
}

// With these modes a datagram above the known path size fails with EMSGSIZE, which send_datagrams
// counts as gone. An IPv4 socket rejects the IPv6 option, so neither result is checked.
void set_dont_fragment(int fd) {
    const int v4 = IP_PMTUDISC_DO;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
    const int v6 = IPV6_PMTUDISC_DO;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
}

namespace {

// Sends the segments of one run as single datagrams. What the socket
// cannot take at once is lost, as a datagram may always be.
void send_run_unsegmented(int fd, const OutgoingDatagram& run) {
    // Needs a non-zero segment_size, or the loop would not advance. A run of 3000 bytes with
    // segments of 1200 goes as 1200, 1200 and 600.
    for (std::size_t at = 0; at < run.size; at += run.segment_size) {
        OutgoingDatagram single = run;
        single.data = run.data + at;
        single.size = std::min<std::size_t>(run.segment_size, run.size - at);
        // Clearing this keeps the nested send_datagrams call from taking the refused-run branch
        // again, so the recursion is one level deep.
        single.segment_size = 0;
        (void)send_datagrams(fd, {&single, 1});
    }
}

}  // namespace

Result<std::size_t, IoError> send_datagrams(int fd, std::span<const OutgoingDatagram> datagrams,
                                            bool* segmentation_refused) {
    constexpr std::size_t kControl = CMSG_SPACE(sizeof(std::uint16_t));
    std::size_t done = 0;
    while (done < datagrams.size()) {
        const std::size_t n = std::min(kBatch, datagrams.size() - done);
        mmsghdr headers[kBatch];
        iovec vectors[kBatch];
        alignas(cmsghdr) std::uint8_t control[kBatch][kControl];
        std::memset(headers, 0, sizeof(mmsghdr) * n);
        for (std::size_t i = 0; i < n; ++i) {
            const OutgoingDatagram& d = datagrams[done + i];
            vectors[i].iov_base = const_cast<std::uint8_t*>(d.data);
            vectors[i].iov_len = d.size;
            msghdr& m = headers[i].msg_hdr;
            m.msg_name = const_cast<void*>(d.address);
            m.msg_namelen = d.address_size;
            m.msg_iov = &vectors[i];
            m.msg_iovlen = 1;
            // A run that fits in one segment needs no cutting and goes as a plain datagram,
            // without a control message.
            if (d.segment_size != 0 && d.size > d.segment_size) {
                std::memset(control[i], 0, kControl);
                m.msg_control = control[i];
                m.msg_controllen = kControl;
                cmsghdr* c = CMSG_FIRSTHDR(&m);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const std::uint16_t segment = d.segment_size;
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
        }
        // sendmmsg reports an error only when the first message fails; after a partial send it
        // returns the count. If entry 10 of 64 is bad, this call returns 10, the next one starts
        // at that entry and gets its error, and sending resumes at entry 11.
        const int sent = ::sendmmsg(fd, headers, static_cast<unsigned>(n), 0);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        // Once something has gone, the count is returned instead of the error, so the caller can
        // resume at that index.
        if (is_would_block(err)) {
            if (done == 0) {
                return Err(io_error_from_errno(err));
            }
            break;
        }
        const OutgoingDatagram& first = datagrams[done];
        if (first.segment_size != 0 && first.size > first.segment_size &&
            (err == EIO || err == EINVAL || err == EOPNOTSUPP)) {
            // The device cannot cut the run apart: it goes piece by piece.
            if (segmentation_refused != nullptr) {
                *segmentation_refused = true;
            }
            send_run_unsegmented(fd, first);
        }
        // Otherwise the first datagram of the batch was refused for its own
        // sake (no route, a bad address, too big): it is lost like any
        // other datagram, and the rest still go.
        ++done;
    }
    // Counts entries of the span, not segments: a run is one, and so is a refused datagram.
    return done;
}

Result<std::size_t, IoError> receive_datagrams(int fd, std::span<IncomingDatagram> slots) {
    // The kernel reports the UDP_GRO size as an int, unlike the 16-bit value UDP_SEGMENT takes
    // when sending.
    constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
    const std::size_t n = std::min(kBatch, slots.size());
    mmsghdr headers[kBatch];
    iovec vectors[kBatch];
    alignas(cmsghdr) std::uint8_t control[kBatch][kControl];
    std::memset(headers, 0, sizeof(mmsghdr) * n);
    for (std::size_t i = 0; i < n; ++i) {
        vectors[i].iov_base = slots[i].data;
        vectors[i].iov_len = slots[i].capacity;
        msghdr& m = headers[i].msg_hdr;
        m.msg_name = slots[i].from.bytes.data();
        // Goes in as the room for the address and comes back as its real length, which is read
        // into from.size below.
        m.msg_namelen = static_cast<socklen_t>(slots[i].from.bytes.size());
        m.msg_iov = &vectors[i];
        m.msg_iovlen = 1;
        m.msg_control = control[i];
        m.msg_controllen = kControl;
    }
    int got = 0;
    do {
        got = ::recvmmsg(fd, headers, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return Err(io_error_from_errno(errno));
    }
    for (int i = 0; i < got; ++i) {
        IncomingDatagram& slot = slots[static_cast<std::size_t>(i)];
        msghdr& m = headers[i].msg_hdr;
        slot.size = headers[i].msg_len;
        slot.from.size = m.msg_namelen;
        slot.truncated = (m.msg_flags & MSG_TRUNC) != 0;
        // Slots may be reused, so a size left from an earlier call is cleared; it stays zero
        // unless the kernel attached a UDP_GRO message.
        slot.segment_size = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int segment = 0;
                std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
                slot.segment_size = segment > 0 ? static_cast<std::size_t>(segment) : 0;
            }
        }
    }
    return static_cast<std::size_t>(got);
}

}  // namespace velnor::platform
