/*
 * Lays out the node's state folder and keeps its two private keys there or at a given path. Both
 * key loaders read the file, parse the seed and wipe the read buffer, and both store a new key
 * before returning it. They differ on damage: the identity loader creates a key only when the file
 * is missing, while the p2p loader replaces whatever it cannot use.
 */
#include "pool/node/state_dir.hpp"

#include <system_error>

#include <fmt/format.h>

#include "protocol/crypto.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;

namespace {

constexpr const char* kIdentityFile = "identity.key";

std::string_view seed_bytes(const protocol::SigningKey& key) {
    const auto seed = key.seed();
    return {reinterpret_cast<const char*>(seed.data()), seed.size()};
}

// Writes a key through its ".tmp" sibling, flushed and renamed, so a crash
// never leaves a short key behind; the file is owner-only from the moment it
// exists.
Status<IoError> store_key(const fs::path& path, const protocol::SigningKey& key) {
    return platform::replace_file_atomic(path, seed_bytes(key), platform::Access::OwnerOnly);
}

}  // namespace

fs::path default_state_dir() {
    return platform::home_or_current() / ".velnor";
}

Result<fs::path, IoError> ensure_logs_dir(const fs::path& state_dir) {
    std::error_code ec;
    const fs::path logs = logs_dir(state_dir);
    // Missing parents are created too, so the state folder itself exists after success; folders
    // that are already there are not an error.
    fs::create_directories(logs, ec);
    if (ec)
        return Err(platform::io_error_from_code(ec));
    return state_dir;
}

fs::path logs_dir(const fs::path& state_dir) {
    return state_dir / "logs";
}

fs::path models_dir(const fs::path& state_dir) {
    return state_dir / "models";
}

Result<protocol::SigningKey, IoError> load_or_create_identity(const fs::path& state_dir) {
    const fs::path path = state_dir / kIdentityFile;
    auto bytes = platform::read_file(path);
    if (bytes) {
        auto key = protocol::signing_key_from_bytes(*bytes);
        // Wiped before the result is tested, so the raw seed is cleared from this buffer on the
        // failure path as well.
        crypto::secure_zero(*bytes);
        if (!key) {
            return Err(platform::io_error(
                IoErrorKind::InvalidData,
                fmt::format("{}: {}", path.string(), protocol::display(key.error()))));
        }
        return std::move(key).value();
    }
    // Only a missing file leads to a new identity. On a permission or disk error, generating one
    // would overwrite a key that may still be good and change who the node is.
    if (bytes.error().kind != IoErrorKind::NotFound)
        return Err(std::move(bytes).error());

    protocol::SigningKey key = protocol::generate_signing_key();
    // A key that cannot be stored is not returned, since the node would otherwise run under an
    // identity it loses at the next start.
    if (auto r = store_key(path, key); !r)
        return Err(std::move(r).error());
    return key;
}

// An unusable old key is not reported to the caller; an error comes back only when the fresh key
// cannot be stored.
Result<P2pKey, IoError> load_or_create_p2p_key(const fs::path& path) {
    if (auto bytes = platform::read_file(path)) {
        auto key = protocol::signing_key_from_bytes(*bytes);
        crypto::secure_zero(*bytes);
        if (key)
            return P2pKey{std::move(key).value()};
    }
    // Missing, unreadable or the wrong size: the endpoint's id is not
    // something the pool remembers, so a fresh key is the repair.
    P2pKey fresh{protocol::generate_signing_key()};
    if (auto r = store_key(path, fresh.key); !r)
        return Err(std::move(r).error());
    return fresh;
}

std::optional<PathMetadata> path_metadata(const fs::path& path) {
    std::error_code ec;
    // The error_code overload does not throw for a missing or unreadable path, which then gives an
    // empty result.
    const auto modified = fs::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    return PathMetadata{path, modified};
}

}  // namespace velnor::node::pool
