#include "core/formats.hpp"

#include <cmath>
#include <cstdio>

namespace velnor::tray {

namespace {
constexpr double kGb = 1e9;
}

std::string gb_whole(std::uint64_t bytes) {
    // nearbyint rounds in the default mode, to nearest with ties to even.
    const double whole = std::nearbyint(static_cast<double>(bytes) / kGb);
    return std::to_string(static_cast<std::uint64_t>(whole)) + " GB";
}

std::string gb_disk(std::uint64_t bytes) {
    if (bytes >= 10'000'000'000ULL)
        return std::to_string(bytes / 1'000'000'000ULL) + " GB";
    // glibc prints the exact binary value rounded to nearest, ties to even.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / kGb);
    return std::string(text) + " GB";
}

std::string group_digits_unsigned(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string group_digits(std::int64_t value) {
    // The magnitude as unsigned, so that -2^63 has one.
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return (value < 0 ? "-" : "") + group_digits_unsigned(magnitude);
}

}  // namespace velnor::tray
