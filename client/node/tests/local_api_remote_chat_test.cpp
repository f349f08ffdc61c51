// Completions through the local API answered by a remote head: carried
// over "api" links that the test hub relays to a second node, whose head
// proxy answers from the stand-in engine. One loopback forwarder per head
// and generation, replaced for a new generation; at most four requests
// forwarded at once; one retry after a fresh route when the head link
// fails, then 502 "pool head: {}"; no answer within this node's limits is
// an error at once; the forwarder's port refuses callers the API's guard
// refuses, on every request of a kept-alive connection. Last, the real
// `velnor-node pool` as the caller.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_api_chat_fixture.hpp"
#include "local_api_test_client.hpp"
#include "pool/local_api/guard.hpp"

namespace velnor::node::pool::chat_testing {
namespace {

using velnor::testing::AnswerHead;

// A copy of the cached forwarder, taken under its lock.
std::optional<LocalForwarder> cached_forwarder(PoolContext& ctx) {
    std::optional<LocalForwarder> copy;
    EXPECT_TRUE(wait_until([&] {
        auto locked = ctx.local_forwarder.lock.try_lock();
        if (!locked)
            return false;
        copy = ctx.local_forwarder.forwarder;
        return true;
    }));
    return copy;
}

std::uint16_t port_of(const std::string& addr) {
    return static_cast<std::uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
}

bool takes_connections(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
}

// The "api" links opened at the hub since event `from`.
std::size_t links_opened(const std::vector<velnor::testing::HubEvent>& events,
                         std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t i = from; i < events.size(); ++i)
        n += events[i].event == "link" &&
                     events[i].text("path").find("&purpose=api&") != std::string::npos
                 ? 1
                 : 0;
    return n;
}

using RemoteHead = ChatNode;

TEST_F(RemoteHead, AnswersComeThroughTheHubLinkAndShareOneForwarder) {
    auto head_ctx = start_head_node();
    engine->then(EngineScript::json(200, R"({"id":"remote"})"));
    const WholeAnswer plain = ask(kPlain, kChat, {"accept: application/json"});
    EXPECT_EQ(plain.head.status, 200u);
    EXPECT_EQ(plain.body, R"({"id":"remote"})");
    EXPECT_EQ(plain.head.header("x-accel-buffering"), "no");
    EXPECT_EQ(plain.head.header("content-type"), "application/json; charset=utf-8");
    ASSERT_EQ(engine->requests().size(), 1u);
    // The body went unchanged; the head's proxy applied the token cap.
    const velnor::testing::SeenRequest seen = engine->requests().at(0);
    EXPECT_EQ(seen.body,
              R"({"max_tokens":32768,"messages":[{"content":"hi","role":"user"}],"model":"m"})");
    EXPECT_EQ(seen.header("authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(seen.header("accept"), "application/json");

    auto opened = hub.wait_event("link", 5s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text("path"),
              "/pool/v1/link?to=" + head_ctx->node_id + "&purpose=api&generation=8");
    EXPECT_EQ(opened->text("node"), ctx->node_id);
    const auto first = cached_forwarder(*ctx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->head, head_ctx->node_id);
    EXPECT_EQ(first->generation, kGeneration);

    // Streamed: each piece as the engine sends it, under a remote slot.
    engine->then(EngineScript::sse({EngineStep::chunk("data: 1\n\n"), EngineStep::wait_go(),
                                    EngineStep::chunk("data: 2\n\n")}));
    {
        TestClient client(port);
        client.send(api_post(kChat, kStreamed, {"accept: text/event-stream"}));
        const AnswerHead answer = client.read_head();
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("content-type"), "text/event-stream");
        EXPECT_EQ(answer.header("x-accel-buffering"), "no");
        EXPECT_EQ(client.read_chunk().data, "data: 1\n\n");
        EXPECT_EQ(ctx->remote_slots.available(), remote_slot_count - 1);
        engine->go();
        EXPECT_EQ(client.read_chunk().data, "data: 2\n\n");
        EXPECT_EQ(client.read_chunk().kind, ChunkRead::Kind::end);
    }
    EXPECT_TRUE(wait_until([&] { return ctx->remote_slots.available() == remote_slot_count; }));

    // The head's own refusals come back as it sent them.
    const WholeAnswer refused = ask("{");
    EXPECT_EQ(refused.head.status, 400u);
    EXPECT_EQ(refused.body, pool_error("body must be JSON"));

    const auto still = cached_forwarder(*ctx);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->addr, first->addr);
    EXPECT_EQ(routes_asked().size(), 1u);
}

// An answer of the head is no failure of the link: its 502 comes back as it
// was sent, but for "x-velnor-retry", and nothing is retried.
TEST_F(RemoteHead, TheHeadsFailuresComeBackWithoutItsRetryMark) {
    auto head_ctx = start_head_node();
    const std::string dead_url = fmt::format("http://127.0.0.1:{}", closed_port());
    head_ctx->head.get()->base_url = dead_url;  // before any request reads it
    const WholeAnswer answer = ask(kPlain);
    EXPECT_EQ(answer.head.status, 502u);
    EXPECT_EQ(answer.body, pool_error("engine: error sending request for url (" + dead_url +
                                      "/v1/chat/completions)"));
    EXPECT_EQ(answer.head.header("x-velnor-retry"), std::nullopt);
    EXPECT_EQ(logs.count("Head link failed"), 0u);
    EXPECT_EQ(routes_asked().size(), 1u);
}

// A route of a new generation replaces the forwarder (the old one stops
// taking connections). The head refuses links of that generation: the
// first failure logs one warning and asks the hub again, the second is the
// answer, and the new forwarder stays.
TEST_F(RemoteHead, ANewGenerationReplacesTheForwarderAndASecondFailureIsTheAnswer) {
    auto head_ctx = start_head_node();
    ASSERT_EQ(ask(kPlain).head.status, 200u);
    const auto old = cached_forwarder(*ctx);
    ASSERT_TRUE(old);

    ASSERT_TRUE(hub.command("link-wait 200"));
    route_to(head_ctx->node_id, kGeneration + 1);
    clear_cached_routes(local_api::route_lookup(ctx));  // as thirty seconds would
    const std::size_t from = hub.events().size();
    const WholeAnswer answer = ask(kPlain);
    const auto now = cached_forwarder(*ctx);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->generation, kGeneration + 1);
    EXPECT_NE(now->addr, old->addr);
    EXPECT_EQ(answer.head.status, 502u);
    EXPECT_EQ(answer.body, pool_error("pool head: error sending request for url (http://" +
                                      now->addr + "/v1/chat/completions)"));
    EXPECT_EQ(logs.count(std::string(kApiTarget) + "Head link failed; refreshing route error="),
              1u);
    EXPECT_EQ(routes_asked(from).size(), 2u);
    EXPECT_EQ(links_opened(hub.events(), from), 2u);
    EXPECT_TRUE(old->stop.is_cancelled());
    EXPECT_FALSE(takes_connections(port_of(old->addr)));
    EXPECT_EQ(engine->requests().size(), 1u);
    EXPECT_EQ(ctx->remote_slots.available(), remote_slot_count);
}

