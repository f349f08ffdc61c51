// The test hub itself, driven through its control port and spoken to with
// the node's websocket client and protocol library: the handshake, every
// kind of order it can send (each checked with verify_signed_order and the
// build's hub key), its refusals and silences, and its record.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "co_require.hpp"
#include "fixtures/test_hub_key.hpp"
#include "net/websocket.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "protocol/signed_order.hpp"
#include "protocol/to_hub.hpp"
#include "protocol/to_node.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "test_hub_client.hpp"

namespace velnor {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using net::WebSocket;
using net::WsFrame;
using net::WsFrameKind;
using protocol::OrderError;
using protocol::ToNode;
using runtime::CancellationToken;
using testing::HubEvent;
using testing::TestHub;

// The members of an assignment, as the assign command takes them.
constexpr std::string_view kAssignment =
    R"({"generation":7,"model":{"id":"m","name":"M","rank":1,"license":"MIT",)"
    R"("params_total_b":0.3,"params_active_b":1,"context":4096,"parallel":1,"overhead_pct":10,)"
    R"("files":[{"name":"m.gguf","bytes":10,"sha256":"aa"}]},"role":{"role":"worker",)"
    R"("mem_limit_bytes":1}})";

// Builds a fresh runtime for one coroutine and gives back its result. If the runtime cannot be
// built there is no T to return, so the program aborts.
template <typename T>
T run(awaitable<T> main) {
    auto built = runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 1});
    if (!built) {
        ADD_FAILURE() << built.error();
        std::abort();
    }
    return built->run_main(std::move(main));
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Trimming drops the line end of a fixture file, which the constants it is compared with do not
// have.
std::string read_trimmed(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return std::string(text::trim_ascii(out.str()));
}

// The next frame that is no ping or pong.
awaitable<Result<WsFrame, net::WsError>> next_frame(WebSocket ws) {
    for (;;) {
        // The 5 seconds apply to each receive, so a ping or pong starts the wait again. Errors are
        // handed to the caller like frames.
        auto frame = co_await ws.receive(CancellationToken{}, 5s);
        if (!frame || (frame->kind != WsFrameKind::ping && frame->kind != WsFrameKind::pong))
            co_return frame;
    }
}

// The next hub message; nullopt (and a failure) when none reads.
awaitable<std::optional<ToNode>> next_message(WebSocket ws) {
    auto frame = co_await next_frame(ws);
    if (!frame) {
        ADD_FAILURE() << "no message: " << frame.error().text;
        co_return std::nullopt;
    }
    auto message = protocol::read_to_node(frame->data);
    // Any other frame ends up here too, so a close frame where a message was due is reported with
    // its text.
    if (!message) {
        ADD_FAILURE() << "not a hub message: " << message.error().text() << "\n  " << frame->data;
        co_return std::nullopt;
    }
    co_return std::move(message).value();
}

// The nonce is a parameter so that a test can sign a different one from the challenge's. `key` is
// a reference and must outlive the coroutine; the callers await it at once.
awaitable<Status<net::WsError>> send_hello(WebSocket ws, const protocol::SigningKey& key,
                                           std::string nonce_to_sign) {
    protocol::ToHub::Hello hello;
    hello.node_id = protocol::node_id_hex(key);
    hello.sig = protocol::sign_hello(key, nonce_to_sign);
    hello.name = "smoke";
    hello.version = "0.0.0+test";
    const protocol::ToHub message{hello};
    co_return co_await ws.send_text(protocol::write_to_hub(message));
}

// `url` is taken by value, so the coroutine owns it and a temporary such as hub.ws_url() may be
// passed.
awaitable<Result<WebSocket, net::WsError>> connect(std::string url) {
    const net::WsOptions options{.connect_timeout = 5s};
    co_return co_await net::ws_connect(std::move(url), CancellationToken{}, options);
}

std::string outcome(const Result<protocol::SignedOrder, OrderError>& r) {
    return r ? "accepted" : protocol::display(r.error());
}

// Follows the chain that the other tests rest on: fixture files equal the constants, the seed
// yields the public key, and the build is set to accept that key. If this fails, the signature
// results below mean little.
TEST(TestHubKey, TheTestBuildTrustsTheTestHubsKey) {
    const std::filesystem::path fixtures = VELNOR_TEST_FIXTURES;
    EXPECT_EQ(read_trimmed(fixtures / "test_hub_seed.hex"), testing::kTestHubSeedHex);
    EXPECT_EQ(read_trimmed(fixtures / "test_hub_key.hex"), testing::kTestHubKeyHex);
    const auto seed = crypto::hex_decode(testing::kTestHubSeedHex);
    ASSERT_TRUE(seed);
    auto key = protocol::signing_key_from_bytes(*seed);
    ASSERT_TRUE(key);
    EXPECT_EQ(protocol::node_id_hex(*key), testing::kTestHubKeyHex);
    EXPECT_EQ(build::hub_order_key(), testing::kTestHubKeyHex)
        << "configure the tests without VELNOR_HUB_ORDER_KEY";
}

