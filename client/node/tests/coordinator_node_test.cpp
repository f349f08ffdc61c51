// The real velnor-node in coordinator mode (no arguments) against a test
// coordinator: the error exit of a stop before registration, and an orderly
// stop while a chat task and a training script are running.
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "coordinator_test_support.hpp"
#include "loopback_test_support.hpp"

namespace velnor::node::coordinator {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using velnor::testing::Child;
using velnor::testing::ChildOptions;
using velnor::testing::TempDir;

// Starts the real program as a child process, with its home, configuration and working folder
// inside a temporary directory, and judges it by its exit code, its output and the requests that
// reach a loopback server. The first test gives it a coordinator address that refuses connections.
// The second scripts a coordinator and a local inference service, then interrupts the node while
// both kinds of work are under way. Files and routes have to be in place before the child starts,
// since it reads and calls them on its own schedule.
fs::path node_bin() {
    return velnor::testing::bin_dir() / "velnor-node";
}

// Writes the configuration and creates the working folder, so it has to run before the child
// starts. The callers declare dir before the child, so it is destroyed after it.
ChildOptions coordinator_mode(const TempDir& dir, const std::string& coordinator_url) {
    const fs::path config = dir.path / "config.toml";
    write_text(config, "[node]\ncoordinator_url = \"" + coordinator_url +
                           "\"\npoll_interval_ms = 20\nmax_concurrent_tasks = 1\n");
    fs::create_directories(dir.path / "work");
    ChildOptions o;
    o.cwd = dir.path / "work";
    o.timeout = std::chrono::seconds(60);
    // HOME lies inside the temporary folder, so the node finds the model files and the node id
    // that a test puts there, not those of the user running it.
    o.env = {{"HOME", (dir.path / "home").string()},
             {"VELNOR_CONFIG", config.string()},
             {"VELNOR_LOG", std::nullopt},
             {"VIRTUAL_ENV", std::nullopt},
             {"NO_COLOR", "1"}};
    return o;
}

TEST(CoordinatorNode, StopBeforeRegistrationExitsWithTheLastError) {
    TempDir dir;
    const std::string url = "http://127.0.0.1:" + std::to_string(velnor::testing::closed_port());
    Child child(node_bin(), {}, coordinator_mode(dir, url));
    // The signal must wait for the first failed attempt, because the exit reports that attempt's
    // error.
    ASSERT_TRUE(child.wait_for_output("Connection failed: ", std::chrono::seconds(20)));
    child.signal(SIGINT);
    const auto r = child.wait();
    EXPECT_EQ(r.exit_code, 1);
    // Only the beginning is compared, since the rest is the reason the connection failed. Standard
    // error shows the error's quoted form, Transport("..."), while the log below has the readable
    // one.
    EXPECT_TRUE(
        r.err.starts_with("Error: Transport(\"Register failed: error sending request for "
                          "url (" +
                          url + "/api/v1/node/register)"))
        << r.err;
    EXPECT_NE(
        r.out.find("ERROR velnor_node: Connection failed: Transport error: Register failed: "),
        std::string::npos);
    // Attempt 1 waits 2 seconds, the first step of the registration back-off.
    EXPECT_NE(r.out.find("attempt=1 delay_secs=2"), std::string::npos) << r.out;
}

// A script that records its pid, tells the test it runs, then sleeps far
// past any test.
constexpr const char* kSleepingScript = R"PY(import os, time, urllib.request
with open("pid.tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename("pid.tmp", "pid")
urllib.request.urlopen(open("notify_url").read(), data=b"", timeout=10).read()
time.sleep(600)
)PY";

// Binds the local inference service's own port, so it runs alone.
TEST(CoordinatorNode, StopWithWorkInFlightDeregistersWaitsAndLeavesNoChild) {
    TempDir dir;
    TestHttpServer local(18000);
    Gate gate;
    local.on("/generate", TestHttpServer::Handler([&gate](const Seen&) {
                 // Holds the chat task open until the test releases it. The limit of 50 s outlasts
                 // the 40 s allowed for the script to start, and it keeps a failed test from
                 // blocking for good.
                 gate.wait(std::chrono::seconds(50));
                 return Reply{200, R"({"text":"done","tokens":1})"};
             }));
    TestHttpServer coord;
    coord.on("/api/v1/node/register",
             Reply{200, R"({"node_id":"b1","heartbeat_interval_secs":30})"});
    // The first poll hands out the task and later ones report none, so exactly one submit is
    // expected. An atomic cannot be copied; the shared pointer keeps one count across copies of
    // the handler.
    coord.on("/api/v1/node/poll",
             TestHttpServer::Handler([n = std::make_shared<std::atomic<int>>(0)](const Seen&) {
                 return ++*n == 1
                            ? Reply{200,
                                    R"({"has_task":true,"task":{"task_id":"t1","prompt":"Hi"}})"}
                            : Reply{200, R"({"has_task":false})"};
             }));
    coord.on("/api/v1/node/submit", Reply{200, "{}"});
    coord.on("/api/v1/node/deregister", Reply{200, "{}"});
    coord.on("/api/v1/layer-training/claim", Reply{200, R"({"assignment":["j1",0,1,0,1]})"});
    coord.on("/api/v1/layer-training/shard/0/1",
             Reply{200, R"({"instruction":"i","response":"r"})"});
    auto options = coordinator_mode(dir, coord.base());
    // The same folder model_folder_text gives for this HOME.
    const fs::path model = dir.path / "home" / ".velnor" / "qwen2.5-7b";
    write_text(model / "model.safetensors.index.json", "{}");
    write_text(model / "tokenizer.json", "{}");
    // With pool mode off the node's name is its node id.
    write_text(dir.path / "home" / ".velnor" / "node_id", "bin-node");
    write_text(dir.path / "work" / "training" / "train_layer_lora.py", kSleepingScript);
    coord.on("/script-started", Reply{200, "{}"});
    // The script opens notify_url and writes pid by relative name, so both belong in the child's
    // working folder.
    write_text(dir.path / "work" / "notify_url", coord.base() + "/script-started");

    Child child(node_bin(), {}, options);
    // Both waits come before the signal, so the chat request and the script are known to be
    // running when the stop begins.
    ASSERT_TRUE(local.wait_count("/generate", 1));
    // The first claim goes out 10 s after the worker started.
    ASSERT_TRUE(coord.wait_count("/script-started", 1, std::chrono::seconds(40)));
    // The script renames its finished pid file before it notifies the test, so the number read
    // here is complete. It serves the last check, where signal 0 sends nothing and fails with
    // ESRCH once the process is gone.
    const int script_pid = std::stoi(read_text(dir.path / "work" / "pid"));

    child.signal(SIGINT);
    // Deregistration has to arrive while the gate is still shut, which shows that it does not wait
    // for the task. Opening the gate any earlier would prove nothing.
    ASSERT_TRUE(coord.wait_count("/api/v1/node/deregister", 1));
    EXPECT_TRUE(coord.seen("/api/v1/node/submit").empty()) << "the task is still running";
    gate.open();
    const auto r = child.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const auto seen = coord.seen();
    EXPECT_EQ(seen.front().body,
              R"({"hardware_info":"","max_concurrent_tasks":1,"models":["qwen2.5-7b"],)"
              R"("node_name":"bin-node"})");
    EXPECT_EQ(coord.seen("/api/v1/node/deregister").at(0).body, R"({"node_id":"b1"})");
    ASSERT_EQ(coord.seen("/api/v1/node/submit").size(), 1u);
    // The beginning is left out because duration_ms varies from run to run.
    EXPECT_TRUE(coord.seen("/api/v1/node/submit")[0].body.ends_with(
        R"("response_text":"done\n\n<!-- CLUSTER_META:  -->","success":true,"task_id":"t1"})"));
    // Requests after registration carry the id the coordinator gave out, b1, not the node's own
    // name.
    EXPECT_EQ(coord.seen("/api/v1/layer-training/claim").at(0).body, R"({"node_id":"b1"})");
    const auto stopped = r.out.find("Node stopped.");
    EXPECT_NE(stopped, std::string::npos) << r.out;
    // find gives npos, the largest value, for a missing line, so this comparison also fails when
    // the message was not printed.
    EXPECT_LT(r.out.find("Deregistered from coordinator"), stopped);
    // The websocket worker was started, and ended before the node did.
    EXPECT_NE(r.out.find("Connecting WebSocket..."), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("WS worker shutting down"), stopped) << r.out;
    // The training script went with the node.
    EXPECT_TRUE(::kill(script_pid, 0) != 0 && errno == ESRCH) << script_pid;
}

}  // namespace
}  // namespace velnor::node::coordinator
