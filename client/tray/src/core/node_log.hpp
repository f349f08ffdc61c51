// node.log: the node's output and exits, appended by the tray app, rotated
// once when it has grown past 20 MiB at the moment it is opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform.hpp"

namespace velnor::tray {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kNodeLogRotateAbove = 20'971'520;  // 20 MiB
inline constexpr std::string_view kNodeLogName = "node.log";

// "node exited: code Some(1) signal None" and a line feed.
std::string exit_line(std::optional<int> code, std::optional<int> signal);

// What one delivered piece of output adds to the log: the bytes, then a line
// feed unless they already end with one (an empty piece adds a lone one).
std::string log_piece(std::string_view bytes);

// The log folder joined with node.log, the folder (and its parents) created;
// nothing when there is no folder or it cannot be made.
std::optional<fs::path> node_log_path(const std::optional<fs::path>& log_dir);

// node.log open for appending, created when missing, after moving a log
// larger than 20 MiB to node.log.1 (replacing an older one). Nothing when
// there is no path or it cannot be opened.
std::optional<platform::OwnedFd> open_node_log(const std::optional<fs::path>& path);

// Appends and ignores failures: a full disk must not stop the node's output.
void append_ignoring_errors(const platform::OwnedFd& file, std::string_view bytes);

// Cuts a stream of output into lines, so that a line that arrives in two
// reads is still written as one line.
class LineSplitter {
  public:
    // Adds bytes; calls `on_line` with each complete line, its line feed included.
    template <typename OnLine>
    void feed(std::string_view bytes, OnLine&& on_line) {
        pending_.append(bytes);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
            on_line(std::string_view(pending_).substr(start, nl + 1 - start));
        pending_.erase(0, start);
    }
    // What is left without a line feed, once, at the end of the stream.
    std::optional<std::string> take_rest();

  private:
    std::string pending_;
};

// True only when the marker did not exist in `folder` and has now been
// written (the folder made as needed, the file holding "1").
bool mark_once(const fs::path& folder, std::string_view name);

}  // namespace velnor::tray