// One connection goes through the whole life of a session: challenge, hello, welcome, orders, a
// ping and a close. What the node's side saw is checked inside the coroutine, what the hub
// recorded after it.
TEST(TestHub, HandshakesAndSendsOrdersGoodAndBad) {
    TestHub hub;
    const auto key = protocol::generate_signing_key();
    const std::string node_id = protocol::node_id_hex(key);
    // The lambda is a temporary and the coroutine reads its captures through it. Calling it inside
    // run()'s argument keeps it alive until run() returns; storing just the awaitable would leave
    // the captures dangling.
    run([&]() -> awaitable<void> {
        auto ws = co_await connect(hub.ws_url());
        CO_REQUIRE(ws, ws.error().text);

        auto challenge = co_await next_message(*ws);
        CO_REQUIRE(challenge, "");
        const auto* c = std::get_if<ToNode::Challenge>(&challenge->value);
        CO_REQUIRE(c != nullptr, protocol::debug_text(*challenge));
        // This hub was started without "--protocol", so 2 is its default.
        EXPECT_EQ(c->protocol, 2);
        // Kept for the whole session: the hello signs it, and each order is later verified against
        // it.
        const std::string nonce = c->nonce;
        CO_REQUIRE(co_await send_hello(*ws, key, nonce), "hello not sent");
        auto welcome = co_await next_message(*ws);
        CO_REQUIRE(welcome, "");
        EXPECT_EQ(welcome->value, ToNode::Value(ToNode::Welcome{node_id}));

        // Each command's envelope, checked as the node checks it.
        struct Case {
            std::string command;
            std::string expected;  // "accepted" or the start of the OrderError's text
        };
        // The order of the cases matters, since they share one session and its counter. The
        // assignment takes counter 1, so "replay" right after it is refused as already seen. The
        // ages 301 and 299 lie on both sides of the tolerance for expired orders. "counter 10"
        // sets up the number that "release 7" is then checked for.
        const Case cases[] = {
            {"assign " + std::string(kAssignment), "accepted"},
            {"replay", "the order is replayed"},
            {"expired 301", "the order has expired"},
            {"expired 299", "accepted"},
            {"wrong-node", "the order is for another node or session"},
            {"wrong-session", "the order is for another node or session"},
            {"bad-sig", "the order's signature does not verify"},
            {"malformed", "the order is malformed: missing field `expires`"},
            {"counter 10", ""},  // no frame: the next order jumps to 10
            {"release 7", "accepted"},
            {R"(order {"type":"welcome","node_id":"x"})", "the order is malformed: not an order"},
        };
        // Starts below the first order's counter, which is 1.
        std::uint64_t last_counter = 0;
        std::vector<protocol::SignedOrder> accepted;
        for (const auto& k : cases) {
            const auto detail = hub.command(k.command);
            CO_REQUIRE(detail, k.command);
            // Waiting for a message here would run into the 5 second limit, as this command sends
            // none.
            if (k.expected.empty())
                continue;
            auto message = co_await next_message(*ws);
            CO_REQUIRE(message, k.command);
            const auto* envelope = std::get_if<ToNode::Signed>(&message->value);
            CO_REQUIRE(envelope != nullptr, k.command + ": " + protocol::debug_text(*message));
            // The same inputs for each case: the build's key, this node's id, this session's
            // nonce, the highest counter accepted and the current time. A wrong node or session
            // therefore shows up without changing anything on this side.
            auto checked =
                protocol::verify_signed_order(envelope->body, envelope->sig, build::hub_order_key(),
                                              node_id, nonce, last_counter, unix_now());
            // The reader may add where in the body it found a fault.
            EXPECT_THAT(outcome(checked), ::testing::StartsWith(k.expected)) << k.command;
            // A refused order must not move the counter. After the assignment it is 1 and stays 1
            // through the replay and the order that is 301 seconds old.
            if (checked) {
                last_counter = checked->counter;
                accepted.push_back(*checked);
            }
        }
        // The assignment, the order aged 299 and the release. Stopping here on another count keeps
        // the indexing below within the vector.
        CO_REQUIRE(accepted.size() == 3, accepted.size());
        EXPECT_EQ(accepted[0].counter, 1u);
        EXPECT_EQ(protocol::tag_word(accepted[0].order), "assign");
        EXPECT_EQ(protocol::tag_word(accepted[1].order), "assign");  // the last order, re-sent
        EXPECT_EQ(accepted[2].counter, 10u);
        EXPECT_EQ(accepted[2].order.value, ToNode::Value(ToNode::Release{7}));

        // Outside an envelope.
        hub.command(R"(bare {"type":"release","generation":7})");
        auto bare = co_await next_message(*ws);
        CO_REQUIRE(bare, "");
        // Reads as a plain release, not as ToNode::Signed: reading a message does not verify it,
        // so telling the two apart is up to the receiver.
        EXPECT_EQ(bare->value, ToNode::Value(ToNode::Release{7}));
        hub.command("garbage");
        // next_message() would report the unreadable text as a failure, and here that is the
        // expected result.
        auto garbage = co_await next_frame(*ws);
        CO_REQUIRE(garbage, garbage.error().text);
        EXPECT_FALSE(protocol::read_to_node(garbage->data)) << garbage->data;

        // A ping from the hub is answered by the client.
        hub.command("ping knock");
        // Uses receive() directly, because next_frame() would skip the ping.
        auto ping = co_await ws->receive(CancellationToken{}, 5s);
        CO_REQUIRE(ping, ping.error().text);
        EXPECT_EQ(*ping, (WsFrame{WsFrameKind::ping, "knock"}));

        hub.command("close 4001 bye");
        auto close = co_await next_frame(*ws);
        CO_REQUIRE(close, close.error().text);
        // The code and the reason arrive separately: 4001 in its own member and "bye" as the data.
        EXPECT_EQ(*close, (WsFrame{WsFrameKind::close, "bye", 4001}));
    }());

    // The coroutine is done, but the hub writes its record in another process, so even past events
    // are waited for.
    const auto hello = hub.wait_event("hello", 1s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->text("node_id"), node_id);
    EXPECT_EQ(hello->line.find("sig_ok")->as_bool(), true);
    EXPECT_EQ(hello->text("answer"), "welcome");
    // The same hello stands in the record twice: as the hub's decision, checked above, and as the
    // message received, checked here.
    const auto received = hub.wait_received("hello", 1s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->msg()->find("name")->as_string(), "smoke");
    // The test sends no pong itself, so this one shows that the websocket client answered the ping
    // with the same payload.
    EXPECT_TRUE(hub.wait_for(
        [](const HubEvent& e) {
            return e.event == "received" && e.text("kind") == "pong" &&
                   e.text("payload") == "knock";
        },
        5s));
    const auto ended = hub.wait_event("ended", 5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text("reason"), "closed by the hub");
    // Times only grow.
    std::int64_t last_ms = 0;
    for (const auto& e : hub.events()) {
        // Equal times are allowed, since several events can fall in one millisecond.
        EXPECT_GE(e.ms, last_ms);
        last_ms = e.ms;
    }
}

