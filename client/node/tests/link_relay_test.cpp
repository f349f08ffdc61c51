// Hub-relayed links: the signed link request in its two forms (address,
// path and query, headers and signature, what is refused before any
// traffic), the checks of a link offer in their order, the splice of a
// local connection and a link (half closes both ways, errors), the
// forwarder's refused links, and engine RPC traffic carried end to end:
// a head's forwarder, the test hub's relay, a worker whose real hub session
// accepts the hub's offer, and a stand-in RPC server, with a tensor seeded
// on the way.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "base/unix_time.hpp"
#include "co_require.hpp"
#include "context_test_support.hpp"
#include "fixtures/test_hub_key.hpp"
#include "head_standin_engine.hpp"
#include "head_test_client.hpp"
#include "link_test_streams.hpp"
#include "little_endian.hpp"
#include "loopback_test_support.hpp"
#include "models_test_support.hpp"
#include "net/byte_stream.hpp"
#include "pool/dispatch/forwarder.hpp"
#include "pool/dispatch/hub_offers.hpp"
#include "pool/link/hub_link.hpp"
#include "pool/roles/start_role.hpp"
#include "pool/seed/seeding.hpp"
#include "pool/seed/tensor_hash.hpp"
#include "pool/session/session.hpp"
#include "pool/session/session_context.hpp"
#include "pool/stream/link_stats.hpp"
#include "pool/stream/ws_byte_stream.hpp"
#include "pool_fixtures.hpp"
#include "protocol/identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_hub/ws_frames.hpp"
#include "test_hub_client.hpp"
#include "test_waits.hpp"

namespace velnor::node::pool::link {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace runtime = velnor::runtime;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using velnor::testing::wait_on;
using velnor::testing::wait_until;
using namespace asio::experimental::awaitable_operators;
using models::testing::LogCapture;
using models::testing::random_bytes;
using models::testing::run_async;
using platform::IoError;
using platform::IoErrorKind;
using protocol::LinkOffer;
using protocol::LinkPurpose;
using velnor::test_hub::ClientFrame;
using velnor::test_hub::Opcode;
using velnor::testing::closed_port;
using velnor::testing::connect_local;
using velnor::testing::HubEvent;
using velnor::testing::le64;
using velnor::testing::read_le64;
using velnor::testing::read_to_end;
using velnor::testing::tcp_pair;
using velnor::testing::TcpPair;
using velnor::testing::TempDir;
using velnor::testing::TestHub;

// Expected log lines are built as level, target, message, so these prefixes pin the module that
// logged as well as the words. "Link closed" after the link target does not match "RPC link
// closed", which lets tests count the two separately.
constexpr std::string_view kSessionTarget = "velnor_node::pool::session: ";
constexpr std::string_view kLinkTarget = "velnor_node::pool::link: ";

// Joins the kind's name and the text, so one comparison checks both, as in "InvalidInput: bad
// stream id". An error with the right words under the wrong kind fails the test.
std::string describe(const IoError& e) {
    return fmt::format("{}: {}", platform::io_error_kind_name(e.kind), platform::display(e));
}

// The state directory is named after the node, so "worker" and "head" can share one TempDir and
// keep separate state. Two contexts of the same name in one TempDir are given the same directory.
std::shared_ptr<PoolContext> make_ctx(const TempDir& dir, const std::string& hub_url,
                                      const std::string& name = "link-node") {
    return make_pool_context(velnor::testing::test_context_init(dir.path / name, name, hub_url));
}

// A session context with the engine's role runtime. A test that passes a starter replaces how a
// role starts and keeps the rest of that runtime.
std::shared_ptr<SessionContext> make_sctx(std::shared_ptr<PoolContext> ctx, std::uint16_t rpc_port,
                                          RoleStarter start_role = {}) {
    SessionContextInit init;
    init.roles = velnor::node::pool::roles::engine_role_runtime();
    init.ctx = std::move(ctx);
    init.rpc_port = rpc_port;
    // An empty starter must not be moved in: it would replace the working one with a function that
    // cannot be called.
    if (start_role)
        init.roles.start = std::move(start_role);
    return make_session_context(std::move(init));
}

// A loopback port that takes connections and never answers: a stand-in hub
// that shows whether anything was asked of it.
class SilentPort {
  public:
    // Port 0 lets the system choose a free port. The constructor also starts listening, so the
    // kernel completes a client's connect and queues it although the io_context is never run.
    SilentPort() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // Without this, the accept in connected() would block forever in the good case, where
        // nothing has connected.
        acceptor_.non_blocking(true);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string http_url() const { return fmt::format("http://127.0.0.1:{}", port()); }
    // Whether a connection came (and is waiting to be taken).
    bool connected() {
        // Takes one queued connection per call and closes it on return, so asking twice needs two
        // connections to get true twice. An empty queue gives a would-block error, which counts as
        // no connection.
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        return !ec;
    }

  private:
    // Declared before the acceptor, which is built on it and has to be destroyed before it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
};

// ---- The link request -----------------------------------------------------------------

const std::string kWorkerId(64, 'a');

TEST(HubLinkRequest, AddressPathAndQueryOfBothForms) {
    using Open = HubLinkTarget::Open;
    using Accept = HubLinkTarget::Accept;
    struct Case {
        const char* hub;
        HubLinkTarget target;
        std::string url;
        std::string path_query;
    };
    // Edge values that must pass: an empty stream id gives a bare "accept=", the letter case of
    // "AbCd09" is kept, and generation 0 is written out instead of being left away.
    const Case cases[] = {
        {"http://127.0.0.1:9",
         {Accept{"00ff"}},
         "ws://127.0.0.1:9/pool/v1/link?accept=00ff",
         "/pool/v1/link?accept=00ff"},
        {"https://hub.example",
         {Accept{"00ff"}},
         "wss://hub.example/pool/v1/link?accept=00ff",
         "/pool/v1/link?accept=00ff"},
        // The hub's own path stays, and the link's path follows it directly.
        {"https://hub.example:8443/pool-a",
         {Accept{"AbCd09"}},
         "wss://hub.example:8443/pool-a/pool/v1/link?accept=AbCd09",
         "/pool/v1/link?accept=AbCd09"},
        {"http://[::1]:7000",
         {Accept{""}},
         "ws://[::1]:7000/pool/v1/link?accept=",
         "/pool/v1/link?accept="},
        {"http://127.0.0.1:9",
         {Open{kWorkerId, LinkPurpose::rpc, 12}},
         "ws://127.0.0.1:9/pool/v1/link?to=" + kWorkerId + "&purpose=rpc&generation=12",
         "/pool/v1/link?to=" + kWorkerId + "&purpose=rpc&generation=12"},
        {"https://h",
         {Open{kWorkerId, LinkPurpose::api, 0}},
         "wss://h/pool/v1/link?to=" + kWorkerId + "&purpose=api&generation=0",
         "/pool/v1/link?to=" + kWorkerId + "&purpose=api&generation=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto request = hub_link_request(c.hub, c.target);
        // An assertion, since the lines below read the request's fields, which exist only on
        // success.
        ASSERT_TRUE(request) << describe(request.error());
        EXPECT_EQ(request->url, c.url);
        EXPECT_EQ(request->path_query, c.path_query);
    }
}

// Ids are placed in the query as they are, so the check of their characters is what keeps an id
// from adding parameters. The failures come back as values, before a socket is involved.
TEST(HubLinkRequest, RefusedBeforeAnyTraffic) {
    using Open = HubLinkTarget::Open;
    using Accept = HubLinkTarget::Accept;
    struct Case {
        const char* label;
        const char* hub;
        HubLinkTarget target;
        std::string error;
    };
    // The node id with "&x=1" has 60 + 4 = 64 characters, so its length passes and the characters
    // alone must refuse it. The last case has a good stream id, so it gets past the id check and
    // fails on the scheme, with a different error kind.
    const Case cases[] = {
        {"a stream id with a g", "http://h", {Accept{"00fg"}}, "InvalidInput: bad stream id"},
        {"a stream id with a blank", "http://h", {Accept{"00 f"}}, "InvalidInput: bad stream id"},
        {"a stream id that would add to the query",
         "http://h",
         {Accept{"00&to=1"}},
         "InvalidInput: bad stream id"},
        {"a node id in upper case",
         "http://h",
         {Open{std::string(64, 'A'), LinkPurpose::rpc, 1}},
         "InvalidInput: bad node id"},
        {"a node id one digit short",
         "http://h",
         {Open{std::string(63, 'a'), LinkPurpose::rpc, 1}},
         "InvalidInput: bad node id"},
        {"a node id one digit long",
         "http://h",
         {Open{std::string(65, 'a'), LinkPurpose::rpc, 1}},
         "InvalidInput: bad node id"},
        {"a node id that would add to the query",
         "http://h",
         {Open{std::string(60, 'a') + "&x=1", LinkPurpose::rpc, 1}},
         "InvalidInput: bad node id"},
        {"an address the websocket client cannot use",
         "ftp://h",
         {Accept{"00"}},
         "BrokenPipe: unsupported scheme \"ftp\": use ws or wss"},
    };
    for (const Case& c : cases) {
        auto request = hub_link_request(c.hub, c.target);
        ASSERT_FALSE(request) << c.label;
        EXPECT_EQ(describe(request.error()), c.error) << c.label;
    }
}

// The headers are compared as a sequence, so a changed order fails as well as a changed value. The
// time stamp goes out as plain decimal text, and the message limit is 4 * 1024 * 1024 = 4194304
// bytes, the bound that the splice tests run into.
TEST(HubLinkRequest, WebsocketSettingsCarryTheSignatureInOrder) {
    const protocol::RequestSignature signature{"n", "nonce", "sig", 1700000000};
    const net::WsOptions options = hub_link_ws_options(signature);
    EXPECT_EQ(options.max_message_bytes, 4194304u);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"x-velnor-node", "n"},
        {"x-velnor-ts", "1700000000"},
        {"x-velnor-nonce", "nonce"},
        {"x-velnor-sig", "sig"},
    };
    EXPECT_EQ(options.headers, headers);
}

