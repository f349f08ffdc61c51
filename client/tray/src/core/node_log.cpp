/*
 * Prepares the node's log file and the text that goes into it, and keeps one-time marker files.
 * node_log_path makes the folder and its result feeds open_node_log, where an absent path simply
 * means no log. File errors are reported as an empty or false result, or dropped, never thrown as
 * filesystem exceptions.
 */
#include "core/node_log.hpp"

#include <system_error>

namespace velnor::tray {

namespace {

std::string maybe(std::optional<int> v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

std::string exit_line(std::optional<int> code, std::optional<int> signal) {
    return "node exited: code " + maybe(code) + " signal " + maybe(signal) + "\n";
}

std::string log_piece(std::string_view bytes) {
    std::string out(bytes);
    if (out.empty() || out.back() != '\n')
        out += '\n';
    return out;
}

std::optional<fs::path> node_log_path(const std::optional<fs::path>& log_dir) {
    if (!log_dir || log_dir->empty())
        return std::nullopt;
    std::error_code ec;
    fs::create_directories(*log_dir, ec);
    if (ec)
        return std::nullopt;
    return *log_dir / kNodeLogName;
}

std::optional<platform::OwnedFd> open_node_log(const std::optional<fs::path>& path) {
    if (!path)
        return std::nullopt;
    // The move comes before the open, since a descriptor opened earlier would follow the renamed
    // file. A log of exactly 20,971,520 bytes is not moved yet.
    if (auto meta = platform::file_metadata(*path); meta && meta->size > kNodeLogRotateAbove) {
        fs::path older = *path;
        older.replace_extension("log.1");
        std::error_code ec;
        fs::rename(*path, older, ec);  // a failed move leaves the log growing; nothing lost
    }
    auto file = platform::open_append(*path);
    if (!file)
        return std::nullopt;
    return std::move(*file);
}

void append_ignoring_errors(const platform::OwnedFd& file, std::string_view bytes) {
    [[maybe_unused]] auto written = platform::write_all_to(file, bytes);
}

std::optional<std::string> LineSplitter::take_rest() {
    if (pending_.empty())
        return std::nullopt;
    // The exchange empties the buffer, so a second call returns nothing.
    return std::exchange(pending_, {});
}

bool mark_once(const fs::path& folder, std::string_view name) {
    const fs::path marker = folder / name;
    if (platform::file_metadata(marker))
        return false;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return false;
    // A failed write gives false, just like a marker that already exists, so callers cannot tell
    // the two apart.
    return platform::write_file(marker, "1").has_value();
}

}  // namespace velnor::tray