// Walks one hub through its ways of misbehaving, with a new connection for each. Settings made by
// command outlast a connection, so each part puts the hub back, or uses up the setting, before the
// next begins.
TEST(TestHub, RefusesRejectsAndFallsSilentOnCommand) {
    TestHub hub({.args = {"--protocol", "1"}});
    const auto key = protocol::generate_signing_key();
    run([&]() -> awaitable<void> {
        // Protocol as given on the command line.
        {
            auto ws = co_await connect(hub.ws_url());
            CO_REQUIRE(ws, ws.error().text);
            auto challenge = co_await next_message(*ws);
            CO_REQUIRE(challenge, "");
            EXPECT_EQ(std::get<ToNode::Challenge>(challenge->value).protocol, 1);
        }
        // The first connection showed the command line's value; the later ones run with protocol
        // 2.
        hub.command("protocol 2");

        // A hello signed over another nonce.
        {
            auto ws = co_await connect(hub.ws_url());
            CO_REQUIRE(ws, ws.error().text);
            CO_REQUIRE(co_await next_message(*ws), "no challenge");
            // Correctly signed by the key, but not over this connection's nonce, so the hub has to
            // compare against its own challenge to notice.
            CO_REQUIRE(co_await send_hello(*ws, key, "another nonce"), "hello not sent");
            auto answer = co_await next_message(*ws);
            CO_REQUIRE(answer, "");
            EXPECT_EQ(answer->value, ToNode::Value(ToNode::Reject{"bad hello signature"}));
        }

        // Rejected on command, then welcomed again.
        hub.command("reject not today");
        // The same valid hello is sent both times, so the differing answers come from the command
        // alone.
        const std::string answers[] = {"reject", "welcome"};
        for (const std::string& expected : answers) {
            auto ws = co_await connect(hub.ws_url());
            CO_REQUIRE(ws, ws.error().text);
            auto challenge = co_await next_message(*ws);
            CO_REQUIRE(challenge, "");
            const std::string nonce = std::get<ToNode::Challenge>(challenge->value).nonce;
            CO_REQUIRE(co_await send_hello(*ws, key, nonce), "hello not sent");
            auto answer = co_await next_message(*ws);
            CO_REQUIRE(answer, "");
            EXPECT_EQ(protocol::tag_word(*answer), expected);
            if (expected == "reject") {
                EXPECT_EQ(answer->value, ToNode::Value(ToNode::Reject{"not today"}));
            }
            // After the first pass this lifts the rejection for the second. After the second it
            // repeats a setting already in force.
            hub.command("welcome");
        }

        // Refused once: the upgrade fails, the next connection is served.
        hub.command("refuse 1");
        // The count of 1 is used up by this attempt, which is why the connection below gets its
        // challenge.
        auto refused = co_await connect(hub.ws_url());
        CO_REQUIRE(!refused, "a refused connection was upgraded");
        // The handshake kind shows that the connection was made and the upgrade turned down,
        // unlike a hub that could not be reached.
        EXPECT_EQ(refused.error().kind, net::WsErrorKind::handshake) << refused.error().text;
        {
            auto ws = co_await connect(hub.ws_url());
            CO_REQUIRE(ws, ws.error().text);
            CO_REQUIRE(co_await next_message(*ws), "no challenge after the refusal");
        }

        // Silent: no challenge at all, then no pong to a ping.
        hub.command("silence");
        {
            auto ws = co_await connect(hub.ws_url());
            CO_REQUIRE(ws, ws.error().text);
            // The websocket itself opens; just the challenge is missing. Silence has to be waited
            // out in full, so the limit is far shorter than the 5 seconds used where a frame is
            // expected.
            auto nothing = co_await ws->receive(CancellationToken{}, 300ms);
            CO_REQUIRE(!nothing, "the silent hub sent something");
            // A timeout, not a closed connection: the silent hub keeps the socket open.
            EXPECT_EQ(nothing.error().kind, net::WsErrorKind::timeout);
            CO_REQUIRE(co_await ws->ping(), "ping not sent");
            // receive() hands pongs over as frames, so an answer to the ping would be seen here.
            auto still_nothing = co_await ws->receive(CancellationToken{}, 300ms);
            EXPECT_FALSE(still_nothing);
        }
        hub.command("speak");

        // A ping ahead of the challenge.
        hub.command("ping-first on");
        {
            auto ws = co_await connect(hub.ws_url());
            CO_REQUIRE(ws, ws.error().text);
            auto first = co_await ws->receive(CancellationToken{}, 5s);
            CO_REQUIRE(first, first.error().text);
            EXPECT_EQ(first->kind, WsFrameKind::ping);
            // Had the hub sent further pings, next_message() would pass over them to the
            // challenge.
            auto challenge = co_await next_message(*ws);
            CO_REQUIRE(challenge, "");
            EXPECT_EQ(protocol::tag_word(*challenge), "challenge");
        }
    }());

    EXPECT_TRUE(hub.wait_event("refused", 1s));
    EXPECT_TRUE(hub.wait_event("silent", 1s));
    // Shows that the silent hub did read the ping. Without it, the missing pong below could just
    // mean that the ping never arrived.
    const auto silent_ping = hub.wait_for(
        [](const HubEvent& e) { return e.event == "received" && e.text("kind") == "ping"; }, 1s);
    ASSERT_TRUE(silent_ping);
    // A limit of 0 ms looks at the record once. Waiting longer would cost time in the good case,
    // where nothing is found.
    EXPECT_FALSE(hub.wait_for(
        [](const HubEvent& e) { return e.event == "sent" && e.text("kind") == "pong"; }, 0ms));
    // Two hellos were rejected in this test. The first in the record is the one signed over
    // another nonce, so "sig_ok" is false; the later one, refused by command, had a valid
    // signature.
    const auto bad_hello = hub.wait_for(
        [](const HubEvent& e) { return e.event == "hello" && e.text("answer") == "reject"; }, 1s);
    ASSERT_TRUE(bad_hello);
    EXPECT_EQ(bad_hello->line.find("sig_ok")->as_bool(), false);
    // Commands are recorded with their answers; bad ones answer with an error.
    EXPECT_EQ(hub.answer("release"), "error release needs a generation");
    EXPECT_EQ(hub.answer("frobnicate"), "error unknown command \"frobnicate\"");
    EXPECT_TRUE(hub.wait_for(
        [](const HubEvent& e) {
            return e.event == "command" && e.text("line") == "refuse 1" && e.text("answer") == "ok";
        },
        1s));
}

}  // namespace
}  // namespace velnor
