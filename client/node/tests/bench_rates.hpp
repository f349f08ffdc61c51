// Shared by the link benchmarks: rates of timed runs and their medians.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace velnor::bench {

using Clock = std::chrono::steady_clock;

// MB/s (10^6 bytes per second).
inline double rate_mb(std::uint64_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

inline Clock::duration median(std::vector<Clock::duration> runs) {
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// " 512 498 530": each run's rate in MB/s.
inline std::string rates_text(std::uint64_t bytes, const std::vector<Clock::duration>& runs) {
    std::string text;
    for (const auto& d : runs)
        text += fmt::format(" {:.0f}", rate_mb(bytes, d));
    return text;
}

}  // namespace velnor::bench