// The last four headers of a recorded request, names and values.
std::vector<std::pair<std::string, std::string>> signed_headers(const HubEvent& e) {
    // Stays empty when the event has no header array, so the caller's size check fails instead of
    // a lookup here.
    std::vector<std::pair<std::string, std::string>> out;
    const json::Value* headers = e.line.find("headers");
    if (headers == nullptr || !headers->is_array())
        return out;
    const auto& all = headers->as_array();
    // With nine headers the loop starts at index 5 and takes 5 to 8. With fewer than four it
    // starts at 0, because the unsigned subtraction would otherwise wrap to a huge index and
    // nothing would be taken.
    for (std::size_t i = all.size() >= 4 ? all.size() - 4 : 0; i < all.size(); ++i)
        out.emplace_back(all[i].as_array()[0].as_string(), all[i].as_array()[1].as_string());
    // Each recorded header is itself an array of two, the name at index 0 and the value at index
    // 1, which is how the pairs above were filled.
    return out;
}

// Requests the test hub checks: the hub answers the accepts of streams it
// does not know with 404, after it has checked and recorded them.
TEST(HubLinkOpen, SignedRequestsReachTheHubAsBuilt) {
    // One hub serves both rounds, so its event list grows from the first to the second.
    TestHub hub;
    TempDir dir;
    auto ctx = make_ctx(dir, hub.hub_url());
    for (const std::string stream : {"00ff", ""}) {
        SCOPED_TRACE("stream id \"" + stream + "\"");
        // The number of events so far marks where this round begins. Without it the wait below
        // could return the first round's request for the second round.
        const std::size_t from = hub.events().size();
        // Read before the request is signed, so the signed time has to lie between this value and
        // the clock after the event, both ends included.
        const std::uint64_t before = velnor::unix_now();
        // The closure is a temporary, but it lives until run_async has returned the result, so the
        // coroutine may use its captured references throughout.
        auto opened = run_async([&]() -> awaitable<Result<net::WebSocket, IoError>> {
            // Named before the co_await: see the g++ 12 trap in runtime/race.hpp.
            HubLinkTarget target{HubLinkTarget::Accept{stream}};
            co_return co_await open_hub_link(hub_access(ctx), std::move(target));
        }());
        ASSERT_FALSE(opened);
        EXPECT_EQ(describe(opened.error()), "BrokenPipe: websocket upgrade refused with HTTP 404");
        // The hub reports its events apart from its HTTP answer, so the refusal can reach this
        // test before the event does. Hence a wait instead of a direct look at the list.
        auto seen = hub.wait_event("link", 5s, from);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->text("method"), "GET");
        EXPECT_EQ(seen->text("path"), "/pool/v1/link?accept=" + stream);
        // The hub's own verdict on the signature. The header checks further down therefore need no
        // more than the lengths of the nonce and the signature.
        EXPECT_EQ(seen->line.find("sig_ok")->as_bool(), true);
        EXPECT_EQ(seen->text("node"), ctx->node_id);
        const auto headers = signed_headers(*seen);
        // The indexes 0 to 3 below rely on this count.
        ASSERT_EQ(headers.size(), 4u);
        EXPECT_EQ(headers[0], std::make_pair(std::string("x-velnor-node"), ctx->node_id));
        EXPECT_EQ(headers[1].first, "x-velnor-ts");
        const auto ts = velnor::text::parse_u64(headers[1].second);
        ASSERT_TRUE(ts);
        EXPECT_GE(*ts, before);
        EXPECT_LE(*ts, velnor::unix_now());
        EXPECT_EQ(headers[2].first, "x-velnor-nonce");
        EXPECT_EQ(headers[2].second.size(), 32u);
        EXPECT_EQ(headers[3].first, "x-velnor-sig");
        EXPECT_EQ(headers[3].second.size(), 128u);
    }
}

// The hub here accepts connections but never answers, so a request sent by mistake would show up
// as a connection. The expected kind, InvalidInput, also differs from the BrokenPipe that a
// refused upgrade gives.
TEST(HubLinkOpen, BadIdsFailWithoutAnyRequest) {
    SilentPort hub;
    TempDir dir;
    auto ctx = make_ctx(dir, hub.http_url());
    // One bad id for each form: "00fg" has a character that is no hex digit, and "W" is far from
    // the 64 digits of a node id.
    const HubLinkTarget targets[] = {
        {HubLinkTarget::Accept{"00fg"}},
        {HubLinkTarget::Open{"W", LinkPurpose::rpc, 12}},
    };
    for (const HubLinkTarget& target : targets) {
        auto opened = run_async([&]() -> awaitable<Result<net::WebSocket, IoError>> {
            co_return co_await open_hub_link(hub_access(ctx), target);
        }());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, IoErrorKind::InvalidInput);
        EXPECT_FALSE(hub.connected());
    }
}

// ---- Link offers ------------------------------------------------------------------------

struct OfferCase {
    // Names the case in the test's output, since several cases share the same expected line.
    const char* label;
    // None stands for a node without an assignment, which the log shows as "generation=none".
    std::optional<std::uint64_t> generation;  // of the node's assignment
    std::optional<std::string> role;
    std::optional<std::uint64_t> head;  // the generation of a ready head engine
    // The offered generation is 7 in both offers that the cases use, so each case differs from the
    // others in the node's state or in the purpose.
    LinkOffer offer;
    std::string line;  // after the level
};

