// The real `velnor` program with the stand-in node beside it, on the fixed
// port 17080 in a network namespace of this test program's own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "loopback_http_server.hpp"
#include "private_network.hpp"
#include "protocol/json_read.hpp"
#include "update_test_support.hpp"

namespace velnor::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::testing::bin_dir;
using velnor::testing::Child;
using velnor::testing::ChildOptions;
using velnor::testing::TempDir;

const fs::path kStandin = VELNOR_TRAY_STANDIN;

// Polls a condition on files or processes until it holds or the limit passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<json::Value> read_record(const fs::path& path) {
    std::vector<json::Value> events;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (auto v = json::parse(line))
            events.push_back(std::move(*v));
    }
    return events;
}

std::string member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

std::size_t count(const fs::path& record, std::string_view method_or_event,
                  std::string_view path = {}) {
    std::size_t n = 0;
    for (const auto& e : read_record(record)) {
        if (path.empty())
            n += member(e, "event") == method_or_event;
        else
            n += member(e, "method") == method_or_event && member(e, "path") == path;
    }
    return n;
}

bool process_gone(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // Gone, or a zombie nobody has reaped yet.
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// The app installed in a folder of its own: `velnor` (a second name of the
// built program) and the stand-in as `velnor-node` beside it.
struct Installed {
    TempDir dir;
    fs::path app = dir.path / "app";
    fs::path home = dir.path / "home";
    fs::path runtime = dir.path / "run";
    fs::path record = dir.path / "record.jsonl";
    fs::path status = dir.path / "status.json";
    fs::path data = home / ".local/share/com.loomvale.velnor";
    fs::path log = home / ".local/state/com.loomvale.velnor/logs/node.log";

    Installed() {
        fs::create_directories(app);
        fs::create_directories(home);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        std::error_code ec;
        fs::create_hard_link(bin_dir() / "velnor", app / "velnor", ec);
        if (ec)
            fs::copy_file(bin_dir() / "velnor", app / "velnor");
        fs::copy_file(kStandin, app / "velnor-node");
        std::ofstream(status) << R"({"lending": true, "pool": {"state": "idle"}})";
    }

    ChildOptions options(std::map<std::string, std::optional<std::string>> extra = {}) const {
        ChildOptions o;
        o.cwd = dir.path;
        o.timeout = 60s;
        o.env = {{"HOME", home.string()},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_STATE_HOME", std::nullopt},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"XDG_RUNTIME_DIR", runtime.string()},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 {"STANDIN_PORT", std::nullopt},
                 {"STANDIN_RECORD", record.string()},
                 {"STANDIN_STATUS", status.string()},
                 {"STANDIN_OUTPUT", "1"},
                 {"STANDIN_IGNORE_SHUTDOWN", std::nullopt},
                 {"STANDIN_REFUSE_SETTINGS", std::nullopt}};
        for (auto& [k, v] : extra)
            o.env[k] = v;
        return o;
    }

    // The tray's status polls reached the node at least `n` times.
    bool polled(std::size_t n, std::chrono::milliseconds limit = 30s) const {
        return wait_for([&] { return count(record, "GET", "/status") >= n; }, limit);
    }
};

class TrayApp : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto& why = testing::private_network_failure())
            GTEST_SKIP() << "no private network for port 17080: " << *why;
    }
};

