// A packaged install: every version of the node in a folder of its own under
// ROOT/versions, started by the installer's launcher from the version named
// in ROOT/current. The node writes `current` after an update and `good` once
// a version has held a hub session for two minutes, and prunes old versions;
// it never reads `current` or `good`, and `tries` and `install.json` belong
// to the launcher and the installer.
//
//   ROOT/install.json            {"platform": "..."}  (the installer's)
//   ROOT/versions/VERSION/...    one folder per version
//   ROOT/current, ROOT/good      a version folder's name and a line feed
//   ROOT/tries                   the launcher's; deleted when marked good
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool {

inline constexpr std::string_view kUpdateLogTarget = "velnor_node::pool::update";

struct Install {
    std::filesystem::path root;
    std::string platform;  // the manifest's key for this install's artifact

    bool operator==(const Install&) const = default;
};

// Whether a version text may name a folder or file: only [0-9A-Za-z.+-],
// not empty, no "..", not starting with ".". Versions that come from a
// manifest are used in paths only when this holds.
bool is_path_safe_version(std::string_view version);

// The install the executable at `exe` belongs to: ROOT/versions/X/exe with
// ROOT/install.json an object whose `platform` is a string.
std::optional<Install> read_install_layout(const std::filesystem::path& exe);

// The install of the running executable, if it sits in one.
std::optional<Install> current_install();

std::filesystem::path versions_dir(const Install& install);

// The name of the version folder that holds the running executable `exe`
// (what `current` named when the launcher started it).
std::string version_folder_of(const std::filesystem::path& exe);

// Replaces `path` with `text` and a line feed, through a sibling with the
// extension "tmp" renamed over it.
Status<platform::IoError> write_text_atomic(const std::filesystem::path& path,
                                            std::string_view text);

// ROOT/current = `version`.
Status<platform::IoError> set_current_version(const Install& install, std::string_view version);

// ROOT/good = `version`, then ROOT/tries goes (a missing one is fine).
Status<platform::IoError> mark_good(const Install& install, std::string_view version);

// Removes every folder of ROOT/versions whose name is not in `keep`; files
// stay, removal failures are skipped. Fails only when the folder cannot be
// listed.
Status<platform::IoError> prune_versions(const Install& install,
                                         const std::vector<std::string>& keep);

// ---- The mark-good task -------------------------------------------------------

struct MarkGoodTimings {
    std::chrono::milliseconds tick{10'000};
    std::chrono::milliseconds needed{120'000};  // connected without a break
};

// The connected time after one tick: grows by the tick while connected,
// starts over at zero otherwise.
std::chrono::milliseconds connected_after_tick(std::chrono::milliseconds connected_so_far,
                                               bool connected, std::chrono::milliseconds tick);

// Marks `version` good once `is_connected` has been true at every tick for
// `needed`; ends after that one attempt, or at shutdown.
boost::asio::awaitable<void> mark_version_good(Install install, std::string version,
                                               std::function<bool()> is_connected,
                                               runtime::CancellationToken shutdown,
                                               MarkGoodTimings timings = {});

}  // namespace velnor::node::pool
