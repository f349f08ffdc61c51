// The real `velnor-node pool` against the test hub's signed orders: each
// refusal logged with its exact text and acting on nothing, an accepted
// assignment started (and failing for want of engine programs), a kept one, and
// prefetches (with a stop in the middle of a download).
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "file_server_client.hpp"
#include "pool_fixtures.hpp"
#include "protocol/crypto.hpp"
#include "test_hub_client.hpp"

namespace {

using namespace std::chrono_literals;
using velnor::testing::Child;
using velnor::testing::ChildOptions;
using velnor::testing::FileServer;
using velnor::testing::TempDir;
using velnor::testing::TestHub;

constexpr std::string_view kAssignment = velnor::testing::kWorkerAssignment;

constexpr std::string_view kRefused =
    "WARN velnor_node::pool::session: Refused an order from the hub connection error=";

// `velnor-node pool` on a state folder in `dir`, joined to `hub`; with a
// `config` file, `velnor-node` as that file says instead.
Child start_node(const TempDir& dir, const TestHub& hub,
                 std::optional<std::string> catalog = std::nullopt,
                 std::optional<std::string> config = std::nullopt) {
    ChildOptions o;
    o.cwd = dir.path;
    const bool from_file = config.has_value();
    o.env = {{"HOME", (dir.path / "home").string()},
             {"VELNOR_CONFIG", std::move(config)},
             {"VELNOR_HUB", hub.hub_url()},
             {"VELNOR_STATE_DIR", std::nullopt},
             {"VELNOR_LOG", std::nullopt},
             {"VELNOR_CATALOG", std::move(catalog)},
             {"VELNOR_POOL_PONG_SECS", std::nullopt},
             {"NO_COLOR", "1"}};
    o.timeout = 60s;
    if (from_file)
        return Child(velnor::testing::bin_dir() / "velnor-node", {}, o);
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

    // An accepted assignment starts its role; this node has no engine
    // programs, so the start fails and the hub hears the failed engine.
    ASSERT_TRUE(hub.command("assign " + std::string(kAssignment)));
    EXPECT_TRUE(
        node.wait_for_output("Assignment failed generation=7 detail=engine binaries missing", 10s));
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

// A catalog model of one file "{id}.gguf", as the hub's orders carry it.
std::string model_json(std::string_view id, std::uint64_t bytes, std::string_view digest) {
    return R"({"id":")" + std::string(id) +
           R"(","name":"Tiny","rank":1,"license":"MIT","params_total_b":1,)"
           R"("params_active_b":1,"context":4096,"parallel":1,"overhead_pct":10,)"
           R"("files":[{"name":")" +
           std::string(id) + R"(.gguf","bytes":)" + std::to_string(bytes) + R"(,"sha256":")" +
           std::string(digest) + R"("}]})";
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
        return model_json(id, 5, digest);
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

// SIGINT while a prefetch downloads from a source that stalls (1 MiB, then
// nothing) or crawls (256 KiB a second): the node ends at once, not after
// the read time-out (a minute) or the rest of the file, and the part file
// keeps what came, ready for a resume.
TEST(PoolOrders, SigintDuringAPrefetchDownloadEndsTheNodeAndKeepsThePart) {
    constexpr std::uint64_t kBytes = 8 * 1024 * 1024;
    std::string bytes(kBytes, '\0');
    std::mt19937 rng(7);
    for (char& c : bytes)
        c = static_cast<char>(rng());
    const std::string digest = velnor::crypto::sha256_hex(bytes);

    struct Case {
        std::string name;
        std::string path;
        std::uint64_t wait_for_bytes;  // stop once the hub heard of this many
    };
    const Case cases[] = {
        {"stalled", "/f/hang=1048576/big.gguf", 1048576},
        {"slow", "/f/slow=262144/big.gguf", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directories(dir.path / "served");
        ASSERT_TRUE(velnor::platform::write_file(dir.path / "served" / "big.gguf", bytes));
        FileServer server(dir.path / "served");
        const std::string catalog =
            velnor::testing::catalog_model_toml("big", 1, kBytes, digest, {server.url(c.path)});
        ASSERT_TRUE(velnor::platform::write_file(dir.path / "catalog.toml", catalog));

        TestHub hub;
        // A node that may fetch from other sources than the operator's
        // mirror: through the configuration file, which says so.
        const std::string config = "[node]\ncoordinator_url = \"" + hub.hub_url() +
                                   "\"\n[node.pool]\nenabled = true\nstate_dir = \"" +
                                   (dir.path / "state").string() +
                                   "\"\nlocal_api_port = 0\nown_sources_only = false\n";
        ASSERT_TRUE(velnor::platform::write_file(dir.path / "config.toml", config));
        Child node = start_node(dir, hub, (dir.path / "catalog.toml").string(),
                                (dir.path / "config.toml").string());
        ASSERT_TRUE(node.wait_for_output("Joined pool", 20s));
        ASSERT_TRUE(node.wait_signal_caught(SIGINT, 10s));
        ASSERT_TRUE(hub.command(R"(order {"type":"prefetch","generation":3,"model":)" +
                                model_json("big", kBytes, digest) + "}"));
        std::uint64_t reported = 0;
        const auto progress = hub.wait_for(
            [&](const velnor::testing::HubEvent& e) {
                if (e.event != "received" || e.type() != "engine")
                    return false;
                const auto* state = e.msg()->find("state");
                const auto* done = state ? state->find("done_bytes") : nullptr;
                if (done == nullptr)
                    return false;
                reported = done->as_u64();
                return reported >= c.wait_for_bytes;
            },
            20s);
        if (!progress) {
            node.signal(SIGINT);
            FAIL() << "no download progress reached the hub:\n" << node.wait().out;
        }

        const auto signalled = std::chrono::steady_clock::now();
        node.signal(SIGINT);
        const auto r = node.wait();
        const auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Far below the minute of the read time-out and the half minute the
        // rest of the slow file would take; a sanitized node on a loaded
        // machine takes a second or two to end in any case.
        EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";

        const std::filesystem::path part = dir.path / "state" / "models" / "big" / "big.gguf.part";
        const auto kept = velnor::platform::read_file(part);
        ASSERT_TRUE(kept) << "no part file";
        EXPECT_GE(kept->size(), reported);
        EXPECT_LT(kept->size(), kBytes);
        EXPECT_EQ(*kept, bytes.substr(0, kept->size())) << "the part is not the file's start";
        if (c.name == "stalled") {
            EXPECT_EQ(kept->size(), 1048576u);
        }
    }
}

}  // namespace
