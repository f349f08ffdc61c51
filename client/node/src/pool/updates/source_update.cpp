/*
 * Looks for a newer signed release, builds its commit with git and CMake in a separate worktree,
 * and hands the finished program over for a restart. source_update_loop sets the pace and calls
 * source_check, which goes through source_build_steps to prepare_release_worktree and
 * build_node_release. Errors travel up as text and end in the update state that the loop sets.
 * Progress is shared through the UpdateState behind node.turn, where pending_build has to be set
 * before shutdown is cancelled.
 */
#include "pool/updates/source_update.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "pool/host/host.hpp"
#include "pool/updates/archive_install.hpp"
#include "runtime/blocking.hpp"
#include "runtime/process.hpp"

namespace velnor::node::pool {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// An argument vector. Built in a plain function: g++ 12 miscompiles braced
// lists of string literals inside coroutines.
template <class... Words>
std::vector<std::string> words(Words&&... w) {
    return std::vector<std::string>{std::string(std::forward<Words>(w))...};
}

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty())
            out += ' ';
        out += w;
    }
    return out;
}

std::string failure_text(const runtime::RunFailure& failure) {
    return platform::display(failure.error);
}

// The build tool by its plain name when it answers its version query, else
// from the per-user install folder (the plain name again without a home).
asio::awaitable<fs::path> find_build_tool(const SourceBuildTools& tools) {
    runtime::ProcessOptions query;
    query.program = tools.build_tool;
    query.args = words("--version");
    auto answered = co_await runtime::run_captured(std::move(query), tools.version_limit);
    if (answered && answered->status.success())
        co_return fs::path(tools.build_tool);
    // With a home folder the defaults give HOME/.local/bin/cmake. That path is returned untested;
    // if the tool is missing there too, run_build_tool reports the failed start with the path in
    // its text.
    if (!tools.home)
        co_return fs::path(tools.build_tool);
    co_return *tools.home / tools.user_tool_dir / tools.build_tool;
}

// One run of the build tool; "build failed: {tail}" when it fails.
asio::awaitable<Result<Ok, std::string>> run_build_tool(const fs::path& tool,
                                                        std::vector<std::string> args,
                                                        const fs::path& cwd,
                                                        const SourceBuildJob& job) {
    runtime::ProcessOptions options;
    options.program = tool;
    options.args = std::move(args);
    options.cwd = cwd;
    options.env.emplace_back("VELNOR_VERSION", job.version);
    auto ran = co_await runtime::run_captured(std::move(options), job.tools.build_limit);
    if (!ran) {
        if (ran.error().kind == runtime::RunFailure::Kind::start_failed)
            co_return Err(fmt::format("{}: {}", tool.string(), failure_text(ran.error())));
        co_return Err(fmt::format("build failed: {}", failure_text(ran.error())));
    }
    if (!ran->status.success())
        co_return Err(fmt::format("build failed: {}", output_tail(ran->err, 4)));
    co_return Ok{};
}

}  // namespace

std::optional<SourceBuild> detect_source_build(const fs::path&) {
    return std::nullopt;
}

std::string output_tail(std::string_view text, std::size_t lines) {
    const std::vector<std::string_view> kept = collect_nonempty_lines(text);
    // With 10 kept lines and a limit of 4, from is 6. With 3 kept lines the comparison avoids an
    // unsigned wrap and from is 0.
    const std::size_t from = kept.size() > lines ? kept.size() - lines : 0;
    std::string joined;
    for (std::size_t i = from; i < kept.size(); ++i) {
        if (i > from)
            joined += " | ";
        joined += kept[i];
    }
    return std::string(text::utf8_prefix(joined, 400));
}

