// `velnor-node ctl` against the real node and the test hub: every command,
// what it prints, its exit status, and what the node then holds.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "local_api_test_client.hpp"
#include "protocol/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = velnor::json;
using velnor::testing::ChildOptions;
using velnor::testing::ChildResult;
using velnor::testing::LocalApiNode;
using velnor::testing::RawRequest;

// Each call starts a new velnor-node process that shares nothing with the running node but the
// port, so what a later call reads back must have been held by the node itself. The result keeps
// standard output, standard error and the exit status apart, because the tests check them
// separately.
ChildResult ctl(std::uint16_t port, std::vector<std::string> words) {
    std::vector<std::string> args = {"ctl", "--api-port", std::to_string(port)};
    args.insert(args.end(), words.begin(), words.end());
    ChildOptions o;
    // NO_COLOR keeps colour codes out of output that is compared byte for byte. The proxy variable
    // points away from the node's port, so a ctl that obeyed it for a loopback address would fail
    // these tests.
    o.env = {{"NO_COLOR", "1"}, {"http_proxy", "http://127.0.0.1:9"}};
    // Longer than the 30 given to the wait command, so ctl's own limit runs out before the child
    // is stopped.
    o.timeout = 60s;
    return velnor::testing::run_child(velnor::testing::bin_dir() / "velnor-node", args, o);
}

// The member at a path of object keys, or nullptr.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* cur = &v;
    for (const std::string_view key : path) {
        // A value that is not an object ends the walk just as a missing key does: the path
        // {"update", "state"} over {"update":"idle"} gives nullptr. The result points into v, so v
        // must outlive it.
        cur = cur->is_object() ? cur->find(key) : nullptr;
        if (cur == nullptr)
            return nullptr;
    }
    return cur;
}

// The text is encoded as a JSON string, so quotes inside it come out escaped. A refusal that is
// itself JSON, such as {"error":...}, is therefore expected as "{\"error\":...}" after the prefix.
std::string error_line(std::string_view text) {
    return "Error: " + json::to_text(json::Value(std::string(text))) + "\n";
}

