// The files around the engines: log rotation, pid files and the killing of
// engines an earlier run left behind, the head's key file, and the marker
// that keeps the worker's tensor cache to one model.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::node::pool::engine {

// engine-head.log -> engine-head.pid
std::filesystem::path pid_file_for(const std::filesystem::path& log_path);
// engine-head.log -> engine-head.log.1
std::filesystem::path rotated_log_for(const std::filesystem::path& log_path);

// Moves a log larger than `limit` bytes to its ".log.1" name (replacing an
// older one). Errors are ignored: a log that cannot be rotated just grows.
void rotate_engine_log(const std::filesystem::path& path, std::uint64_t limit);

// Writes `text` and a line feed, replacing the file atomically. The file is
// owner-only: its one use is the head engine's API key.
Status<platform::IoError> write_line_file(const std::filesystem::path& path, std::string_view text);

// True for the engines' own program names (any letter case, with or
// without ".exe"): llama-server, ggml-rpc-server, rpc-server.
bool is_engine_process_name(std::string_view name);

// Reads a pid file's text: trimmed, an unsigned 32-bit decimal, "+" allowed.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// Ends the engines whose pid files an earlier run left in the logs folder,
// and removes every pid file. A pid that is 0, does not fit a process id,
// or names a process that is not an engine is never signalled. Blocking.
void kill_leftover_engines(const std::filesystem::path& logs_dir);

// The byte length of every tensor the worker's tensor indexes list, by
// tensor hash.
using CachedTensorLengths = std::unordered_map<std::uint64_t, std::uint64_t>;

// What check_tensor_cache removed.
struct CacheCheck {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool operator==(const CacheCheck&) const = default;
};

// Leaves in the tensor cache folder only files the engine may load as they
// are: named by a tensor hash (16 lower-case hexadecimal digits) whose bytes
// hash to the name, and of the listed length when `lengths` lists the hash.
// A hash no index lists stays when its bytes match: the engine saved it from
// what the head sent, and it spares the link the same tensor at the next
// start. Every other file goes, whatever wrote it: another name (a temporary
// file left by a crash), an empty file, a short or damaged tensor (the engine
// writes its own saves in place, so a full disk or a crash leaves them cut).
// The ".model" marker and folders stay. Lengths are checked for every file
// before any is hashed. Ends early with Interrupted "stopped" once `stop` is
// raised; a missing folder holds nothing to check. Blocking.
Result<CacheCheck, platform::IoError> check_tensor_cache(const std::filesystem::path& cache_dir,
                                                         const CachedTensorLengths& lengths,
                                                         const std::atomic<bool>* stop = nullptr);

// Keeps the tensor cache folder to one model: when its ".model" marker
// names another model, every file in the folder goes (folders stay) and
// the marker is rewritten. Returns the bytes removed. Blocking.
std::uint64_t clear_tensor_cache_for_model(const std::filesystem::path& cache_dir,
                                           std::string_view model_id);

}  // namespace velnor::node::pool::engine
