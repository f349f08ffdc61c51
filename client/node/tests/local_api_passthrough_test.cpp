// The hub pass-through against the test hub: the loomvale-sig signature
// over the hub path alone, the hub's status and body passed back as they
// came, the failures (no hub, no answer head in time, a body cut or late)
// as 502 message errors, and the model list's form.
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/text.hpp"
#include "context_test_support.hpp"
#include "local_api_test_client.hpp"
#include "loopback_test_support.hpp"
#include "models_test_support.hpp"
#include "pool/local_api/passthrough.hpp"
#include "pool/local_api/sources.hpp"
#include "pool/node/context.hpp"
#include "protocol/json.hpp"
#include "test_hub_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace local_api = velnor::node::pool::local_api;
using local_api::HubRequest;
using local_api::LocalAnswer;
using velnor::node::pool::PoolContext;
using velnor::node::pool::models::testing::run_async;
using velnor::testing::closed_port;
using velnor::testing::HubEvent;
using velnor::testing::LocalApiNode;
using velnor::testing::raw_exchange;
using velnor::testing::RawAnswer;
using velnor::testing::RawRequest;
using velnor::testing::TempDir;
using velnor::testing::TestHub;

// A context built directly, with no node process around it, so the tests can call
// signed_hub_request themselves. The wallet is set on purpose: a balance request that used it in
// place of the node id would show up in the path.
std::shared_ptr<PoolContext> make_context(const TempDir& dir, std::string hub_url) {
    auto init =
        velnor::testing::test_context_init(dir.path, "pass-through-test", std::move(hub_url));
    init.machine = {};
    init.settings = velnor::runtime::make_watch(velnor::node::pool::Settings{}).first;
    init.wallet = "lvw_" + std::string(64, 'e');
    return velnor::node::pool::make_pool_context(std::move(init));
}

// The recorded names are lowered before the comparison but the argument is not, so callers must
// pass it in lower case. The first match wins, and a missing list or header gives an empty string.
std::string header_of(const HubEvent& e, std::string_view name) {
    const velnor::json::Value* list = e.line.find("headers");
    if (list == nullptr)
        return {};
    for (const velnor::json::Value& pair : list->as_array()) {
        if (velnor::text::to_lower_ascii(pair.as_array().at(0).as_string()) == name)
            return pair.as_array().at(1).as_string();
    }
    return {};
}

// The nonce of a loomvale-sig value: "v1 {key} {ts} {nonce} {sig}".
std::string nonce_of(const std::string& sig) {
    // Splits at single spaces, with the last piece added after the loop. "v1 K T N S" gives five
    // parts and the nonce is the one at index 3; any other number of parts gives an empty string,
    // which fails the length check in the nonce test.
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t space; (space = sig.find(' ', at)) != std::string::npos; at = space + 1)
        parts.push_back(sig.substr(at, space - at));
    parts.push_back(sig.substr(at));
    return parts.size() == 5 ? parts[3] : std::string();
}

// What a local caller gets of an answer: the status, the content type and
// the body (held whole).
struct HubAnswer {
    // The content type defaults to JSON so that expected answers can be written as a status and a
    // body alone, as in {404, "no such thing"}, and still have their type compared.
    unsigned status = 0;
    std::string body;
    std::string content_type = "application/json";

    bool operator==(const HubAnswer&) const = default;
};

// Lets a failed comparison print both answers in readable form.
std::ostream& operator<<(std::ostream& out, const HubAnswer& a) {
    return out << a.status << " " << a.content_type << " " << a.body;
}

HubAnswer seen(const LocalAnswer& answer) {
    // The content type starts empty here, not at the JSON default, so an answer that lacks the
    // header does not match an expected one by accident.
    HubAnswer out{answer.status, "", ""};
    for (const auto& [name, value] : answer.headers) {
        if (name == "content-type")
            out.content_type = value;
    }
    // Any body not held as one string becomes a fixed marker, which makes the comparison fail if a
    // pass-through answer is ever streamed.
    if (const auto* body = std::get_if<std::string>(&answer.body))
        out.body = *body;
    else
        out.body = "(streamed)";
    return out;
}

