// The source-build updater's build job against a repository the test makes:
// a tiny CMake project whose velnor-node prints the version it was built
// with. Built at the release commit in a worktree of its own, checked,
// installed and reused; unknown commits, failing builds and builds that
// report another version are refused; pruning and the output tail.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "models_test_support.hpp"
#include "pool/updates/source_update.hpp"

namespace fs = std::filesystem;
namespace pool = velnor::node::pool;
using velnor::node::pool::models::testing::run_async;
using velnor::testing::ChildOptions;
using velnor::testing::TempDir;

namespace {

// The stream is a temporary, closed at the end of its statement, so the bytes are in the file
// before a following git command looks at it.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string git(const fs::path& repo, const std::vector<std::string>& args) {
    // The identity is passed with each call, so commits work on a machine with no git user
    // configured. These global options have to stand before the subcommand, which is why args is
    // appended after them.
    std::vector<std::string> all = {"-C",          repo.string(), "-c",
                                    "user.name=t", "-c",          "user.email=t@invalid"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = velnor::testing::run_child("/usr/bin/git", all);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string out = r.out;
    // Drops the final line end, so that a hash from rev-parse can be compared directly and passed
    // on as a commit.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Commits a main.c whose program prints `printed` (a C expression) for
// `version`; gives the commit.
std::string commit_program(const fs::path& repo, const std::string& printed) {
    // The text is pasted between the parentheses of puts, so it may be the version macro, a
    // literal, several adjoining literals or something that does not compile. puts adds the line
    // end that the version check sees.
    write(repo / "main.c",
          "#include <stdio.h>\n#include <string.h>\n"
          "int main(int c, char** v) {\n"
          "  if (c > 1 && strcmp(v[1], \"version\") == 0) puts(" +
              printed + ");\n  return 0;\n}\n");
    // Stages everything, so the first commit also takes in the CMakeLists.txt written by the Repo
    // constructor. Git refuses a commit without changes, so consecutive calls on one repository
    // need different programs.
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "program"});
    return git(repo, {"rev-parse", "HEAD"});
}

// A throwaway repository and the job's work folder side by side under one temporary folder. The
// constructor leaves the repository without a commit, so commit_program has to run before a build
// can succeed.
struct Repo {
    TempDir dir;
    fs::path repo = dir.path / "repo";
    fs::path work = dir.path / "work";
    Repo() {
        fs::create_directories(repo);
        git(repo, {"init", "-q"});
        // The repository is its own origin, so fetching from origin needs no network.
        git(repo, {"remote", "add", "origin", repo.string()});
        // The version reaches the program as a CMake cache entry turned into a string macro. A
        // build that did not pass the job's version on would print the fallback 0.0.0 and so fail
        // the check of the reported version.
        write(repo / "CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.20)\nproject(fake C)\n"
              "set(VELNOR_VERSION_TEXT \"0.0.0\" CACHE STRING \"\")\n"
              "set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)\n"
              "add_executable(velnor-node main.c)\n"
              "target_compile_definitions(velnor-node PRIVATE "
              "VERSION_TEXT=\"${VELNOR_VERSION_TEXT}\")\n");
    }
    // Leaves the tools at their defaults; a test that needs others changes the returned job before
    // building it.
    pool::SourceBuildJob job(const std::string& version, const std::string& commit) const {
        return pool::SourceBuildJob{.repo = repo,
                                    .target = "x86_64-unknown-linux-gnu",
                                    .work_dir = work,
                                    .version = version,
                                    .commit = commit,
                                    .tools = {}};
    }
};

using BuildResult = velnor::Result<fs::path, std::string>;

// Runs the job's asynchronous steps to their end and gives either the installed program's path or
// the error text.
BuildResult build(const pool::SourceBuildJob& job) {
    return run_async(pool::source_build_steps(job));
}

}  // namespace

TEST(SourceBuild, BuildsTheReleaseCommitAndReusesTheInstalledBuild) {
    Repo r;
    const std::string commit = commit_program(r.repo, "VERSION_TEXT");
    commit_program(r.repo, "\"later commit\"");  // HEAD moves on
    // HEAD now prints other text, so this succeeds only if the commit asked for is built and not
    // whatever the repository has checked out.
    const auto built = build(r.job("0.1.39", commit));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(*built, r.work / "bin" / "0.1.39" / "velnor-node");
    const auto says = velnor::testing::run_child(*built, {"version"});
    EXPECT_EQ(says.out, "0.1.39\n");
    EXPECT_EQ(git(r.work / "src-0.1.39", {"rev-parse", "HEAD"}), commit);

    // Installed already: no git and no build (the repository is gone).
    fs::rename(r.repo, r.dir.path / "moved");
    const auto again = build(r.job("0.1.39", commit));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *built);
}

