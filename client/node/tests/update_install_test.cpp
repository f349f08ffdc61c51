// The packaged install's layout and marks: recognising the layout, the
// atomic marker writes, marking good, pruning, the mark-good count, the
// version texts that may name a folder, the lease that names the running
// version by its numbers, and the first wait's variable.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "models_test_support.hpp"
#include "pool/updates/install.hpp"
#include "pool/updates/update_lease.hpp"
#include "pool/updates/update_loop.hpp"
#include "pool/updates/updates.hpp"
#include "runtime/task.hpp"
#include "update_test_support.hpp"

namespace fs = std::filesystem;
namespace pool = velnor::node::pool;
using namespace std::chrono_literals;
using velnor::testing::TempDir;

namespace {

using velnor::testing::names;
using velnor::testing::read;
using velnor::testing::write;

}  // namespace

TEST(InstallLayout, RecognisedFromTheExecutablesPath) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string versions_name;
        std::string install_json;  // "" : none
        std::optional<std::string> platform;
    };
    // Every case after the first breaks one thing: the folder's letter case, the type of platform,
    // the top level of the JSON, its syntax, or the file's presence. The extra key in the good
    // case has to be tolerated.
    const std::vector<Case> cases = {
        {"good", "versions", R"({"platform":"windows-x86_64","other":[1]})", "windows-x86_64"},
        {"capital", "Versions", R"({"platform":"windows-x86_64"})", std::nullopt},
        {"number", "versions", R"({"platform":3})", std::nullopt},
        {"array", "versions", R"([{"platform":"x"}])", std::nullopt},
        {"not json", "versions", "platform=x", std::nullopt},
        {"missing", "versions", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir.path / c.name;
        // The root lies above the version folder and versions. In the capital case install.json is
        // valid and in its place, so the folder's name alone must cause the refusal.
        const fs::path exe = root / c.versions_name / "0.2.0" / "velnor-node";
        write(exe, "x");
        if (!c.install_json.empty())
            write(root / "install.json", c.install_json);
        const auto install = pool::read_install_layout(exe);
        if (!c.platform) {
            EXPECT_FALSE(install);
            continue;
        }
        ASSERT_TRUE(install);
        EXPECT_EQ(install->root, root);
        EXPECT_EQ(install->platform, *c.platform);
        EXPECT_EQ(pool::version_folder_of(exe), "0.2.0");
    }
    // Too short a path to hold the layout.
    EXPECT_FALSE(pool::read_install_layout("velnor-node"));
    // Here the parent is the filesystem root, which is its own parent, so the refusal cannot rest
    // on running out of path.
    EXPECT_FALSE(pool::read_install_layout("/velnor-node"));
    // The test program does not sit in an install.
    EXPECT_FALSE(pool::current_install());
}

TEST(InstallLayout, MarksAreWrittenWholeAndGoodDeletesTries) {
    TempDir dir;
    const pool::Install install{dir.path, "p"};
    ASSERT_TRUE(pool::set_current_version(install, "0.2.0"));
    EXPECT_EQ(read(dir.path / "current"), "0.2.0\n");
    EXPECT_FALSE(fs::exists(dir.path / "current.tmp"));
    // The marker exists by now, so this write has to replace it whole: neither fail on an existing
    // file nor append a second line.
    ASSERT_TRUE(pool::set_current_version(install, "0.3.0"));
    EXPECT_EQ(read(dir.path / "current"), "0.3.0\n");

    ASSERT_TRUE(pool::mark_good(install, "0.3.0"));  // no tries: fine
    EXPECT_EQ(read(dir.path / "good"), "0.3.0\n");
    write(dir.path / "tries", "2");
    ASSERT_TRUE(pool::mark_good(install, "0.3.0"));
    EXPECT_FALSE(fs::exists(dir.path / "tries"));

    // A good that cannot be written leaves tries alone.
    const pool::Install gone{dir.path / "no-such-root", "p"};
    EXPECT_FALSE(pool::mark_good(gone, "0.3.0"));
}

TEST(InstallLayout, PruneKeepsTheNamedFoldersAndEveryFile) {
    TempDir dir;
    const pool::Install install{dir.path, "p"};
    const fs::path v = dir.path / "versions";
    // Each folder holds a file, so pruning has to delete recursively. The stage folder goes
    // although its name contains a kept version: names are compared whole.
    for (const char* name : {"0.1.0", "0.2.0", "0.3.0", ".stage-0.3.0"})
        write(v / name / "velnor-node", "x");
    write(v / ".download-0.3.0.tar.gz", "archive");
    fs::create_directories(dir.path / "outside");
    write(dir.path / "outside" / "keepme", "x");
    // The link points at a directory outside versions. A check that follows links would take it
    // for a version folder, and a deletion through it would reach keepme.
    fs::create_directory_symlink(dir.path / "outside", v / "linked");
    ASSERT_TRUE(pool::prune_versions(install, {"0.3.0", "0.2.0"}));
    EXPECT_EQ(names(v),
              (std::vector<std::string>{".download-0.3.0.tar.gz", "0.2.0", "0.3.0", "linked"}));
    EXPECT_TRUE(fs::exists(dir.path / "outside" / "keepme"));
    // Without a versions folder there is nothing to list, and that is reported as false, not as an
    // empty success.
    EXPECT_FALSE(pool::prune_versions(pool::Install{dir.path / "none", "p"}, {}));
}

