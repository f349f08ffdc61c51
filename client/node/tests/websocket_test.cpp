// The websocket client over plain TCP against a Beast server in the test:
// addresses, round trips, large frames, the server closing or cutting the
// connection, the client closing or dropping it. Time limits, cancellation
// and races have their own file (websocket_limits_test.cpp), and so has TLS
// (websocket_tls_test.cpp).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "co_require.hpp"
#include "net/websocket.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "websocket_test_support.hpp"
#include "ws_test_server.hpp"

namespace velnor::net {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using runtime::CancellationToken;
using testing::ws_server::Log;
using testing::ws_server::Server;
using testing::ws_server::Side;
using ws_test::run;
using ws_test::sleep;
using ws_test::url_of;

// ---- Addresses -----------------------------------------------------------------

TEST(WsUrl, TakesAddressesApart) {
    struct Case {
        const char* url;
        WsUrl expected;
    };
    const Case good[] = {
        {"ws://hub.example/pool/v1/ws", {false, "hub.example", 80, "/pool/v1/ws"}},
        {"wss://hub.example/pool/v1/ws", {true, "hub.example", 443, "/pool/v1/ws"}},
        {"WSS://Hub.Example:8443/pool/v1/ws?x=1", {true, "Hub.Example", 8443, "/pool/v1/ws?x=1"}},
        {"ws://127.0.0.1:9000", {false, "127.0.0.1", 9000, "/"}},
        {"ws://[::1]:9000/a", {false, "::1", 9000, "/a"}},
        {"wss://[::1]/a", {true, "::1", 443, "/a"}},
        {"ws://h?q", {false, "h", 80, "/?q"}},
    };
    for (const auto& c : good) {
        auto parsed = parse_ws_url(c.url);
        // ASSERT stops the test here, so the comparison below never dereferences a failed parse;
        // the streamed error() is evaluated only on failure.
        ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().text;
        EXPECT_EQ(*parsed, c.expected) << c.url;
    }

    struct Bad {
        const char* url;
        const char* text;
    };
    // The port cases sit on the edges of the range: 0 is refused, and 65536 is one more than 16
    // bits can hold. "8x" shows that digits followed by other text are not cut down to 8.
    const Bad bad[] = {
        {"http://hub/pool/v1/ws", "unsupported scheme \"http\": use ws or wss"},
        {"hub/pool/v1/ws", "the address must start with ws:// or wss://"},
        {"ws:///pool", "the address has no host"},
        {"ws://:80/pool", "the address has no host"},
        {"ws://h:/pool", "empty port in the address"},
        {"ws://h:0/pool", "invalid port \"0\" in the address"},
        {"ws://h:65536/pool", "invalid port \"65536\" in the address"},
        {"ws://h:8x/pool", "invalid port \"8x\" in the address"},
        {"ws://[::1/pool", "unclosed [ in the address's host"},
        {"ws://[::1]x/pool", "unexpected text after the address's host"},
        {"ws://user@h/pool", "user information in the address is not supported"},
        {"ws://h/pool#frag", "a websocket address has no fragment"},
    };
    for (const auto& c : bad) {
        auto parsed = parse_ws_url(c.url);
        ASSERT_FALSE(parsed) << c.url;
        // Kind and text are both compared, so rewording a parser message means changing this table
        // too.
        EXPECT_EQ(parsed.error(), (WsError{WsErrorKind::address, c.text})) << c.url;
    }
}

// ---- Round trips -------------------------------------------------------------------

TEST(WebSocket, SendsReceivesAndPings) {
    Server server(testing::ws_server::echo);
    const std::string url = url_of(server);
    // The closure is a temporary that lives until run() returns, which is why the coroutine may
    // use its reference captures across suspensions. Handing such a coroutine to a task that
    // outlives this statement would leave them dangling.
    run([&]() -> awaitable<void> {
        const WsOptions options{.connect_timeout = 5s};
        auto ws = co_await ws_connect(url, CancellationToken{}, options);
        // A coroutine cannot contain the plain return that gtest's ASSERT macros expand to, so a
        // fatal failure is recorded with ADD_FAILURE and followed by co_return.
        if (!ws) {
            ADD_FAILURE() << ws.error().text;
            co_return;
        }
        // All three frames go out before anything is received, so the loop below expects exactly
        // three back: two echoes and one pong.
        EXPECT_TRUE(co_await ws->send_text("first"));
        EXPECT_TRUE(co_await ws->send_text("second"));
        EXPECT_TRUE(co_await ws->ping());
        const CancellationToken token;
        std::vector<WsFrame> frames;
        for (int i = 0; i < 3; ++i) {
            auto frame = co_await ws->receive(token, 5s);
            if (!frame) {
                ADD_FAILURE() << frame.error().text;
                co_return;
            }
            frames.push_back(*frame);
        }
        // The pong may overtake the echoes: Beast answers the ping as soon as
        // it reads it, before the script has written the echoes back.
        std::vector<WsFrame> texts;
        int pongs = 0;
        // Pongs are counted apart from the texts, which leaves the order of the two echoes checked
        // wherever the pong landed.
        for (const auto& f : frames) {
            if (f.kind == WsFrameKind::pong)
                ++pongs;
            else
                texts.push_back(f);
        }
        EXPECT_EQ(pongs, 1);
        EXPECT_EQ(texts, (std::vector<WsFrame>{{WsFrameKind::text, "first"},
                                               {WsFrameKind::text, "second"}}));
    }());
    server.log().with([&](Log& l) {
        EXPECT_EQ(l.targets, std::vector<std::string>{"/pool/v1/ws"});
        // The Host header must carry the port as well, since the test server does not listen on
        // the scheme's default one.
        EXPECT_EQ(l.hosts, std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
        // An entry is the frame's kind, a colon and its payload; ping() was called without a
        // payload, so nothing follows the colon.
        EXPECT_EQ(l.controls, std::vector<std::string>{"ping:"});
    });
}

TEST(WebSocket, ReportsThePingsOfTheServerAndAnswersThem) {
    Server server([](Side& side) -> awaitable<void> {
        co_await side.ping("are you there");
        co_await side.write_text("after the ping");
        // Reading lets Beast take in the client's pong.
        co_await side.read();
    });
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        auto ws = co_await ws_connect(url, CancellationToken{});
        if (!ws) {
            ADD_FAILURE() << ws.error().text;
            co_return;
        }
        // The server's ping comes out of receive() as a frame of its own, in the order sent, ahead
        // of the text.
        auto ping = co_await ws->receive(CancellationToken{}, 5s);
        auto text = co_await ws->receive(CancellationToken{}, 5s);
        EXPECT_EQ(ping.value(), (WsFrame{WsFrameKind::ping, "are you there"}));
        EXPECT_EQ(text.value(), (WsFrame{WsFrameKind::text, "after the ping"}));
        co_await ws->close();
    }());
    server.log().with([](Log& l) {
        // Nothing in this test sends a pong, so the first entry shows that the client answered by
        // itself and returned the ping's payload. The second comes from the close() above.
        EXPECT_EQ(l.controls, (std::vector<std::string>{"pong:are you there", "close:1000"}));
    });
}

