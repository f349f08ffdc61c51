// Where pool mode keeps what must outlive one run, and the two key files in
// it (identity.key, p2p.key: exactly 32 raw bytes, owner-only).
#pragma once

#include <filesystem>
#include <optional>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "protocol/identity.hpp"

namespace velnor::node::pool {

// `.velnor` in the home folder, or in the current folder when the home
// folder cannot be found.
std::filesystem::path default_state_dir();

// Creates `logs` in the state folder with every missing parent (the state
// folder included) and hands the state folder back.
Result<std::filesystem::path, platform::IoError> ensure_logs_dir(
    const std::filesystem::path& state_dir);

std::filesystem::path logs_dir(const std::filesystem::path& state_dir);
std::filesystem::path models_dir(const std::filesystem::path& state_dir);

// Reads identity.key, or makes a new key and writes it when the file does
// not exist. A file of any length but 32 bytes is refused with
// "{path}: malformed key file" (kind InvalidData) and left as it is: the
// node id must never change behind the user's back.
Result<protocol::SigningKey, platform::IoError> load_or_create_identity(
    const std::filesystem::path& state_dir);

// The secret of the node's peer-to-peer endpoint: an Ed25519 seed, from
// which the endpoint's public id derives. A type of its own so that it is
// never taken for the identity key.
struct P2pKey {
    protocol::SigningKey key;
};

// Reads the key at `path`; a missing, unreadable or wrongly sized file is
// replaced by a new key. Only a failed write is an error.
Result<P2pKey, platform::IoError> load_or_create_p2p_key(const std::filesystem::path& path);

struct PathMetadata {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;  // last write
};

// The last-write time of a path, or nothing when it cannot be read.
std::optional<PathMetadata> path_metadata(const std::filesystem::path& path);

}  // namespace velnor::node::pool
