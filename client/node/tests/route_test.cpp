// The route lookup against the test hub's route endpoint: the cache and its
// two slots under a clock the test moves, the signed request as it crosses
// the wire, and what each kind of answer (or none) gives.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/text.hpp"
#include "base/unix_time.hpp"
#include "context_test_support.hpp"
#include "loopback_test_support.hpp"
#include "models_test_support.hpp"
#include "pool/local_api/route.hpp"
#include "pool/local_api/sources.hpp"
#include "pool/node/context.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "protocol/key_text.hpp"
#include "test_hub_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace local_api = velnor::node::pool::local_api;
using velnor::node::pool::CachedRoute;
using velnor::node::pool::HubRequestLimits;
using velnor::node::pool::PoolContext;
using velnor::node::pool::RouteClock;
using velnor::node::pool::RouteOutcome;
using velnor::node::pool::models::testing::LogCapture;
using velnor::node::pool::models::testing::run_async;
using velnor::protocol::PoolState;
using velnor::protocol::PoolStatus;
using velnor::protocol::Route;
using velnor::testing::closed_port;
using velnor::testing::HubEvent;
using velnor::testing::TempDir;
using velnor::testing::TestHub;
using steady = std::chrono::steady_clock;
using system_clock = std::chrono::system_clock;

// The one body that asks for a trusted route; an ordinary lookup posts {} instead. It is 21 bytes
// long, which a cache test checks against the content-length header.
constexpr std::string_view kTrustedBody = R"({"privacy":"trusted"})";

// Both clocks of a lookup, where the test puts them.
class StepClock final : public RouteClock {
  public:
    // Both times are read once at construction and then stand still, so ages and time stamps come
    // out exact however slowly a test runs. In the tests below the monotonic time decides how old
    // a cached route is, and the system time becomes the x-velnor-ts header.
    steady::time_point monotonic = steady::now();
    system_clock::time_point system = system_clock::now();

    steady::time_point monotonic_now() const override { return monotonic; }
    system_clock::time_point system_now() const override { return system; }
};

// Generation, id, name and head all follow from the arguments: route_named(2, 'b') gives
// generation 2, "m-2", "Model 2" and a head of 64 b's. Two routes built from different arguments
// therefore compare unequal, which lets a test tell a cached route from a newly fetched one.
Route route_named(std::uint64_t generation, char head_digit) {
    return Route{generation, "m-" + std::to_string(generation),
                 "Model " + std::to_string(generation), std::string(64, head_digit), 32768};
}

// The strings are pasted in without JSON escaping, so the route's texts must hold no quotes,
// backslashes or control characters.
std::string route_json(const Route& r) {
    return R"({"generation":)" + std::to_string(r.generation) + R"(,"model_id":")" + r.model_id +
           R"(","model_name":")" + r.model_name + R"(","head":")" + r.head + R"(","context":)" +
           std::to_string(r.context) + "}";
}

// A hub command is the word route, a status, a content type and then the rest of the line as the
// body, spaces included. The answer stays in force for later route requests until another command
// replaces it.
std::string hub_gives(const Route& r) {
    return "route 200 application/json " + route_json(r);
}

// Leaving out the limits keeps the default-constructed HubRequestLimits; the silent-hub test
// passes short ones so that it ends quickly.
std::shared_ptr<PoolContext> make_context(const TempDir& dir, std::string hub_url,
                                          HubRequestLimits limits = {}) {
    auto init = velnor::testing::test_context_init(dir.path, "route-test", std::move(hub_url));
    init.machine = {};
    init.settings = velnor::runtime::make_watch(velnor::node::pool::Settings{}).first;
    init.start_free_ram = 0;
    init.hub_requests = limits;
    return velnor::node::pool::make_pool_context(std::move(init));
}

// Runs the asynchronous request to its end and returns the outcome, so a test can check the slots
// and the hub's events straight afterwards.
RouteOutcome lookup(const std::shared_ptr<PoolContext>& ctx, bool refresh, bool trusted,
                    const RouteClock& clock) {
    return run_async(
        velnor::node::pool::request_route(local_api::route_lookup(ctx), refresh, trusted, clock));
}