TEST(SourceBuild, RefusedCommitsAndBuilds) {
    Repo r;
    const std::string good = commit_program(r.repo, "VERSION_TEXT");
    // Adjoining C literals join, so a build for 0.1.40 prints 0.1.40+abc. It starts with the right
    // version, which shows that the comparison must cover the whole text and not a prefix.
    const std::string suffixed = commit_program(r.repo, "VERSION_TEXT \"+abc\"");
    const std::string broken = commit_program(r.repo, "VERSION_TEXT; syntax error here");
    // Has the length of a full SHA-1 hash, so it is refused for being absent and not for its form.
    const std::string unknown(40, 'e');

    const auto missing = build(r.job("0.1.39", unknown));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "commit " + unknown + " is not in our repository");

    const auto other_version = build(r.job("0.1.40", suffixed));
    ASSERT_FALSE(other_version);
    EXPECT_EQ(other_version.error(), "built node reports 0.1.40+abc, not 0.1.40");
    // Nothing may be installed before the version check passes: a program left here would be
    // reused by the later builds of 0.1.40 without being built.
    EXPECT_FALSE(fs::exists(r.work / "bin" / "0.1.40"));

    // The same version again at another commit: the worktree that exists is
    // checked out there (no second worktree add).
    const auto failed = build(r.job("0.1.40", broken));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("build failed: ")) << failed.error();
    EXPECT_EQ(git(r.work / "src-0.1.40", {"rev-parse", "HEAD"}), broken);
    // A third commit under the same version now succeeds, so what the two refused builds left in
    // the work folder does not block a later one.
    const auto fixed = build(r.job("0.1.40", good));
    EXPECT_TRUE(fixed) << fixed.error();
}

TEST(SourceBuild, MissingBuildToolNamesIt) {
    Repo r;
    const std::string commit = commit_program(r.repo, "VERSION_TEXT");
    auto job = r.job("0.1.39", commit);
    job.tools.build_tool = "velnor-no-such-build-tool";
    job.tools.home = std::nullopt;
    const auto failed = build(job);
    ASSERT_FALSE(failed);
    // The tool's name comes first, followed by the system's text for error 2, so the message tells
    // the user which program is missing.
    EXPECT_EQ(failed.error(), "velnor-no-such-build-tool: No such file or directory (os error 2)");
}

TEST(SourceBuild, RunGitReportsItsFailureWithTheTail) {
    TempDir dir;
    // Git also searches the parent folders for a repository, so this fails only while the
    // temporary folder lies outside of one.
    const auto r = run_async(pool::run_git(dir.path, {"rev-parse", "HEAD"}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("git rev-parse HEAD: ")) << r.error();
}

TEST(SourceBuild, OutputTail) {
    struct Case {
        std::string text;
        std::size_t lines;
        std::string tail;
    };
    // Blank lines, including those with only spaces, are dropped before counting, so the first
    // case has five lines and keeps the last four. Indentation stays. The joined text is cut after
    // 400 characters, not bytes: in the last case 399 x and one two-byte letter remain, 401 bytes
    // in all, and no letter is split.
    const std::vector<Case> cases = {
        {"a\nb\n\n  \nc\nd\ne\n", 4, "b | c | d | e"},
        {"only\n", 3, "only"},
        {"  indented\n\nx", 3, "  indented | x"},
        {"", 3, ""},
        {std::string(500, 'x'), 4, std::string(400, 'x')},
        {std::string(399, 'x') + "\xc3\xa9\xc3\xa9", 1, std::string(399, 'x') + "\xc3\xa9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pool::output_tail(c.text, c.lines), c.tail);
}

TEST(SourceBuild, PruneKeepsTheNamedVersions) {
    Repo r;
    // Mixes names with the src- prefix, installed builds under bin, and two folders, src and
    // cache, that fit neither pattern and have to survive.
    for (const char* d : {"src-0.1.37", "src-old", "src-0.1.39", "src", "cache", "bin/0.1.37",
                          "bin/0.1.38", "bin/0.1.39"})
        fs::create_directories(r.work / d);
    run_async(
        pool::prune_source_builds(pool::SourceBuild{r.repo, "x86_64-unknown-linux-gnu", r.work},
                                  {"0.1.39", "0.1.38"}, std::chrono::minutes(1)));
    // Not worktrees of the repository: git refuses their removal, which is
    // ignored; the installed builds are pruned.
    EXPECT_TRUE(fs::exists(r.work / "src"));
    EXPECT_TRUE(fs::exists(r.work / "cache"));
    // Of the three installed versions this is the one missing from the list of versions to keep.
    EXPECT_FALSE(fs::exists(r.work / "bin" / "0.1.37"));
    EXPECT_TRUE(fs::exists(r.work / "bin" / "0.1.38"));
    EXPECT_TRUE(fs::exists(r.work / "bin" / "0.1.39"));
    // A plain repository folder like this one is not recognised as a source build, so the result
    // is empty.
    EXPECT_FALSE(pool::detect_source_build(r.repo));
}