asio::awaitable<Result<std::string, std::string>> run_git(fs::path folder,
                                                          std::vector<std::string> args,
                                                          std::chrono::milliseconds limit) {
    runtime::ProcessOptions options;
    options.program = "git";
    options.args = words("-C", folder.string());
    // args is copied, not moved, because the error texts below still print it. -C stands first
    // since git takes its own options before the subcommand.
    options.args.insert(options.args.end(), args.begin(), args.end());
    // Never a prompt for credentials: nobody is there to answer it.
    options.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    auto ran = co_await runtime::run_captured(std::move(options), limit);
    if (!ran) {
        if (ran.error().kind == runtime::RunFailure::Kind::start_failed)
            co_return Err(fmt::format("git: {}", failure_text(ran.error())));
        co_return Err(fmt::format("git {}: {}", join_words(args), failure_text(ran.error())));
    }
    if (!ran->status.success())
        co_return Err(fmt::format("git {}: {}", join_words(args), output_tail(ran->err, 3)));
    co_return std::string(text::trim(text::utf8_lossy(ran->out)));
}

fs::path built_node_path(const fs::path& work_dir, std::string_view version) {
    return work_dir / "bin" / std::string(version) / std::string(kNodeExeName);
}

asio::awaitable<Result<fs::path, std::string>> prepare_release_worktree(SourceBuildJob job) {
    const auto limit = job.tools.git_limit;
    if (auto fetched = co_await run_git(job.repo, words("fetch", "--quiet", "origin"), limit);
        !fetched)
        co_return Err(std::move(fetched).error());
    // cat-file -e only tests existence, and ^{commit} makes it fail for an object that does not
    // lead to a commit, such as a file's blob. It runs after the fetch so that commits new on
    // origin can be found.
    if (auto known = co_await run_git(
            job.repo, words("cat-file", "-e", fmt::format("{}^{{commit}}", job.commit)), limit);
        !known)
        co_return Err(fmt::format("commit {} is not in our repository", job.commit));
    const fs::path worktree = job.work_dir / fmt::format("src-{}", job.version);
    std::error_code ec;
    (void)fs::symlink_status(worktree / ".git", ec);
    // A failed lookup of .git means a worktree has to be added; otherwise the existing one is
    // moved to the commit. In a linked worktree .git is a file, so only its presence is tested.
    if (ec) {
        fs::create_directories(job.work_dir, ec);
        if (ec)
            co_return Err(platform::display(platform::io_error_from_code(ec)));
        (void)co_await run_git(job.repo, words("worktree", "prune"), limit);
        // The prune before this drops records of worktrees whose folders are gone; its result is
        // ignored because the add reports its own failure. --detach keeps the checkout off any
        // branch.
        auto added = co_await run_git(job.repo,
                                      words("worktree", "add", "--quiet", "--detach", "--force",
                                            text::utf8_lossy(worktree.string()), job.commit),
                                      limit);
        if (!added)
            co_return Err(std::move(added).error());
    } else {
        auto checked_out = co_await run_git(
            worktree, words("checkout", "--quiet", "--detach", "--force", job.commit), limit);
        if (!checked_out)
            co_return Err(std::move(checked_out).error());
    }
    auto head = co_await run_git(worktree, words("rev-parse", "HEAD"), limit);
    if (!head)
        co_return Err(std::move(head).error());
    // rev-parse prints the full hash, so job.commit has to be the full hash as well: a short hash
    // or a tag name can pass the steps above but is refused here.
    if (*head != job.commit)
        co_return Err(std::string("the worktree is not at the release commit"));
    co_return worktree;
}

