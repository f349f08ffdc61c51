/*
 * Turns the verification cache into JSON and back, and decides whether an entry still vouches for
 * a file. Reading is all or nothing: one malformed entry discards the whole text, so a caller
 * never gets part of a map. is_trusted reads neither the clock nor the disk; its caller supplies
 * the file's facts, the time and the interval, all times in whole seconds.
 */
#include "pool/models/verified.hpp"

#include <chrono>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "protocol/json.hpp"

namespace velnor::node::pool::models {

namespace {

// Accepts only unsigned JSON integers, so a negative number, a fraction or a number in quotes
// makes the parser give up on the text.
std::optional<std::uint64_t> read_count(const json::Value& v) {
    if (v.kind() != json::Kind::unsigned_integer)
        return std::nullopt;
    return v.as_u64();
}

}  // namespace

std::optional<VerifiedMap> parse_verified_cache(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    VerifiedMap cache;
    for (const json::Member& m : parsed->as_object()) {
        if (!m.value.is_object())
            return std::nullopt;
        const json::Value* size = m.value.find("size");
        const json::Value* mtime = m.value.find("mtime");
        const json::Value* sha = m.value.find("sha256");
        const json::Value* checked = m.value.find("checked_at");
        if (size == nullptr || mtime == nullptr || sha == nullptr || !sha->is_string())
            return std::nullopt;
        VerifiedEntry e;
        auto s = read_count(*size);
        auto t = read_count(*mtime);
        if (!s || !t)
            return std::nullopt;
        e.size = *s;
        e.mtime = *t;
        e.sha256 = sha->as_string();
        // A missing or null member leaves checked_at at 0, which is_trusted refuses, so such an
        // entry loads but vouches for nothing.
        if (checked != nullptr && !checked->is_null()) {
            auto c = read_count(*checked);
            if (!c)
                return std::nullopt;
            e.checked_at = *c;
        }
        // A name given twice: the later entry stands, as for any map.
        cache[m.key] = std::move(e);
    }
    return cache;
}

std::string verified_cache_text(const VerifiedMap& cache) {
    json::Writer w(json::Style::pretty);
    w.begin_object();
    // The map iterates in key order, so equal maps give equal text.
    for (const auto& [key, e] : cache) {
        w.key(key);
        w.begin_object();
        w.member("size", e.size);
        w.member("mtime", e.mtime);
        w.member("sha256", e.sha256);
        w.member("checked_at", e.checked_at);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

std::uint64_t reverify_interval_from(const std::optional<std::string>& days) {
    if (!days)
        return kDefaultReverifySecs;
    auto n = text::parse_u64(*days);
    if (!n)
        return kDefaultReverifySecs;
    // Days beyond what seconds can hold never expire in practice.
    if (*n > UINT64_MAX / 86400)
        return UINT64_MAX;
    // The check above keeps this product from wrapping. 14 days give 1209600 seconds.
    return *n * 86400;
}

bool is_trusted(const VerifiedEntry& entry, std::uint64_t size, std::uint64_t mtime,
                std::string_view sha256, std::uint64_t now, std::uint64_t interval) {
    if (entry.size != size || entry.mtime != mtime || entry.sha256 != sha256)
        return false;
    if (entry.checked_at == 0)
        return false;
    // The subtraction is unsigned, so a checked_at later than now would wrap to a huge age without
    // this test. With an interval of 604800 and checked_at 1000, the entry is good at 605799 (age
    // 604799) and stale at 605800.
    const std::uint64_t age = now > entry.checked_at ? now - entry.checked_at : 0;
    return age < interval;
}

std::uint64_t now_unix_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which a plain cast would turn into a time
    // far in the future.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace velnor::node::pool::models
