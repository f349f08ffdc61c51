// Number formats of the tray menu. Sizes are decimal gigabytes (10^9 bytes).
#pragma once

#include <cstdint>
#include <string>

namespace velnor::tray {

// Whole gigabytes, ties to the even neighbour: 7,400,000,000 -> "7 GB".
std::string gb_whole(std::uint64_t bytes);
// From 10 GB up whole gigabytes with the fraction dropped ("12 GB"); below
// that one decimal place, ties to even ("3.2 GB", "10.0 GB" for 9.96e9).
std::string gb_disk(std::uint64_t bytes);
// Commas between groups of three digits, "-" in front of a negative value;
// the smallest 64-bit integer included.
std::string group_digits(std::int64_t value);
// The same grouping for an unsigned value.
std::string group_digits_unsigned(std::uint64_t value);

}  // namespace velnor::tray