TEST(WebSocket, CarriesLargeMessagesAndRefusesOnesOverTheLimit) {
    Server server(testing::ws_server::echo);
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        std::string big(3 * 1024 * 1024 + 17, 'x');
        // A different letter every 4093 bytes makes lost or swapped pieces visible, which a run of
        // equal bytes would hide: offset 0 gets 'a', 4093 gets 'l' (4093 % 26 = 11), 8186 gets
        // 'w'.
        for (std::size_t i = 0; i < big.size(); i += 4093)
            big[i] = static_cast<char>('a' + i % 26);

        // The limit equals the message size, 3145745 bytes, so the first echo proves that a
        // message of exactly the limit is accepted.
        const WsOptions options{.max_message_bytes = big.size()};
        auto ws = co_await ws_connect(url, CancellationToken{}, options);
        if (!ws) {
            ADD_FAILURE() << ws.error().text;
            co_return;
        }
        EXPECT_TRUE(co_await ws->send_text(big));
        auto back = co_await ws->receive(CancellationToken{}, 10s);
        CO_REQUIRE(back, back.error().text);
        EXPECT_EQ(back->data.size(), big.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 3 MiB each, as
        // EXPECT_EQ would.
        EXPECT_TRUE(back->data == big);

        // One byte over this connection's limit ends its stream.
        EXPECT_TRUE(co_await ws->send_text(big + "!"));
        auto over = co_await ws->receive(CancellationToken{}, 10s);
        CO_REQUIRE(!over, "");
        EXPECT_EQ(over.error(),
                  (WsError{WsErrorKind::io,
                           "a message was larger than " + std::to_string(big.size()) + " bytes"}));
    }());
}

// ---- The server ends the connection -------------------------------------------------

TEST(WebSocket, DeliversFramesBeforeTheServersCloseThenTheEnd) {
    Server server([](Side& side) -> awaitable<void> {
        co_await side.write_text("one");
        co_await side.write_text("two");
        co_await side.close(4000, "bye");
    });
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        auto ws = co_await ws_connect(url, CancellationToken{});
        if (!ws) {
            ADD_FAILURE() << ws.error().text;
            co_return;
        }
        std::vector<WsFrame> frames;
        // The third receive is for the close itself, which arrives as a frame with the reason
        // "bye" as its data and 4000 as its code. Only the receive after it reports the end.
        for (int i = 0; i < 3; ++i) {
            auto frame = co_await ws->receive(CancellationToken{}, 5s);
            if (!frame) {
                ADD_FAILURE() << "frame " << i << ": " << frame.error().text;
                co_return;
            }
            frames.push_back(*frame);
        }
        EXPECT_EQ(frames, (std::vector<WsFrame>{{WsFrameKind::text, "one"},
                                                {WsFrameKind::text, "two"},
                                                {WsFrameKind::close, "bye", 4000}}));
        const WsError closed{WsErrorKind::closed, "the websocket is closed"};
        // The end is given to every later receive.
        for (int i = 0; i < 2; ++i) {
            auto end = co_await ws->receive(CancellationToken{}, 5s);
            CO_REQUIRE(!end, "");
            EXPECT_EQ(end.error(), closed);
        }
        auto sent = co_await ws->send_text("too late");
        CO_REQUIRE(!sent, "");
        // Only the kind is checked for a send after the end; its text is left open.
        EXPECT_EQ(sent.error().kind, WsErrorKind::closed) << sent.error().text;
    }());
}

