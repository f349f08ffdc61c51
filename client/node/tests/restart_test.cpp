// The restart into a new build: a supervised node swaps its executable; an
// unsupervised one starts the new build in a session of its own with its
// own arguments, VELNOR_RESTARTED=1 and its output appended to the log.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "pool/updates/restart.hpp"
#include "test_waits.hpp"

namespace fs = std::filesystem;
namespace pool = velnor::node::pool;
using velnor::testing::TempDir;

namespace {

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) {
    auto text = velnor::platform::read_file(p);
    return text ? *text : std::string();
}

// A stand-in for the new build: reports its arguments, the variable, its
// session and process ids, then writes `done`.
fs::path stand_in(const fs::path& dir) {
    const fs::path exe = dir / "new-build";
    write(exe,
          "#!/bin/sh\n"
          "echo \"args:$*\"\n"
          "echo \"restarted:$VELNOR_RESTARTED\"\n"
          "echo \"sid:$(ps -o sid= -p $$ | tr -d ' ') pid:$$\" >&2\n"
          "touch \"$(dirname \"$0\")/done\"\n");
    fs::permissions(exe, fs::perms(0755));
    return exe;
}

}  // namespace

TEST(Restart, SupervisedOnlyForTheOneCharacterOne) {
    EXPECT_TRUE(pool::is_supervised("1"));
    for (const char* other : {"", "0", "11", "yes", "true"})
        EXPECT_FALSE(pool::is_supervised(std::string(other))) << other;
    EXPECT_FALSE(pool::is_supervised(std::nullopt));
}

TEST(Restart, SupervisedSwapsTheExecutable) {
    TempDir dir;
    const fs::path running = dir.path / "velnor-node";
    const fs::path fresh = dir.path / "bin" / "velnor-node";
    write(running, "old build");
    write(fresh, "new build");
    write(dir.path / "velnor-node.exe.old", "stale copy");
    const pool::RestartEnvironment env{.supervised = true, .arguments = {}, .running_exe = running};
    ASSERT_TRUE(pool::restart_into(fresh, std::nullopt, env));
    EXPECT_EQ(read(running), "new build");
    EXPECT_EQ(read(dir.path / "velnor-node.exe.old"), "old build");
    EXPECT_EQ(read(fresh), "new build");  // copied, not moved

    // A copy that fails puts the old executable back.
    const auto failed = pool::swap_executable(running, dir.path / "missing");
    EXPECT_FALSE(failed);
    EXPECT_EQ(read(running), "new build");
}

TEST(Restart, UnsupervisedStartsTheNewBuildDetached) {
    TempDir dir;
    const fs::path exe = stand_in(dir.path);
    const fs::path log = dir.path / "logs" / "node-source.log";
    fs::create_directories(log.parent_path());
    write(log, "earlier line\n");
    const pool::RestartEnvironment env{
        .supervised = false, .arguments = {"pool", "--hub", "http://a b"}, .running_exe = {}};
    ASSERT_TRUE(pool::restart_into(exe, log, env));
    ASSERT_TRUE(velnor::testing::wait_until([&] { return fs::exists(dir.path / "done"); }));
    ASSERT_TRUE(
        velnor::testing::wait_until([&] { return read(log).find("pid:") != std::string::npos; }));
    const std::string out = read(log);
    EXPECT_TRUE(out.starts_with("earlier line\n")) << out;
    EXPECT_NE(out.find("args:pool --hub http://a b\n"), std::string::npos) << out;
    EXPECT_NE(out.find("restarted:1\n"), std::string::npos) << out;
    // Its own session: the session id is its own process id.
    const auto sid = out.find("sid:");
    const auto pid = out.find(" pid:");
    ASSERT_NE(sid, std::string::npos);
    EXPECT_EQ(out.substr(sid + 4, pid - sid - 4),
              out.substr(pid + 5, out.find('\n', pid) - pid - 5));
}

TEST(Restart, MissingLogsFolderDropsTheOutputAndAMissingBuildFails) {
    TempDir dir;
    const fs::path exe = stand_in(dir.path);
    const pool::RestartEnvironment env{
        .supervised = false, .arguments = {"pool"}, .running_exe = {}};
    ASSERT_TRUE(pool::restart_into(exe, dir.path / "no-logs" / "node-source.log", env));
    ASSERT_TRUE(velnor::testing::wait_until([&] { return fs::exists(dir.path / "done"); }));
    EXPECT_FALSE(fs::exists(dir.path / "no-logs"));

    const auto missing = pool::restart_into(dir.path / "nothing-here", std::nullopt, env);
    ASSERT_FALSE(missing);
    EXPECT_EQ(velnor::platform::display(missing.error()), "No such file or directory (os error 2)");
}