TEST(LocalApiCtl, EveryCommandWorksAgainstTheRunningNode) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();

    // wait: until the node has joined the hub, then the status.
    {
        // This goes first because it returns only after the join, so the commands that follow do
        // not race the node's start.
        const ChildResult r = ctl(port, {"wait", "30"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto status = json::parse(r.out);
        ASSERT_TRUE(status) << r.out;
        const json::Value* connected = at(*status, {"engine", "connected"});
        ASSERT_TRUE(connected && connected->is_bool());
        EXPECT_TRUE(connected->as_bool());
    }
    {
        const ChildResult r = ctl(port, {"status"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("{\n  \"")) << r.out;  // pretty, keys sorted
        auto status = json::parse(r.out);
        ASSERT_TRUE(status) << r.out;
        EXPECT_EQ(json::to_text(*at(*status, {"update", "state"})), "\"idle\"");
        // 64 characters of id and the two quotes that to_text puts around a string.
        EXPECT_EQ(json::to_text(*at(*status, {"node_id"})).size(), 66u);
    }
    {
        const ChildResult r = ctl(port, {"logs"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto logs = json::parse(r.out);
        ASSERT_TRUE(logs && logs->is_object()) << r.out;
        EXPECT_TRUE(logs->find("engines_dir")) << r.out;
    }

    struct Case {
        std::vector<std::string> words;
        std::string member;  // of the settings summary
        std::string shown;
    };
    // Fractions pass through a 32-bit float and print as a double, so 0.3 becomes
    // 0.30000001192092896. Values out of range are clamped and not refused: 0.05 rises to 0.1,
    // 0.95 falls to 0.9 and -1 becomes 0.0. Both switches are set each way, so a command that did
    // nothing could not pass by matching the default.
    const std::vector<Case> settings = {
        {{"lend", "on"}, "lending", "true"},
        {{"lend", "off"}, "lending", "false"},
        {{"share", "0.3"}, "memory_fraction", "0.30000001192092896"},
        {{"share", "0.05"}, "memory_fraction", "0.10000000149011612"},
        {{"ram", "0.95"}, "ram_fraction", "0.8999999761581421"},
        {{"ram", "-1"}, "ram_fraction", "0.0"},
        {{"battery", "off"}, "pause_on_battery", "false"},
        {{"battery", "yes"}, "pause_on_battery", "true"},
    };
    for (const Case& c : settings) {
        const std::string shown = c.words[0] + " " + c.words[1];
        const ChildResult r = ctl(port, c.words);
        ASSERT_EQ(r.exit_code, 0) << shown << "\n" << r.err;
        auto summary = json::parse(r.out);
        ASSERT_TRUE(summary) << r.out;
        // The count is exact, so a member added to or taken from the summary must be matched here.
        ASSERT_EQ(summary->as_object().size(), 9u) << r.out;
        EXPECT_EQ(json::to_text(*summary->find(c.member)), c.shown) << shown;
        // The node holds it: the status says the same.
        const ChildResult status = ctl(port, {"status"});
        auto doc = json::parse(status.out);
        ASSERT_TRUE(doc) << status.out << status.err;
        EXPECT_EQ(json::to_text(*doc->find(c.member)), c.shown) << shown;
    }

    const std::string id = "lvw_" + std::string(64, 'e');
    // The whole of standard error is compared. The first three texts are pool_error objects in
    // JSON, quoted once more by error_line; the last three are plain sentences about a missing or
    // malformed word.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
        {{"update"},
         error_line(R"({"error":{"message":"not a headless install: the desktop app updates )"
                    R"(itself, a source build does not","type":"pool_error"}})")},
        {{"wallet", "lvwsec_" + std::string(40, '7')},
         error_line(R"({"error":{"message":"wallet: that is a wallet SECRET. A node only needs )"
                    R"(the public id (lvw_...). Remove the secret from this machine.",)"
                    R"("type":"pool_error"}})")},
        {{"wallet", "lvw_12"},
         error_line(R"({"error":{"message":"wallet must be a public wallet id: lvw_ and 64 hex )"
                    R"(characters","type":"pool_error"}})")},
        {{"wallet"}, error_line("wallet needs an id: lvw_ and 64 hex")},
        {{"lend", "maybe"}, error_line("expected on or off")},
        {{"share", "half"}, error_line("expected a number such as 0.5")},
    };
    for (const auto& [words, err] : refusals) {
        const ChildResult r = ctl(port, words);
        EXPECT_EQ(r.exit_code, 1) << words[0];
        EXPECT_EQ(r.err, err) << words[0];
        EXPECT_EQ(r.out, "");
    }
    {
        const ChildResult r = ctl(port, {"wallet", "  LVW_" + std::string(64, 'E') + " "});
        EXPECT_EQ(r.exit_code, 1);  // the prefix is lower case only
        // Surrounding spaces are dropped and the hex digits are lowered: 64 times E is stored as
        // 64 times e, which is what id holds.
        const ChildResult ok = ctl(port, {"wallet", "  lvw_" + std::string(64, 'E') + " "});
        ASSERT_EQ(ok.exit_code, 0) << ok.err;
        EXPECT_EQ(ok.out, "{\n  \"wallet\": \"" + id + "\"\n}\n");
        // A missing file reads as an empty string here and fails the comparison instead of
        // stopping the test.
        EXPECT_EQ(velnor::platform::read_file(n.state_dir() / "wallet").value_or(""), id + "\n");
    }

    // Once the node has stopped, ctl says where it looked.
    RawRequest stop;
    stop.method = "POST";
    stop.target = "/control/shutdown";
    EXPECT_EQ(velnor::testing::raw_exchange(port, stop).status, 200);
    // The process must be gone before the last ctl call, or that call might still find the port
    // open.
    const auto ended = n.node->wait();
    EXPECT_EQ(ended.exit_code, 0);
    // The wallet secret refused above must not have been written to the node's output.
    EXPECT_EQ(ended.out.find("lvwsec_"), std::string::npos);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";
    const ChildResult r = ctl(port, {"status"});
    EXPECT_EQ(r.exit_code, 1);
    // The address appears twice: once in front, from ctl, and once inside the text of the failed
    // request.
    EXPECT_EQ(r.err, error_line(url + ": error sending request for url (" + url +
                                ") (is the node running? see `velnor-node ctl --help`)"));
}

}  // namespace