// Four answers being relayed hold all four remote slots: a fifth request
// reaches the head only once one of them has ended.
TEST_F(RemoteHead, AFifthRequestWaitsForOneOfFourToEnd) {
    start_head_node();
    std::vector<std::unique_ptr<TestClient>> streams;
    for (int i = 0; i < 4; ++i) {
        engine->then(EngineScript::sse(
            {EngineStep::head(), EngineStep::wait_go(), EngineStep::chunk("data: b\n\n")}));
        streams.push_back(std::make_unique<TestClient>(port));
        streams.back()->send(api_post(kChat, kStreamed));
        ASSERT_EQ(streams.back()->read_head().status, 200u);
    }
    EXPECT_EQ(ctx->remote_slots.available(), 0u);
    engine->then(EngineScript::json(200, R"({"id":"fifth"})"));
    TestClient fifth(port);
    fifth.send(api_post(kChat, kPlain));
    ASSERT_TRUE(wait_until([&] { return ctx->remote_slots.waiting() == 1; }))
        << "the fifth request did not wait for a slot";
    EXPECT_EQ(engine->requests().size(), 4u) << "the fifth request did not wait";

    // One of the four ends (whichever the engine lets go first).
    engine->go();
    const WholeAnswer answer = fifth.read_answer();
    EXPECT_EQ(answer.head.status, 200u);
    EXPECT_EQ(answer.body, R"({"id":"fifth"})");
    EXPECT_EQ(engine->requests().size(), 5u);
    for (int i = 0; i < 3; ++i)
        engine->go();
    for (auto& stream : streams) {
        EXPECT_EQ(stream->read_chunk().data, "data: b\n\n");
        EXPECT_EQ(stream->read_chunk().kind, ChunkRead::Kind::end);
    }
    EXPECT_TRUE(wait_until([&] { return ctx->remote_slots.available() == remote_slot_count; }));
}

