// The verification cache: which model files were found to hold their
// catalog digest, with the size and modification time they had then, so a
// file of many gigabytes is not hashed again at every start. Kept in
// "verified.json" in the models folder; this module holds its record, its
// text form and the rule that decides when an entry still vouches for a file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::node::pool::models {

struct VerifiedEntry {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds since 1970; 0 when unknown
    std::string sha256;
    std::uint64_t checked_at = 0;  // whole seconds since 1970; 0: never, vouches for nothing

    bool operator==(const VerifiedEntry&) const = default;
};

// Keyed by the file's path text as it was built when the entry was made.
using VerifiedMap = std::map<std::string, VerifiedEntry>;

// The text of "verified.json": nothing when it is not JSON, not an object of
// objects, or an entry lacks "size", "mtime" or "sha256" (then the cache
// starts empty). "checked_at" may be missing (0); unknown members are ignored.
std::optional<VerifiedMap> parse_verified_cache(std::string_view text);

// Pretty JSON with a two-space indent; members of an entry in record order.
std::string verified_cache_text(const VerifiedMap& cache);

inline constexpr std::uint64_t kDefaultReverifySecs = 7 * 86400;

// A VELNOR_MODEL_REVERIFY_DAYS value in seconds: a plain unsigned decimal
// number of days (one leading plus allowed), else 7 days. 0 makes every
// entry stale.
std::uint64_t reverify_interval_from(const std::optional<std::string>& days);

// Whether `entry` vouches for a file that now has `size` and `mtime` and
// whose catalog digest is `sha256`, at `now` (seconds since 1970): all four
// facts equal, checked_at set, and younger than `interval` seconds (an entry
// exactly `interval` old is stale; one from the future counts as age 0).
bool is_trusted(const VerifiedEntry& entry, std::uint64_t size, std::uint64_t mtime,
                std::string_view sha256, std::uint64_t now, std::uint64_t interval);

// Whole seconds since 1970 from the system clock; 0 when it reads earlier.
std::uint64_t now_unix_secs();

}  // namespace velnor::node::pool::models
