// A packaged install of the real program updating itself: the node checks
// the loopback mirror when asked through its local API, downloads and
// installs the newer release, asks the test hub for its turn, names the new
// version in `current` and exits; the test, as the install's launcher, then
// starts the new build (a copy of the program with another version text),
// which marks itself good once it has held its hub session. A manifest with
// a refused signature or a wrong digest changes nothing.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "file_server_client.hpp"
#include "fixtures/test_release_key.hpp"
#include "protocol/crypto.hpp"
#include "protocol/manifest.hpp"
#include "test_hub_client.hpp"
#include "test_waits.hpp"
#include "update_test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::testing::Child;
using velnor::testing::ChildOptions;
using velnor::testing::FileServer;
using velnor::testing::TempDir;
using velnor::testing::TestHub;

namespace {

constexpr std::string_view kRunning = "0.1.38+a9988f8";
constexpr std::string_view kNext = "0.1.39+a9988f8";

using velnor::testing::names;
using velnor::testing::read;
using velnor::testing::write;

// The program with another version text: the same bytes, its version
// text (one place in the program) replaced by one of the same length.
void write_next_build(const fs::path& to) {
    std::string bytes = read(velnor::testing::bin_dir() / "velnor-node");
    const auto at = bytes.find(kRunning);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, kRunning.size(), kNext);
    ASSERT_EQ(bytes.find(kRunning), std::string::npos);
    write(to, bytes);
    fs::permissions(to, fs::perms(0755));
}

struct PackagedInstall {
    TempDir dir;
    fs::path root = dir.path / "root";
    fs::path versions = root / "versions";
    fs::path state = dir.path / "state";
    fs::path served = dir.path / "served";
    std::string archive;

    PackagedInstall() {
        write(root / "install.json", R"({"platform":"linux-x86_64"})");
        write(root / "current", "0.1.38\n");
        fs::create_directories(versions / "0.1.38");
        // The running version: the program itself, under the install's
        // layout (a second name on the same volume, else a copy).
        std::error_code ec;
        fs::create_hard_link(velnor::testing::bin_dir() / "velnor-node",
                             versions / "0.1.38" / "velnor-node", ec);
        if (ec)
            fs::copy_file(velnor::testing::bin_dir() / "velnor-node",
                          versions / "0.1.38" / "velnor-node");
        const fs::path content = dir.path / "content";
        write_next_build(content / "velnor-node");
        write(content / "engines" / "llama-server", "engine stand-in");
        write(content / "engines" / "SHA256SUMS",
              velnor::crypto::sha256_hex("engine stand-in") + "  llama-server\n");
        ChildOptions o;
        o.cwd = content;
        o.timeout = 60s;
        const auto packed = velnor::testing::run_child(
            "/usr/bin/tar", {"-I", "gzip -1", "-cf", (dir.path / "a.tar.gz").string(), "."}, o);
        EXPECT_EQ(packed.exit_code, 0) << packed.err;
        archive = read(dir.path / "a.tar.gz");
        fs::remove_all(content);
        fs::remove(dir.path / "a.tar.gz");
        write(served / "downloads" / "node" / "velnor-node-0.1.39-linux-x86_64.tar.gz", archive);
    }

    // The signed manifest of 0.1.39 below `prefix`.
    void publish(const std::string& prefix, std::optional<std::string> digest = std::nullopt,
                 bool good_signature = true) {
        velnor::protocol::Manifest m;
        m.version = "0.1.39";
        m.artifacts["linux-x86_64"] = velnor::protocol::Artifact{
            .url = prefix + "node/velnor-node-0.1.39-linux-x86_64.tar.gz",
            .sha256 = digest.value_or(velnor::crypto::sha256_hex(archive)),
            .bytes = archive.size(),
        };
        const std::string json = velnor::protocol::manifest_to_json(m);
        velnor::crypto::Ed25519Seed seed{};
        EXPECT_TRUE(velnor::crypto::hex_decode_exact(velnor::testing::kTestReleaseSeedHex, seed));
        std::string sig = velnor::protocol::release_sign_hex(seed, json);
        if (!good_signature)
            sig[5] = sig[5] == 'a' ? 'b' : 'a';
        write(served / "downloads" / "node" / "manifest.json", json);
        write(served / "downloads" / "node" / "manifest.json.sig", sig + "\n");
    }

