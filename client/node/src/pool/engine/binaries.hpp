// Where the node finds its llama.cpp engine programs, and the proof that a
// shipped engine is byte for byte the one that was shipped.
//
// Search order: the configured engine folder alone, or else the folders
// beside the node's executable (`engines`, `../Resources/engines`, its own
// folder), then the search path. Engines shipped with the node (a `VERSION`
// file in one of the default folders) are never taken from the search path
// and must carry their pin list.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::node::pool::engine {

inline constexpr std::string_view kLogTarget = "velnor_node::pool::engine";

inline constexpr std::string_view kExeSuffix = platform::kExeSuffix;

inline constexpr std::string_view kPinFile = "SHA256SUMS";
inline constexpr std::string_view kShippedMarker = "VERSION";

inline constexpr std::string_view kLlamaServerNames[] = {"llama-server"};
inline constexpr std::string_view kRpcServerNames[] = {"ggml-rpc-server", "rpc-server"};

// One engine program as found.
struct EngineProgram {
    std::filesystem::path path;  // as found: folder joined with the file name
    // The digest its pin list gives (64 lower-case hex digits); absent for a
    // program accepted without a pin list. Checked again at every start.
    std::optional<std::string> pin;

    bool operator==(const EngineProgram&) const = default;
};

struct EngineBinaries {
    EngineProgram llama_server;
    EngineProgram rpc_server;

    bool operator==(const EngineBinaries&) const = default;
};

// Where to look besides a configured folder: the default folders and the
// search path's text (PATH).
struct EngineSearch {
    std::vector<std::filesystem::path> default_dirs;
    std::optional<std::string> path_var;
};

// The default folders relative to an executable's path (empty when it has
// no parent folder).
std::vector<std::filesystem::path> engine_dirs_beside(const std::filesystem::path& exe);
// The same for the running node; empty when its path cannot be read.
std::vector<std::filesystem::path> default_engine_dirs();

// The first regular file named name + kExeSuffix: every folder, then (when
// `search_path`) every folder of `path_var`, for the first name before the
// second name is tried.
std::optional<std::filesystem::path> find_on_path(const std::vector<std::filesystem::path>& dirs,
                                                  bool search_path,
                                                  std::span<const std::string_view> names,
                                                  const std::optional<std::string>& path_var);

// Finds both programs and checks their pins. The error is the display text
// of the first failure ("llama-server not found (set node.pool.engine_dir)",
// "SHA256SUMS missing beside the engines; reinstall the app", ...).
// Blocking: it hashes both program files.
Result<EngineBinaries, std::string> resolve_engines(const std::optional<std::string>& engine_dir,
                                                    const EngineSearch& search);

// The lower-cased digest of the first line of a pin list that names `name`
// (a leading "*" binary-mode marker allowed), if any.
std::optional<std::string> find_pin(std::string_view sums, std::string_view name);

// Hashes the program again and compares it with its pin; a program without
// one passes. A mismatch logs "Engine does not match its pin; refusing to
// run it" and gives "{name} does not match the build this app shipped;
// reinstall the app". Blocking.
Status<std::string> check_engine_pin(const EngineProgram& program);

}  // namespace velnor::node::pool::engine
