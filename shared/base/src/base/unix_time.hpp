// Wall-clock time as whole seconds since 1970, the way the hub's messages
// and signed orders count it.
#pragma once

#include <chrono>
#include <cstdint>

namespace velnor {

// Whole seconds since 1970 at `at`; 0 when it reads earlier.
inline std::uint64_t unix_secs_at(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The same, from the system clock now.
inline std::uint64_t unix_now() {
    return unix_secs_at(std::chrono::system_clock::now());
}

}  // namespace velnor
