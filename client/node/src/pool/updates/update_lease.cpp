/*
 * Keeps a small JSON record of the lease the hub granted last, and turns it back into the lease
 * and its age. Writing goes through a temporary name beside the target; reading treats a missing
 * file, unreadable JSON and a wrong field type alike, as no lease. Reading can also change the
 * disk: a record that names the running version is removed on the way.
 */
#include "pool/updates/update_lease.hpp"

#include <system_error>

#include "base/platform.hpp"
#include "protocol/json.hpp"
#include "protocol/manifest.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;

namespace {

// A lease names the manifest's version ("0.1.39"); the running program's
// text carries its commit too ("0.1.39+abc"): they match by their numbers.
bool same_version(std::string_view lease, std::string_view running) {
    if (lease == running)
        return true;
    const auto a = protocol::parse_version(lease);
    const auto b = protocol::parse_version(running);
    // Both texts have to parse: two different texts that cannot be read as versions count as
    // different, so the lease is kept.
    return a && b && *a == *b;
}

}  // namespace

fs::path update_lease_path(const fs::path& state_dir) {
    return state_dir / update_lease_file;
}

void write_update_lease(const fs::path& state_dir, std::string_view version,
                        std::uint64_t granted_unix) {
    json::Writer w;
    w.begin_object();
    w.member("granted_unix", granted_unix);
    w.member("version", version);
    w.end_object();
    const fs::path target = update_lease_path(state_dir);
    fs::path temp = target;
    temp += ".tmp";
    (void)platform::replace_file_atomic_through(target, temp, w.text());
}

std::optional<protocol::LeaseInfo> read_update_lease(const fs::path& state_dir,
                                                     std::string_view running_version,
                                                     std::uint64_t now_unix) {
    const fs::path path = update_lease_path(state_dir);
    auto text = platform::read_file(path);
    if (!text)
        return std::nullopt;
    auto value = json::parse(*text);
    if (!value)
        return std::nullopt;
    const json::Value* version = value->find("version");
    if (version == nullptr || !version->is_string())
        return std::nullopt;
    // Checked before the grant time, so a finished lease is removed even when its granted_unix is
    // missing or has the wrong type.
    if (same_version(version->as_string(), running_version)) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return std::nullopt;
    }
    const json::Value* granted = value->find("granted_unix");
    if (granted == nullptr || granted->kind() != json::Kind::unsigned_integer)
        return std::nullopt;
    const std::uint64_t at = granted->as_u64();
    // Unsigned subtraction would wrap if the clock was set back: granted at 1000, read at 1600
    // gives 600, read at 900 gives 0.
    return protocol::LeaseInfo{version->as_string(), now_unix > at ? now_unix - at : 0};
}

}  // namespace velnor::node::pool
