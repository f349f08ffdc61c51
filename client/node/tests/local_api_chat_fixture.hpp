// What the local API completion tests share: a pool node in the test
// process (its context, its real local API server on a runtime of its own,
// the test hub answering its route lookups and relaying its links) with a
// stand-in engine, which serves as this node's head engine or as a second
// node's; requests as a program on this machine sends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "context_test_support.hpp"
#include "fixtures/test_hub_key.hpp"
#include "head_standin_engine.hpp"
#include "head_test_client.hpp"
#include "loopback_test_support.hpp"
#include "models_test_support.hpp"
#include "pool/head/completion_check.hpp"
#include "pool/local_api/server.hpp"
#include "pool/local_api/sources.hpp"
#include "pool/roles/start_role.hpp"
#include "pool/session/session.hpp"
#include "pool/session/session_context.hpp"
#include "pool_fixtures.hpp"
#include "protocol/identity.hpp"
#include "runtime/runtime.hpp"
#include "test_hub_client.hpp"
#include "test_waits.hpp"

namespace velnor::node::pool::chat_testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using models::testing::LogCapture;
using velnor::testing::ChunkRead;
using velnor::testing::closed_port;
using velnor::testing::EngineScript;
using velnor::testing::EngineStep;
using velnor::testing::StandInEngine;
using velnor::testing::TempDir;
using velnor::testing::TestClient;
using velnor::testing::TestHub;
using velnor::testing::wait_until;
using velnor::testing::WholeAnswer;

inline constexpr std::string_view kKey = "sk-engine-5be1d07c93";
inline constexpr std::string_view kChat = "/v1/chat/completions";
inline constexpr std::string_view kPlain =
    R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
inline constexpr std::string_view kStreamed = R"({"messages":[],"stream":true})";
inline constexpr std::string_view kApiTarget = "velnor_node::pool::local_api: ";
inline constexpr std::uint64_t kGeneration = 8;

inline std::string route_json(const std::string& head, std::uint64_t generation) {
    return fmt::format(
        R"({{"generation":{},"model_id":"m","model_name":"M","head":"{}","context":4096}})",
        generation, head);
}

// A request to the local API as a program on this machine sends it.
inline std::string api_post(std::string_view target, std::string_view body,
                            const std::vector<std::string>& header_lines = {}) {
    std::string r = fmt::format(
        "POST {} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "content-length: {}\r\nconnection: close\r\n",
        target, body.size());
    for (const std::string& line : header_lines)
        r += line + "\r\n";
    return r + "\r\n" + std::string(body);
}

inline std::string pool_error(std::string_view message) {
    return head::error_response(0, message).body;
}

inline std::shared_ptr<PoolContext> make_ctx(const TempDir& dir, const std::string& hub_url,
                                             const std::string& name,
                                             runtime::CancellationToken shutdown,
                                             AnswerLimits answer_limits = {}) {
    auto init = velnor::testing::test_context_init(dir.path / name, name, hub_url);
    init.shutdown = std::move(shutdown);
    init.answer_limits = answer_limits;
    return make_pool_context(std::move(init));
}

inline std::shared_ptr<HeadEngine> make_head(const StandInEngine& engine, std::uint64_t generation,
                                             std::chrono::nanoseconds answer_limit = 10s,
                                             std::chrono::nanoseconds whole_answer_limit = 10s) {
    auto h = std::make_shared<HeadEngine>();
    h->base_url = engine.base_url();
    h->engine_key = std::string(kKey);
    h->answer_limit = answer_limit;
    h->whole_answer_limit = whole_answer_limit;
    h->generation = generation;
    return h;
}

// A role start that stands until its assignment ends: the head node's head
// engine is the stand-in, put in place by the test.
inline asio::awaitable<Result<RunningRole, std::string>> stand_until_stopped(
    runtime::CancellationToken cancel) {
    co_await cancel.wait();
    co_return Err(std::string("stopped"));
}

inline RoleStarter standing_role() {
    return
        [](std::shared_ptr<SessionContext>, protocol::Assignment, runtime::CancellationToken cancel,
           EventSender, std::uint64_t) { return stand_until_stopped(std::move(cancel)); };
}

// The port of the in-process local API, from its "Local API listening" line.
inline std::uint16_t listening_port(const LogCapture& logs) {
    std::uint16_t port = 0;
    wait_until([&] {
        const auto lines = logs.with("Local API listening addr=127.0.0.1:");
        if (lines.empty())
            return false;
        const std::string& line = lines.front();
        const auto at = line.find("127.0.0.1:") + 10;
        port = static_cast<std::uint16_t>(std::stoul(line.substr(at)));
        return true;
    });
    return port;
}

