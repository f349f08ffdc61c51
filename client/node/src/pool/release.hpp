// `velnor-node release`: the release tool. Makes the release key, writes the
// manifest of a folder of finished artifacts, signs and verifies it, and
// writes the signed shard indexes of model files. Synchronous; contacts no
// server.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "protocol/crypto.hpp"
#include "protocol/manifest.hpp"

namespace velnor::node::pool {

// What the tool takes from the build and the environment; read at the edge.
struct ReleaseSettings {
    std::string builtin_key;                   // 64 hex digits, or "unset"
    std::string mirror_prefix;                 // "https://<mirror>/downloads/"
    std::string release_date;                  // RELEASE_DATE, empty when unset
    std::optional<std::string> source_commit;  // VELNOR_SOURCE_COMMIT when set and not empty
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// The settings of this build and process.
ReleaseSettings release_settings_from_build();

// Runs one release command with the arguments after `release`. A missing or
// unknown command gives the release usage text as the error.
Result<Ok, std::string> run_release_command(const std::vector<std::string>& args);
Result<Ok, std::string> run_release_command(const std::vector<std::string>& args,
                                            const ReleaseSettings& settings);

// The 32-byte secret of a release secret file: hex digits (either case)
// with white space around them. Errors name the path, never the content.
Result<crypto::Ed25519Seed, std::string> read_release_secret(const std::filesystem::path& path);

// The manifest of the artifacts of `dir` for `version` (see the command's
// usage); the artifacts are hashed as they are read.
Result<protocol::Manifest, std::string> build_release_manifest(std::string_view version,
                                                               const std::filesystem::path& dir,
                                                               const ReleaseSettings& settings);

}  // namespace velnor::node::pool
