/*
 * Finds the packaged install around the running executable and maintains its small state files and
 * version folders. read_install_layout derives the root from the executable's path, and the
 * resulting Install is passed to the functions that work under that root. The state files go
 * through write_text_atomic, so current and good are each replaced by one rename.
 * mark_version_good is the long-running part: it adds up connected ticks and then calls mark_good
 * once.
 */
#include "pool/updates/install.hpp"

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "base/sysinfo.hpp"
#include "base/text.hpp"
#include "protocol/json.hpp"
#include "runtime/race.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;

bool is_path_safe_version(std::string_view version) {
    if (version.empty() || version.front() == '.' || version.find("..") != std::string_view::npos)
        return false;
    return std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '.' || c == '+' || c == '-';
    });
}

std::optional<Install> read_install_layout(const fs::path& exe) {
    const fs::path version_dir = exe.parent_path();
    const fs::path versions = version_dir.parent_path();
    const fs::path root = versions.parent_path();
    // A path can run out of parents before three steps up: a relative one becomes empty, and the
    // parent of / is / itself, which the equality tests catch.
    if (version_dir.empty() || versions.empty() || root.empty() || version_dir == exe ||
        versions == version_dir || root == versions)
        return std::nullopt;
    if (versions.filename() != "versions")
        return std::nullopt;
    auto text = platform::read_file(root / "install.json");
    if (!text)
        return std::nullopt;
    auto value = json::parse(*text);
    if (!value || !value->is_object())
        return std::nullopt;
    const json::Value* platform_value = value->find("platform");
    if (platform_value == nullptr || !platform_value->is_string())
        return std::nullopt;
    return Install{root, platform_value->as_string()};
}

std::optional<Install> current_install() {
    auto exe = sysinfo::current_exe();
    if (!exe)
        return std::nullopt;
    return read_install_layout(*exe);
}

fs::path versions_dir(const Install& install) {
    return install.root / "versions";
}

std::string version_folder_of(const fs::path& exe) {
    return text::utf8_lossy(exe.parent_path().filename().string());
}

Status<platform::IoError> write_text_atomic(const fs::path& path, std::string_view text) {
    fs::path temp = path;
    // current becomes current.tmp in the same folder, which keeps the rename within one file
    // system. Names that differ only in their extension would share one temp file.
    temp.replace_extension("tmp");
    std::string content(text);
    content.push_back('\n');
    if (auto w = platform::write_file(temp, content); !w)
        return w;
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec)
        return Err(platform::io_error_from_code(ec));
    return Ok{};
}

Status<platform::IoError> set_current_version(const Install& install, std::string_view version) {
    return write_text_atomic(install.root / "current", version);
}

Status<platform::IoError> mark_good(const Install& install, std::string_view version) {
    // good is written before tries is deleted, so a failed write leaves the launcher's file in
    // place.
    if (auto w = write_text_atomic(install.root / "good", version); !w)
        return w;
    std::error_code ec;
    fs::remove(install.root / "tries", ec);
    if (ec)
        return Err(platform::io_error_from_code(ec));
    return Ok{};
}

Status<platform::IoError> prune_versions(const Install& install,
                                         const std::vector<std::string>& keep) {
    std::error_code ec;
    fs::directory_iterator it(versions_dir(install), ec);
    if (ec)
        return Err(platform::io_error_from_code(ec));
    // Paths are collected first and deleted afterwards, so the listing is not changed while it is
    // being walked. The keep list has to name the running version, and a .stage- folder goes too
    // unless it is listed.
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = text::utf8_lossy(it->path().filename().string());
        if (std::find(keep.begin(), keep.end(), name) != keep.end())
            continue;
        std::error_code type_ec;
        // A link to a folder is not a version folder: never followed.
        if (it->symlink_status(type_ec).type() == fs::file_type::directory)
            doomed.push_back(it->path());
    }
    for (const fs::path& dir : doomed) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    return Ok{};
}

std::chrono::milliseconds connected_after_tick(std::chrono::milliseconds connected_so_far,
                                               bool connected, std::chrono::milliseconds tick) {
    return connected ? connected_so_far + tick : std::chrono::milliseconds::zero();
}

boost::asio::awaitable<void> mark_version_good(Install install, std::string version,
                                               std::function<bool()> is_connected,
                                               runtime::CancellationToken shutdown,
                                               MarkGoodTimings timings) {
    std::chrono::milliseconds connected{0};
    // With the defaults, 12 connected ticks in a row are needed (12 x 10 s = 120 s). A miss at
    // tick 11 resets the sum to zero, so the earliest finish becomes tick 23. The connection is
    // sampled only at the end of a tick.
    while (connected < timings.needed) {
        if (!co_await runtime::sleep_for(timings.tick, shutdown))
            co_return;
        connected = connected_after_tick(connected, is_connected(), timings.tick);
    }
    if (auto marked = mark_good(install, version); marked) {
        LOG_INFO(kUpdateLogTarget, "This version holds a hub session; marked good",
                 log::kv("version", version));
    } else {
        LOG_WARN(kUpdateLogTarget, "Could not mark this version good",
                 log::kv("error", platform::display(marked.error())));
    }
}

}  // namespace velnor::node::pool