    Child start(const fs::path& exe, const TestHub& hub, const std::string& mirror,
                const std::string& first_secs) const {
        ChildOptions o;
        o.cwd = dir.path;
        o.env = {{"HOME", (dir.path / "home").string()},
                 {"VELNOR_CONFIG", std::nullopt},
                 {"VELNOR_HUB", hub.hub_url()},
                 {"VELNOR_STATE_DIR", std::nullopt},
                 {"VELNOR_LOG", std::nullopt},
                 {"VELNOR_CATALOG", std::nullopt},
                 {"VELNOR_POOL_PONG_SECS", std::nullopt},
                 {"VELNOR_SUPERVISED", std::nullopt},
                 {"VELNOR_RESTARTED", std::nullopt},
                 {"VELNOR_UPDATE_FIRST_SECS", first_secs},
                 {"VELNOR_TEST_RELEASE_MIRROR", mirror},
                 {"VELNOR_TEST_MARK_GOOD_TICK_MS", "50"},
                 {"NO_COLOR", "1"}};
        o.timeout = 120s;
        return Child(exe, {"pool", "--state-dir", state.string(), "--api-port", "0"}, o);
    }
};

// The local API's port from the node's "Local API listening" line.
std::string api_port(const Child& node) {
    const std::string& out = node.output();
    const std::string mark = "Local API listening addr=127.0.0.1:";
    const auto at = out.find(mark);
    if (at == std::string::npos)
        return "";
    const auto from = at + mark.size();
    return out.substr(from, out.find_first_not_of("0123456789", from) - from);
}

}  // namespace

TEST(PoolUpdate, PackagedNodeUpdatesItselfAndTheNewBuildMarksItselfGood) {
    PackagedInstall install;
    FileServer server(install.served);
    const std::string prefix = server.url("/downloads/");
    install.publish(prefix);
    TestHub hub;

    // The first check is an hour away: the local API asks for one now.
    Child old_node =
        install.start(install.versions / "0.1.38" / "velnor-node", hub, prefix, "3600");
    ASSERT_TRUE(old_node.wait_for_output("Headless install; self-update on", 30s));
    ASSERT_TRUE(old_node.wait_for_output("Joined pool", 30s));
    ASSERT_TRUE(old_node.wait_for_output("Local API listening", 30s));
    const auto asked =
        velnor::testing::run_child(velnor::testing::bin_dir() / "velnor-node",
                                   {"ctl", "--api-port", api_port(old_node), "update"});
    ASSERT_EQ(asked.exit_code, 0) << asked.out << asked.err;

    const auto lease = hub.wait_received("update_lease", 60s);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->msg()->find("version")->as_string(), "0.1.39");
    EXPECT_EQ(read(install.root / "current"), "0.1.38\n");  // not before the turn
    ASSERT_TRUE(hub.command(R"(order {"type":"update_lease","granted":true,"retry_secs":0})"));
    const auto ended = old_node.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.out;
    EXPECT_NE(ended.out.find("Restarting into the new version"), std::string::npos);
    EXPECT_EQ(read(install.root / "current"), "0.1.39\n");
    EXPECT_EQ(names(install.versions), (std::vector<std::string>{"0.1.38", "0.1.39"}));
    EXPECT_TRUE(fs::exists(install.state / "update-lease.json"));

    // The launcher's part: start what `current` names.
    write(install.root / "tries", "1");
    const std::size_t before = hub.events().size();
    Child new_node = install.start(install.versions / "0.1.39" / "velnor-node", hub, prefix, "0");
    const auto hello = hub.wait_received("hello", 30s, before);
    ASSERT_TRUE(hello);
    // The lease was for this very release: done with, not reported.
    const auto* reported = hello->msg()->find("lease");
    EXPECT_TRUE(reported == nullptr || reported->is_null());
    ASSERT_TRUE(new_node.wait_for_output("This version holds a hub session; marked good", 30s))
        << new_node.output();
    EXPECT_NE(new_node.output().find(std::string("version=") + std::string(kNext)),
              std::string::npos);
    EXPECT_EQ(read(install.root / "good"), "0.1.39\n");
    EXPECT_FALSE(fs::exists(install.root / "tries"));
    EXPECT_FALSE(fs::exists(install.state / "update-lease.json"));
    new_node.signal(SIGINT);
    EXPECT_EQ(new_node.wait().exit_code, 0);
}

TEST(PoolUpdate, RefusedReleasesChangeNothing) {
    struct Case {
        std::string name;
        std::optional<std::string> digest;
        bool good_signature;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"refused signature", std::nullopt, false, "manifest signature does not verify"},
        {"wrong digest", std::string(64, 'b'), true, "download does not match the signed manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackagedInstall install;
        FileServer server(install.served);
        const std::string prefix = server.url("/downloads/");
        install.publish(prefix, c.digest, c.good_signature);
        TestHub hub;
        Child node = install.start(install.versions / "0.1.38" / "velnor-node", hub, prefix, "0");
        ASSERT_TRUE(node.wait_for_output("Update check failed error=" + c.error, 60s))
            << node.output();
        node.signal(SIGINT);
        EXPECT_EQ(node.wait().exit_code, 0);
        EXPECT_EQ(read(install.root / "current"), "0.1.38\n");
        EXPECT_EQ(names(install.versions), (std::vector<std::string>{"0.1.38"}));
        EXPECT_FALSE(hub.wait_received("update_lease", 0ms));
    }
}
