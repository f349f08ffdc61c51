// Installing an update package on Linux. The package is a gzip-compressed
// tar archive that holds exactly two regular files at its top level, named
// as the programs of the install folder: the tray app (`velnor`) and the
// node (`velnor-node`). Both are written beside their targets, flushed to
// the disk and then renamed over them, so a running program keeps its old
// file and the next start runs the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velnor::tray {

struct InstallTargets {
    std::filesystem::path app;   // the tray app's executable
    std::filesystem::path node;  // velnor-node beside it
};

// The most an entry may unpack to.
inline constexpr std::uint64_t kMaxUnpackedEntry = 1ULL << 30;

// Unpacks `package` (already verified) and replaces both programs. On an
// error both programs are left as they were, unless the second rename
// failed after the first succeeded and the old node cannot be put back.
Status<std::string> install_update_package(std::string_view package, const InstallTargets& targets);

}  // namespace velnor::tray