// Offers that a check turns down: one log line each, nothing asked of the
// hub, and for "rpc" nothing asked of the engine either.
TEST(HubLinkAccept, ChecksInTheirOrder) {
    // Two offers that differ in purpose and stream id. A worker takes rpc and a head takes api,
    // and the cases below cross these on purpose.
    const LinkOffer rpc7{"0a", std::string(64, 'b'), LinkPurpose::rpc, 7};
    const LinkOffer api7{"0b", std::string(64, 'b'), LinkPurpose::api, 7};
    const std::string session(kSessionTarget);
    // The order is generation, then role, then readiness of the head or reachability of the
    // engine. The first case has neither generation nor role, so both checks would turn it down,
    // and the generation's line shows which runs first. The third does the same for a head engine
    // of generation 6, which would also count as not ready.
    const OfferCase cases[] = {
        {"no assignment", std::nullopt, std::nullopt, std::nullopt, rpc7,
         "DEBUG " + session + "Link for another generation ignored offered=7 generation=none"},
        {"another generation", 6, "worker", std::nullopt, rpc7,
         "DEBUG " + session + "Link for another generation ignored offered=7 generation=6"},
        {"the generation before the role", 6, "head", 6, api7,
         "DEBUG " + session + "Link for another generation ignored offered=7 generation=6"},
        {"rpc on a head", 7, "head", 7, rpc7,
         "DEBUG " + session + "Link does not match this node's role purpose=rpc role=head"},
        {"api on a worker", 7, "worker", std::nullopt, api7,
         "DEBUG " + session + "Link does not match this node's role purpose=api role=worker"},
        {"no role name", 7, std::nullopt, std::nullopt, rpc7,
         "DEBUG " + session + "Link does not match this node's role purpose=rpc role=none"},
        {"api before the head engine", 7, "head", std::nullopt, api7,
         "DEBUG " + session + "API link before the head is ready"},
        {"api with the head of another generation", 7, "head", 6, api7,
         "DEBUG " + session + "API link before the head is ready"},
        {"rpc while no engine listens", 7, "worker", std::nullopt, rpc7,
         " WARN " + session +
             "RPC link: engine not reachable error=Connection refused (os error 111)"},
    };
    // Shared by all cases. A connection made in one of them would stay queued until the next
    // connected() call, so it could not go unnoticed.
    SilentPort hub;
    TempDir dir;
    for (const OfferCase& c : cases) {
        SCOPED_TRACE(c.label);
        // New in each round, so the count of one line below covers this case alone.
        LogCapture logs;
        // A new context per case, so that no generation, role or head engine is left over from the
        // case before.
        auto ctx = make_ctx(dir, hub.http_url());
        ctx->engine.write([&](EngineStatus& s) {
            s.generation = c.generation;
            s.role = c.role;
        });
        // Without a generation here the head slot stays empty, which is the "not ready" state of
        // the first api case. A head of another generation must lead to the same line.
        if (c.head) {
            auto head = std::make_shared<HeadEngine>();
            head->generation = *c.head;
            ctx->head.set(head);
        }
        // Nothing listens on this port. A case that got past its intended check would try to
        // connect and log "engine not reachable" instead, so the port also guards the earlier
        // cases.
        auto sctx = make_sctx(ctx, closed_port());
        // Returns after the offer has been dealt with completely, so the log can be read at once
        // without polling.
        run_async(dispatch::accept_hub_link(c.offer, offer_serving(sctx)));
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        // The rpc case that finds no engine must not have contacted the hub either: the engine is
        // tried first, and the link is accepted only if it answers.
        EXPECT_FALSE(hub.connected()) << "the hub was asked";
    }
}

