// Two real `velnor-node pool` processes serving one model together: a head
// and one worker, joined to the test hub, with the stand-in engines and the
// model fetched from the loopback file server. The worker's RPC server is
// reached through the hub's link relay and, in a second run, over a direct
// link between the two nodes; completions go through each node's local API
// to the stand-in head engine and back.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "engine_test_support.hpp"
#include "file_server_client.hpp"
#include "gguf_writer.hpp"
#include "local_api_test_client.hpp"
#include "pool_fixtures.hpp"
#include "protocol/crypto.hpp"
#include "protocol/json.hpp"
#include "real_engine_support.hpp"
#include "test_hub_client.hpp"
#include "test_waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::node::pool::seed::testing::GgufWriter;
using velnor::node::pool::seed::testing::kF32;
using velnor::testing::Child;
using velnor::testing::ChildOptions;
using velnor::testing::ChildResult;
using velnor::testing::EngineFolder;
using velnor::testing::FileServer;
using velnor::testing::HubEvent;
using velnor::testing::TempDir;
using velnor::testing::TestHub;

constexpr std::uint64_t kGeneration = 21;

// A JSON string literal of `text`.
std::string json_text(std::string_view text) {
    velnor::json::Writer w;
    w.string_value(text);
    return w.take();
}

// A chat completion posted to a node's local API.
velnor::testing::RawAnswer post_chat(std::uint16_t port, std::string body) {
    velnor::testing::RawRequest request;
    request.method = "POST";
    request.target = "/v1/chat/completions";
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(body);
    return velnor::testing::raw_exchange(port, request, 60s);
}

// The message content of a chat answer, or "" when there is none.
std::string answer_text(const std::string& body) {
    auto parsed = velnor::json::parse(body);
    if (!parsed)
        return {};
    const auto* choices = parsed->find("choices");
    if (choices == nullptr || !choices->is_array() || choices->as_array().empty())
        return {};
    const auto* message = choices->as_array().front().find("message");
    const auto* content = message != nullptr ? message->find("content") : nullptr;
    return content != nullptr && content->is_string() ? content->as_string() : std::string();
}

// A small GGUF model: two layers of two tensors each, and the output.
std::string model_bytes() {
    GgufWriter w;
    w.kv_string("general.architecture", "llama");
    const std::string block(256, '\x11');
    for (int layer = 0; layer < 2; ++layer) {
        w.tensor(fmt::format("blk.{}.attn_q.weight", layer), kF32, {8, 8},
                 std::string(256, static_cast<char>('a' + layer)));
        w.tensor(fmt::format("blk.{}.ffn_up.weight", layer), kF32, {8, 8}, block);
    }
    w.tensor("output.weight", kF32, {8, 8}, std::string(256, '\x7f'));
    return w.bytes();
}

// The served model: one file.
struct Model {
    std::string file;  // its name
    std::string bytes;
    std::string sha256 = velnor::crypto::sha256_hex(bytes);
    std::uint32_t context = 4096;

    std::string spec_json() const {
        return fmt::format(R"({{"id":"m","name":"m","rank":1,"license":"MIT","params_total_b":1,)"
                           R"("params_active_b":1,"context":{},"parallel":1,"overhead_pct":10,)"
                           R"("files":[{{"name":"{}","bytes":{},"sha256":"{}"}}]}})",
                           context, file, bytes.size(), sha256);
    }
    std::string catalog_toml(const std::string& url) const {
        return fmt::format(
            "[[model]]\nid = \"m\"\nname = \"m\"\nrank = 1\nlicense = \"MIT\"\n"
            "params_total_b = 1\nparams_active_b = 1\ncontext = {}\nparallel = 1\n"
            "overhead_pct = 10\n\n[[model.files]]\nname = \"{}\"\nbytes = {}\n"
            "sha256 = \"{}\"\nurls = [\"{}\"]\n",
            context, file, bytes.size(), sha256, url);
    }
};

std::optional<Model> model_from_file(const fs::path& path, std::uint32_t context) {
    auto bytes = velnor::platform::read_file(path);
    if (!bytes)
        return std::nullopt;
    return Model{.file = path.filename().string(), .bytes = std::move(*bytes), .context = context};
}

// One node: its folder, its ports and its process.
struct Node {
    std::string name;
    fs::path dir;
    std::uint16_t api_port = velnor::testing::free_port();
    std::uint16_t rpc_port = velnor::testing::free_port();
    std::uint16_t head_port = velnor::testing::free_port();
    std::unique_ptr<Child> child;
    std::string id;    // from its hello
    std::string peer;  // its direct-link address, from its hello
    std::uint64_t conn = 0;

    fs::path state() const { return dir / "state"; }
};

// What a chat answer must show.
enum class Engines { StandIn, Real };