// {"error":{"message":...}}: only the message, no type.
std::string message_error(const std::string& message) {
    // The message is inserted as it stands, so it must hold no quotes or backslashes; the
    // addresses and sentences used here have none.
    return R"({"error":{"message":")" + message + R"("}})";
}

// The order of the members matters: ctx is built from dir and the hub's address, so both must be
// declared before it. Being last, it is also destroyed first, while the hub is still there.
struct PassThroughFixture {
    TestHub hub;
    TempDir dir;
    std::shared_ptr<PoolContext> ctx = make_context(dir, hub.hub_url());

    // Runs the request to its end and reduces the answer to what a test compares. The time-out is
    // the real one unless a test passes a shorter one to provoke a late answer.
    HubAnswer ask(HubRequest request,
                  std::chrono::milliseconds timeout = local_api::kPassThroughTimeout) {
        return seen(run_async(local_api::signed_hub_request(local_api::hub_caller(ctx),
                                                            std::move(request), timeout)));
    }
    // The hub records other events too; only those for its API paths are kept, in their recorded
    // order.
    std::vector<HubEvent> requests() const {
        std::vector<HubEvent> out;
        for (HubEvent& e : hub.events()) {
            if (e.event == "api")
                out.push_back(std::move(e));
        }
        return out;
    }
};

TEST(HubPassThrough, SignedWithTheNodesKeyOverTheHubPathAlone) {
    PassThroughFixture f;
    const std::string balance = "/pool/v1/balance/" + f.ctx->node_id;
    // Each row gives the request, the name under which the test hub records it, and the body
    // expected back. The last row's body contains a zero byte, so its length of 5 is given
    // explicitly; without it the string would end after the first byte.
    const struct {
        HubRequest request;
        std::string_view name;
        std::string_view answer;  // the test hub's default
    } cases[] = {
        {{"GET", "/pool/v1/credits", ""}, "credits", R"({"credits":{"balance":1234567}})"},
        // The node id, not the wallet.
        {{"GET", balance, ""},
         "balance",
         R"({"credits":{"balance":1234567},"totals":{"earned_today":89}})"},
        {{"POST", "/v1/ask", R"({"question":"how big is the pool?"})"},
         "ask",
         R"({"answer":"the test hub heard you"})"},
        // An empty body is signed over the digest of nothing.
        {{"POST", "/v1/ask", ""}, "ask", R"({"answer":"the test hub heard you"})"},
        // Not JSON: passed on unread.
        {{"POST", "/v1/ask", std::string("\xff\x00raw", 5)},
         "ask",
         R"({"answer":"the test hub heard you"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.path);
        // This also checks the content type, through the default in HubAnswer.
        EXPECT_EQ(f.ask(c.request), (HubAnswer{200, std::string(c.answer)}));
    }
    const auto requests = f.requests();
    // Asserted, because the loop below uses the same index in both lists. The requests were sent
    // one after another, so request i belongs to case i.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const HubEvent& e = requests[i];
        SCOPED_TRACE(e.line.find("path") ? e.text("path") : "");
        EXPECT_EQ(e.text("name"), cases[i].name);
        EXPECT_EQ(e.text("method"), cases[i].request.method);
        EXPECT_EQ(e.text("path"), cases[i].request.path);
        // sig_ok and sig_node are read from the hub's record of the request, so the signature is
        // judged at the receiving end and not by the code that made it.
        EXPECT_TRUE(e.line.find("sig_ok")->as_bool());
        EXPECT_EQ(e.text("sig_node"), f.ctx->node_id);
        EXPECT_EQ(header_of(e, "content-type"), "application/json");
        // The first four bodies are text and are recorded as such. The fifth is compared in hex:
        // ff, 00, then 72 61 77 for "raw". A case added ahead of it would shift this index.
        if (i < 4)
            EXPECT_EQ(e.text("body"), cases[i].request.body);
        else
            EXPECT_EQ(e.text("body_hex"), "ff00726177");
    }
}