// Text for failure messages. The two get_if checks leave Unavailable as the last alternative, and
// std::get would throw if another kind of outcome were added without a branch here.
std::string describe(const RouteOutcome& o) {
    if (const auto* f = std::get_if<RouteOutcome::Found>(&o.value))
        return "Found " + velnor::protocol::debug_text(f->route);
    if (const auto* f = std::get_if<RouteOutcome::Failed>(&o.value))
        return "Failed " + velnor::text::debug_quote(f->text);
    const auto& u = std::get<RouteOutcome::Unavailable>(o.value);
    return u.status ? "Unavailable with a status" : "Unavailable without a status";
}

RouteOutcome found(const Route& r) {
    return {RouteOutcome::Found{r}};
}

RouteOutcome failed(std::string text) {
    return {RouteOutcome::Failed{std::move(text)}};
}

// A test hub, a context that asks it, and the clock of the lookups.
struct RouteFixture {
    // Declaration order matters: members are initialised from top to bottom, ctx reads hub and
    // dir, and start reads clock. On destruction the order is reversed, so the fixture lets go of
    // the context before the directory and the hub disappear.
    TestHub hub;
    TempDir dir;
    // The added slash makes the hub URL end in one. The request test still expects the path
    // /pool/v1/route, so joining the two must not produce a double slash.
    std::shared_ptr<PoolContext> ctx = make_context(dir, hub.hub_url() + "/");
    StepClock clock;
    const steady::time_point start = clock.monotonic;

    RouteOutcome lookup(bool refresh = false, bool trusted = false) {
        // The leading :: is needed because this member hides the free function of the same name;
        // without it the call would look no further than the class.
        return ::lookup(ctx, refresh, trusted, clock);
    }
    // The route requests the hub has seen, in order.
    std::vector<HubEvent> requests() const {
        std::vector<HubEvent> out;
        for (HubEvent& e : hub.events()) {
            // Other kinds of hub event are skipped, so the size of the result is the number of
            // route requests since the hub started, not since the last call.
            if (e.event == "route")
                out.push_back(std::move(e));
        }
        return out;
    }
    // The offset counts from the fixture's start and does not add up: at(1s) followed by at(30s)
    // leaves the clock at 30 s. The system time stays where it was.
    void at(std::chrono::milliseconds since_start) { clock.monotonic = start + since_start; }
};

std::optional<CachedRoute> slot(const PoolContext& ctx, bool trusted) {
    return (trusted ? ctx.trusted_route_cache : ctx.route_cache).get();
}

// Two empty slots are equal, and an empty one differs from a filled one; testing that first keeps
// the dereferences below valid. The storing time is compared too, so storing the same route again
// at another time counts as a change.
bool same(const std::optional<CachedRoute>& a, const std::optional<CachedRoute>& b) {
    if (!a || !b)
        return a.has_value() == b.has_value();
    return a->route == b->route && a->stored == b->stored;
}

// The recorded headers as (name, value) pairs, in the order sent.
std::vector<std::pair<std::string, std::string>> headers_of(const HubEvent& e) {
    std::vector<std::pair<std::string, std::string>> out;
    const velnor::json::Value* list = e.line.find("headers");
    // An event without a header list gives no pairs, so the checks on names and values fail with a
    // readable difference instead of following a null pointer.
    if (list == nullptr || !list->is_array())
        return out;
    for (const velnor::json::Value& pair : list->as_array())
        out.emplace_back(pair.as_array().at(0).as_string(), pair.as_array().at(1).as_string());
    return out;
}

// Just the recorded name is lowered, so the caller must pass its name in lower case. The first
// match wins, and a missing header gives the same empty string as a header with no value.
std::string header_of(const HubEvent& e, std::string_view name) {
    for (const auto& [n, v] : headers_of(e)) {
        if (velnor::text::to_lower_ascii(n) == name)
            return v;
    }
    return {};
}

// ---- The cache ------------------------------------------------------------------