asio::awaitable<Result<fs::path, std::string>> build_node_release(SourceBuildJob job,
                                                                  fs::path worktree) {
    // Each target and version gets its own build folder, so one release's CMake cache is not
    // reused for another.
    const fs::path build_dir = job.work_dir / "target" / job.target / job.version;
    const fs::path tool = co_await find_build_tool(job.tools);
    auto configured = co_await run_build_tool(
        tool,
        words("-S", worktree.string(), "-B", build_dir.string(), "-DCMAKE_BUILD_TYPE=Release",
              fmt::format("-DVELNOR_VERSION_TEXT={}", job.version)),
        worktree, job);
    if (!configured)
        co_return Err(std::move(configured).error());
    auto built = co_await run_build_tool(
        tool, words("--build", build_dir.string(), "--target", "velnor-node"), worktree, job);
    if (!built)
        co_return Err(std::move(built).error());

    const fs::path program = build_dir / "bin" / std::string(kNodeExeName);
    runtime::ProcessOptions query;
    query.program = program;
    query.args = words("version");
    auto reported = co_await runtime::run_captured(std::move(query), job.tools.version_limit);
    if (!reported)
        co_return Err(fmt::format("built node: {}", failure_text(reported.error())));
    const std::string says(text::trim(text::utf8_lossy(reported->out)));
    // The program must report exactly the version it was configured with. For job version 1.4.0, a
    // build that says 1.4.0+x is refused and nothing is copied to the bin folder.
    if (says != job.version)
        co_return Err(fmt::format("built node reports {}, not {}", says, job.version));

    const fs::path destination = built_node_path(job.work_dir, job.version);
    // The lambda owns copies of both paths, so it needs nothing from this coroutine while
    // run_blocking runs the file work. A failed create_directories skips the copy, and its error
    // is the one returned.
    auto install = [program, destination]() -> Result<fs::path, std::string> {
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (!ec)
            fs::copy_file(program, destination, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return Err(platform::display(platform::io_error_from_code(ec)));
        return destination;
    };
    co_return co_await runtime::run_blocking(install);
}

asio::awaitable<Result<fs::path, std::string>> source_build_steps(SourceBuildJob job) {
    const fs::path installed = built_node_path(job.work_dir, job.version);
    std::error_code ec;
    // Only a regular file counts; a link at this path is not followed and leads to a build. A hit
    // skips fetch, worktree and build, so a check repeated after a failed turn can reuse the
    // program.
    if (fs::symlink_status(installed, ec).type() == fs::file_type::regular)
        co_return installed;
    auto worktree = co_await prepare_release_worktree(job);
    if (!worktree)
        co_return Err(std::move(worktree).error());
    co_return co_await build_node_release(std::move(job), std::move(*worktree));
}

asio::awaitable<void> prune_source_builds(SourceBuild build, std::vector<std::string> keep,
                                          std::chrono::milliseconds git_limit) {
    auto kept = [&keep](std::string_view name) {
        return std::find(keep.begin(), keep.end(), name) != keep.end();
    };
    std::vector<fs::path> worktrees;
    std::error_code ec;
    fs::directory_iterator it(build.work_dir, ec);
    if (ec)
        co_return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = text::utf8_lossy(it->path().filename().string());
        // src-1.4.0 gives the version 1.4.0 to look up; other names in the work folder, such as
        // bin and target, are passed over.
        if (name.size() >= 4 && name.starts_with("src-") && !kept(name.substr(4)))
            worktrees.push_back(it->path());
    }
    for (const fs::path& worktree : worktrees)
        (void)co_await run_git(
            build.repo, words("worktree", "remove", "--force", worktree.string()), git_limit);
    // Worktrees are handled before this point, so a work folder without bin still gets them
    // pruned. The build folders under target stay.
    fs::directory_iterator bins(build.work_dir / "bin", ec);
    if (ec)
        co_return;
    std::vector<fs::path> doomed;
    for (; bins != fs::directory_iterator(); bins.increment(ec)) {
        if (ec)
            break;
        if (!kept(text::utf8_lossy(bins->path().filename().string())))
            doomed.push_back(bins->path());
    }
    for (const fs::path& dir : doomed) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
}