TEST(HubPassThrough, EveryRequestSignsAnewWithItsOwnNonce) {
    PassThroughFixture f;
    // The same method, path and empty body both times, so a signature that was kept and used again
    // would show.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(f.ask({"GET", "/pool/v1/credits", ""}).status, 200u);
    const auto requests = f.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string first = header_of(requests[0], "loomvale-sig");
    const std::string second = header_of(requests[1], "loomvale-sig");
    // The length check comes first because nonce_of gives an empty string for a malformed value.
    EXPECT_EQ(nonce_of(first).size(), 32u) << first;
    EXPECT_NE(nonce_of(first), nonce_of(second));
    EXPECT_NE(first, second);
}

TEST(HubPassThrough, TheHubsStatusAndBodyPassAsTheyCame) {
    PassThroughFixture f;
    // The hub answers with text/plain and text/html in some of these, yet each expected answer
    // keeps the default JSON type: status and body pass through, the content type does not.
    const struct {
        std::string script;
        HubRequest request;
        HubAnswer answer;
    } cases[] = {
        {"api credits 404 text/plain no such thing",
         {"GET", "/pool/v1/credits", ""},
         {404, "no such thing"}},
        {"api balance 503 -", {"GET", "/pool/v1/balance/x", ""}, {503, ""}},
        {R"(api ask 201 application/json {"id":1})",
         {"POST", "/v1/ask", "q"},
         {201, R"({"id":1})"}},
        {"api ask 500 text/html <p>down</p>", {"POST", "/v1/ask", "q"}, {500, "<p>down</p>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Asserted, because if the script were not accepted the hub would give some other answer
        // and the next check would mislead.
        ASSERT_TRUE(f.hub.command(c.script));
        EXPECT_EQ(f.ask(c.request), c.answer);
    }
}

TEST(HubPassThrough, NoAnswerHeadIsUnreachableABrokenOrLateBodyIsCut) {
    PassThroughFixture f;
    // The error text quotes the full hub address with its path, so it has to be built from the
    // port this hub was given.
    const std::string url = f.hub.hub_url() + "/pool/v1/credits";
    const std::string unreachable =
        message_error("hub unreachable: error sending request for url (" + url + ")");
    const std::string cut = message_error("hub answer cut: error decoding response body");
    // The cases share one hub, so their order counts: the first holds back the answer head, and
    // the second sets that hold to 0 again before it cuts the body.
    const struct {
        std::vector<std::string> script;
        std::string body;
    } cases[] = {
        // No head within the request's time-out.
        {{"api-hold credits 3000"}, unreachable},
        // The body breaks off.
        {{"api-hold credits 0", "api-cut credits 5"}, cut},
        // The body stops coming until the time-out.
        {{"api-cut credits 5 3000"}, cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.front());
        for (const std::string& line : c.script)
            ASSERT_TRUE(f.hub.command(line));
        // The limit of 300 ms ends the wait for a held head or a stalled body. What the caller
        // sees depends on how far the answer came: without a head it is "unreachable", after one
        // it is "cut", and the status is 502 either way.
        EXPECT_EQ(f.ask({"GET", "/pool/v1/credits", ""}, 300ms), (HubAnswer{502, c.body}));
    }

    TempDir dir;
    // Nothing listens on this port, so the connection itself fails, which gives the same
    // "unreachable" text as a head that never came.
    const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
    auto ctx = make_context(dir, down);
    HubRequest ask{"POST", "/v1/ask", "q"};
    EXPECT_EQ(
        seen(run_async(local_api::signed_hub_request(local_api::hub_caller(ctx), std::move(ask)))),
        (HubAnswer{502, message_error("hub unreachable: error sending request for url (" + down +
                                      "/v1/ask)")}));
}

TEST(ModelList, OneModelOwnedByThePool) {
    // The quotes in the name show that it is escaped in the JSON. The leading 7 and the 64-letter
    // string have no member of their own in the expected list; only the id, the name and the
    // context length are taken from the route.
    const velnor::protocol::Route route{7, "m-7", "Model \"7\"", std::string(64, 'a'), 32768};
    EXPECT_EQ(velnor::json::to_text(local_api::model_list_json(route)),
              R"({"data":[{"context_length":32768,"id":"m-7","name":"Model \"7\"",)"
              R"("object":"model","owned_by":"velnor-pool"}],"object":"list"})");
}

// ---- The real program ------------------------------------------------------------------

std::vector<HubEvent> api_requests(const TestHub& hub) {
    // The same filter as in PassThroughFixture, for the hub that a LocalApiNode brings with it.
    std::vector<HubEvent> out;
    for (HubEvent& e : hub.events()) {
        if (e.event == "api")
            out.push_back(std::move(e));
    }
    return out;
}

// The node id from the node's status document.
std::string node_id_of(std::uint16_t port) {
    RawRequest r;
    r.target = "/status";
    const RawAnswer a = raw_exchange(port, r);
    const auto doc = velnor::json::parse(a.body);
    // A body that is not JSON, or one without the member, gives an empty string.
    return doc && doc->find("node_id") ? doc->find("node_id")->as_string() : std::string();
}

// Both ends are checked: first what the local caller gets back, then, from the hub's record, what
// the node sent on. The two loops share one table, so case i must be the i-th request passed on.
TEST(PassThroughNode, LocalCallersReachTheHubSignedAsTheNode) {
    const std::string wallet = "lvw_" + std::string(64, 'e');
    // Asking for port 0 leaves the choice to the system, so tests can run side by side;
    // wait_listening then gives the real port.
    LocalApiNode n({.api_port = 0, .env = {{"VELNOR_WALLET", wallet}}, .args = {}});
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();
    const std::string node_id = node_id_of(port);
    ASSERT_EQ(node_id.size(), 64u);

    struct Case {
        std::string script;  // the test hub's answer ("" for its default)
        RawRequest request;
        std::string hub_path;
        int status;
        std::string body;
    };
    RawRequest credits;
    credits.target = "/credits";
    RawRequest balance;
    balance.target = "/balance";
    RawRequest ask;
    ask.method = "POST";
    ask.target = "/network/ask";
    // A type other than JSON on purpose: the hub must still record application/json, which shows
    // that the caller's header is replaced and not passed on.
    ask.headers = {{"host", "localhost"}, {"content-type", "text/plain"}};
    ask.body = "not JSON, and that is fine";
    RawRequest empty_ask = ask;
    empty_ask.body.clear();
    // The cases that rely on the hub's default answers come before the scripted ones, so no
    // earlier script can affect them.
    const std::vector<Case> cases = {
        {"", credits, "/pool/v1/credits", 200, R"({"credits":{"balance":1234567}})"},
        // The node's own balance, with a wallet set.
        {"", balance, "/pool/v1/balance/" + node_id, 200,
         R"({"credits":{"balance":1234567},"totals":{"earned_today":89}})"},
        {"", ask, "/v1/ask", 200, R"({"answer":"the test hub heard you"})"},
        {"", empty_ask, "/v1/ask", 200, R"({"answer":"the test hub heard you"})"},
        // The hub's status and body as they came, under the JSON type.
        {"api credits 404 text/plain no such thing", credits, "/pool/v1/credits", 404,
         "no such thing"},
        {"api balance 503 -", balance, "/pool/v1/balance/" + node_id, 503, ""},
        {"api ask 429 application/json {\"error\":\"slow down\"}", ask, "/v1/ask", 429,
         R"({"error":"slow down"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.target + " " + c.script);
        if (!c.script.empty()) {
            ASSERT_TRUE(n.hub.command(c.script));
        }
        const RawAnswer a = raw_exchange(port, c.request);
        EXPECT_EQ(a.status, c.status) << a.raw;
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.header("content-type"), "application/json");
    }

    const std::vector<HubEvent> seen = api_requests(n.hub);
    std::vector<HubEvent> passed;
    for (const HubEvent& e : seen) {
        // The hub also records API requests named "status", which none of these cases makes. Left
        // in, they would shift the list against the table.
        if (e.text("name") != "status")
            passed.push_back(e);
    }
    ASSERT_EQ(passed.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const HubEvent& e = passed[i];
        SCOPED_TRACE(e.text("path"));
        EXPECT_EQ(e.text("method"), cases[i].request.method);
        EXPECT_EQ(e.text("path"), cases[i].hub_path);
        EXPECT_EQ(e.text("body"), cases[i].request.body);
        EXPECT_TRUE(e.line.find("sig_ok")->as_bool());
        EXPECT_EQ(e.text("sig_node"), node_id);
        EXPECT_EQ(header_of(e, "content-type"), "application/json");
    }
}

TEST(PassThroughNode, AHubThatCannotBeReachedIsA502MessageError) {
    // The node must start and serve its own status even though its hub is down, since the port and
    // the node id are needed before the first case.
    const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
    LocalApiNode n({.api_port = 0, .env = {{"VELNOR_HUB", down}}, .args = {}});
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();
    const std::string node_id = node_id_of(port);

    const struct {
        std::string method;
        std::string target;
        std::string hub_path;
    } cases[] = {
        {"GET", "/credits", "/pool/v1/credits"},
        {"GET", "/balance", "/pool/v1/balance/" + node_id},
        {"POST", "/network/ask", "/v1/ask"},
    };
    for (const auto& c : cases) {
        RawRequest r;
        r.method = c.method;
        r.target = c.target;
        r.body = c.method == "POST" ? "{}" : "";
        const RawAnswer a = raw_exchange(port, r);
        EXPECT_EQ(a.status, 502) << a.raw;
        EXPECT_EQ(a.header("content-type"), "application/json");
        // The address named is the hub's and not the one the caller used: a POST to /network/ask
        // reports a failure for /v1/ask.
        EXPECT_EQ(a.body, message_error("hub unreachable: error sending request for url (" + down +
                                        c.hub_path + ")"));
    }
}

// The steps build on one another and must stay in this order: two failing answers, then a good
// one, which is cached and hides the hub's last answer.
TEST(PassThroughNode, TheModelListFollowsTheHubsRoute) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();
    RawRequest models;
    models.target = "/v1/models";

    // The test hub's default: 503 with an idle pool.
    RawAnswer a = raw_exchange(port, models);
    EXPECT_EQ(a.status, 503) << a.raw;
    EXPECT_EQ(a.header("retry-after"), "30");
    EXPECT_EQ(a.body, R"({"error":{"message":"the pool is not serving a model right now",)"
                      R"("type":"pool_unavailable"},"pool":{"clusters":0,"generation":null,)"
                      R"("lent_bytes":0,"members":0,"model_id":null,"model_name":null,)"
                      R"("nodes_lending":0,"nodes_online":1,"state":"idle"}})");

    // Unlike the credits, balance and ask paths, the model list does not hand on a hub error with
    // its own status. A 500 becomes a 502 whose message carries the hub's status and text.
    ASSERT_TRUE(n.hub.command("route 500 text/plain the hub broke"));
    a = raw_exchange(port, models);
    EXPECT_EQ(a.status, 502) << a.raw;
    EXPECT_EQ(a.body, R"({"error":{"message":"hub answered 500 Internal Server Error: )"
                      R"(the hub broke","type":"pool_error"}})");

    ASSERT_TRUE(n.hub.command(
        R"(route 200 application/json {"generation":4,"model_id":"qwen-7b","model_name":"Qwen 7B",)"
        R"("head":")" +
        std::string(64, 'a') + R"(","context":32768})"));
    a = raw_exchange(port, models);
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.header("content-type"), "application/json");
    EXPECT_EQ(a.body, R"({"data":[{"context_length":32768,"id":"qwen-7b","name":"Qwen 7B",)"
                      R"("object":"model","owned_by":"velnor-pool"}],"object":"list"})");

    // Served from the cache while fresh: the hub's later answer is not asked for.
    ASSERT_TRUE(n.hub.command("route"));
    // The hub no longer offers a model at this point, so a 200 can only come from the route
    // fetched just before.
    EXPECT_EQ(raw_exchange(port, models).status, 200);
    std::size_t route_requests = 0;
    for (const HubEvent& e : n.hub.events())
        route_requests += e.event == "route" ? 1 : 0;
    // One each for the 503, the 502 and the first 200; the fourth call adds none. It also shows
    // that the two failures were not cached, since the hub was asked again after each.
    EXPECT_EQ(route_requests, 3u);
}

}  // namespace
