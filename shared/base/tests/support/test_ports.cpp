/*
 * Hands out ports by walking a fixed range from a random start. For each candidate it first locks
 * the port's file, then tries to bind the port, and keeps the lock only if both succeed. A run of
 * ports is taken whole or given back whole. One object per process holds the locks and the next
 * candidate, and its mutex is held for the entire search.
 */
#include "test_ports.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace velnor::testing {

namespace {

constexpr std::uint32_t kFirst = 20000;
constexpr std::uint32_t kLast = 32767;  // below the ephemeral range

// Only a probe: the socket is closed again before the caller sees the port. Address reuse is not
// requested, so a TCP port with connections still in TIME_WAIT counts as busy.
bool bindable(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

struct Reservations {
    std::mutex mutex;
    std::vector<int> held;  // lock files kept open for the process's life
    std::uint32_t next = 0;
};

Reservations& reservations() {
    static Reservations* r = [] {
        auto* made = new Reservations;  // never destroyed: the locks last until exit
        std::random_device seed;
        // Any of the 12768 ports can be the start, which keeps test processes launched together
        // from contending for the same files.
        made->next = kFirst + seed() % (kLast - kFirst + 1);
        return made;
    }();
    return *r;
}

// Takes the lock of `port` for this process; false when another holds it.
bool lock_port(Reservations& r, std::uint16_t port) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "velnor-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string path = (folder / std::to_string(port)).string();
    // The file stays behind after use, and its existence means nothing; only the lock counts.
    // Deleting it could let two processes lock different files under one name. Close-on-exec keeps
    // programs started by the test from inheriting the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // The lock belongs to this open file, so a port this process already holds is refused as well.
    // The kernel drops it when the process ends, even by a crash.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    r.held.push_back(fd);
    return true;
}

// Undoes the latest successful lock; closing the descriptor releases it. The list must not be
// empty.
void unlock_last(Reservations& r) {
    ::close(r.held.back());
    r.held.pop_back();
}

std::uint16_t reserve(unsigned count) {
    Reservations& r = reservations();
    std::lock_guard lock(r.mutex);
    for (std::uint32_t tried = 0; tried <= kLast - kFirst; ++tried) {
        const std::uint32_t first = r.next;
        // Moves on before trying, so a failed candidate is not retried at once. For a pair
        // starting at 32766 the next start wraps to 20000; one starting at 32767 would need 32768
        // and is skipped.
        r.next = first + count > kLast ? kFirst : first + count;
        if (first + count - 1 > kLast)
            continue;
        unsigned taken = 0;
        for (; taken < count; ++taken) {
            const auto port = static_cast<std::uint16_t>(first + taken);
            if (!lock_port(r, port))
                break;
            if (!bindable(SOCK_STREAM, port) || !bindable(SOCK_DGRAM, port)) {
                // This port is not yet counted in taken, so it is released here and the loop below
                // releases only the ones before it.
                unlock_last(r);
                break;
            }
        }
        if (taken == count)
            return static_cast<std::uint16_t>(first);
        for (unsigned i = 0; i < taken; ++i)
            unlock_last(r);
    }
    std::fprintf(stderr, "no free test port left in %u-%u\n", kFirst, kLast);
    std::abort();
}

}  // namespace

std::uint16_t reserve_port() {
    return reserve(1);
}

std::uint16_t reserve_port_pair() {
    return reserve(2);
}

}  // namespace velnor::testing