class TwoNodes : public ::testing::Test {
  protected:
    TempDir dir;
    TestHub hub;
    Model model;
    fs::path engine_dir;
    Engines kind = Engines::StandIn;
    std::optional<FileServer> server;
    Node head = node_in("head");
    Node worker = node_in("worker");

    Node node_in(std::string name) const {
        Node node;
        node.dir = dir.path / name;
        node.name = std::move(name);
        return node;
    }

    // Serves the model from the loopback file server and writes the
    // catalog that names it there.
    void prepare(Model served, fs::path engines, Engines engines_kind) {
        model = std::move(served);
        engine_dir = std::move(engines);
        kind = engines_kind;
        fs::create_directories(dir.path / "served");
        ASSERT_TRUE(velnor::platform::write_file(dir.path / "served" / model.file, model.bytes));
        server.emplace(dir.path / "served");
        ASSERT_TRUE(velnor::platform::write_file(
            dir.path / "catalog.toml", model.catalog_toml(server->url("/" + model.file))));
    }

    void start(Node& node) {
        fs::create_directories(node.dir / "home");
        const std::string config = fmt::format(
            "[node]\ncoordinator_url = {}\n[node.pool]\nenabled = true\nlend = true\n"
            "state_dir = {}\nengine_dir = {}\nlocal_api_port = {}\nrpc_port = {}\n"
            "head_port = {}\nown_sources_only = false\n",
            json_text(hub.hub_url()), json_text(node.state().string()),
            json_text(engine_dir.string()), node.api_port, node.rpc_port, node.head_port);
        ASSERT_TRUE(velnor::platform::write_file(node.dir / "config.toml", config));
        ChildOptions o;
        o.cwd = node.dir;
        o.env = {{"HOME", (node.dir / "home").string()},
                 {"VELNOR_CONFIG", (node.dir / "config.toml").string()},
                 {"VELNOR_HUB", std::nullopt},
                 {"VELNOR_STATE_DIR", std::nullopt},
                 {"VELNOR_LOG", std::nullopt},
                 {"VELNOR_CATALOG", (dir.path / "catalog.toml").string()},
                 {"NO_COLOR", "1"}};
        o.timeout = 5min;
        const std::size_t from = hub.events().size();
        node.child = std::make_unique<Child>(velnor::testing::bin_dir() / "velnor-node",
                                             std::vector<std::string>{}, o);
        const auto hello = hub.wait_received("hello", 60s, from);
        ASSERT_TRUE(hello) << node.name << " said no hello";
        node.conn = hello->conn;
        const auto* msg = hello->msg();
        ASSERT_NE(msg, nullptr);
        node.id = msg->find("node_id")->as_string();
        if (const auto* peer = msg->find("peer"); peer != nullptr && peer->is_string())
            node.peer = peer->as_string();
    }

    // The roles of one serving copy, as the hub hands them out: the worker
    // first, the head once the worker's engine is ready (the head's engine
    // reaches its workers while it loads). With `direct`, each side names
    // the other's direct-link address.
    void assign(bool direct) {
        const std::string worker_role =
            fmt::format(R"({{"role":"worker","mem_limit_bytes":1048576{}}})",
                        direct ? ",\"head_peer\":" + json_text(head.peer) : "");
        const std::string head_role =
            fmt::format(R"({{"role":"head","peers":[{{"node_id":"{}","devices":1{}}}],)"
                        R"("split_bytes":[1048576,1048576]}})",
                        worker.id, direct ? ",\"peer\":" + json_text(worker.peer) : "");
        ASSERT_TRUE(
            hub.command(fmt::format("to {} assign {{\"generation\":{},\"model\":{},"
                                    "\"role\":{}}}",
                                    worker.id, kGeneration, model.spec_json(), worker_role)));
        velnor::testing::wait_until(
            [&] { return reported(worker, "ready") || reported(worker, "failed"); }, 120s);
        ASSERT_TRUE(reported(worker, "ready"))
            << fmt::format("{}", fmt::join(states_of(worker), ",")) << "\n"
            << stop(worker);
        ASSERT_TRUE(
            hub.command(fmt::format("to {} assign {{\"generation\":{},\"model\":{},"
                                    "\"role\":{}}}",
                                    head.id, kGeneration, model.spec_json(), head_role)));
    }

    // The engine states a node reported for the copy, in order.
    std::vector<std::string> states_of(const Node& node) const {
        std::vector<std::string> states;
        for (const HubEvent& e : hub.events()) {
            if (e.conn != node.conn || e.event != "received" || e.type() != "engine")
                continue;
            const auto* state = e.msg()->find("state");
            if (state != nullptr && e.msg()->find("generation")->as_u64() == kGeneration)
                states.push_back(state->find("state")->as_string());
        }
        return states;
    }

    bool reported(const Node& node, std::string_view state) const {
        const auto states = states_of(node);
        return std::find(states.begin(), states.end(), state) != states.end();
    }

