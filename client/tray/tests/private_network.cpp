/*
 * Moves the calling process into a new network namespace with unshare, then raises its loopback
 * interface through ioctl calls on a socket. A user other than root also gets a user namespace,
 * whose id maps are written before the socket is opened. The latest outcome stays in one variable
 * for later readers.
 */
#include "private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace velnor::tray::testing {

namespace {

// An empty optional means success, so the start value counts as a failure until enter() has run.
std::optional<std::string> failure = std::string("not tried");

bool write_proc(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

std::optional<std::string> enter() {
    // Read before unshare, because inside a new user namespace the ids are unmapped.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // Without root a user namespace is needed for the right to make a
    // network namespace; the user keeps its own id inside it.
    const int flags = uid == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
    if (::unshare(flags) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (uid != 0) {
        // Linux refuses an unprivileged gid_map write until setgroups is denied.
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return std::string("cannot map the user into the new namespace");
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    // Saved because close may change errno.
    const int err = errno;
    ::close(s);
    if (!up)
        return std::string("cannot bring loopback up: ") + std::strerror(err);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> enter_private_network() {
    failure = enter();
    return failure;
}

const std::optional<std::string>& private_network_failure() {
    return failure;
}

}  // namespace velnor::tray::testing
