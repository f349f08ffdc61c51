// The real `velnor-node pool` against the test hub's signed orders: each
// refusal logged with its exact text and acting on nothing, an accepted
// assignment started (and failing at the role seam), and a kept one.
#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "pool_fixtures.hpp"
#include "test_hub_client.hpp"

namespace {

using namespace std::chrono_literals;
using velnor::testing::Child;
using velnor::testing::ChildOptions;
using velnor::testing::TempDir;
using velnor::testing::TestHub;

constexpr std::string_view kAssignment = velnor::testing::kWorkerAssignment;

constexpr std::string_view kRefused =
    "WARN velnor_node::pool::session: Refused an order from the hub connection error=";

// `velnor-node pool` on a state folder in `dir`, joined to `hub`.
Child start_node(const TempDir& dir, const TestHub& hub,
                 std::optional<std::string> catalog = std::nullopt) {
    ChildOptions o;
    o.cwd = dir.path;
    o.env = {{"HOME", (dir.path / "home").string()},
             {"VELNOR_CONFIG", std::nullopt},
             {"VELNOR_HUB", hub.hub_url()},
             {"VELNOR_STATE_DIR", std::nullopt},
             {"VELNOR_LOG", std::nullopt},
             {"VELNOR_CATALOG", std::move(catalog)},
             {"VELNOR_POOL_PONG_SECS", std::nullopt},
             {"NO_COLOR", "1"}};
    o.timeout = 60s;
    return Child(velnor::testing::bin_dir() / "velnor-node",
                 {"pool", "--state-dir", (dir.path / "state").string(), "--api-port", "0"}, o);
}

TEST(PoolOrders, EveryBadOrderIsRefusedWithItsTextAndGoodOnesAct) {
    TempDir dir;
    TestHub hub;
    Child node = start_node(dir, hub);
    ASSERT_TRUE(node.wait_for_output("Joined pool", 20s));

    ASSERT_TRUE(hub.command(R"(bare {"type":"release","generation":7})"));
    EXPECT_TRUE(node.wait_for_output("Refused an unsigned order\n", 10s));

    // An accepted assignment starts its role; the role seam fails it and
    // the hub hears the failed engine.
    ASSERT_TRUE(hub.command("assign " + std::string(kAssignment)));
    EXPECT_TRUE(node.wait_for_output(
        "Assignment failed generation=7 detail=this build cannot run engine roles yet", 10s));
    EXPECT_TRUE(hub.wait_received("engine", 10s));

    struct Case {
        std::string command;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"replay", "the order is replayed\n"},
        {"expired 301", "the order has expired\n"},
        {"wrong-node", "the order is for another node or session\n"},
        {"bad-sig", "the order's signature does not verify\n"},
        {"malformed", "the order is malformed: "},
        {R"(order {"type":"reject","reason":"x"})", "the order is malformed: not an order\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(hub.command(c.command)) << c.command;
        EXPECT_TRUE(node.wait_for_output(std::string(kRefused) + c.log, 10s)) << c.command;
    }
    ASSERT_TRUE(hub.command("garbage"));

    // 299 s past its expiry an order still passes: the same assignment is
    // kept, nothing restarts.
    ASSERT_TRUE(
        hub.command("expired 299 {\"type\":\"assign\"," + std::string(kAssignment.substr(1))));
    EXPECT_TRUE(node.wait_for_output("Assignment kept through the reconnect generation=7", 10s));

    EXPECT_TRUE(node.wait_signal_caught(SIGINT, 10s));
    node.signal(SIGINT);
    const auto r = node.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only the one accepted assignment ever started a role.
    std::size_t starts = 0;
    for (auto at = r.out.find("Assignment failed"); at != std::string::npos;
         at = r.out.find("Assignment failed", at + 1))
        ++starts;
    EXPECT_EQ(starts, 1u) << r.out;
}

TEST(PoolOrders, PrefetchFetchesAKnownModelAheadAndIgnoresOthers) {
    TempDir dir;
    constexpr std::string_view kDigest =
        "5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5";  // of "12345"
    const std::string catalog = velnor::testing::catalog_model_toml("tiny", 1, 5, kDigest);
    ASSERT_TRUE(velnor::platform::write_file(dir.path / "catalog.toml", catalog));
    std::filesystem::create_directories(dir.path / "state" / "models" / "tiny");
    ASSERT_TRUE(velnor::platform::write_file(dir.path / "state" / "models" / "tiny" / "tiny.gguf",
                                             "12345"));

    TestHub hub;
    Child node = start_node(dir, hub, (dir.path / "catalog.toml").string());
    ASSERT_TRUE(node.wait_for_output("Joined pool", 20s));

    auto model = [&](std::string_view id, std::string_view digest) {
        return R"({"id":")" + std::string(id) +
               R"(","name":"Tiny","rank":1,"license":"MIT","params_total_b":1,)"
               R"("params_active_b":1,"context":4096,"parallel":1,"overhead_pct":10,)"
               R"("files":[{"name":"tiny.gguf","bytes":5,"sha256":")" +
               std::string(digest) + R"("}]})";
    };
    constexpr std::string_view kUnknown =
        "WARN velnor_node::pool::session: Prefetch of a model this node does not know; ignored "
        "model=";
    // A model the catalog does not hold, and one whose files differ from
    // the catalog's: both ignored.
    ASSERT_TRUE(hub.command(R"(order {"type":"prefetch","generation":4,"model":)" +
                            model("other", kDigest) + "}"));
    EXPECT_TRUE(node.wait_for_output(std::string(kUnknown) + "other\n", 10s));
    ASSERT_TRUE(hub.command(R"(order {"type":"prefetch","generation":4,"model":)" +
                            model("tiny", std::string(64, 'a')) + "}"));
    EXPECT_TRUE(node.wait_for_output(std::string(kUnknown) + "tiny\n", 10s));

    // The known model is already on disk: it is verified, not downloaded.
    const auto before = hub.events().size();
    ASSERT_TRUE(hub.command(R"(order {"type":"prefetch","generation":3,"model":)" +
                            model("tiny", kDigest) + "}"));
    EXPECT_TRUE(node.wait_for_output(
        "Head of a forming copy: fetching the model now generation=3 model=tiny", 10s));
    EXPECT_TRUE(node.wait_for_output("Model fetched ahead of the head's role model=tiny", 10s));
    const auto progress = hub.wait_received("engine", 10s, before);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->msg()->find("generation")->as_u64(), 3u);

    EXPECT_TRUE(node.wait_signal_caught(SIGINT, 10s));
    node.signal(SIGINT);
    const auto r = node.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("Prefetch failed"), std::string::npos) << r.out;
}

}  // namespace