// The forwarder's port is as reachable as the API's: a caller that the
// API's guard would refuse is refused there too, before anything goes to
// the hub.
TEST_F(RemoteHead, TheForwarderRefusesCallersTheApiGuardRefuses) {
    start_head_node();
    ASSERT_EQ(ask(kPlain).head.status, 200u);
    const auto forwarder = cached_forwarder(*ctx);
    ASSERT_TRUE(forwarder);
    const std::uint16_t forwarder_port = port_of(forwarder->addr);
    const std::size_t links = links_opened(hub.events());

    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {{{"host", "attacker.example"}}, 403},
        {{{"host", "127.0.0.1.attacker.example:80"}}, 403},
        {{{"host", forwarder->addr}, {"origin", "http://attacker.example"}}, 403},
        {{}, 403},
        {{{"host", forwarder->addr}, {"origin", "http://localhost:5173"}}, 200},
    };
    for (const Case& c : cases) {
        velnor::testing::RawRequest request;
        request.method = "POST";
        request.target = std::string(kChat);
        request.headers = c.headers;
        request.headers.emplace_back("content-type", "application/json");
        request.body = std::string(kPlain);
        const velnor::testing::RawAnswer answer =
            velnor::testing::raw_exchange(forwarder_port, request);
        EXPECT_EQ(answer.status, c.status) << request.bytes().substr(0, 300);
        if (c.status == 403) {
            EXPECT_EQ(answer.body, local_api::guard_refusal);
            EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
        }
    }
    // Only the admitted caller reached the head.
    EXPECT_EQ(links_opened(hub.events()), links + 1);
    EXPECT_EQ(engine->requests().size(), 2u);
}

// A request as a caller writes it to the forwarder's port: the chat path,
// the header lines given, and a JSON body for a POST.
std::string forwarded_request(std::string_view method, const std::vector<std::string>& lines) {
    std::string r = std::string(method) + " " + std::string(kChat) + " HTTP/1.1\r\n";
    for (const std::string& line : lines)
        r += line + "\r\n";
    if (method == "POST")
        r += "content-type: application/json\r\ncontent-length: " + std::to_string(kPlain.size()) +
             "\r\n";
    r += "\r\n";
    if (method == "POST")
        r += kPlain;
    return r;
}