TEST(InstallLayout, MarkGoodCountsConnectedTicksWithoutABreak) {
    // With every tick connected the mark falls on the twelfth; one tick
    // without a session starts the count again.
    auto ticks_until_marked = [](const std::vector<bool>& connected) {
        std::chrono::milliseconds so_far{0};
        for (std::size_t i = 0; i < connected.size(); ++i) {
            // The total is fed back in each round. Twelve connected ticks of 10 s give the 120 s
            // needed; a tick without a session sends the total back to zero.
            so_far = pool::connected_after_tick(so_far, connected[i], 10s);
            if (so_far >= 120s)
                return static_cast<int>(i + 1);
        }
        return -1;
    };
    EXPECT_EQ(ticks_until_marked(std::vector<bool>(30, true)), 12);
    std::vector<bool> gap(30, true);
    // Ten ticks have brought the total to 100 s when this one clears it. Ticks 12 to 23 are the
    // next twelve in a row, hence 23.
    gap[10] = false;  // the eleventh tick
    EXPECT_EQ(ticks_until_marked(gap), 23);
    EXPECT_EQ(ticks_until_marked(std::vector<bool>(11, true)), -1);
}

TEST(InstallLayout, MarkGoodTaskWritesOnceOrNotAtShutdown) {
    TempDir dir;
    const pool::Install install{dir.path, "p"};
    write(dir.path / "tries", "1");
    // Twelve ticks again, as with 10 s and 120 s, but over within milliseconds.
    const pool::MarkGoodTimings fast{.tick = 2ms, .needed = 24ms};
    velnor::node::pool::models::testing::run_async(pool::mark_version_good(
        install, "0.1.39", [] { return true; }, velnor::runtime::CancellationToken(), fast));
    EXPECT_EQ(read(dir.path / "good"), "0.1.39\n");
    EXPECT_FALSE(fs::exists(dir.path / "tries"));

    TempDir other;
    velnor::runtime::CancellationToken shutdown;
    // Cancelled before the task starts, so nothing may be written even though the session counts
    // as connected.
    shutdown.cancel();
    velnor::node::pool::models::testing::run_async(pool::mark_version_good(
        pool::Install{other.path, "p"}, "0.1.39", [] { return true; }, shutdown, fast));
    EXPECT_FALSE(fs::exists(other.path / "good"));
}

TEST(InstallLayout, VersionTextsThatMayNameAFolder) {
    for (const char* good : {"0.1.39", "0.1.39+a9988f8", "v1.2.3-rc.1", "1.2.3+build-7"})
        EXPECT_TRUE(pool::is_path_safe_version(good)) << good;
    // Refused are an empty text, a leading dot, two dots in a row, either path separator, a space,
    // a colon and bytes outside ASCII.
    for (const char* bad :
         {"", ".0.1", "0.1..39", "0.1.39/x", "0.1.39\\x", "0.1.39 x", "a:b", "0.1.39+\xc3\xa9"})
        EXPECT_FALSE(pool::is_path_safe_version(bad)) << bad;
}

TEST(InstallLayout, LeaseForTheRunningReleaseIsDoneWithWhateverItsBuildSuffix) {
    TempDir dir;
    pool::write_update_lease(dir.path, "0.1.39", 100);
    // The manifest's "0.1.39" is the running "0.1.39+abc".
    EXPECT_FALSE(pool::read_update_lease(dir.path, "0.1.39+abc", 150));
    // Reading is not passive: a lease for the version already running is finished, so the reader
    // deletes its file as well as returning nothing.
    EXPECT_FALSE(fs::exists(dir.path / "update-lease.json"));
    pool::write_update_lease(dir.path, "0.1.40", 100);
    // Written at 100 and read at 150, the lease is 50 seconds old. 0.1.40 differs from the running
    // numbers, so it is still returned.
    const auto lease = pool::read_update_lease(dir.path, "0.1.39+abc", 150);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->version, "0.1.40");
    EXPECT_EQ(lease->age_secs, 50u);
}

TEST(UpdateLoopRules, FirstWaitFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::chrono::milliseconds> wait;
    };
    // Zero is a real answer, a wait of no length, and differs from no value. The long number is 2
    // to the power 64, one more than an unsigned 64-bit integer holds; it has to be refused, not
    // wrapped round to 0.
    const std::vector<Case> cases = {
        {"0", 0ms},
        {"+30", 30s},
        {"45", 45s},
        {"-5", std::nullopt},
        {"ten", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pool::first_update_wait(c.value), c.wait) << c.value.value_or("<unset>");
}

TEST(UpdateLoopRules, PeriodsStayInTheirSpread) {
    const pool::UpdateLoopSettings settings;
    // The values vary from call to call, so the bounds are checked on 500 draws of each.
    for (int i = 0; i < 500; ++i) {
        const auto first = settings.first_jitter();
        EXPECT_GE(first, 120s);
        EXPECT_LE(first, 359s);
        const auto period = settings.period();
        EXPECT_GE(period, 480s);
        EXPECT_LE(period, 719s);
    }
}

TEST(UpdateStatusSetters, ErrorAndHeadlessInstall) {
    pool::UpdateState updates("0.1.38+a9988f8");
    pool::set_state_error(updates, "download does not match the signed manifest");
    pool::set_headless_install(updates, pool::Install{"/opt/velnor", "linux-x86_64"});
    pool::set_update_state(updates, "0.1.40", "up_to_date");
    // No version is given here, so latest has to keep the 0.1.40 from the call before while the
    // state moves on.
    pool::set_update_state(updates, std::nullopt, "building");
    const auto s = updates.status.get();
    EXPECT_EQ(s.state, "building");
    EXPECT_EQ(s.latest, "0.1.40");
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.mode, "headless");
    EXPECT_EQ(s.platform, "linux-x86_64");
    EXPECT_TRUE(s.last_check);
    // The setter adds the prefix itself; callers pass the bare reason. The status is fetched again
    // below because s is a copy taken earlier.
    pool::set_state_error(updates, "x");
    EXPECT_EQ(updates.status.get().state, "error: x");
}
