// The tray app's update turn through the real program and the test hub: the
// lease request and the hub's grant, the lease file and the next start's
// hello, a version that does not parse, and shutdown during a refused turn.
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "local_api_test_client.hpp"
#include "protocol/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = velnor::json;
using velnor::testing::HubEvent;
using velnor::testing::LocalApiNode;
using velnor::testing::raw_exchange;
using velnor::testing::RawAnswer;
using velnor::testing::RawRequest;

RawRequest turn_request(std::string_view version) {
    RawRequest r;
    r.method = "POST";
    r.target = "/control/update-turn";
    r.headers = {{"host", "localhost:17080"}, {"content-type", "application/json"}};
    json::Value body = json::Value::object();
    body.set("version", version);
    r.body = json::to_text(body);
    return r;
}

// The states of the update_check messages the hub received, in order.
std::vector<std::string> reported_states(const velnor::testing::TestHub& hub) {
    std::vector<std::string> out;
    for (const HubEvent& e : hub.events()) {
        if (e.event == "received" && e.type() == "update_check")
            out.push_back(e.msg()->find("state")->as_string());
    }
    return out;
}

TEST(LocalApiUpdateTurn, TheHubsGrantLetsTheAppGoAndTheNextHelloNamesTheLease) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();
    ASSERT_TRUE(n.node->wait_for_output("Joined pool", 20s));

    RawAnswer answer;
    std::thread app([&] { answer = raw_exchange(port, turn_request("v0.1.40"), 30s); });
    const auto request = n.hub.wait_received("update_lease", 20s);
    ASSERT_TRUE(request) << n.node->output();
    EXPECT_EQ(json::to_text(*request->msg()), R"({"type":"update_lease","version":"v0.1.40"})");
    ASSERT_TRUE(n.hub.command(R"(order {"type":"update_lease","granted":true,"retry_secs":30})"));
    app.join();
    EXPECT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(answer.body, R"({"go":true})");

    const std::string lease =
        velnor::platform::read_file(n.state_dir() / "update-lease.json").value_or("");
    EXPECT_TRUE(lease.starts_with(R"({"granted_unix":)")) << lease;
    EXPECT_TRUE(lease.ends_with(R"(,"version":"v0.1.40"})")) << lease;
    EXPECT_FALSE(n.wait_line("The desktop app asks for its update turn version=v0.1.40").empty());
    ASSERT_TRUE(n.hub.wait_for(
        [](const HubEvent& e) {
            return e.type() == "update_check" &&
                   e.msg()->find("state")->as_string() == "restarting";
        },
        10s));
    EXPECT_EQ(reported_states(n.hub), (std::vector<std::string>{"waiting_for_turn", "restarting"}));

    // The next start tells the hub which lease it holds.
    const std::size_t from = n.hub.events().size();
    n.restart();
    EXPECT_EQ(n.ended.exit_code, 0) << n.ended.err;
    const auto hello = n.hub.wait_received("hello", 20s, from);
    ASSERT_TRUE(hello);
    const json::Value* held = hello->msg()->find("lease");
    ASSERT_TRUE(held && held->is_object()) << json::to_text(*hello->msg());
    EXPECT_EQ(held->find("version")->as_string(), "v0.1.40");
    EXPECT_LE(held->find("age_secs")->as_u64(), 60u);
}

TEST(LocalApiUpdateTurn, AVersionThatDoesNotParseAsksNothing) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();
    ASSERT_TRUE(n.node->wait_for_output("Joined pool", 20s));
    for (const std::string version : {"word", "", "1.2", "1.2.x"}) {
        const RawAnswer a = raw_exchange(port, turn_request(version));
        EXPECT_EQ(a.status, 400) << version;
        EXPECT_EQ(a.body, R"({"error":{"message":"bad version","type":"pool_error"}})");
    }
    // A report after them reaches the hub first: nothing came before it.
    RawRequest report;
    report.method = "POST";
    report.target = "/control/update-report";
    report.headers = {{"host", "localhost"}, {"content-type", "application/json"}};
    report.body = R"({"state":"marker"})";
    EXPECT_EQ(raw_exchange(port, report).status, 200);
    ASSERT_TRUE(n.hub.wait_received("update_check", 10s));
    for (const HubEvent& e : n.hub.events()) {
        EXPECT_NE(e.type(), "update_lease");
    }
    EXPECT_EQ(reported_states(n.hub), std::vector<std::string>{"marker"});
}

TEST(LocalApiUpdateTurn, ShutdownAfterARefusalAnswers503AndTheNodeStops) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();
    ASSERT_TRUE(n.node->wait_for_output("Joined pool", 20s));

    RawAnswer answer;
    std::thread app([&] { answer = raw_exchange(port, turn_request("0.1.40"), 30s); });
    ASSERT_TRUE(n.hub.wait_received("update_lease", 20s));
    ASSERT_TRUE(n.hub.command(R"(order {"type":"update_lease","granted":false,"retry_secs":30})"));
    // The refusal starts a pause of two minutes or more, which the shutdown
    // ends. The node says nothing on a refusal; it takes the hub's frames in
    // order, so its word on an unsigned message sent next shows that the
    // refusal has been taken.
    ASSERT_TRUE(n.hub.command(R"(bare {"type":"release","generation":0})"));
    ASSERT_TRUE(n.node->wait_for_output("Refused an unsigned order", 10s));
    RawRequest stop;
    stop.method = "POST";
    stop.target = "/control/shutdown";
    stop.headers = {{"host", "127.0.0.1"}};
    stop.body = "ignored";
    const RawAnswer stopping = raw_exchange(port, stop);
    EXPECT_EQ(stopping.status, 200);
    EXPECT_EQ(stopping.body, R"({"stopping":true})");
    app.join();
    EXPECT_EQ(answer.status, 503) << answer.raw;
    EXPECT_EQ(answer.body, R"({"error":{"message":"shutting down","type":"pool_error"}})");
    const auto r = n.node->wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Shutdown requested through the local API"), std::string::npos);
    EXPECT_FALSE(velnor::platform::read_file(n.state_dir() / "update-lease.json"));
    EXPECT_EQ(reported_states(n.hub), std::vector<std::string>{"waiting_for_turn"});
}

}  // namespace