// Not only a connection's first request meets the guard: each one after it
// on the same kept-alive connection does too, and one that fails it is
// answered 403 after the answers before it and never reaches the head.
TEST_F(RemoteHead, EveryRequestOfAKeptAliveConnectionMeetsTheGuard) {
    start_head_node();
    ASSERT_EQ(ask(kPlain).head.status, 200u);
    const auto forwarder = cached_forwarder(*ctx);
    ASSERT_TRUE(forwarder);
    const std::uint16_t forwarder_port = port_of(forwarder->addr);
    const std::string local_host = "host: " + forwarder->addr;

    struct Case {
        std::string shown;
        std::string first_method;
        unsigned first_status;            // 0: may be lost (see below)
        std::vector<std::string> second;  // the second request's header lines
        unsigned second_status;
        bool in_one_write;  // both requests sent at once (the first a GET: see below)
    };
    const std::vector<Case> cases = {
        {"a GET, then a foreign Host and Origin",
         "GET",
         405,
         {"host: evil.example", "origin: http://evil.example"},
         403,
         false},
        {"a completion, then a foreign Origin",
         "POST",
         200,
         {local_host, "origin: http://evil.example"},
         403,
         false},
        {"a completion, then a Host under a foreign name",
         "POST",
         200,
         {"host: 127.0.0.1.evil.example"},
         403,
         false},
        {"a completion, then no Host", "POST", 200, {}, 403, false},
        {"a completion, then another from a local page",
         "POST",
         200,
         {local_host, "origin: http://localhost:5173"},
         200,
         false},
    };
    for (const Case& c : cases) {
        const std::size_t engine_saw = engine->requests().size();
        const std::string first = forwarded_request(c.first_method, {local_host});
        const std::string second = forwarded_request("POST", c.second);
        TestClient client(forwarder_port);
        ASSERT_TRUE(client.send(c.in_one_write ? first + second : first)) << c.shown;
        if (c.first_status != 0) {
            EXPECT_EQ(client.read_answer().head.status, c.first_status) << c.shown;
        }
        if (!c.in_one_write) {
            ASSERT_TRUE(client.send(second)) << c.shown;
        }
        WholeAnswer answer = client.read_answer();
        if (c.in_one_write && answer.head.status == 405)
            answer = client.read_answer();
        EXPECT_EQ(answer.head.status, c.second_status) << c.shown;
        const bool refused = c.second_status == 403;
        if (refused) {
            EXPECT_EQ(answer.body, local_api::guard_refusal) << c.shown;
            EXPECT_EQ(answer.head.header("content-type"), "text/plain; charset=utf-8") << c.shown;
            EXPECT_TRUE(client.at_end()) << c.shown;
        }
        const std::size_t completions = (c.first_method == "POST" ? 1u : 0u) + (refused ? 0u : 1u);
        EXPECT_EQ(engine->requests().size(), engine_saw + completions) << c.shown;
    }
}

// A head whose engine takes requests and never answers them: this node's
// own limits end the wait, with an error and no second attempt (the head
// may still be working on it).
class SilentRemoteHead : public RemoteHead {
  protected:
    SilentRemoteHead() {
        caller_limits = AnswerLimits{.answer = 1s, .whole_answer = 1s, .link_allowance = 0s};
    }
};

TEST_F(SilentRemoteHead, NoAnswerInTheLimitIsAnErrorWithoutARetry) {
    start_head_node(60s);
    const struct {
        std::string_view what;
        std::string_view body;
    } cases[] = {{"streamed", kStreamed}, {"not streamed", kPlain}};
    for (const auto& c : cases) {
        engine->then(EngineScript::sse({EngineStep::hang()}));
        const WholeAnswer answer = ask(c.body);
        EXPECT_EQ(answer.head.status, 502u) << c.what;
        EXPECT_EQ(answer.body, pool_error("pool head: no answer in 1 s")) << c.what;
        EXPECT_EQ(answer.head.header("x-velnor-retry"), std::nullopt) << c.what;
        EXPECT_TRUE(wait_until([&] { return ctx->remote_slots.available() == remote_slot_count; }))
            << c.what;
    }
    EXPECT_EQ(logs.count("Head link failed"), 0u);
    EXPECT_EQ(routes_asked().size(), 1u);
    EXPECT_EQ(engine->requests().size(), 2u);
}

// The head would wait ten minutes for the next piece; this node's limit
// cuts the answer and gives its slot back long before.
TEST_F(SilentRemoteHead, AnAnswerStallingAfterItsFirstPieceIsCut) {
    start_head_node(600s);
    engine->then(EngineScript::sse({EngineStep::chunk("data: 1\n\n"), EngineStep::hang()}));
    TestClient client(port);
    client.send(api_post(kChat, kStreamed));
    EXPECT_EQ(client.read_head().status, 200u);
    EXPECT_EQ(client.read_chunk().data, "data: 1\n\n");
    EXPECT_EQ(client.read_chunk().kind, ChunkRead::Kind::cut);
    EXPECT_TRUE(wait_until([&] { return ctx->remote_slots.available() == remote_slot_count; }));
}

