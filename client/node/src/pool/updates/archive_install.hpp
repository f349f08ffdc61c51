// Turns a downloaded release archive (gzip-compressed tar, already checked
// against the signed manifest) into ROOT/versions/VERSION, or refuses it and
// leaves the versions folder as it was. The archive is unpacked into
// ROOT/versions/.stage-VERSION and renamed into place only once every check
// has passed, so a crash part-way leaves the running version untouched.
//
// Only regular files and folders are unpacked; links, hard links, devices
// and FIFOs are refused. Every file pinned by engines/SHA256SUMS must be
// there and hash to its pin. Blocking: runs on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velnor::node::pool {

// The node's executable at the top of a version folder (no suffix on Linux).
inline constexpr std::string_view kNodeExeName = "velnor-node";

// The final folder, or the error text.
Result<std::filesystem::path, std::string> install_update_archive(
    const std::filesystem::path& root, std::string_view version,
    const std::filesystem::path& archive);

// Whether an archive entry's path is absolute in the Windows sense or has a
// ".." component ("/" and "\" both separate).
bool is_unsafe_archive_path(std::string_view path);

}  // namespace velnor::node::pool