TEST(RouteCache, ServedForUnderThirtySecondsThenAskedAgain) {
    RouteFixture f;
    const Route first = route_named(1, 'a');
    const Route second = route_named(2, 'b');
    ASSERT_TRUE(f.hub.command(hub_gives(first)));
    EXPECT_EQ(f.lookup(), found(first));
    // The hub's answer changes before the clock moves, so the route that comes back shows its
    // source: the first can now come from the slot alone, the second has to come from the hub.
    ASSERT_TRUE(f.hub.command(hub_gives(second)));

    // A route is served while its age is below 30 s. The second one is stored at 30 s, so at
    // 59.999 s it is 29.999 s old and still served, and at 60 s it is exactly 30 s old and the hub
    // is asked a third time. That last step returns the same route, so the request count is what
    // shows the difference.
    const struct {
        std::chrono::milliseconds at;  // since the first route was stored
        std::size_t requests;          // the hub has seen, after the lookup
        Route route;
    } steps[] = {
        {10s, 1, first},  {29'999ms, 1, first},  // 29 whole seconds old
        {30s, 2, second},                        // stored anew at 30 s
        {40s, 2, second}, {59'999ms, 2, second}, {60s, 3, second},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        f.at(s.at);
        EXPECT_EQ(f.lookup(), found(s.route));
        EXPECT_EQ(f.requests().size(), s.requests);
    }
}

TEST(RouteCache, RefreshAsksWhileFreshAndReplaces) {
    RouteFixture f;
    const Route first = route_named(1, 'a');
    const Route second = route_named(2, 'b');
    ASSERT_TRUE(f.hub.command(hub_gives(first)));
    EXPECT_EQ(f.lookup(), found(first));
    ASSERT_TRUE(f.hub.command(hub_gives(second)));
    f.at(1s);
    // At 1 s the first route is still fresh, so without refresh this lookup would return it and
    // the hub would see no second request.
    EXPECT_EQ(f.lookup(/*refresh=*/true), found(second));
    EXPECT_EQ(f.requests().size(), 2u);
    EXPECT_TRUE(same(slot(*f.ctx, false), CachedRoute{second, f.start + 1s}));
    // The replaced route ages from its own storing.
    f.at(30s);
    // The replacement was stored at 1 s and is 29 s old here. Had it kept the first route's
    // storing time it would be 30 s old, and a third request would follow.
    EXPECT_EQ(f.lookup(), found(second));
    EXPECT_EQ(f.requests().size(), 2u);
}

TEST(RouteCache, TrustedAndOrdinarySlotsAreIndependent) {
    RouteFixture f;
    const Route ordinary = route_named(1, 'a');
    const Route trusted = route_named(2, 'b');
    ASSERT_TRUE(f.hub.command(hub_gives(ordinary)));
    EXPECT_EQ(f.lookup(false, false), found(ordinary));
    // A fresh ordinary route does not answer a trusted lookup.
    ASSERT_TRUE(f.hub.command(hub_gives(trusted)));
    // Storing the trusted route 5 s later gives the slots different ages: at 30 s the ordinary
    // route is 30 s old and expired, while the trusted one is 25 s old and still served.
    f.at(5s);
    EXPECT_EQ(f.lookup(false, true), found(trusted));
    const auto requests = f.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].text("body"), "{}");
    EXPECT_EQ(requests[1].text("body"), kTrustedBody);
    EXPECT_EQ(header_of(requests[1], "content-length"), "21");

    // Each class is served from its own slot.
    f.at(20s);
    EXPECT_EQ(f.lookup(false, false), found(ordinary));
    EXPECT_EQ(f.lookup(false, true), found(trusted));
    EXPECT_EQ(f.requests().size(), 2u);
    // The ordinary route ages out first; asking again leaves the trusted one.
    ASSERT_TRUE(f.hub.command(hub_gives(route_named(3, 'c'))));
    f.at(30s);
    EXPECT_EQ(f.lookup(false, false), found(route_named(3, 'c')));
    EXPECT_EQ(f.lookup(false, true), found(trusted));
    EXPECT_EQ(f.requests().size(), 3u);
    // The storing time is still 5 s, so neither being served nor the renewal of the ordinary slot
    // has touched the trusted one.
    EXPECT_TRUE(same(slot(*f.ctx, true), CachedRoute{trusted, f.start + 5s}));
}