    std::string stop(Node& node) {
        if (!node.child)
            return {};
        node.child->signal(SIGINT);
        const ChildResult r = node.child->wait();
        node.child.reset();
        EXPECT_EQ(r.exit_code, 0) << node.name << ":\n" << r.out << r.err;
        return r.out + r.err;
    }

    // Both roles Ready, stats from the head, and completions through both
    // local APIs, streamed and not.
    void serve_and_answer(bool direct) {
        start(worker);
        start(head);
        if (direct) {
            ASSERT_FALSE(worker.peer.empty()) << "the worker's hello names no direct address";
            ASSERT_FALSE(head.peer.empty()) << "the head's hello names no direct address";
        }
        assign(direct);
        if (::testing::Test::HasFatalFailure())
            return;
        velnor::testing::wait_until(
            [&] {
                return (reported(worker, "ready") && reported(head, "ready")) ||
                       reported(worker, "failed") || reported(head, "failed");
            },
            120s);
        const bool ready = reported(worker, "ready") && reported(head, "ready");
        ASSERT_TRUE(ready) << "worker: " << fmt::format("{}", fmt::join(states_of(worker), ","))
                           << " head: " << fmt::format("{}", fmt::join(states_of(head), ","))
                           << "\nworker output:\n"
                           << stop(worker) << "\nhead output:\n"
                           << stop(head);
        for (const Node* node : {&worker, &head}) {
            const auto states = states_of(*node);
            const auto starting = std::find(states.begin(), states.end(), "starting");
            const auto ready_at = std::find(states.begin(), states.end(), "ready");
            EXPECT_LT(starting, ready_at) << node->name << " reported no Starting before Ready";
        }

        // Stats from the head, the first at once and then every 5 s.
        std::vector<std::int64_t> stats_at;
        ASSERT_TRUE(velnor::testing::wait_until(
            [&] {
                stats_at.clear();
                for (const HubEvent& e : hub.events()) {
                    if (e.conn == head.conn && e.event == "received" && e.type() == "stats")
                        stats_at.push_back(e.ms);
                }
                return stats_at.size() >= 2;
            },
            30s));
        EXPECT_GE(stats_at[1] - stats_at[0], 4'000);

        // The worker's completions go to the copy's head, which the hub's
        // route names.
        ASSERT_TRUE(hub.command(fmt::format(
            R"(route 200 application/json {{"generation":{},"model_id":"m","model_name":"m",)"
            R"("head":"{}","context":{}}})",
            kGeneration, head.id, model.context)));
        for (const Node* node : {&head, &worker}) {
            SCOPED_TRACE(node->name);
            const auto plain = post_chat(node->api_port,
                                         R"({"model":"m","max_tokens":8,"temperature":0,)"
                                         R"("messages":[{"role":"user","content":"hello pool"}]})");
            EXPECT_EQ(plain.status, 200) << plain.body;
            const auto streamed = post_chat(
                node->api_port, R"({"model":"m","stream":true,"max_tokens":8,"temperature":0,)"
                                R"("messages":[{"role":"user","content":"a b c"}]})");
            EXPECT_EQ(streamed.status, 200) << streamed.body;
            EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;
            if (kind == Engines::StandIn) {
                EXPECT_NE(plain.body.find("echo: hello pool"), std::string::npos) << plain.body;
                EXPECT_NE(streamed.body.find("\" c\""), std::string::npos) << streamed.body;
            } else {
                EXPECT_FALSE(answer_text(plain.body).empty()) << plain.body;
                EXPECT_NE(streamed.body.find("\"content\":\""), std::string::npos) << streamed.body;
            }
        }

        // The head's stats carry the engine's own counters once it answered.
        EXPECT_TRUE(hub.wait_for(
            [&](const HubEvent& e) {
                if (e.conn != head.conn || e.event != "received" || e.type() != "stats")
                    return false;
                const auto* predicted = e.msg()->find("predicted_tokens_total");
                const auto* total = e.msg()->find("requests_total");
                return predicted != nullptr && predicted->as_u64() > 0 && total != nullptr &&
                       total->as_u64() >= 2;
            },
            30s))
            << "no stats with the engine's token counters";
    }

    // The relayed links of purpose "rpc": how many, and the bytes they
    // carried from the head to the worker.
    std::pair<std::size_t, std::uint64_t> rpc_links() {
        const auto listed = hub.command("links");
        EXPECT_TRUE(listed);
        auto parsed = velnor::json::parse(listed ? *listed : "[]");
        EXPECT_TRUE(parsed);
        std::size_t count = 0;
        std::uint64_t up = 0;
        if (parsed && parsed->is_array()) {
            for (const auto& link : parsed->as_array()) {
                const auto* purpose = link.find("purpose");
                if (purpose == nullptr || purpose->as_string() != "rpc")
                    continue;
                ++count;
                // The head's forwarder opens the link: "up" is head to worker.
                up += link.find("up")->as_u64();
            }
        }
        return {count, up};
    }
};

class StandInPair : public TwoNodes {
  protected:
    EngineFolder engines;
    void SetUp() override {
        prepare(Model{.file = "m.gguf", .bytes = model_bytes()}, engines.engines, Engines::StandIn);
    }
};

TEST_F(StandInPair, TheWorkerReachedThroughTheHubRelayServesWithTheHead) {
    serve_and_answer(false);
    // The head's RPC connection to the worker went through the hub.
    EXPECT_GE(rpc_links().first, 1u);
    const std::string head_out = stop(head);
    stop(worker);
    EXPECT_EQ(head_out.find("Direct link up"), std::string::npos) << head_out;
}

TEST_F(StandInPair, TheWorkerReachedDirectlyServesWithTheHead) {
    serve_and_answer(true);
    EXPECT_EQ(rpc_links().first, 0u);
    const std::string head_out = stop(head);
    stop(worker);
    EXPECT_NE(head_out.find("Direct link up"), std::string::npos) << head_out;
}

// Clients of the worker's local API that read the first three events of a
// streamed answer and then reset their connection, round after round: each
// request goes to the head over an API link through the hub, which the
// worker gives up while the rest of the answer is still on its way. The
// worker lives on, answers a whole request afterwards and stops cleanly.
TEST_F(StandInPair, TheWorkersApiOutlivesStreamedRequestsResetByTheirClients) {
    serve_and_answer(false);
    if (HasFatalFailure())
        return;
    constexpr int kRounds = 100;
    std::string words;
    for (int i = 0; i < 48; ++i)
        words += fmt::format("{}w{}", i == 0 ? "" : " ", i);
    velnor::testing::RawRequest request;
    request.method = "POST";
    request.target = "/v1/chat/completions";
    request.headers.emplace_back("content-type", "application/json");
    request.body = fmt::format(R"({{"model":"m","stream":true,"max_tokens":48,"temperature":0,)"
                               R"("messages":[{{"role":"user","content":{}}}]}})",
                               json_text(words));
    for (int round = 0; round < kRounds; ++round) {
        const auto partial =
            velnor::testing::raw_exchange_reset_after_events(worker.api_port, request, 3, 60s);
        ASSERT_EQ(partial.status, 200) << "round " << round << ": " << partial.raw << "\n"
                                       << stop(worker);
    }
    const auto whole = post_chat(worker.api_port, request.body);
    EXPECT_EQ(whole.status, 200) << whole.body;
    EXPECT_NE(whole.body.find("data: [DONE]"), std::string::npos) << whole.body;
    stop(head);
    stop(worker);
}

// The same with llama.cpp's own engines (scripts/real-engine) and a tiny
// model: the answers are generated text.
class RealPair : public TwoNodes {
  protected:
    std::optional<velnor::testing::RealEngines> real;
    void use(const fs::path& model_path) {
        auto served = model_from_file(model_path, 512);
        ASSERT_TRUE(served) << model_path;
        prepare(std::move(*served), real->engines, Engines::Real);
    }
    void SetUp() override { VELNOR_REAL_ENGINES_OR_SKIP(real); }
};

TEST_F(RealPair, TheWorkerReachedThroughTheHubRelayServesWithTheHead) {
    use(real->tiny_model);
    serve_and_answer(false);
    EXPECT_GE(rpc_links().first, 1u);
    stop(head);
    stop(worker);
}

TEST_F(RealPair, TheWorkerReachedDirectlyServesWithTheHead) {
    use(real->tiny_model);
    serve_and_answer(true);
    EXPECT_EQ(rpc_links().first, 0u);
    const std::string head_out = stop(head);
    stop(worker);
    EXPECT_NE(head_out.find("Direct link up"), std::string::npos) << head_out;
}

// A worker with the whole model on its disk puts the big tensor into its
// engine's cache itself: the head's engine announces it by hash and sends
// none of its bytes over the link.
TEST_F(RealPair, TheWorkerSeedsTheBigTensorAndTheLinkCarriesNoneOfIt) {
    use(real->seed_model);
    constexpr std::uint64_t kBigTensor = 16'384'000;  // token_embd of seed.gguf
    serve_and_answer(false);
    const auto [links, up] = rpc_links();
    EXPECT_GE(links, 1u);
    const std::string worker_out = stop(worker);
    const std::string head_out = stop(head);
    EXPECT_LT(up, kBigTensor) << "the big tensor's bytes went over the link\nworker:\n"
                              << worker_out << "\nhead:\n"
                              << head_out;
    EXPECT_EQ(worker_out.find("No tensor index"), std::string::npos) << worker_out;
}

}  // namespace