// A node in this process whose real hub session, joined to `hub`, takes the
// hub's "api" links: a head of generation kGeneration with `engine` as its
// head engine.
inline std::shared_ptr<PoolContext> start_head_node(runtime::Runtime& rt, TestHub& hub,
                                                    const TempDir& dir,
                                                    runtime::CancellationToken shutdown,
                                                    const StandInEngine& engine,
                                                    std::chrono::nanoseconds answer_limit = 10s) {
    auto head_ctx = make_ctx(dir, hub.hub_url(), "head", shutdown);
    SessionContextInit init;
    init.roles = velnor::node::pool::roles::engine_role_runtime();
    init.ctx = head_ctx;
    init.roles.start = standing_role();
    auto sctx = make_session_context(std::move(init));
    const std::size_t from = hub.events().size();
    SessionOptions options{.hub_order_key = std::string(velnor::testing::kTestHubKeyHex)};
    rt.spawn(run_session_loop(sctx, shutdown, std::move(options)), "head session");
    EXPECT_TRUE(hub.wait_received("hello", 10s, from));
    EXPECT_TRUE(hub.command("assign " + std::string(velnor::testing::kHeadAssignment)));
    EXPECT_TRUE(wait_until([&] { return head_ctx->engine.get().generation == kGeneration; }));
    head_ctx->head.set(make_head(engine, kGeneration, answer_limit));
    return head_ctx;
}

// One pool node in this process, with its local API served on a runtime of
// its own and a stand-in engine for a head engine.
class ChatNode : public ::testing::Test {
  protected:
    LogCapture logs;
    TempDir dir;
    TestHub hub;
    std::optional<runtime::Runtime> rt;
    runtime::CancellationToken shutdown;
    std::shared_ptr<PoolContext> ctx;
    std::unique_ptr<StandInEngine> engine;
    std::uint16_t port = 0;
    // This node's own, for the requests it forwards to a remote head.
    AnswerLimits caller_limits = {};

    void SetUp() override {
        auto built = runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 8});
        ASSERT_TRUE(built);
        rt.emplace(std::move(*built));
        ctx = make_ctx(dir, hub.hub_url(), "caller", shutdown, caller_limits);
        engine = std::make_unique<StandInEngine>();
        rt->spawn(local_api::serve_local_api(ctx, 0, shutdown), "local api");
        port = listening_port(logs);
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        // Whatever went wrong or right, the engine key is in no log line.
        EXPECT_EQ(logs.count(std::string(kKey)), 0u);
        shutdown.cancel();
        engine.reset();
        rt->shutdown();
    }

    void route_to(const std::string& head_id, std::uint64_t generation = kGeneration) {
        ASSERT_TRUE(hub.command("route 200 application/json " + route_json(head_id, generation)));
    }
    void route_to_self(std::uint64_t generation = kGeneration) {
        route_to(ctx->node_id, generation);
    }

    std::shared_ptr<HeadEngine> run_head(std::uint64_t generation = kGeneration,
                                         std::chrono::nanoseconds answer_limit = 10s,
                                         std::chrono::nanoseconds whole_answer_limit = 10s) {
        auto h = make_head(*engine, generation, answer_limit, whole_answer_limit);
        ctx->head.set(h);
        return h;
    }

    WholeAnswer ask(std::string_view body, std::string_view target = kChat,
                    const std::vector<std::string>& header_lines = {}) {
        TestClient client(port);
        client.send(api_post(target, body, header_lines));
        return client.read_answer();
    }

    // A second node that heads the serving copy (see start_head_node); the
    // route names it.
    std::shared_ptr<PoolContext> start_head_node(std::chrono::nanoseconds answer_limit = 10s) {
        auto head_ctx =
            chat_testing::start_head_node(*rt, hub, dir, shutdown, *engine, answer_limit);
        route_to(head_ctx->node_id);
        return head_ctx;
    }

    // The route lookups the hub has answered since event `from`.
    std::vector<velnor::testing::HubEvent> routes_asked(std::size_t from = 0) const {
        std::vector<velnor::testing::HubEvent> out;
        const auto all = hub.events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].event == "route")
                out.push_back(all[i]);
        return out;
    }
};

}  // namespace velnor::node::pool::chat_testing