TEST(RouteCache, ClearEmptiesBothSlots) {
    RouteFixture f;
    ASSERT_TRUE(f.hub.command(hub_gives(route_named(1, 'a'))));
    f.lookup(false, false);
    f.lookup(false, true);
    // Both slots must be filled first, or the checks after the clearing would pass without showing
    // anything.
    ASSERT_TRUE(slot(*f.ctx, false) && slot(*f.ctx, true));
    velnor::node::pool::clear_cached_routes(local_api::route_lookup(f.ctx));
    EXPECT_FALSE(slot(*f.ctx, false));
    EXPECT_FALSE(slot(*f.ctx, true));
    f.lookup(false, false);
    // Two requests filled the slots and the third follows the clearing. The clock has not moved,
    // so a slot that had kept its route would have answered and left the count at 2.
    EXPECT_EQ(f.requests().size(), 3u);
}

// ---- Answers ----------------------------------------------------------------------

TEST(RouteAnswers, OtherStatusesFailWithTheBodyAsTextAndKeepTheSlot) {
    // "caf\xe9" in Latin-1; "h\xe9llo" in UTF-16LE behind its byte order mark.
    const std::string latin1 = velnor::crypto::hex_encode(std::string_view("caf\xe9"));
    const std::string utf16 = "fffe6800e9006c006c006f00";
    // A byte order mark outranks the declared charset, as the 502 case shows by declaring latin1
    // over UTF-16 text. With no content type the body is read as UTF-8, and the invalid byte ff
    // becomes U+FFFD. The 302 is reported rather than followed, 599 has no reason phrase to show,
    // and an empty body still leaves the colon and space at the end.
    const struct {
        std::string command;
        std::string text;
    } cases[] = {
        {"route 404 text/plain no such route", "hub answered 404 Not Found: no such route"},
        {"route-hex 500 text/plain;charset=iso-8859-1 " + latin1,
         "hub answered 500 Internal Server Error: caf\xc3\xa9"},
        {"route-hex 502 text/plain;charset=latin1 " + utf16,
         "hub answered 502 Bad Gateway: h\xc3\xa9llo"},
        {"route-hex 400 - 6f6bff", "hub answered 400 Bad Request: ok\xef\xbf\xbd"},
        {"route 302 - moved", "hub answered 302 Found: moved"},
        {"route 599 - odd", "hub answered 599 <unknown status code>: odd"},
        {"route 429 -", "hub answered 429 Too Many Requests: "},
    };
    LogCapture logs;
    RouteFixture f;
    const CachedRoute kept{route_named(1, 'a'), f.start};
    f.ctx->route_cache.set(kept);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(f.hub.command(c.command));
        // The kept route has age zero, so a lookup without refresh would return it and the
        // prepared answer would not be fetched.
        const RouteOutcome got = f.lookup(/*refresh=*/true);
        EXPECT_EQ(got, failed(c.text)) << describe(got);
        EXPECT_TRUE(same(slot(*f.ctx, false), kept));
    }
    // One request for each case: no failure was answered from the cache, and none led to a second
    // attempt.
    EXPECT_EQ(f.requests().size(), std::size(cases));
    // The callers log; the lookup does not.
    EXPECT_TRUE(logs.lines().empty());
}