TEST_F(TrayApp, FirstStartRunsTheNodeAndTheStopSignalStopsItFirst) {
    Installed in;
    Child tray(in.app / "velnor", {}, in.options());
    ASSERT_TRUE(in.polled(2));
    const auto started = read_record(in.record);
    ASSERT_EQ(member(started.at(0), "event"), "started");
    EXPECT_EQ(started.at(0).find("args")->as_array(), json::Array{json::Value("pool")});
    // First run: both markers, start at login, and lending switched on.
    EXPECT_EQ(read_text(in.data / "login-default-set"), "1");
    EXPECT_EQ(read_text(in.data / "lend-default-set"), "1");
    EXPECT_TRUE(fs::exists(in.home / ".config/autostart/velnor.desktop"));
    ASSERT_TRUE(wait_for([&] { return count(in.record, "POST", "/control/settings") == 1; }, 20s));
    // The guard's name holds the user.
    EXPECT_TRUE(
        fs::exists(in.runtime / ("com.loomvale.velnor-" + std::to_string(::getuid()) + ".sock")));

    tray.signal(SIGTERM);
    const auto result = tray.wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(count(in.record, "POST", "/control/shutdown"), 1u);
    const std::string log = read_text(in.log);
    EXPECT_NE(log.find("stand-in node listening\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("last words\nnode exited: code Some(0) signal None\n")) << log;

    // The second start is not a first run.
    Child again(in.app / "velnor", {}, in.options());
    ASSERT_TRUE(in.polled(count(in.record, "GET", "/status") + 2));
    again.signal(SIGINT);
    EXPECT_EQ(again.wait().exit_code, 0);
    EXPECT_EQ(count(in.record, "POST", "/control/settings"), 1u);
}

TEST_F(TrayApp, ANodeThatIgnoresTheShutdownIsKilledWithinTwentyFiveSeconds) {
    Installed in;
    Child tray(in.app / "velnor", {}, in.options({{"STANDIN_IGNORE_SHUTDOWN", "1"}}));
    ASSERT_TRUE(in.polled(2));
    const auto begun = std::chrono::steady_clock::now();
    tray.signal(SIGTERM);
    const auto result = tray.wait();
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(count(in.record, "POST", "/control/shutdown"), 1u);
    EXPECT_TRUE(read_text(in.log).ends_with("node exited: code None signal Some(9)\n"))
        << read_text(in.log);
    // The wait is the whole 25 s before the kill (the limit of this test is 60 s).
    EXPECT_GE(took, 24s);
}

TEST_F(TrayApp, ANodeThatWasAlreadyRunningIsLeftAlone) {
    Installed in;
    Child node(in.app / "velnor-node", {"pool"}, in.options());
    ASSERT_TRUE(wait_for([&] { return count(in.record, "listening") == 1; }, 20s));
    Child tray(in.app / "velnor", {}, in.options());
    ASSERT_TRUE(in.polled(3));
    tray.signal(SIGTERM);
    EXPECT_EQ(tray.wait().exit_code, 0);
    EXPECT_EQ(count(in.record, "POST", "/control/shutdown"), 0u);
    EXPECT_EQ(count(in.record, "started"), 1u);
    EXPECT_FALSE(process_gone(node.pid()));
    EXPECT_FALSE(fs::exists(in.log));  // nothing of ours was started
    node.signal(SIGKILL);
}

TEST_F(TrayApp, ASecondStartRestartsTheAppOnlyWhenItsProgramWasReplaced) {
    Installed in;
    Child tray(in.app / "velnor", {}, in.options());
    ASSERT_TRUE(in.polled(2));

    // The same program started again: it ends at once and nothing changes.
    const auto second = velnor::testing::run_child(in.app / "velnor", {"--anything"}, in.options());
    EXPECT_EQ(second.exit_code, 0) << second.err;
    ASSERT_TRUE(in.polled(count(in.record, "GET", "/status") + 2));
    EXPECT_EQ(count(in.record, "POST", "/control/shutdown"), 0u);
    EXPECT_EQ(count(in.record, "started"), 1u);

    // An update replaces the program file; the next start makes the running
    // app stop its node and start the new program.
    fs::copy_file(bin_dir() / "velnor", in.app / "velnor.new");
    fs::rename(in.app / "velnor.new", in.app / "velnor");
    const auto third = velnor::testing::run_child(in.app / "velnor", {}, in.options());
    EXPECT_EQ(third.exit_code, 0) << third.err;
    // (The new app keeps the old one's output streams, so the old one is
    // watched by its process until the new one is stopped too.)
    EXPECT_TRUE(wait_for([&] { return process_gone(tray.pid()); }, 40s));
    EXPECT_EQ(count(in.record, "POST", "/control/shutdown"), 1u);
    // The new app starts a node of its own once the old one is gone.
    ASSERT_TRUE(wait_for([&] { return count(in.record, "started") == 2; }, 30s));
    pid_t new_tray = 0;
    for (const auto& e : read_record(in.record)) {
        if (member(e, "event") == "started")
            new_tray = static_cast<pid_t>(e.find("ppid")->as_u64());
    }
    ASSERT_NE(new_tray, tray.pid());
    ASSERT_TRUE(in.polled(count(in.record, "GET", "/status") + 1));
    ::kill(new_tray, SIGTERM);
    EXPECT_TRUE(wait_for([&] { return count(in.record, "POST", "/control/shutdown") == 2; }, 30s));
    EXPECT_TRUE(wait_for([&] { return process_gone(new_tray); }, 30s));
    const auto result = tray.wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(result.timed_out);
}

TEST_F(TrayApp, AnUpdateReplacesBothProgramsAndRestartsTheApp) {
    Installed in;
    testing::TestSigner signer;
    velnor::testing::LoopbackServer server;
    const fs::path marker = in.dir.path / "restarted";
    // The new app tells whether the old one had let go of its guard when it
    // started, then ends.
    const std::string new_app =
        "#!/bin/sh\n"
        "lock=\"$XDG_RUNTIME_DIR/com.loomvale.velnor-$(id -u).lock\"\n"
        "if flock -n \"$lock\" true; then state=released; else state=held; fi\n"
        "echo \"$state\" > \"$UPDATE_MARKER.tmp\"\n"
        "mv \"$UPDATE_MARKER.tmp\" \"$UPDATE_MARKER\"\n";
    const std::string new_node = read_text(kStandin) + "# updated\n";
    const std::string package =
        testing::make_package({{"velnor", new_app}, {"velnor-node", new_node}});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    server.on("/updates/linux-x86_64.json",
              velnor::testing::Reply{
                  200, R"({"version": "0.2.0", "url": ")" + base + R"(/velnor-0.2.0.tar.gz", )" +
                           R"("signature": ")" +
                           crypto::base64_encode(signer.sign(package, "version:0.2.0")) + R"("})"});
    server.on("/velnor-0.2.0.tar.gz", velnor::testing::Reply{200, package});

    // The node is up before the app, so the app asks it for its turn at once.
    Child node(in.app / "velnor-node", {"pool"}, in.options());
    ASSERT_TRUE(wait_for([&] { return count(in.record, "listening") == 1; }, 20s));
    Child tray(in.app / "velnor", {},
               in.options({{"VELNOR_TEST_TRAY_UPDATE_ENDPOINT",
                            base + "/updates/{{target}}-{{arch}}.json"},
                           {"VELNOR_TEST_TRAY_UPDATE_PUBKEY", signer.key_setting()},
                           {"VELNOR_TEST_TRAY_UPDATE_SECOND_MS", "1"},
                           {"UPDATE_MARKER", marker.string()}}));
    ASSERT_TRUE(wait_for([&] { return fs::exists(marker); }, 40s));
    EXPECT_EQ(read_text(marker), "released\n");
    const auto result = tray.wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(read_text(in.app / "velnor"), new_app);
    EXPECT_EQ(read_text(in.app / "velnor-node"), new_node);
    const std::string said[] = {
        "Update 0.2.0 found; downloading and checking its signature\n",
        "Update 0.2.0: the node gave this machine its turn\n",
        "Update 0.2.0 installed; stopping the node and restarting\n",
    };
    std::size_t at = 0;
    for (const std::string& line : said) {
        at = result.err.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << result.err;
    }
    EXPECT_EQ(count(in.record, "POST", "/control/update-turn"), 1u);
    EXPECT_EQ(count(in.record, "POST", "/control/update-report"), 2u);
    // Nothing but the two programs in the install folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(in.app))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"velnor", "velnor-node"}));
    node.signal(SIGKILL);
}

}  // namespace
}  // namespace velnor::tray

int main(int argc, char** argv) {
    // Before any thread: the namespace is per process.
    velnor::tray::testing::enter_private_network();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