TEST(WebSocket, AConnectionCutWithoutACloseFrameIsAnError) {
    Server server([](Side& side) -> awaitable<void> {
        co_await side.write_text("last words");
        side.drop();
    });
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        auto ws = co_await ws_connect(url, CancellationToken{});
        if (!ws) {
            ADD_FAILURE() << ws.error().text;
            co_return;
        }
        auto text = co_await ws->receive(CancellationToken{}, 5s);
        EXPECT_EQ(text.value(), (WsFrame{WsFrameKind::text, "last words"}));
        // Text that arrived before the cut is still delivered, and the cut shows up on the next
        // receive. Its kind is io rather than closed, so a caller can tell a broken connection
        // from an orderly end.
        auto end = co_await ws->receive(CancellationToken{}, 5s);
        CO_REQUIRE(!end, "");
        EXPECT_EQ(end.error(),
                  (WsError{WsErrorKind::io, "the connection was cut without a close frame"}));
    }());
}

// ---- The client ends the connection -------------------------------------------------

TEST(WebSocket, CloseDoesTheCloseHandshake) {
    Server server(testing::ws_server::echo);
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        auto ws = co_await ws_connect(url, CancellationToken{});
        if (!ws) {
            ADD_FAILURE() << ws.error().text;
            co_return;
        }
        co_await ws->close();
        // The server's answering close frame may show before the end,
        // depending on which of Beast's operations read it.
        auto end = co_await ws->receive(CancellationToken{}, 5s);
        // At most one close frame is skipped. Any other frame stays in `end` and fails the check
        // below.
        if (end && end->kind == WsFrameKind::close)
            end = co_await ws->receive(CancellationToken{}, 5s);
        CO_REQUIRE(!end, "");
        EXPECT_EQ(end.error(), (WsError{WsErrorKind::closed, "the websocket is closed"}));
    }());
    server.log().with([](Log& l) {
        EXPECT_EQ(l.controls, std::vector<std::string>{"close:1000"});
        EXPECT_EQ(l.ends, std::vector<std::string>{"closed"});
    });
}

TEST(WebSocket, DroppingTheLastHandleDropsTheConnection) {
    Server server(testing::ws_server::echo);
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        {
            // Both handles live in this inner block and are gone at its closing brace, while the
            // runtime keeps running. The drop seen by the server is therefore caused by the
            // handles and not by the runtime ending.
            auto ws = co_await ws_connect(url, CancellationToken{});
            CO_REQUIRE(ws, ws.error().text);
            const WebSocket copy = *ws;  // copies share the connection
            EXPECT_TRUE(co_await copy.send_text("hello"));
            EXPECT_EQ((co_await ws->receive(CancellationToken{}, 5s)).value().data, "hello");
        }
        // The server records the end in its own time, so this polls for about two seconds at most
        // (200 waits of 10 ms). Running out is not a failure here; the size check after run()
        // catches it.
        for (int i = 0; i < 200; ++i) {
            if (server.log().with([](Log& l) { return !l.ends.empty(); }))
                break;
            co_await sleep(10ms);
        }
    }());
    server.log().with([](Log& l) {
        // This must be fatal, because the next line reads l.ends[0], which does not exist in an
        // empty list.
        ASSERT_EQ(l.ends.size(), 1u);
        EXPECT_NE(l.ends[0], "closed");  // no close handshake
    });
}

// A runtime that ends while a connection is open and a task waits on it
// leaves nothing behind (the sanitizers watch for leaks and late use).
TEST(WebSocket, ARuntimeMayEndWithAConnectionOpen) {
    Server server(testing::ws_server::echo);
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        auto ws = co_await ws_connect(url, CancellationToken{});
        CO_REQUIRE(ws, ws.error().text);
        // The handle is a by-value parameter, so the coroutine's frame owns its own copy. A
        // capture would dangle, as the closure dies with this body while the spawned task is still
        // waiting.
        auto waiter = [](WebSocket ws) -> awaitable<void> { (void)co_await ws.receive(); };
        runtime::spawn(co_await asio::this_coro::executor, waiter(*ws));
        // The pause gives the spawned task time to reach its receive. Nothing was sent, so the
        // echo server has nothing to return and the receive is still pending when the main
        // coroutine finishes.
        co_await sleep(50ms);
    }());
}

}  // namespace
}  // namespace velnor::net