TEST(RouteAnswers, Status503EmptiesBothSlots) {
    PoolStatus idle;
    idle.state = PoolState::idle;
    idle.nodes_online = 1;
    // Starts as a copy of idle, so nodes_online stays 1 and matches the JSON in the serving case.
    // Fields not set here have to equal the zeros in that JSON.
    PoolStatus serving = idle;
    serving.state = PoolState::serving;
    serving.generation = 4;
    serving.model_id = "m";
    serving.model_name = "M";
    serving.members = 2;
    // A 503 gives Unavailable whether or not its body can be read. Plain text, an unknown state
    // such as "busy" and an empty body each leave the status unset instead of turning the outcome
    // into Failed.
    const struct {
        std::string command;
        bool trusted;
        std::optional<PoolStatus> status;
    } cases[] = {
        {"route", false, idle},  // the hub's default answer
        {"route", true, idle},
        {R"(route 503 application/json {"state":"serving","generation":4,"model_id":"m",)"
         R"("model_name":"M","members":2,"nodes_online":1,"nodes_lending":0,"lent_bytes":0})",
         false, serving},
        {"route 503 text/plain down for maintenance", false, std::nullopt},
        {R"(route 503 application/json {"state":"busy"})", true, std::nullopt},
        {"route 503 -", false, std::nullopt},
    };
    RouteFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Each case empties both slots, so they are filled again before the next one.
        ASSERT_TRUE(f.hub.command(hub_gives(route_named(1, 'a'))));
        f.lookup(true, false);
        f.lookup(true, true);
        ASSERT_TRUE(slot(*f.ctx, false) && slot(*f.ctx, true));
        ASSERT_TRUE(f.hub.command(c.command));
        // The trusted flag selects which kind of lookup meets the 503. Both slots must be empty
        // afterwards either way, unlike a successful answer, which changes just its own slot.
        const RouteOutcome got = f.lookup(true, c.trusted);
        EXPECT_EQ(got, RouteOutcome{RouteOutcome::Unavailable{c.status}}) << describe(got);
        EXPECT_FALSE(slot(*f.ctx, false));
        EXPECT_FALSE(slot(*f.ctx, true));
    }
}

TEST(RouteAnswers, SuccessThatIsNoRouteFailsAndKeepsTheSlot) {
    // The columns count bytes from 1. {"generation":1} is 16 bytes long, so the missing field is
    // reported at the closing brace; in the last case the 1 of -1 is also byte 16. An empty body
    // has no first byte and gives column 0. The 201 shows that other success statuses are decoded
    // as routes too.
    const struct {
        std::string command;
        std::string text;
    } cases[] = {
        {R"(route 200 application/json {"generation":1})",
         "error decoding response body: missing field `model_id` at line 1 column 16"},
        {"route 200 text/html <html></html>",
         "error decoding response body: expected value at line 1 column 1"},
        {"route 200 application/json",
         "error decoding response body: EOF while parsing a "
         "value at line 1 column 0"},
        {R"(route 201 application/json {"generation":-1,"model_id":"m","model_name":"M",)"
         R"("head":"h","context":1})",
         "error decoding response body: generation: invalid value: integer `-1`, expected u64 "
         "at line 1 column 16"},
    };
    RouteFixture f;
    const CachedRoute kept{route_named(1, 'a'), f.start};
    f.ctx->route_cache.set(kept);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(f.hub.command(c.command));
        const RouteOutcome got = f.lookup(/*refresh=*/true);
        EXPECT_EQ(got, failed(c.text)) << describe(got);
        EXPECT_TRUE(same(slot(*f.ctx, false), kept));
    }
}

// ---- No answer ------------------------------------------------------------------------

TEST(RouteTransport, NoHubFailsAndKeepsTheSlot) {
    TempDir dir;
    const std::string hub_url = "http://127.0.0.1:" + std::to_string(closed_port());
    auto ctx = make_context(dir, hub_url);
    StepClock clock;
    // At 60 s old the route is stale, so the lookup goes to the hub without refresh. When that
    // fails, the caller gets the failure and not the old route, yet the slot keeps its content.
    const CachedRoute kept{route_named(1, 'a'), clock.monotonic - 60s};
    ctx->route_cache.set(kept);
    const RouteOutcome got = lookup(ctx, false, false, clock);
    EXPECT_EQ(got, failed("error sending request for url (" + hub_url + "/pool/v1/route)"))
        << describe(got);
    EXPECT_TRUE(same(slot(*ctx, false), kept));
}

TEST(RouteTransport, SilentHubFailsAtTheRequestLimit) {
    // Connections complete in the kernel's backlog; nobody ever answers.
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor listens from construction on, but no
    // accept is started and io is not run.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string hub_url =
        "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    TempDir dir;
    // The connection itself succeeds, so the 200 ms connect limit is not what ends the request;
    // the 300 ms limit on the whole request is. The text is the same as for a refused connection.
    auto ctx = make_context(dir, hub_url, HubRequestLimits{.connect = 200ms, .whole = 300ms});
    StepClock clock;
    const RouteOutcome got = lookup(ctx, false, true, clock);
    EXPECT_EQ(got, failed("error sending request for url (" + hub_url + "/pool/v1/route)"))
        << describe(got);
    EXPECT_FALSE(slot(*ctx, true));
}

