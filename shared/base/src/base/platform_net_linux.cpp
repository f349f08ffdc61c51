// Linux UDP batches (sendmmsg, recvmmsg) and interface addresses (getifaddrs).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/platform_net.hpp"

namespace velnor::platform {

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
            continue;
        }
        out.push_back(address);
    }
    ::freeifaddrs(list);
    return out;
}

Result<std::size_t, IoError> send_datagrams(int fd, std::span<const OutgoingDatagram> datagrams) {
    std::size_t done = 0;
    while (done < datagrams.size()) {
        const std::size_t n = std::min(kBatch, datagrams.size() - done);
        mmsghdr headers[kBatch];
        iovec vectors[kBatch];
        std::memset(headers, 0, sizeof(mmsghdr) * n);
        for (std::size_t i = 0; i < n; ++i) {
            const OutgoingDatagram& d = datagrams[done + i];
            vectors[i].iov_base = const_cast<std::uint8_t*>(d.data);
            vectors[i].iov_len = d.size;
            headers[i].msg_hdr.msg_name = const_cast<void*>(d.address);
            headers[i].msg_hdr.msg_namelen = d.address_size;
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(fd, headers, static_cast<unsigned>(n), 0);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (is_would_block(err)) {
            if (done == 0) {
                return Err(io_error_from_errno(err));
            }
            break;
        }
        // The first datagram of the batch was refused for its own sake
        // (no route, a bad address, too big): it is lost like any other
        // datagram, and the rest still go.
        ++done;
    }
    return done;
}

Result<std::size_t, IoError> receive_datagrams(int fd, std::span<IncomingDatagram> slots) {
    const std::size_t n = std::min(kBatch, slots.size());
    mmsghdr headers[kBatch];
    iovec vectors[kBatch];
    std::memset(headers, 0, sizeof(mmsghdr) * n);
    for (std::size_t i = 0; i < n; ++i) {
        vectors[i].iov_base = slots[i].data;
        vectors[i].iov_len = slots[i].capacity;
        headers[i].msg_hdr.msg_name = slots[i].from.bytes.data();
        headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].from.bytes.size());
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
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
        slot.size = headers[i].msg_len;
        slot.from.size = headers[i].msg_hdr.msg_namelen;
        slot.truncated = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    return static_cast<std::size_t>(got);
}

}  // namespace velnor::platform