// The accept itself failing: a stream id that is no id before any request,
// a hub that refuses.
TEST(HubLinkAccept, AcceptFailuresAreLogged) {
    // A real test hub this time, because the second case needs its 404 for a stream that it does
    // not know.
    TestHub hub;
    TempDir dir;
    auto ctx = make_ctx(dir, hub.hub_url());
    // Generation and role match the offers below, so these get past the checks and reach the
    // accept itself.
    ctx->engine.write([](EngineStatus& s) {
        s.generation = 7;
        s.role = "worker";
    });
    asio::io_context io;
    // Listening is enough for the node's connect to succeed. The test takes the connection later
    // with blocking calls, so this io_context is never run.
    tcp::acceptor engine(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto sctx = make_sctx(ctx, engine.local_endpoint().port());
    const std::string session(kSessionTarget);
    struct Case {
        LinkOffer offer;
        std::string line;
    };
    // The first offer fails on its stream id, the second at the hub. Both lines begin with the
    // same words and differ in the error, which tells the two failures apart.
    const Case cases[] = {
        {{"00fg", "f", LinkPurpose::rpc, 7},
         " WARN " + session + "RPC link accept failed error=bad stream id"},
        {{"00ff", "f", LinkPurpose::rpc, 7},
         " WARN " + session +
             "RPC link accept failed error=websocket upgrade refused with HTTP 404"},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        const std::size_t from = hub.events().size();
        run_async(dispatch::accept_hub_link(c.offer, offer_serving(sctx)));
        EXPECT_EQ(logs.count(c.line), 1u) << c.line;
        // The engine was connected to first, and let go.
        tcp::socket taken(io);
        // Does not wait in practice: the node's connection has been in the queue since the call
        // above. Taking it each round also keeps the second round from finding the first round's
        // connection.
        engine.accept(taken);
        char byte = 0;
        boost::system::error_code ec;
        // A blocking read, which would hang if the node kept its end open. Zero bytes and a clean
        // end of file mean that the node closed without having sent anything.
        EXPECT_EQ(asio::read(taken, asio::buffer(&byte, 1), ec), 0u);
        EXPECT_EQ(ec, asio::error::eof);
        // The bad id makes no request, so waiting for an event in that round would only time out.
        if (c.offer.stream == "00ff") {
            EXPECT_TRUE(hub.wait_event("link", 5s, from));
        }
    }

    // A head: the API accept is refused by the hub the same way.
    ctx->engine.write([](EngineStatus& s) { s.role = "head"; });
    // The head engine needs the generation of the offer. Without it the offer would stop at "API
    // link before the head is ready" and never get to the accept.
    auto head = std::make_shared<HeadEngine>();
    head->generation = 7;
    ctx->head.set(head);
    LogCapture logs;
    run_async(dispatch::accept_hub_link({"00ff", "f", LinkPurpose::api, 7}, offer_serving(sctx)));
    EXPECT_EQ(logs.count(" WARN " + session +
                         "API link accept failed error=websocket upgrade refused with HTTP 404"),
              1u);
}

// ---- The splice -------------------------------------------------------------------------

// A websocket server written out frame by frame, so that a test decides
// exactly what it sends and when, also after the node's Close.
class RawPeer {
  public:
    // The port is already listening when this returns, so url() is usable and the node can connect
    // before accept_upgrade() has begun. The private constructor keeps this the one way to create
    // a peer.
    static awaitable<std::unique_ptr<RawPeer>> listen() {
        auto executor = co_await asio::this_coro::executor;
        co_return std::unique_ptr<RawPeer>(new RawPeer(executor));
    }

    std::string url() const {
        return fmt::format("ws://127.0.0.1:{}/pool/v1/link?accept=00",
                           acceptor_.local_endpoint().port());
    }

    // Has to run at the same time as the node's connect, which does not finish until the 101 is
    // written. False means that the connection ended too early or the request carried no key. The
    // header name is searched for with exactly this spelling.
    awaitable<bool> accept_upgrade() {
        socket_ = co_await acceptor_.async_accept(asio::use_awaitable);
        boost::system::error_code ec;
        const std::size_t n =
            co_await asio::async_read_until(*socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n",
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return false;
        // The read may take in more than the request head. The bytes after the blank line stay in
        // buffer_, because they would be the start of the node's first frames.
        const std::string head = buffer_.substr(0, n);
        buffer_.erase(0, n);
        const auto at = head.find("Sec-WebSocket-Key: ");
        if (at == std::string::npos)
            co_return false;
        const auto end = head.find("\r\n", at);
        // 19 is the length of "Sec-WebSocket-Key: " with its blank, so the key runs from there to
        // the end of the line.
        const std::string key = head.substr(at + 19, end - at - 19);
        co_await write_raw(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            velnor::test_hub::websocket_accept(key) + "\r\n\r\n");
        co_return true;
    }

    // The next frame from the node; none at the end of the connection.
    awaitable<std::optional<ClientFrame>> read_frame() {
        // Looks into the buffer before it reads, because one read can bring several frames;
        // reading first could wait for bytes that have already come. A whole frame is returned, an
        // incomplete one leads to another read, and a malformed one gives none, just like the end
        // of the connection.
        for (;;) {
            // The 64 MiB limit is far above the frames these tests expect, so an oversized frame
            // from the node is seen and reported by the test instead of being taken for the end.
            auto taken = velnor::test_hub::take_frame(buffer_, 64 * 1024 * 1024);
            if (!taken)
                co_return std::nullopt;
            if (*taken)
                co_return std::move(**taken);
            char chunk[65536];
            boost::system::error_code ec;
            const std::size_t n = co_await socket_->async_read_some(
                asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return std::nullopt;
            buffer_.append(chunk, n);
        }
    }

    // The payload goes out as one frame with no limit on this side, which lets a test send more
    // than the node accepts.
    awaitable<void> send(Opcode op, std::string_view payload) {
        co_await write_raw(velnor::test_hub::encode_frame(op, payload));
    }
    // Sends the Close and nothing else: the connection stays open, so a script can still read what
    // the node sends afterwards.
    awaitable<void> send_close() {
        co_await send(Opcode::close, velnor::test_hub::close_payload(1000, ""));
    }
    // Closes the TCP connection without a Close frame, which the node must treat as a cut link and
    // not as a proper end.
    void drop() {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }

  private:
    explicit RawPeer(const asio::any_io_executor& executor)
        : acceptor_(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

    // The bytes are taken by value, so they live in the coroutine until the write is done. Errors
    // are dropped because a node that has gone away shows in the next read_frame() as the end.
    awaitable<void> write_raw(std::string bytes) {
        boost::system::error_code ec;
        co_await asio::async_write(*socket_, asio::buffer(bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }

    tcp::acceptor acceptor_;
    // Empty until accept_upgrade() has taken the connection. Sending, reading and dropping all
    // need it to be set.
    std::optional<tcp::socket> socket_;
    // Bytes received and not yet taken as a frame, including what came in behind the upgrade
    // request.
    std::string buffer_;
};

// What a splice test's peer saw of the node, frame by frame: "binary:<size>",
// "close:<code>", "end".
std::string frame_text(const std::optional<ClientFrame>& frame) {
    if (!frame)
        return "end";
    if (frame->op == Opcode::close) {
        // The code is the first two bytes, high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
        // The casts keep 0xE8 from becoming negative where char is signed. A Close without a code
        // is shown as 0.
        const unsigned code = frame->payload.size() >= 2
                                  ? (static_cast<unsigned char>(frame->payload[0]) << 8) |
                                        static_cast<unsigned char>(frame->payload[1])
                                  : 0;
        return fmt::format("close:{}", code);
    }
    // The "part-" prefix marks a frame that does not finish its message, so a fragmented message
    // cannot pass for a whole one in a comparison.
    return fmt::format("{}{}:{}", frame->fin ? "" : "part-",
                       velnor::test_hub::opcode_name(frame->op), frame->payload.size());
}

// A splice between a local connection (whose far end the test holds as the
// local client) and a link websocket to a RawPeer, with the peer's script
// and the client's run at the same time.
struct Spliced {
    // Filled first by the peer's script and then by run_splice, which adds whatever follows up to
    // "end". A comparison of the whole list therefore also catches extra frames.
    std::vector<std::string> peer_saw;
    Result<std::string, IoError> client_got = std::string();
};

using PeerScript = std::function<awaitable<void>(RawPeer&, std::vector<std::string>&)>;
using ClientScript = std::function<awaitable<Result<std::string, IoError>>(net::ByteStreamHalves&)>;

// Sets up both connections, then runs three coroutines together: the peer's script, the client's
// script and the splice between them. It returns when all three have finished, so a splice that
// never ends shows as a test that never ends.
Spliced run_splice(PeerScript peer_script, ClientScript client_script) {
    return run_async([&]() -> awaitable<Spliced> {
        Spliced out;
        auto peer = co_await RawPeer::listen();
        const protocol::RequestSignature signature{"n", "nonce", "sig", 1};
        const net::WsOptions options = hub_link_ws_options(signature);
        const runtime::CancellationToken token;
        // Both sides have to run together: the connect waits for the peer's answer, and the peer
        // waits for the request. One after the other, neither would finish.
        auto [ws, upgraded] =
            co_await (net::ws_connect(peer->url(), token, options) && peer->accept_upgrade());
        if (!ws || !upgraded) {
            // Ends with empty results, so the caller's comparisons fail as well instead of working
            // on a link that does not exist.
            ADD_FAILURE() << "no websocket";
            co_return out;
        }
        // The pair's near end goes to the test's client and its far end to the splice, where it is
        // the near side. The names change places here.
        TcpPair local = co_await tcp_pair();
        net::ByteStreamHalves client = net::tcp_byte_stream(std::move(local.near));
        net::ByteStreamHalves near = net::tcp_byte_stream(std::move(local.far));
        net::ByteStreamHalves link = stream::ws_byte_stream(std::move(*ws));
        // Named closures, not temporaries, because the coroutines read their captures after each
        // suspension. These live in the enclosing coroutine until the combined wait is over.
        auto peer_side = [&]() -> awaitable<void> {
            co_await peer_script(*peer, out.peer_saw);
            // Whatever the node still sends, up to the end.
            for (;;) {
                auto frame = co_await peer->read_frame();
                out.peer_saw.push_back(frame_text(frame));
                if (!frame)
                    break;
            }
        };
        auto client_side = [&]() -> awaitable<void> {
            out.client_got = co_await client_script(client);
        };
        // The splice takes over its connection and the link, so they are let go when it is done.
        // That is what brings the peer's read loop and the client's read to their end; kept here,
        // they would stay open.
        co_await (peer_side() && client_side() && splice_link(std::move(near), std::move(link)));
        co_return out;
    }());
}

TEST(HubLinkSplice, LocalSideEndsFirstAndTheLinkGoesOnUntilThePeerEnds) {
    LogCapture logs;
    // Long enough for three messages of 100000 bytes, sent from offsets 0, 100000 and 200000.
    const std::string late = random_bytes(300000, 7);
    auto spliced = run_splice(
        [&](RawPeer& peer, std::vector<std::string>& saw) -> awaitable<void> {
            // The request, then the node's Close; only then the answer, in
            // three messages, and the peer's own Close.
            for (int i = 0; i < 2; ++i)
                saw.push_back(frame_text(co_await peer.read_frame()));
            // Starts after the node's Close has been read, so these bytes arrive when the node has
            // already ended its own direction. They reach the client only if the splice keeps the
            // other direction going.
            for (std::size_t at = 0; at < late.size(); at += 100000)
                co_await peer.send(Opcode::binary, std::string_view(late).substr(at, 100000));
            co_await peer.send_close();
        },
        [](net::ByteStreamHalves& client) -> awaitable<Result<std::string, IoError>> {
            (void)co_await net::write_all(*client.writer, std::string_view("hello"));
            (void)co_await client.writer->shutdown();
            // Reading after the shutdown is the point of this client: its half close must end the
            // request without ending the answer.
            co_return co_await read_to_end(*client.reader);
        });
    // One Close from the node, none in answer to the peer's.
    EXPECT_EQ(spliced.peer_saw, (std::vector<std::string>{"binary:5", "close:1000", "end"}));
    ASSERT_TRUE(spliced.client_got) << describe(spliced.client_got.error());
    // The size is compared first and the content as a plain truth value, so a failure does not
    // print 300000 random bytes.
    EXPECT_EQ(spliced.client_got->size(), late.size());
    EXPECT_TRUE(*spliced.client_got == late);
    // "up" counts from the local side to the link, here the 5 bytes of "hello", and "down" the
    // other way.
    EXPECT_EQ(logs.count(std::string(kLinkTarget) + "Link closed up=5 down=300000"), 1u);
}

// Each chunk read from the local connection goes out as one message in one
// whole frame, never as fragments.
TEST(HubLinkSplice, EachChunkGoesAsOneWholeFrame) {
    // Three bytes more than four chunks of 262144, so the request needs at least five frames and
    // cannot end on a chunk boundary.
    const std::string request = random_bytes(1024 * 1024 + 3, 8);
    std::uint64_t carried = 0;
    auto spliced = run_splice(
        [&](RawPeer& peer, std::vector<std::string>& saw) -> awaitable<void> {
            // Adds up the whole binary frames of at most 256 KiB and stops at the first frame that
            // is anything else. That frame is recorded, so a fragment or an oversized frame
            // appears in peer_saw where the Close is expected.
            for (;;) {
                auto frame = co_await peer.read_frame();
                if (!frame || frame->op != Opcode::binary || !frame->fin ||
                    frame->payload.size() > 262144) {
                    saw.push_back(frame_text(frame));
                    break;
                }
                carried += frame->payload.size();
            }
            // The client waits for the end of the answer, and this Close gives it one.
            co_await peer.send_close();
        },
        [&](net::ByteStreamHalves& client) -> awaitable<Result<std::string, IoError>> {
            (void)co_await net::write_all(*client.writer, request);
            (void)co_await client.writer->shutdown();
            co_return co_await read_to_end(*client.reader);
        });
    EXPECT_EQ(spliced.peer_saw, (std::vector<std::string>{"close:1000", "end"}));
    // How the bytes are divided into frames depends on the reads, so the sum is checked and not
    // the number of frames.
    EXPECT_EQ(carried, request.size());
}

// The reverse of the first splice test: the peer closes at once, and the node must pass that end
// on to the client while the client's own direction stays open.
TEST(HubLinkSplice, LinkEndsFirstAndTheLocalSideGoesOnUntilItEnds) {
    LogCapture logs;
    auto spliced = run_splice(
        [](RawPeer& peer, std::vector<std::string>&) -> awaitable<void> {
            co_await peer.send(Opcode::binary, "abc");
            co_await peer.send_close();
        },
        [](net::ByteStreamHalves& client) -> awaitable<Result<std::string, IoError>> {
            // The client ends its side only after it has seen the link's end. If the splice held
            // that end back, both would wait for each other.
            auto got = co_await read_to_end(*client.reader);
            (void)co_await client.writer->shutdown();
            co_return got;
        });
    // The node's Close comes after the client's shutdown, not as an immediate answer to the peer's
    // Close.
    EXPECT_EQ(spliced.peer_saw, (std::vector<std::string>{"close:1000", "end"}));
    ASSERT_TRUE(spliced.client_got);
    EXPECT_EQ(*spliced.client_got, "abc");
    EXPECT_EQ(logs.count(std::string(kLinkTarget) + "Link closed up=0 down=3"), 1u);
}

TEST(HubLinkSplice, ErrorsEndTheLinkAtOnce) {
    struct Case {
        const char* label;
        PeerScript peer;
        std::string line;
    };
    // The second message has 5 * 1024 * 1024 = 5242880 bytes, above the limit of 4194304. It is
    // refused as a whole, since the limit applies to messages.
    const Case cases[] = {
        {"the link is cut",
         [](RawPeer& peer, std::vector<std::string>&) -> awaitable<void> {
             co_await peer.send(Opcode::binary, "abc");
             peer.drop();
         },
         "Link ended error=the connection was cut without a close frame"},
        {"a message larger than 4 MiB",
         [](RawPeer& peer, std::vector<std::string>&) -> awaitable<void> {
             co_await peer.send(Opcode::binary, std::string(5 * 1024 * 1024, 'x'));
         },
         "Link ended error=a message was larger than 4194304 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture logs;
        // The local client never ends its side: the error alone ends the
        // splice.
        auto spliced = run_splice(
            c.peer, [](net::ByteStreamHalves& client) -> awaitable<Result<std::string, IoError>> {
                // Returns because the failed splice lets go of the local connection. What it
                // returned is not checked.
                co_return co_await read_to_end(*client.reader);
            });
        EXPECT_EQ(logs.count(std::string(kLinkTarget) + c.line), 1u);
        // A link logs either "Link ended" with an error or "Link closed" with its counts. Both
        // together would report one link twice.
        EXPECT_EQ(logs.count("Link closed"), 0u);
    }
}

// The local client gone while the answer is on its way: each write waits
// `turns` turns of its strand, then fails as on a socket its peer reset.
class ResetWriter final : public net::ByteWriter {
  public:
    // With 0 turns the first write fails without suspending at all, which is the earliest point
    // that the failure can have.
    explicit ResetWriter(int turns) : turns_(turns) {}

    // Each post puts the coroutine at the back of its executor's queue, so other work on the
    // strand can get ahead in between. The data is never looked at.
    awaitable<net::IoCount> write_some(std::span<const char>) override {
        for (int i = 0; i < turns_; ++i)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return Err(platform::io_error(IoErrorKind::ConnectionReset, "Connection reset by peer"));
    }
    // Flush and shutdown succeed, so the reset can come from a write and from nowhere else.
    awaitable<net::IoStatus> flush() override { co_return Ok{}; }
    awaitable<net::IoStatus> shutdown() override { co_return Ok{}; }

  private:
    int turns_;
};

// A client that ends its request and then resets its connection: the
// request direction half closes the link while the answer direction fails
// on the local side and abandons it. The failure lands at a different
// point of the half close from round to round (more turns before it), many
// times over on a runtime of several threads: abandoning the half close
// must never reach into the websocket's own strand after the close has
// finished there.
TEST(HubLinkSplice, TheLocalSideGoesWhileTheLinksCloseIsOnItsWay) {
    // 600 rounds over 12 delays give 50 rounds for each delay from 0 to 11 turns.
    constexpr int kRounds = 600;
    constexpr int kMostTurns = 12;
    LogCapture logs;
    // The Close has to reach the peer in every round, even when the other direction fails while it
    // is being sent.
    const std::vector<std::string> each_round = {"close:1000", "end"};
    int rounds_as_expected = 0;
    // All rounds share one runtime, and each has its own peer, websocket and splice, so a round
    // leaves no connection to the next.
    run_async([&]() -> awaitable<void> {
        for (int round = 0; round < kRounds; ++round) {
            auto peer = co_await RawPeer::listen();
            const protocol::RequestSignature signature{"n", "nonce", "sig", 1};
            const net::WsOptions options = hub_link_ws_options(signature);
            const runtime::CancellationToken token;
            auto [ws, upgraded] =
                co_await (net::ws_connect(peer->url(), token, options) && peer->accept_upgrade());
            CO_REQUIRE(ws && upgraded, "no websocket");
            // The answer's first event, on its way before the splice starts.
            co_await peer->send(Opcode::binary, "data: {\"n\":1}\n\n");
            // The reader has nothing to deliver, so the request direction goes straight to its
            // half close, while the event sent above makes the answer direction write and fail.
            net::ByteStreamHalves local{
                std::make_unique<net::testing::ScriptedReader>(std::vector<std::string>{}),
                std::make_unique<ResetWriter>(round % kMostTurns)};
            // The peer reads up to the end of the connection, so frames after the Close would be
            // recorded too.
            auto peer_side = [&peer]() -> awaitable<std::vector<std::string>> {
                std::vector<std::string> saw;
                for (;;) {
                    auto frame = co_await peer->read_frame();
                    saw.push_back(frame_text(frame));
                    if (!frame)
                        co_return saw;
                }
            };
            // Named before the co_await: see the g++ 12 trap in runtime/race.hpp.
            net::ByteStreamHalves link = stream::ws_byte_stream(std::move(*ws));
            // splice_link has no result, so it drops out of the combined one and "saw" is the
            // peer's list alone.
            auto saw = co_await (peer_side() && splice_link(std::move(local), std::move(link)));
            // A mismatch is reported and the loop goes on, so a failure that depends on timing
            // shows how many rounds it affects.
            if (saw == each_round)
                ++rounds_as_expected;
            else
                ADD_FAILURE() << "round " << round << ": the peer saw " << saw.size() << " frames, "
                              << (saw.empty() ? std::string() : saw.front()) << " first";
        }
    }());
    EXPECT_EQ(rounds_as_expected, kRounds);
    // Every round must log the local reset as its reason, not an error caused by the abandoned
    // Close.
    EXPECT_EQ(logs.count(std::string(kLinkTarget) + "Link ended error=Connection reset by peer"),
              std::size_t{kRounds});
}

// ---- The forwarder ----------------------------------------------------------------------

struct Forwarder {
    // Kept apart from the task because the listener itself has moved into it.
    std::uint16_t port;
    runtime::TaskHandle task;
};

// A null "stats" gives a forwarder without a meter. The listener is open before the task is
// spawned, so a client may connect at once and waits in the queue until the forwarder runs.
Forwarder start_forwarder(runtime::Runtime& rt, std::shared_ptr<PoolContext> ctx, std::string to,
                          std::shared_ptr<stream::LinkStats> stats, std::uint64_t generation,
                          LinkPurpose purpose) {
    tcp::acceptor listener(rt.io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Has to be read before the listener is moved into the coroutine below.
    const std::uint16_t port = listener.local_endpoint().port();
    runtime::TaskHandle task = runtime::spawn_task(
        rt.make_executor(),
        dispatch::rpc_forwarder(std::move(listener), std::move(to), hub_access(ctx), std::nullopt,
                                std::move(stats), generation, purpose),
        "forwarder");
    return Forwarder{port, std::move(task)};
}

// A peer that the hub cannot reach: the hub refuses the link, and the local
// client's connection closes without a byte.
TEST(HubLinkForwarder, RefusedLinksCloseTheLocalConnection) {
    TestHub hub;
    TempDir dir;
    // The forwarder has to run while this thread waits for the client, so it gets a runtime with
    // threads of its own.
    auto built = runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(built);
    runtime::Runtime rt = std::move(*built);
    auto ctx = make_ctx(dir, hub.hub_url());
    for (const LinkPurpose purpose : {LinkPurpose::rpc, LinkPurpose::api}) {
        LogCapture logs;
        const std::string word(protocol::purpose_word(purpose));
        // The rpc round has a meter and the api round has none. The test keeps its own reference
        // to read the meter afterwards.
        auto stats = purpose == LinkPurpose::rpc ? stream::new_link_stats() : nullptr;
        Forwarder f = start_forwarder(rt, ctx, std::string(64, 'c'), stats, 3, purpose);
        // The port is passed as a parameter, which the coroutine copies into its own frame, and
        // not captured from the closure.
        auto got = wait_on(rt, [](std::uint16_t port) -> awaitable<Result<std::string, IoError>> {
            auto local = co_await connect_local(port);
            if (!local)
                co_return Err(local.error());
            (void)co_await net::write_all(*local->writer, std::string_view("request"));
            co_return co_await read_to_end(*local->reader);
        }(f.port));
        // The close may come as a reset: the request was never read.
        if (got) {
            EXPECT_EQ(*got, "");
        }
        // The client can see its connection end before the forwarder's thread has written the log
        // line, so the line is polled for.
        EXPECT_TRUE(wait_until(
            [&] {
                return logs.count(std::string(kLinkTarget) +
                                  "Link refused error=websocket upgrade refused with HTTP 404 "
                                  "purpose=" +
                                  word) == 1;
            },
            5s));
        if (stats) {
            // The meter must not name a path for a link that never came about.
            EXPECT_EQ(stream::link_stats_snapshot(*stats, "c").path, "none");
        }
        auto asked = hub.wait_event("link", 5s);
        ASSERT_TRUE(asked);
        f.task.abort();
    }
    rt.shutdown();
}

// ---- End to end ---------------------------------------------------------------------------

std::string command(std::uint8_t cmd, const std::string& payload) {
    // One byte for the command, eight for the payload's size with the lowest byte first, then the
    // payload. command(1, "first") is 1 + 8 + 5 = 14 bytes.
    return std::string(1, static_cast<char>(cmd)) + le64(payload.size()) + payload;
}

// A stand-in for the worker's engine RPC server: takes one connection,
// reads commands, answers each with "ok" and the payload's size, and keeps
// what it read. At a tensor announcement it looks whether the announced
// tensor's cache file exists, and at the command after it whether it is gone.
struct StandinRpc {
    // Holds whole commands only: one that is cut off in its header or payload is not added.
    std::string received;
    // None means that no announcement arrived, which a plain false could not tell apart from a
    // missing file.
    std::optional<bool> cache_file_at_announcement;
    std::optional<bool> cache_file_at_next_header;
};

awaitable<StandinRpc> serve_standin_rpc(tcp::acceptor acceptor, fs::path cache_file) {
    StandinRpc out;
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    bool after_announcement = false;
    for (;;) {
        // Nine bytes: the command and its eight-byte size. This read is also where the connection
        // normally ends.
        std::string header(9, '\0');
        boost::system::error_code ec;
        co_await asio::async_read(socket, asio::buffer(header),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        // Comes before the look at the new command, so two announcements in a row would each get
        // their own check.
        if (after_announcement) {
            out.cache_file_at_next_header = fs::exists(cache_file);
            after_announcement = false;
        }
        if (header[0] == 7) {
            // Looked up as soon as the header is here, before the payload is read: the seeding
            // side must have the file in place before it lets the announcement through.
            out.cache_file_at_announcement = fs::exists(cache_file);
            after_announcement = true;
        }
        // The size follows the command byte. A size of 0 makes the next read finish at once.
        std::string payload(read_le64(std::string_view(header).substr(1)), '\0');
        co_await asio::async_read(socket, asio::buffer(payload),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        out.received += header + payload;
        // The answer is always 2 + 8 = 10 bytes, the length that send_commands reads for each
        // command.
        const std::string answer = "ok" + le64(payload.size());
        co_await asio::async_write(socket, asio::buffer(answer),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
    }
    co_return out;
}

// The head engine's side: each command, then its answer.
awaitable<Result<std::string, IoError>> send_commands(net::ByteStreamHalves& link,
                                                      std::vector<std::string> commands) {
    // Sends the next command only after the answer to the one before, so the link carries one
    // exchange at a time. The first failure ends the run and the answers so far are dropped.
    std::string answers;
    for (const std::string& c : commands) {
        if (auto sent = co_await net::write_all(*link.writer, c); !sent)
            co_return Err(sent.error());
        std::string answer(10, '\0');
        if (auto got = co_await net::read_exact(*link.reader, answer); !got)
            co_return Err(got.error());
        answers += answer;
    }
    co_return answers;
}

// The role start of the end-to-end worker: what a worker role start leaves
// in the seeding slot, then nothing until the role is stopped.
awaitable<Result<RunningRole, std::string>> hold_worker_role(
    std::shared_ptr<const seed::SeedContext> seeder, std::shared_ptr<SessionContext> sctx,
    runtime::CancellationToken cancel, std::uint64_t generation) {
    // This slot is what assign_worker() polls to learn that the role has started, and it is what
    // gives the worker's rpc links a seeder.
    sctx->seeding.set(seed::SeedingSlot{generation, std::move(seeder)});
    // Returning here early would end the role while the test still uses it. TearDown's cancel of
    // the session is what lets it finish.
    co_await cancel.wait();
    co_return Err(std::string("stopped"));
}

// A worker whose real hub session takes the hub's link offer: its role
// start only fills the seeding slot and waits, and its "engine" is the
// stand-in RPC server of the test.
class HubLinkEndToEnd : public ::testing::Test {
  protected:
    // The first member, so the last to be destroyed: it still captures what the session logs while
    // the rest goes away.
    LogCapture logs;
    TempDir dir;
    TestHub hub;
    std::optional<runtime::Runtime> rt;
    runtime::CancellationToken shutdown;
    std::shared_ptr<PoolContext> worker_ctx;
    std::shared_ptr<SessionContext> worker;
    std::shared_ptr<PoolContext> head_ctx;
    std::optional<tcp::acceptor> rpc_server;
    std::string tensor = random_bytes(5000, 21);
    // Computed from the tensor, so it has to stay declared after it.
    std::uint64_t hash = seed::fnv1a64(tensor);
    std::shared_ptr<seed::SeedContext> seeder;
    std::optional<runtime::TaskHandle> session;

    void SetUp() override {
        auto built = runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 4});
        // An assertion: everything below needs the runtime.
        ASSERT_TRUE(built);
        rt.emplace(std::move(*built));
        rpc_server.emplace(rt->io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));

        // A local part with the tensor at offset 100.
        const fs::path part = dir.path / "part.gguf";
        // The file has 100 + 5000 + 50 bytes. The random bytes around the tensor make a wrong
        // offset or length deliver other content.
        models::testing::write_bytes(part, random_bytes(100, 22) + tensor + random_bytes(50, 23));
        seeder = std::make_shared<seed::SeedContext>();
        seeder->local.cache_dir = dir.path / "engine" / "rpc";
        // Maps the tensor's hash to its offset and size in the part, which is how an announced
        // hash leads to local bytes.
        seeder->local.parts.push_back({part, seed::RpcTensorMap{{hash, {100, tensor.size()}}}});

        worker_ctx = make_ctx(dir, hub.hub_url(), "worker");
        worker = make_sctx(
            worker_ctx, rpc_server->local_endpoint().port(),
            [seeding = seeder](std::shared_ptr<SessionContext> s, protocol::Assignment,
                               runtime::CancellationToken cancel, EventSender,
                               std::uint64_t generation) {
                // The closure is no coroutine itself: it passes its shared pointer on as a
                // parameter, so the started role does not depend on the closure staying alive.
                return hold_worker_role(seeding, std::move(s), std::move(cancel), generation);
            });
        // The key against which the session verifies the hub's orders. It belongs to the test hub,
        // so orders sent with the hub's "order" and "assign" commands are accepted.
        SessionOptions options{.hub_order_key = std::string(velnor::testing::kTestHubKeyHex)};
        session = runtime::spawn_task(rt->make_executor(),
                                      run_session_loop(worker, shutdown, std::move(options)),
                                      "session loop");
        // The head gets a context but no session: opening links needs its identity and the hub's
        // address only.
        head_ctx = make_ctx(dir, hub.hub_url(), "head");
    }

    void TearDown() override {
        // Not left to outlive the runtime's io_context (a stand-in task that
        // runs has taken it).
        rpc_server.reset();
        // Ends the session loop, which holds this token. It has to come before the wait below,
        // which would otherwise run into its time limit.
        shutdown.cancel();
        // The worker's session and role end on their own before the runtime
        // drops what still runs.
        if (session) {
            EXPECT_TRUE(wait_until([&] { return session->is_finished(); }));
        }
        // Its handle holds an executor of the io_context that the shutdown ends.
        session.reset();
        rt->shutdown();
    }

    // The worker joins and runs generation 7.
    void assign_worker() {
        // The hub can assign a role only to a node that has said hello. The steps after it depend
        // on each other in the same way.
        ASSERT_TRUE(hub.wait_received("hello", 10s));
        ASSERT_TRUE(hub.command("assign " + std::string(velnor::testing::kWorkerAssignment)));
        // The role starts on the runtime's threads after the order has arrived, so the slot is
        // polled. Once it is filled, a link of generation 7 finds both the role and its seeder.
        ASSERT_TRUE(wait_until(
            [&] {
                return worker->seeding.read(
                    [](const seed::SeedingSlot& s) { return s.seeder != nullptr; });
            },
            10s));
        ASSERT_EQ(worker_ctx->engine.get().generation, 7u);
    }

    std::string links() { return hub.command("links").value_or(""); }
};

TEST_F(HubLinkEndToEnd, EngineRpcThroughTheHubWithATensorSeededOnTheWay) {
    // An assertion inside the helper leaves only the helper, so this wrapper is needed to stop the
    // test itself.
    ASSERT_NO_FATAL_FAILURE(assign_worker());
    auto meter = stream::new_link_stats();
    // The generation must be the worker's current one, or the worker ignores the offer and the
    // link never opens.
    Forwarder f = start_forwarder(*rt, head_ctx, worker_ctx->node_id, meter, 7, LinkPurpose::rpc);

    const std::string big = random_bytes(1024 * 1024, 24);
    const std::vector<std::string> commands = {
        command(0, ""),
        command(5, big),
        command(7, le64(0x1111) + le64(hash)),
        command(9, random_bytes(333, 25)),
    };
    std::string all;
    for (const auto& c : commands)
        all += c;

    auto standin = std::make_shared<std::promise<StandinRpc>>();
    auto served = standin->get_future();
    const fs::path cache_file = seed::cache_file_path(*seeder, hash);
    rt->spawn(
        [](tcp::acceptor acceptor, fs::path file,
           std::shared_ptr<std::promise<StandinRpc>> p) -> awaitable<void> {
            p->set_value(co_await serve_standin_rpc(std::move(acceptor), file));
        }(std::move(*rpc_server), cache_file, standin),
        "stand-in rpc server");

    // Taken before the first connection, so the waits further down skip the events of the joining
    // and the assignment.
    const std::size_t from = hub.events().size();
    auto answers =
        wait_on(*rt,
                [](std::uint16_t port,
                   std::vector<std::string> cmds) -> awaitable<Result<std::string, IoError>> {
                    auto local = co_await connect_local(port);
                    if (!local)
                        co_return Err(local.error());
                    // After the last answer the client ends its side and reads to the end, so the
                    // link finishes cleanly in both directions. Dropping the connection here could
                    // make it end with an error instead.
                    auto got = co_await send_commands(*local, cmds);
                    (void)co_await local->writer->shutdown();
                    (void)co_await read_to_end(*local->reader);
                    co_return got;
                }(f.port, commands));
    ASSERT_TRUE(answers) << describe(answers.error());
    EXPECT_EQ(*answers,
              "ok" + le64(0) + "ok" + le64(big.size()) + "ok" + le64(16) + "ok" + le64(333));

    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    const StandinRpc rpc = served.get();
    EXPECT_EQ(rpc.received.size(), all.size());
    EXPECT_TRUE(rpc.received == all) << "the commands did not arrive byte for byte";
    // An unset value equals neither true nor false, so both checks also require that the moments
    // were reached at all.
    EXPECT_EQ(rpc.cache_file_at_announcement, true);
    EXPECT_EQ(rpc.cache_file_at_next_header, false);

    // Four waits, each from a command to its answer.
    const stream::LinkStatsEntry entry = stream::link_stats_snapshot(*meter, worker_ctx->node_id);
    EXPECT_EQ(entry.path, "hub");
    EXPECT_EQ(entry.waits, 4u);

    // Both requests signed and checked by the hub; the offer went to the
    // worker's session.
    auto opened = hub.wait_event("link", 5s, from);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text("path"),
              "/pool/v1/link?to=" + worker_ctx->node_id + "&purpose=rpc&generation=7");
    EXPECT_EQ(opened->text("node"), head_ctx->node_id);
    EXPECT_TRUE(opened->line.find("sig_ok")->as_bool());
    // Looks for "accept=" because the opener's request is an event of the same name.
    auto accepted = hub.wait_for(
        [](const HubEvent& e) {
            return e.event == "link" && e.text("path").find("accept=") != std::string::npos;
        },
        5s, from);
    ASSERT_TRUE(accepted);
    // The same stream id ties the two requests together: the worker accepted exactly the link that
    // the head opened.
    EXPECT_EQ(accepted->text("path"), "/pool/v1/link?accept=" + opened->text("stream"));
    EXPECT_EQ(accepted->text("node"), worker_ctx->node_id);
    EXPECT_TRUE(accepted->line.find("sig_ok")->as_bool());
    EXPECT_EQ(accepted->number("status"), 101u);

    auto ended = hub.wait_event("link_ended", 5s, from);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->number("up"), all.size());
    // Four answers of 10 bytes each.
    EXPECT_EQ(ended->number("down"), 40u);
    EXPECT_EQ(ended->text("reason"), "closed");
    // Both ends run in this process, so one capture holds the lines of both: the worker's with
    // 5000 seeded bytes and the head's metered one with the byte counts.
    EXPECT_TRUE(wait_until(
        [&] {
            return logs.count(fmt::format("{}RPC link closed hits=1 seeded={} down=40", kLinkTarget,
                                          tensor.size())) == 1 &&
                   logs.count(fmt::format("{}Metered RPC link closed up=Some({}) down=Some(40)",
                                          kLinkTarget, all.size())) == 1;
        },
        5s));
    f.task.abort();
}

// Stopping a forwarder closes its port, and the link it already carries
// goes on.
TEST_F(HubLinkEndToEnd, AStoppedForwarderLeavesItsLinksAlone) {
    ASSERT_NO_FATAL_FAILURE(assign_worker());
    // No meter here, so the opener logs the plain "Link closed" line that is counted at the end.
    Forwarder f = start_forwarder(*rt, head_ctx, worker_ctx->node_id, nullptr, 7, LinkPurpose::rpc);
    auto standin = std::make_shared<std::promise<StandinRpc>>();
    auto served = standin->get_future();
    rt->spawn(
        [](tcp::acceptor acceptor, std::shared_ptr<std::promise<StandinRpc>> p) -> awaitable<void> {
            // No announcement is sent in this test, so the cache file's path is never looked at.
            p->set_value(co_await serve_standin_rpc(std::move(acceptor), "/nonexistent"));
        }(std::move(*rpc_server), standin),
        "stand-in rpc server");

    // Holds the client's connection between the two exchanges. Kept inside the first coroutine, it
    // would close when that returns.
    auto local = std::make_shared<std::optional<net::ByteStreamHalves>>();
    auto first =
        wait_on(*rt,
                [](std::uint16_t port, std::shared_ptr<std::optional<net::ByteStreamHalves>> out)
                    -> awaitable<Result<std::string, IoError>> {
                    auto connected = co_await connect_local(port);
                    if (!connected)
                        co_return Err(connected.error());
                    out->emplace(std::move(*connected));
                    std::vector<std::string> commands{command(1, "first")};
                    co_return co_await send_commands(**out, std::move(commands));
                }(f.port, local));
    ASSERT_TRUE(first) << describe(first.error());

    f.task.abort();
    // The port closes when the task and the listener in it are gone, so the connect below has to
    // wait for the task's end.
    ASSERT_TRUE(wait_until([&] { return f.task.is_finished(); }, 5s));
    auto refused = wait_on(*rt, connect_local(f.port));
    EXPECT_FALSE(refused) << "the forwarder's port still takes connections";

    // Uses the connection from before the stop. An answer here means that the link runs in a task
    // of its own, which the abort did not reach.
    auto second = wait_on(*rt,
                          [](std::shared_ptr<std::optional<net::ByteStreamHalves>> out)
                              -> awaitable<Result<std::string, IoError>> {
                              std::vector<std::string> commands{command(2, "second")};
                              auto got = co_await send_commands(**out, std::move(commands));
                              (void)co_await (*out)->writer->shutdown();
                              (void)co_await read_to_end(*(*out)->reader);
                              co_return got;
                          }(local));
    ASSERT_TRUE(second) << describe(second.error());
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(served.get().received, command(1, "first") + command(2, "second"));
    // The worker's seeding slot holds a context for this generation: the
    // command stream ran, with nothing announced.
    EXPECT_TRUE(wait_until(
        [&] {
            return logs.count(std::string(kLinkTarget) + "RPC link closed hits=0 seeded=0") == 1;
        },
        5s));
    EXPECT_TRUE(wait_until(
        [&] { return logs.count(std::string(kLinkTarget) + "Link closed up=") == 1; }, 5s));
}

}  // namespace
}  // namespace velnor::node::pool::link

namespace velnor::node::pool::link {
namespace {

// Each offer of a verified order gets a task of its own, which checks it;
// an offer outside an envelope is refused by the session.
TEST_F(HubLinkEndToEnd, EveryOfferInAVerifiedOrderIsCheckedOnItsOwn) {
    ASSERT_TRUE(hub.wait_received("hello", 10s));
    // The node has no assignment in this test, so generation 3 cannot match and each checked offer
    // leaves one line to count.
    const std::string offer = R"({"type":"link","stream":"01","from":")" + head_ctx->node_id +
                              R"(","purpose":"rpc","generation":3})";
    // The same offer twice: two lines are expected, so the second is not dropped as a repeat.
    ASSERT_TRUE(hub.command("order " + offer));
    ASSERT_TRUE(hub.command("order " + offer));
    // The same text without the signed envelope. It has to be refused before the offer's own
    // checks.
    ASSERT_TRUE(hub.command("bare " + offer));
    const std::string ignored = std::string(kSessionTarget) +
                                "Link for another generation ignored offered=3 generation=none";
    EXPECT_TRUE(wait_until([&] { return logs.count(ignored) == 2; }, 5s));
    EXPECT_TRUE(wait_until([&] { return logs.count("Refused an unsigned order") == 1; }, 5s));
    // Counted again after the refusal has been logged: a third line would mean that the bare offer
    // was checked as well.
    EXPECT_EQ(logs.count(ignored), 2u);
}

// A node that opens an API link to the session's node, a head: the hub
// offers it, the head's proxy answers the completion request from its
// engine, and the opener's forwarder splices it, with no meter.
TEST_F(HubLinkEndToEnd, ApiRequestThroughTheHubToTheHeadProxy) {
    ASSERT_TRUE(hub.wait_received("hello", 10s));
    // Makes the session's node a head of generation 8. The fixture's role start still only waits
    // and brings up no engine, so the test supplies the head engine itself.
    ASSERT_TRUE(hub.command("assign " + std::string(velnor::testing::kHeadAssignment)));
    ASSERT_TRUE(wait_until([&] { return worker_ctx->engine.get().generation == 8u; }, 10s));
    velnor::testing::StandInEngine engine;
    // The scripted answer goes in before the request that needs it.
    engine.then(velnor::testing::EngineScript::json(200, R"({"answer":"from the engine"})"));
    auto head = std::make_shared<HeadEngine>();
    head->base_url = engine.base_url();
    head->engine_key = "engine-key";
    // Must be the assignment's generation, as for a real head; another one counts as not ready.
    head->generation = 8;
    // Set before the forwarder is used, because an api offer that finds no head engine is turned
    // down.
    worker_ctx->head.set(head);

    // In this test the fixture's names change places: head_ctx opens the link, and worker_ctx is
    // the node that serves it as a head.
    Forwarder f = start_forwarder(*rt, head_ctx, worker_ctx->node_id, nullptr, 8, LinkPurpose::api);
    velnor::testing::TestClient client(f.port);
    // "connection: close" makes the head end the connection after its answer, so the link can
    // finish instead of waiting for another request.
    ASSERT_TRUE(client.post("/v1/chat/completions",
                            R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
                            {"connection: close"}));
    const velnor::testing::WholeAnswer answer = client.read_answer();
    EXPECT_EQ(answer.head.status, 200u);
    EXPECT_EQ(answer.body, R"({"answer":"from the engine"})");
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(engine.requests()[0].target, "/v1/chat/completions");
    // The client sent no key, so this value can only come from the head's proxy, which adds the
    // engine's own.
    EXPECT_EQ(engine.requests()[0].header("authorization"), "Bearer engine-key");
    client.close();

    auto opened = hub.wait_event("link", 5s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text("path"),
              "/pool/v1/link?to=" + worker_ctx->node_id + "&purpose=api&generation=8");
    // The opener's line. The count of one shows that the head's side, where a proxy answers
    // instead of a splice, does not log it too.
    EXPECT_TRUE(wait_until(
        [&] { return logs.count(std::string(kLinkTarget) + "Link closed up=") == 1; }, 5s));
    EXPECT_EQ(logs.count("API link ended"), 0u);
    f.task.abort();
}

}  // namespace
}  // namespace velnor::node::pool::link