// ---- The request --------------------------------------------------------------------

TEST(RouteRequest, SignedHeadersInOrderOverTheExactBody) {
    RouteFixture f;
    ASSERT_TRUE(f.hub.command(hub_gives(route_named(1, 'a'))));
    f.lookup(false, false);
    f.lookup(false, true);
    const auto requests = f.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The node id is the node's public key in hexadecimal, so the signature can be checked here
    // with nothing but what the request names.
    const auto key = velnor::protocol::public_key_from_hex(f.ctx->node_id);
    ASSERT_TRUE(key);
    const std::uint64_t ts = velnor::unix_secs_at(f.clock.system);
    const std::vector<std::string> signed_names = {"content-type", "x-velnor-node", "x-velnor-ts",
                                                   "x-velnor-nonce", "x-velnor-sig"};
    const std::string_view bodies[] = {"{}", kTrustedBody};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const HubEvent& r = requests[i];
        SCOPED_TRACE(r.line.find("body") ? r.text("body") : "?");
        EXPECT_EQ(r.text("method"), "POST");
        EXPECT_EQ(r.text("path"), "/pool/v1/route");
        EXPECT_EQ(r.text("body"), bodies[i]);
        EXPECT_EQ(r.line.find("sig_ok")->as_bool(), true);
        // Collects the signed headers in the order they were sent. Others, such as content-length,
        // are passed over, while a signed header sent twice would appear twice and fail the
        // comparison.
        std::vector<std::string> names;
        for (const auto& [name, value] : headers_of(r)) {
            for (const std::string& wanted : signed_names) {
                if (velnor::text::to_lower_ascii(name) == wanted)
                    names.push_back(wanted);
            }
        }
        EXPECT_EQ(names, signed_names);
        EXPECT_EQ(header_of(r, "content-type"), "application/json");
        EXPECT_EQ(header_of(r, "x-velnor-node"), f.ctx->node_id);
        EXPECT_EQ(header_of(r, "x-velnor-ts"), std::to_string(ts));
        const std::string nonce = header_of(r, "x-velnor-nonce");
        EXPECT_EQ(nonce.size(), 32u);
        // Equal to its own lowered form, so the nonce has no capital letters. The signature covers
        // the nonce as text, so its case matters.
        EXPECT_EQ(nonce, velnor::text::to_lower_ascii(nonce));
        const auto sig = velnor::protocol::signature_from_hex(header_of(r, "x-velnor-sig"));
        ASSERT_TRUE(sig);
        EXPECT_TRUE(velnor::protocol::verify(
            *key,
            velnor::protocol::request_signing_text("POST", "/pool/v1/route", ts, nonce, bodies[i]),
            *sig));
        // Not over any other body.
        EXPECT_FALSE(
            velnor::protocol::verify(*key,
                                     velnor::protocol::request_signing_text(
                                         "POST", "/pool/v1/route", ts, nonce, bodies[1 - i]),
                                     *sig));
    }
    // Both requests carry the same time stamp because the clock stands still, so the nonce has to
    // differ by itself.
    EXPECT_NE(header_of(requests[0], "x-velnor-nonce"), header_of(requests[1], "x-velnor-nonce"));
}

