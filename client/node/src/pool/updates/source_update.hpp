// The source-build updater: a node that runs from a source checkout keeps
// itself on the newest signed release by building the release's source
// commit in a worktree of its own, checking that the built program reports
// the release version, and handing it to the pool run, which starts it after
// its shutdown (restart.hpp).
//
// Work folder layout (VERSION is the manifest's version, TRIPLE the target):
//   src-VERSION/                        a detached git worktree at the commit
//   target/TRIPLE/VERSION/              the build folder of that release
//   target/TRIPLE/VERSION/bin/velnor-node
//   bin/VERSION/velnor-node             the installed build
//
// The build is the project's own: CMake configures the worktree in Release
// mode with VELNOR_VERSION_TEXT (and VELNOR_VERSION in the environment) set
// to the release version, then builds the target velnor-node.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/updates/update_loop.hpp"

namespace velnor::node::pool {

inline constexpr std::string_view kSourceUpdateLogTarget = "velnor_node::pool::source_update";

struct SourceBuild {
    std::filesystem::path repo;  // a git working copy with the remote "origin"
    std::string target;          // target triple, part of the build folder's path
    std::filesystem::path work_dir;
};

// This program has no rule that recognises a source checkout: it yields
// nothing, so the source-build updater never runs from pool mode.
std::optional<SourceBuild> detect_source_build(const std::filesystem::path& hint);

// The build tool and the limits on the children.
struct SourceBuildTools {
    std::string build_tool = "cmake";
    // The tool's per-user install folder below the home folder.
    std::filesystem::path user_tool_dir = ".local/bin";
    std::optional<std::filesystem::path> home;
    std::chrono::milliseconds git_limit{600'000};
    std::chrono::milliseconds build_limit{7'200'000};
    std::chrono::milliseconds version_limit{60'000};
};

struct SourceBuildJob {
    std::filesystem::path repo;
    std::string target;
    std::filesystem::path work_dir;
    std::string version;
    std::string commit;
    SourceBuildTools tools;
};

// The last `lines` non-blank lines of `text` joined by " | ", at most 400
// characters.
std::string output_tail(std::string_view text, std::size_t lines);

// `git -C folder args...`: its trimmed standard output, or "git: {}" when it
// cannot start, "git {args}: {tail}" when it fails.
boost::asio::awaitable<Result<std::string, std::string>> run_git(
    std::filesystem::path folder, std::vector<std::string> args,
    std::chrono::milliseconds limit = std::chrono::minutes(10));

std::filesystem::path built_node_path(const std::filesystem::path& work_dir,
                                      std::string_view version);

// src-VERSION checked out at the commit, or the error text.
boost::asio::awaitable<Result<std::filesystem::path, std::string>> prepare_release_worktree(
    SourceBuildJob job);

// Builds the worktree, checks the built program's version and installs it
// at built_node_path.
boost::asio::awaitable<Result<std::filesystem::path, std::string>> build_node_release(
    SourceBuildJob job, std::filesystem::path worktree);

// The installed build (reused when it exists), or the error text.
boost::asio::awaitable<Result<std::filesystem::path, std::string>> source_build_steps(
    SourceBuildJob job);

// Removes the worktrees and installed builds of versions not in `keep`.
boost::asio::awaitable<void> prune_source_builds(SourceBuild build, std::vector<std::string> keep,
                                                 std::chrono::milliseconds git_limit);

struct SourceUpdateSettings {
    ReleaseSource source;
    std::string running_version;  // the program's version text
    std::chrono::milliseconds first_wait{300'000};
    std::chrono::milliseconds period{600'000};
    UpdateHttp http{.connect_timeout = std::chrono::seconds(15),
                    .read_timeout = std::chrono::seconds(60),
                    .user_agent = {}};
    SourceBuildTools tools;
    TurnTimings turn;
};

// The task: checks on its schedule (or when asked), builds a newer release
// with a source commit, takes the update turn, then puts the build into
// `pending_build` and cancels `node.shutdown`.
boost::asio::awaitable<void> source_update_loop(UpdaterNode node, SourceBuild build,
                                                SourceUpdateSettings settings);

}  // namespace velnor::node::pool