namespace {

// The running version as releases name it: the text before its first "+".
std::string release_part(std::string_view version) {
    // 1.4.0+abc gives 1.4.0; without a plus, find returns npos and the whole text is kept.
    return std::string(version.substr(0, version.find('+')));
}

enum class SourceCheckEnd { done, restart };

asio::awaitable<Result<SourceCheckEnd, std::string>> source_check(
    const UpdaterNode& node, const SourceBuild& build, const SourceUpdateSettings& settings) {
    UpdateState& updates = *node.turn.updates;
    if (auto ready = update_http_client(); !ready)
        co_return Err(std::move(ready).error());
    auto manifest = co_await fetch_signed_manifest(settings.http, settings.source);
    if (!manifest)
        co_return Err(std::move(manifest).error());
    // The part after the plus is dropped before comparing, and the same short form later matches
    // the release-named folders that pruning keeps.
    const std::string running = release_part(settings.running_version);
    if (!protocol::version_is_newer(manifest->version, running)) {
        set_update_state(updates, manifest->version, "up_to_date");
        co_return SourceCheckEnd::done;
    }
    // Without a commit there is nothing to build, so the state text is the same as for a current
    // node and the log line carries the reason.
    if (!manifest->source) {
        set_update_state(updates, manifest->version, "up_to_date");
        LOG_INFO(kSourceUpdateLogTarget, "A newer release names no source commit",
                 log::kv("version", manifest->version));
        co_return SourceCheckEnd::done;
    }
    // The version becomes part of src-VERSION and bin/VERSION, so it is checked before any path is
    // built from it.
    if (!is_path_safe_version(manifest->version))
        co_return Err(fmt::format("bad version {}", manifest->version));
    set_update_state(updates, manifest->version, "building");
    LOG_INFO(kSourceUpdateLogTarget, "Building the new release from source",
             log::kv("version", manifest->version), log::kv("commit", manifest->source->commit));
    SourceBuildJob job{.repo = build.repo,
                       .target = build.target,
                       .work_dir = build.work_dir,
                       .version = manifest->version,
                       .commit = manifest->source->commit,
                       .tools = settings.tools};
    auto installed = co_await source_build_steps(std::move(job));
    if (!installed)
        co_return Err(std::move(installed).error());
    set_update_state(updates, manifest->version, "waiting_for_turn");
    // The turn is asked for only once the program is ready, so the build, with a default limit of
    // two hours per tool run, does not hold it.
    auto turn =
        co_await wait_update_turn(node.turn, manifest->version, node.shutdown, settings.turn);
    if (!turn)
        co_return Err(std::move(turn).error());
    // The running release is kept beside the new one, because pruning it could delete the program
    // this process was started from.
    std::vector<std::string> keep = words(manifest->version, running);
    co_await prune_source_builds(build, std::move(keep), settings.tools.git_limit);
    set_update_state(updates, manifest->version, "restarting");
    LOG_INFO(kSourceUpdateLogTarget, "Restarting into the new build",
             log::kv("exe", installed->string()));
    // The path is stored before the cancel, because the cancel begins the shutdown after which the
    // pool run starts this build.
    updates.pending_build.set(*installed);
    node.shutdown.cancel();
    co_return SourceCheckEnd::restart;
}

}  // namespace

asio::awaitable<void> source_update_loop(UpdaterNode node, SourceBuild build,
                                         SourceUpdateSettings settings) {
    UpdateState& updates = *node.turn.updates;
    set_update_mode(updates, "source");
    enable_updates(updates);
    std::chrono::milliseconds wait = settings.first_wait;
    for (;;) {
        const UpdateWake wake = co_await update_select(node.shutdown, wait, updates.update_now);
        if (wake == UpdateWake::shutdown)
            co_return;
        // The first wait applies once; from here on the period also follows a check that was asked
        // for early or that failed. By default that is 5 minutes, then 10 between checks.
        wait = settings.period;
        auto checked = co_await source_check(node, build, settings);
        if (checked && *checked == SourceCheckEnd::restart)
            co_return;
        if (!checked) {
            LOG_WARN(kSourceUpdateLogTarget, "Source update failed; keeping the running build",
                     log::kv("error", checked.error()));
            // A failure changes the shown state but does not end the loop, which tries again after
            // the period. No version is given, since the check may have failed before one was
            // known.
            set_update_state(updates, std::nullopt, fmt::format("error: {}", checked.error()));
        }
    }
}

}  // namespace velnor::node::pool