TEST(RouteRequest, TimeStampIsUnixSecondsAndZeroBefore1970) {
    // Times before 1970 are clamped to 0 instead of going negative or wrapping round. After 1970
    // the fraction is dropped: 1700000000.999 s gives 1700000000.
    const struct {
        system_clock::duration since_1970;
        std::string ts;
    } cases[] = {
        {-std::chrono::hours(24 * 365), "0"}, {-1s, "0"}, {-1ms, "0"}, {0s, "0"},
        {1'700'000'000'999ms, "1700000000"},
    };
    RouteFixture f;
    ASSERT_TRUE(f.hub.command(hub_gives(route_named(1, 'a'))));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ts);
        f.clock.system = system_clock::time_point(c.since_1970);
        // The monotonic clock does not move between cases, so without refresh the first route
        // would be served from its slot and no new time stamp would be sent.
        EXPECT_EQ(f.lookup(/*refresh=*/true), found(route_named(1, 'a')));
        const auto requests = f.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(header_of(requests.back(), "x-velnor-ts"), c.ts);
        // The hub accepts even time stamp 0: its verdict covers the signature and does not turn a
        // request down for its age.
        EXPECT_EQ(requests.back().line.find("sig_ok")->as_bool(), true);
    }
}

// ---- The test hub's side ---------------------------------------------------------------

