// Completions through the local API answered by this node's own head
// engine (a stand-in engine in the test), and the answers of route lookups
// that lead nowhere: the checked body and the engine key on the way in, the
// answer relayed as it comes (streamed piece by piece), the failures in the
// pool-error shape, the refresh of a route whose head is of another
// generation, the pool-unavailable answer, trusted routes on their own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_api_chat_fixture.hpp"
#include "protocol/json.hpp"

namespace velnor::node::pool::chat_testing {
namespace {

// ---- This node's own head --------------------------------------------------------------

TEST_F(ChatNode, LocalHeadAnswersWithTheCheckedBodyAndTheEngineKey) {
    // The handle is kept because the counters read at the end of the test belong to this head. The
    // route must name this node, or the request would not be answered by its own engine.
    auto head = run_head();
    route_to_self();
    struct Case {
        std::string_view body;
        std::string sent;  // what the engine receives
    };
    // The body is rewritten before it is sent on: members come out in name order and the answer
    // length is capped at 32768. So 100000 becomes 32768 and 500 stays, while 0, -5 and 1.5 are
    // replaced by the cap. A "max_completion_tokens" is capped in place and no "max_tokens" is
    // added beside it; "n_predict" does not count as a limit, so it passes unchanged and
    // "max_tokens" is added.
    const std::vector<Case> cases = {
        {kPlain, R"({"max_tokens":32768,"messages":[{"content":"hi","role":"user"}],"model":"m"})"},
        {R"({"max_tokens":100000})", R"({"max_tokens":32768})"},
        {R"({"max_tokens":500})", R"({"max_tokens":500})"},
        {R"({"max_tokens":0})", R"({"max_tokens":32768})"},
        {R"({"max_tokens":-5})", R"({"max_tokens":32768})"},
        {R"({"max_tokens":1.5})", R"({"max_tokens":32768})"},
        {R"({"n_predict":64})", R"({"max_tokens":32768,"n_predict":64})"},
        {R"({"max_completion_tokens":70000})", R"({"max_completion_tokens":32768})"},
    };
    // The row's index goes into the engine's answer, so an answer relayed to the wrong request
    // would show as a wrong id.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        engine->then(EngineScript::json(200, R"({"id":"cmpl-)" + std::to_string(i) + R"("})"));
        const WholeAnswer answer = ask(cases[i].body, kChat, {"accept: application/json"});
        EXPECT_EQ(answer.head.status, 200u) << cases[i].body;
        EXPECT_EQ(answer.body, R"({"id":"cmpl-)" + std::to_string(i) + R"("})");
        EXPECT_EQ(answer.head.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(answer.head.header("x-accel-buffering"), "no");
        // One engine request per question, so nothing was sent twice. It has to be an ASSERT,
        // since the next line reads entry i.
        ASSERT_EQ(engine->requests().size(), i + 1);
        const velnor::testing::SeenRequest seen = engine->requests().at(i);
        EXPECT_EQ(seen.body, cases[i].sent) << cases[i].body;
        EXPECT_EQ(seen.target, kChat);
        // The headers handed to ask hold only "accept"; the bearer key is put on by the node on
        // the way to the engine.
        EXPECT_EQ(seen.header("authorization"), "Bearer " + std::string(kKey));
        EXPECT_EQ(seen.header("content-type"), "application/json");
        EXPECT_EQ(seen.header("accept"), "application/json");
    }
    // Text completions go the same way; a query is left behind.
    engine->then(EngineScript::json(200, R"({"choices":[]})"));
    EXPECT_EQ(ask(R"({"prompt":"x"})", "/v1/completions?debug=1").head.status, 200u);
    EXPECT_EQ(engine->requests().back().target, "/v1/completions");

    // Eight rows and the text completion: nine requests counted.
    EXPECT_EQ(head->requests_total.load(), cases.size() + 1);
    // The count may drop a moment after the client has read its last byte, so the test polls for
    // it instead of reading it once.
    EXPECT_TRUE(wait_until([&] { return head->requests_in_flight.load() == 0; }));
    // One lookup: the route is cached for the requests that follow.
    EXPECT_EQ(routes_asked().size(), 1u);
}

TEST_F(ChatNode, LocalHeadStreamsEachPieceAsTheEngineSendsIt) {
    auto head = run_head();
    route_to_self();
    // The script stops at wait_go after its first piece and goes on only when the test calls go,
    // which makes the order of events certain without any sleeping.
    engine->then(EngineScript::sse({EngineStep::chunk("data: 1\n\n"), EngineStep::wait_go(),
                                    EngineStep::chunk("data: 2\n\n")}));
    // A raw client is used here because ask returns the answer only once it is whole, which would
    // hide when the pieces arrive.
    TestClient client(port);
    client.send(api_post(kChat, kStreamed, {"accept: text/event-stream"}));
    const auto answer = client.read_head();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "text/event-stream");
    EXPECT_EQ(answer.header("cache-control"), "no-cache");
    EXPECT_EQ(answer.header("x-accel-buffering"), "no");
    EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
    // The first piece arrives while the engine still holds the second.
    const ChunkRead first = client.read_chunk();
    EXPECT_EQ(first.kind, ChunkRead::Kind::chunk);
    EXPECT_EQ(first.data, "data: 1\n\n");
    // A request stays in flight until its stream is over, not merely until the answer's head is
    // out.
    EXPECT_EQ(head->requests_in_flight.load(), 1u);
    // Released only after the first piece has been read: a relay that collected the whole answer
    // first would have had nothing to deliver up to this point.
    engine->go();
    const ChunkRead second = client.read_chunk();
    EXPECT_EQ(second.data, "data: 2\n\n");
    // A proper end of the chunked body, as opposed to the cut a client sees when the stream breaks
    // off.
    EXPECT_EQ(client.read_chunk().kind, ChunkRead::Kind::end);
    EXPECT_TRUE(wait_until([&] { return head->requests_in_flight.load() == 0; }));
    EXPECT_EQ(engine->requests().at(0).header("accept"), "text/event-stream");
}

TEST_F(ChatNode, LocalHeadFailuresAnswerInThePoolErrorShape) {
    route_to_self();
    // Both limits are one second, so the two rows with a hanging engine finish quickly; the "1 s"
    // in their expected messages comes from here.
    auto head = run_head(kGeneration, 1s, 1s);
    struct Case {
        std::string_view what;
        // Run right before the row's request, since a script serves the next engine request and
        // the last row changes the head itself.
        std::function<void()> arrange;
        std::string_view body;
        unsigned status;
        std::string message;
        // The expected "x-velnor-retry" header. Only the row where no connection to the engine can
        // be made has it; the rows where the engine took the request and then hung or answered
        // badly do not.
        std::optional<std::string> retry;
    };
    // A port with no listener, so the connection is refused at once and no limit has to run out.
    const std::string dead_url = fmt::format("http://127.0.0.1:{}", closed_port());
    const std::vector<Case> cases = {
        {"not JSON", [] {}, "{", 400, "body must be JSON", std::nullopt},
        {"not an object", [] {}, "[1]", 400, "body must be a JSON object", std::nullopt},
        {"an answer HTTP cannot carry",
         [&] {
             // The status and the body are fine here; the control byte in the header value alone
             // turns the engine's 200 into a 502.
             EngineScript s = EngineScript::json(200, "{}");
             s.headers.push_back("cache-control: a\x01z");
             engine->then(std::move(s));
         },
         kPlain, 502, "bad engine response", std::nullopt},
        {"no answer head within the answer limit",
         [&] { engine->then(EngineScript::sse({EngineStep::hang()})); }, kStreamed, 502,
         "engine: no answer in 1 s", std::nullopt},
        {"no whole answer within its limit",
         [&] { engine->then(EngineScript::json(200, "{}", {EngineStep::hang()})); }, kPlain, 502,
         "engine: no answer in 1 s", std::nullopt},
        {"engine down", [&] { head->base_url = dead_url; }, kPlain, 502,
         "engine: error sending request for url (" + dead_url + "/v1/chat/completions)", "1"},
    };
    // The order of the rows matters: the last one points the head at the dead address, and the
    // requests before it need the working engine.
    for (const Case& c : cases) {
        c.arrange();
        const WholeAnswer answer = ask(c.body);
        EXPECT_EQ(answer.head.status, c.status) << c.what;
        EXPECT_EQ(answer.body, pool_error(c.message)) << c.what;
        EXPECT_EQ(answer.head.header("content-type"), "application/json") << c.what;
        EXPECT_EQ(answer.head.header("x-velnor-retry"), c.retry) << c.what;
        // Failed requests must give back their place in the count as well, and this is checked
        // before the next row adds to it.
        EXPECT_TRUE(wait_until([&] { return head->requests_in_flight.load() == 0; })) << c.what;
    }
    // The engine's own error statuses pass through as they are.
    head->base_url = engine->base_url();
    // The base URL has to be put back first, as the head still points at the dead port. The body
    // of this 429 is not in the pool-error shape, which shows that the answer is relayed and not
    // rebuilt.
    engine->then(EngineScript::json(429, R"({"error":"busy"})", {}, "application/json"));
    const WholeAnswer busy = ask(kPlain);
    EXPECT_EQ(busy.head.status, 429u);
    EXPECT_EQ(busy.body, R"({"error":"busy"})");
}

TEST_F(ChatNode, StreamCutWhenTheEngineFallsSilentPastTheAnswerLimit) {
    route_to_self();
    // The answer's head and first piece come well within the 300 ms; it is the silence after them
    // that runs into the limit.
    auto head = run_head(kGeneration, 300ms);
    engine->then(EngineScript::sse({EngineStep::chunk("data: 1\n\n"), EngineStep::hang()}));
    TestClient client(port);
    client.send(api_post(kChat, kStreamed));
    EXPECT_EQ(client.read_head().status, 200u);
    EXPECT_EQ(client.read_chunk().data, "data: 1\n\n");
    // The 200 is already out, so the failure can no longer be told by a status. The stream breaks
    // off without its closing chunk, and that is how a client knows the answer is incomplete.
    EXPECT_EQ(client.read_chunk().kind, ChunkRead::Kind::cut);
    EXPECT_TRUE(wait_until([&] { return head->requests_in_flight.load() == 0; }));
}

// The route names this node, but its head engine is of another generation
// (or there is none): one fresh lookup, then 503 without "retry-after".
TEST_F(ChatNode, HeadOfAnotherGenerationGivesOneRefreshThenHeadUnavailable) {
    route_to_self(kGeneration);
    struct Case {
        std::string_view what;
        std::optional<std::uint64_t> head_generation;
    };
    // The row without a head must come first: a head started by run_head stays in place for the
    // requests after it.
    for (const Case& c : {Case{"no head engine", std::nullopt}, Case{"an older head", 7}}) {
        if (c.head_generation)
            run_head(*c.head_generation);
        // The hub's events pile up over the whole test; counting from this index leaves only the
        // lookups of this request.
        const std::size_t from = hub.events().size();
        const WholeAnswer answer = ask(kPlain);
        EXPECT_EQ(answer.head.status, 503u) << c.what;
        EXPECT_EQ(answer.body, pool_error("pool head unavailable")) << c.what;
        EXPECT_EQ(answer.head.header("retry-after"), std::nullopt) << c.what;
        // The first lookup and one refresh. The second row asks twice as well, so the route that
        // failed in the first row was not taken from the cache.
        EXPECT_EQ(routes_asked(from).size(), 2u) << c.what;
    }
    // In the second row an engine is running, yet it gets no request: the generation is compared
    // before anything is sent.
    EXPECT_TRUE(engine->requests().empty());
}

TEST_F(ChatNode, RouteFailuresAreAnsweredAndNeverRetried) {
    const std::string idle_pool = R"({"state":"idle","generation":null,"model_id":null,)"
                                  R"("model_name":null,"members":0,"nodes_online":1,)"
                                  R"("nodes_lending":0,"lent_bytes":0,"clusters":0})";
    struct Case {
        std::string_view what;
        // Sets how the hub answers lookups from now on: a bare "route" offers no route, the longer
        // form gives a status, a content type and a body.
        std::string route_command;
        unsigned status;
        std::optional<std::string> retry_after;
        // The bodies differ in more than their message, so each row looks at the parsed answer
        // itself. An ASSERT in one of these functions leaves only that function, and the loop goes
        // on.
        std::function<void(const json::Value&)> check;
    };
    const std::vector<Case> cases = {
        {"the pool serves no model", "route", 503, "30",
         [](const json::Value& v) {
             EXPECT_EQ(v.find("error")->find("type")->as_string(), "pool_unavailable");
             EXPECT_EQ(v.find("error")->find("message")->as_string(),
                       "the pool is not serving a model right now");
             // Checked before the lines below reach into "pool", which is null when the hub's
             // status could not be read.
             ASSERT_TRUE(v.find("pool") && v.find("pool")->is_object());
             EXPECT_EQ(v.find("pool")->find("state")->as_string(), "idle");
             EXPECT_EQ(v.find("pool")->find("nodes_online")->as_u64(), 1u);
         }},
        {"the pool serves no model, status unreadable", "route 503 text/plain down", 503, "30",
         [](const json::Value& v) {
             EXPECT_EQ(v.find("error")->find("type")->as_string(), "pool_unavailable");
             // The member has to be there and hold null; a client can rely on finding "pool" in
             // both forms of this answer.
             ASSERT_TRUE(v.find("pool"));
             EXPECT_TRUE(v.find("pool")->is_null());
         }},
        {"the hub fails", "route 500 text/plain broken", 502, std::nullopt,
         [](const json::Value& v) {
             // A failing hub is a plain pool error with a 502 and no "retry-after"; the hub's
             // status and its text are carried in the message.
             EXPECT_EQ(v.find("error")->find("type")->as_string(), "pool_error");
             EXPECT_EQ(v.find("error")->find("message")->as_string(),
                       "hub answered 500 Internal Server Error: broken");
         }},
        {"an unreadable route", "route 200 application/json {}", 502, std::nullopt,
         [](const json::Value& v) {
             // The body "{}" is JSON but holds no route. Only the start of the message is
             // compared, as the rest is the decoder's own detail.
             EXPECT_TRUE(v.find("error")->find("message")->as_string().starts_with(
                 "error decoding response body"));
         }},
    };
    (void)idle_pool;
    for (const Case& c : cases) {
        ASSERT_TRUE(hub.command(c.route_command)) << c.what;
        const std::size_t from = hub.events().size();
        const WholeAnswer answer = ask(kPlain);
        EXPECT_EQ(answer.head.status, c.status) << c.what;
        EXPECT_EQ(answer.head.header("retry-after"), c.retry_after) << c.what;
        EXPECT_EQ(answer.head.header("content-type"), "application/json") << c.what;
        auto parsed = json::parse(answer.body);
        ASSERT_TRUE(parsed) << c.what << ": " << answer.body;
        c.check(*parsed);
        // One lookup per row also shows that a failure is not kept: had it been cached, the next
        // row would not have reached the hub.
        EXPECT_EQ(routes_asked(from).size(), 1u) << c.what;
    }
}

// Trusted requests keep to their own cached route, and the hub hears the
// privacy they ask for.
TEST_F(ChatNode, TrustedRequestsUseTheTrustedRouteAlone) {
    run_head();
    route_to_self();
    const std::string trusted = R"({"privacy":"trusted","messages":[]})";
    struct Step {
        std::string body;
        std::optional<std::string> lookup;  // the body of the hub request, when one is made
    };
    // The steps build on each other. The first fills the trusted route and the second reuses it.
    // The third, with a privacy the hub is not told about, cannot use that route and asks with
    // "{}"; the fourth shares what the third fetched. The fifth shows that the ordinary lookup did
    // not push out the trusted route.
    const std::vector<Step> steps = {
        {trusted, R"({"privacy":"trusted"})"},
        {trusted, std::nullopt},
        {R"({"privacy":"other"})", "{}"},
        {std::string(kPlain), std::nullopt},
        {trusted, std::nullopt},
    };
    for (const Step& s : steps) {
        const std::size_t from = hub.events().size();
        EXPECT_EQ(ask(s.body).head.status, 200u) << s.body;
        const auto asked = routes_asked(from);
        // The ASSERT guards asked[0] below, and for the steps without a lookup it demands that the
        // hub heard nothing.
        ASSERT_EQ(asked.size(), s.lookup ? 1u : 0u) << s.body;
        if (s.lookup) {
            EXPECT_EQ(asked[0].text("body"), *s.lookup);
        }
    }
}

}  // namespace
}  // namespace velnor::node::pool::chat_testing
