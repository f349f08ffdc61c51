#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/platform_process.hpp"

namespace fs = std::filesystem;
using namespace velnor::platform;

namespace {

ChildLaunch shell(const std::string& script) {
    ChildLaunch launch;
    launch.path = "/bin/sh";
    launch.argv = {"sh", "-c", script};
    launch.envp = environment_entries();
    return launch;
}

}  // namespace

TEST(StartChild, ParentDeathSignalIsAChoice) {
    // The starting thread ends while the child still sleeps: only a child
    // that asked for the parent-death signal is killed by that.
    struct Case {
        bool end_with_parent;
        std::optional<int> code;
        std::optional<int> signal;
    };
    for (const Case& c : {Case{true, std::nullopt, SIGKILL}, Case{false, 7, std::nullopt}}) {
        SCOPED_TRACE(c.end_with_parent);
        ChildLaunch launch = shell("sleep 0.2; exit 7");
        launch.end_with_parent = c.end_with_parent;
        int pid = -1;
        std::thread([&] {
            auto started = start_child(std::move(launch));
            ASSERT_TRUE(started) << display(started.error());
            pid = started->pid;
        }).join();
        ASSERT_GT(pid, 0);
        auto status = reap_child(pid);
        ASSERT_TRUE(status) << display(status.error());
        EXPECT_EQ(status->code, c.code);
        EXPECT_EQ(status->signal, c.signal);
    }
}

TEST(StartChild, MissingFolderFailsWithTheSystemsError) {
    // The folder is entered in the child, after the fork: its failure must
    // come back as the start's error, not as a program run elsewhere.
    ChildLaunch launch = shell("exit 0");
    launch.cwd = fs::path("/nonexistent-velnor-folder");
    auto started = start_child(std::move(launch));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(display(started.error()), "No such file or directory (os error 2)");
}