// The route tests rely on the hub's check: it must refuse what the node
// must not send.
TEST(RouteTestHub, RefusesRequestsNotSignedByTheNamedNode) {
    TestHub hub;
    ASSERT_TRUE(hub.command(hub_gives(route_named(1, 'a'))));
    const auto key = velnor::protocol::generate_signing_key();
    const auto other = velnor::protocol::generate_signing_key();
    const auto signed_by = [](const velnor::protocol::SigningKey& k, std::string_view body) {
        // Signs with the given key at a fixed time and builds the headers through the node's own
        // function, so the hub is tested against the same layout the node sends.
        return velnor::node::pool::route_request_headers(
            velnor::protocol::sign_request(k, "POST", "/pool/v1/route", body, 1'700'000'000));
    };
    auto named_other = signed_by(key, "{}");
    // Index 1 is x-velnor-node, following content-type. The signature still belongs to key, so
    // checking it against the named node's key must fail.
    named_other[1].value = velnor::protocol::node_id_hex(other);
    // One request that is accepted and three refusals: no signature at all, a signature by a node
    // other than the one named, and a signature made over {} but sent with the trusted body.
    const struct {
        std::vector<velnor::net::HttpHeader> headers;
        std::string body;
        int status;
    } cases[] = {
        {signed_by(key, "{}"), "{}", 200},
        {{{"content-type", "application/json"}}, "{}", 401},
        {named_other, "{}", 401},
        {signed_by(key, "{}"), std::string(kTrustedBody), 401},
    };
    for (const auto& c : cases) {
        velnor::net::HttpRequest request;
        request.method = "POST";
        request.url = hub.hub_url() + "/pool/v1/route";
        request.headers = c.headers;
        request.body = c.body;
        const auto answer = velnor::net::http_send(request);
        ASSERT_TRUE(answer) << answer.error().detail;
        EXPECT_EQ(answer->status, c.status);
    }
    const auto requests = hub.events();
    std::vector<bool> sig_ok;
    for (const HubEvent& e : requests) {
        if (e.event == "route")
            sig_ok.push_back(e.line.find("sig_ok")->as_bool());
    }
    // Refused requests are recorded as well, so there is one entry for each of the four cases, in
    // order.
    EXPECT_EQ(sig_ok, (std::vector<bool>{true, false, false, false}));

    // Malformed commands get an error text back: 99 is below the lowest status, the second command
    // stops before the content type, and xyz is not hexadecimal.
    EXPECT_EQ(hub.answer("route 99 - x"), "error route needs a status from 100 to 999");
    EXPECT_EQ(hub.answer("route 200"), "error route needs a content type (- for none)");
    EXPECT_EQ(hub.answer("route-hex 200 - xyz"),
              "error route-hex needs the body in hexadecimal digits");
}

// ---- Reading answers without the hub -------------------------------------------------

velnor::net::HttpResponse answer(int status, std::optional<std::string> content_type,
                                 std::string body) {
    velnor::net::HttpResponse r;
    r.status = status;
    // Without a value no header is added at all, which is a different case from a Content-Type
    // that lacks a charset.
    if (content_type)
        r.headers.push_back({"Content-Type", std::move(*content_type)});
    r.body = std::move(body);
    return r;
}

TEST(RouteAnswerText, CharsetOfTheContentTypeAndByteOrderMarks) {
    // The explicit length is needed because the text contains zero bytes; built from the literal
    // alone, the string would end after three bytes.
    const std::string utf16le_bom("\xff\xfeh\0i\0", 6);
    // The charset name may be quoted and in any case, and a charset inside another parameter's
    // quotes does not count. Byte order marks win over the declared charset in both directions.
    // Where the charset is unknown, has no value or an unclosed quote, the body is read as UTF-8,
    // so a lone e9 becomes U+FFFD instead of é.
    const struct {
        std::optional<std::string> content_type;
        std::string body;
        std::string text;
    } cases[] = {
        {std::nullopt, "caf\xc3\xa9", "caf\xc3\xa9"},
        {std::nullopt, "caf\xe9", "caf\xef\xbf\xbd"},
        {"text/plain; charset=\"ISO-8859-1\"", "caf\xe9", "caf\xc3\xa9"},
        {"Text/Plain;Charset=LATIN1", "caf\xe9", "caf\xc3\xa9"},
        {"text/plain; format=flowed; charset=utf-16be", std::string("\0h\0i", 4), "hi"},
        {"text/plain; a=\"x;charset=latin1\"; charset=utf-8", "caf\xe9", "caf\xef\xbf\xbd"},
        {"text/plain; charset=utf-8", utf16le_bom, "hi"},
        {"text/plain; charset=utf-16le", "\xef\xbb\xbfok", "ok"},
        {"text/plain; charset=koi8-r", "caf\xe9", "caf\xef\xbf\xbd"},  // not read: UTF-8
        {"text/plain; charset", "caf\xe9", "caf\xef\xbf\xbd"},
        {"text/plain; charset=\"latin1", "caf\xe9", "caf\xef\xbf\xbd"},
        {"charset=latin1", "caf\xe9", "caf\xef\xbf\xbd"},                       // no media type
        {"text/plain; charset=latin1 \xc3\xa9", "caf\xe9", "caf\xef\xbf\xbd"},  // not ASCII
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("(none)"));
        EXPECT_EQ(velnor::node::pool::route_outcome_of(answer(404, c.content_type, c.body)),
                  failed("hub answered 404 Not Found: " + c.text));
    }
}

TEST(RouteAnswerText, StatusesAndFailuresAfterTheHead) {
    using velnor::net::HttpError;
    using velnor::net::HttpErrorKind;
    const std::string url = "http://hub.example/pool/v1/route";
    const Route route = route_named(1, 'a');
    // Success runs from 200 to 299, so 300 already fails. The fourth field of HttpError is the
    // status of a head that arrived before the failure. With 200 or 204 the transport error is
    // reported, 503 still means Unavailable but with no status, and 404 is reported as an answer
    // with an empty body. The detail words, such as "refused", do not reach the outcome.
    const struct {
        velnor::Result<velnor::net::HttpResponse, HttpError> in;
        RouteOutcome want;
    } cases[] = {
        {answer(200, "application/json", route_json(route)), found(route)},
        {answer(299, std::nullopt, route_json(route)), found(route)},
        {answer(418, std::nullopt, "tea"), failed("hub answered 418 I'm a teapot: tea")},
        {answer(300, std::nullopt, ""), failed("hub answered 300 Multiple Choices: ")},
        {velnor::Err(HttpError{HttpErrorKind::connect, url, "refused"}),
         failed("error sending request for url (" + url + ")")},
        // The head came, the body did not.
        {velnor::Err(HttpError{HttpErrorKind::too_large, url, "big", 200}),
         failed("response body too large for url (" + url + ")")},
        {velnor::Err(HttpError{HttpErrorKind::timeout, url, "slow", 204}),
         failed("error sending request for url (" + url + ")")},
        {velnor::Err(HttpError{HttpErrorKind::timeout, url, "slow", 503}),
         RouteOutcome{RouteOutcome::Unavailable{}}},
        {velnor::Err(HttpError{HttpErrorKind::too_large, url, "big", 404}),
         failed("hub answered 404 Not Found: ")},
    };
    for (const auto& c : cases) {
        const RouteOutcome got = velnor::node::pool::route_outcome_of(c.in);
        EXPECT_EQ(got, c.want) << describe(got);
    }
}

}  // namespace