// ---- The real program as the caller --------------------------------------------------

// `velnor-node pool` with its local API, and a head node of its pool in
// the test process.
class RealNodeCaller : public ::testing::Test {
  protected:
    LogCapture logs;
    velnor::testing::LocalApiNode node;
    std::optional<runtime::Runtime> rt;
    runtime::CancellationToken shutdown;
    std::unique_ptr<StandInEngine> engine = std::make_unique<StandInEngine>();
    std::uint16_t port = 0;

    void SetUp() override {
        port = node.wait_listening();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(node.hub.wait_received("hello", 20s));
        auto built = runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 4});
        ASSERT_TRUE(built);
        rt.emplace(std::move(*built));
    }

    void TearDown() override {
        EXPECT_EQ(logs.count(std::string(kKey)), 0u);
        shutdown.cancel();
        engine.reset();
        rt->shutdown();
    }

    std::size_t warnings() {
        node.wait_line("\x01flush\x01", 50ms);
        const std::string& out = node.node->output();
        std::size_t n = 0;
        for (auto at = out.find(kWarning); at != std::string::npos; at = out.find(kWarning, at + 1))
            ++n;
        return n;
    }

    static constexpr std::string_view kWarning =
        "WARN velnor_node::pool::local_api: Head link failed; refreshing route error=error "
        "sending request for url (http://127.0.0.1:";
};

TEST_F(RealNodeCaller, FailsOverToAFreshRouteAndStreamsFromTheRemoteHead) {
    // A head that is not in the pool: its links are refused.
    const std::string absent(64, 'e');
    ASSERT_TRUE(node.hub.command("route 200 application/json " + route_json(absent, kGeneration)));
    TestClient first(port);
    first.send(api_post(kChat, kPlain));
    const WholeAnswer failed = first.read_answer();
    EXPECT_EQ(failed.head.status, 502u);
    EXPECT_TRUE(failed.body.starts_with(
        R"({"error":{"message":"pool head: error sending request for url (http://127.0.0.1:)"))
        << failed.body;
    EXPECT_EQ(warnings(), 1u);
    std::size_t lookups = 0;
    for (const auto& e : node.hub.events())
        lookups += e.event == "route" ? 1 : 0;
    EXPECT_EQ(lookups, 2u);

    // The hub now names a head that answers: the cached route fails once
    // more, the fresh one leads there.
    auto head_ctx = start_head_node(*rt, node.hub, node.dir, shutdown, *engine);
    ASSERT_TRUE(node.hub.command("route 200 application/json " +
                                 route_json(head_ctx->node_id, kGeneration)));
    engine->then(EngineScript::json(200, R"({"id":"after the refresh"})"));
    TestClient second(port);
    second.send(api_post(kChat, kPlain));
    const WholeAnswer answered = second.read_answer();
    EXPECT_EQ(answered.head.status, 200u);
    EXPECT_EQ(answered.body, R"({"id":"after the refresh"})");
    EXPECT_EQ(warnings(), 2u);

    engine->then(EngineScript::sse({EngineStep::chunk("data: 1\n\n"), EngineStep::wait_go(),
                                    EngineStep::chunk("data: 2\n\n")}));
    TestClient streamed(port);
    streamed.send(api_post(kChat, kStreamed));
    EXPECT_EQ(streamed.read_head().status, 200u);
    EXPECT_EQ(streamed.read_chunk().data, "data: 1\n\n");
    engine->go();
    EXPECT_EQ(streamed.read_chunk().data, "data: 2\n\n");
    EXPECT_EQ(streamed.read_chunk().kind, ChunkRead::Kind::end);
    EXPECT_EQ(engine->requests().size(), 2u);
}

}  // namespace
}  // namespace velnor::node::pool::chat_testing
