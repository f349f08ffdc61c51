// The websocket client's time limits, cancellation by token and races that
// must lose no frame, over plain TCP against a Beast server in the test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "co_require.hpp"
#include "net/websocket.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "test_ports.hpp"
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
using ws_test::cancel_after;
using ws_test::run;
using ws_test::sleep;
using ws_test::url_of;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- Failures and time limits of connect -------------------------------------------

TEST(WebSocketConnect, ReportsRefusedConnectionsAndDeclinedUpgrades) {
    Server server(testing::ws_server::echo);
    // Reserved for this test process, which binds nothing there.
    const std::uint16_t closed_port = testing::reserve_port();
    const std::string wrong_path = url_of(server, "/elsewhere");
    run([&]() -> awaitable<void> {
        auto refused = co_await ws_connect("ws://127.0.0.1:" + std::to_string(closed_port) + "/x",
                                           CancellationToken{});
        CO_REQUIRE(!refused, "");
        EXPECT_EQ(refused.error().kind, WsErrorKind::connect);
        EXPECT_EQ(refused.error().text,
                  "connect to 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");

        auto declined = co_await ws_connect(wrong_path, CancellationToken{});
        CO_REQUIRE(!declined, "");
        EXPECT_EQ(declined.error(),
                  (WsError{WsErrorKind::handshake, "websocket upgrade refused with HTTP 404"}));

        auto bad = co_await ws_connect("http://127.0.0.1/x", CancellationToken{});
        CO_REQUIRE(!bad, "");
        EXPECT_EQ(bad.error().kind, WsErrorKind::address);
    }());
}

// A server whose kernel accepts the TCP connection but that never answers.
struct SilentListener {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/pool/v1/ws";
    }
};

TEST(WebSocketConnect, GivesUpAfterItsTimeLimit) {
    SilentListener silent;
    const std::string url = silent.url();
    run([&]() -> awaitable<void> {
        const WsOptions options{.connect_timeout = 300ms};
        const auto start = std::chrono::steady_clock::now();
        auto ws = co_await ws_connect(url, CancellationToken{}, options);
        const auto took = std::chrono::steady_clock::now() - start;
        CO_REQUIRE(!ws, "");
        EXPECT_EQ(ws.error(), (WsError{WsErrorKind::timeout, "timed out after 0.3 s"}));
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 3s);
    }());
}

TEST(WebSocketConnect, GivesUpWhenTheTokenIsCancelled) {
    SilentListener silent;
    const std::string url = silent.url();
    run([&]() -> awaitable<void> {
        const CancellationToken token;
        runtime::spawn(co_await asio::this_coro::executor, cancel_after(token, 100ms));
        const auto start = std::chrono::steady_clock::now();
        const WsOptions options{.connect_timeout = 30s};
        auto ws = co_await ws_connect(url, token, options);
        const auto took = std::chrono::steady_clock::now() - start;
        CO_REQUIRE(!ws, "");
        EXPECT_EQ(ws.error(), (WsError{WsErrorKind::cancelled, "cancelled"}));
        EXPECT_LT(took, 3s);

        // Already cancelled: no attempt at all.
        auto again = co_await ws_connect(url, token);
        CO_REQUIRE(!again, "");
        EXPECT_EQ(again.error().kind, WsErrorKind::cancelled);
    }());
    // The second connect never reached the listener.
    boost::system::error_code ec;
    silent.acceptor.non_blocking(true);
    int accepted = 0;
    while (true) {
        asio::ip::tcp::socket s(silent.io);
        silent.acceptor.accept(s, ec);
        if (ec)
            break;
        ++accepted;
    }
    EXPECT_EQ(accepted, 1);
}

// ---- Receiving with limits, cancellation and races ------------------------------------

TEST(WebSocketReceive, GivesUpOnTheTokenOrTheLimitAndTheStreamLivesOn) {
    Server server(testing::ws_server::echo);
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        auto ws = co_await ws_connect(url, CancellationToken{});
        CO_REQUIRE(ws, ws.error().text);

        auto quiet = co_await ws->receive(CancellationToken{}, 200ms);
        CO_REQUIRE(!quiet, "");
        EXPECT_EQ(quiet.error(), (WsError{WsErrorKind::timeout, "nothing received in 0.2 s"}));

        const CancellationToken token;
        runtime::spawn(co_await asio::this_coro::executor, cancel_after(token, 100ms));
        const auto start = std::chrono::steady_clock::now();
        auto cancelled = co_await ws->receive(token, 30s);
        CO_REQUIRE(!cancelled, "");
        EXPECT_EQ(cancelled.error(), (WsError{WsErrorKind::cancelled, "cancelled"}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

        // Neither gave up on the stream itself.
        EXPECT_TRUE(co_await ws->send_text("still here"));
        auto echo = co_await ws->receive(CancellationToken{}, 5s);
        EXPECT_EQ(echo.value(), (WsFrame{WsFrameKind::text, "still here"}));
    }());
}

// Frames that arrive while receive() keeps losing races against a short
// timer are all delivered, in order, none twice. The server sends bursts and
// waits for the client's word between them, then pauses: the client, idle in
// those gaps, loses races however loaded the machine is.
TEST(WebSocketReceive, AReceiveThatLosesARaceKeepsItsFrame) {
    constexpr int kBursts = 10;
    constexpr int kBurst = 30;
    constexpr int kFrames = kBursts * kBurst;
    Server server([](Side& side) -> awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < kFrames; ++i) {
            co_await side.write_text(std::to_string(i));
            if (i % kBurst == kBurst - 1) {
                if (!co_await side.read())
                    co_return;
                pause.expires_after(5ms);
                co_await pause.async_wait(kTuple);
            }
        }
        co_await side.read();
    });
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto ws = co_await ws_connect(url, CancellationToken{});
        CO_REQUIRE(ws, ws.error().text);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        std::vector<int> got;
        int lost_races = 0;
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (got.size() < kFrames && std::chrono::steady_clock::now() < give_up) {
            timer.expires_after(std::chrono::microseconds(200 + (got.size() % 5) * 100));
            auto which = co_await (ws->receive() || timer.async_wait(kTuple));
            if (which.index() == 1) {
                ++lost_races;
                continue;
            }
            auto& frame = std::get<0>(which);
            if (!frame) {
                ADD_FAILURE() << frame.error().text;
                co_return;
            }
            got.push_back(std::stoi(frame->data));
            if (got.size() % kBurst == 0 && !co_await ws->send_text("next")) {
                ADD_FAILURE() << "cannot ask for the next burst";
                co_return;
            }
        }
        std::vector<int> expected(kFrames);
        for (int i = 0; i < kFrames; ++i)
            expected[i] = i;
        EXPECT_EQ(got, expected);
        EXPECT_GE(lost_races, kBursts - 1);
    }());
}

// The frame is queued already and the other branch is ready as well: the
// other branch wins (it was ready first), and the frame stays for the next
// receive instead of being taken and dropped with the loser's result.
TEST(WebSocketReceive, AReceiveThatLosesToAReadyBranchKeepsItsFrame) {
    Server server([](Side& side) -> awaitable<void> {
        co_await side.write_text("a");
        co_await side.write_text("b");
        co_await side.read();
    });
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto ws = co_await ws_connect(url, CancellationToken{});
        CO_REQUIRE(ws, ws.error().text);
        co_await sleep(100ms);  // both frames are queued by now
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> got;
        for (int i = 0; i < 2; ++i) {
            // The post completes before anything the receive could post.
            auto which = co_await (asio::post(ex, asio::use_awaitable) || ws->receive());
            EXPECT_EQ(which.index(), 0u);
            if (which.index() == 1)
                got.push_back(std::get<1>(which).value().data);
        }
        while (got.size() < 2) {
            auto frame = co_await ws->receive(CancellationToken{}, 1s);
            CO_REQUIRE(frame, frame.error().text);
            got.push_back(frame->data);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    }());
}

// Several tasks sending at once: every message arrives whole.
// The frame queue's byte bound holds the reader back, and the server with
// it: unread messages do not pile up in memory, while the frame count alone
// would have let all of them in.
TEST(WebSocketReceive, TheReaderWaitsWhileTheQueueHoldsItsBytes) {
    constexpr int kMessages = 64;
    const std::string mebibyte(1024 * 1024, 'm');
    std::atomic<int> written{0};
    Server server([&](Side& side) -> awaitable<void> {
        for (int i = 0; i < kMessages; ++i) {
            if (!co_await side.write_binary(mebibyte))
                co_return;
            ++written;
        }
        while (co_await side.read()) {
        }
    });
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        const WsOptions options{.queue_frames = 1000, .queue_bytes = 2 * 1024 * 1024};
        auto ws = co_await ws_connect(url, CancellationToken{}, options);
        CO_REQUIRE(ws, ws.error().text);
        // Until the server's writes stall: the reader stopped, the kernel's
        // buffers (tens of MiB at most here) filled up.
        int seen = -1;
        for (int still = 0, i = 0; still < 10 && i < 500 && written.load() < kMessages; ++i) {
            co_await sleep(20ms);
            still = written.load() == seen ? still + 1 : 0;
            seen = written.load();
        }
        const int stalled = written.load();
        EXPECT_LT(stalled, kMessages);
        // Taking frames makes room, and the server goes on.
        for (int i = 0; i < 8; ++i) {
            auto frame = co_await ws->receive(CancellationToken{}, 10s);
            CO_REQUIRE(frame, frame.error().text);
            EXPECT_EQ(frame->kind, WsFrameKind::binary);
            EXPECT_TRUE(frame->data == mebibyte) << "message " << i;
        }
        for (int i = 0; i < 500 && written.load() <= stalled; ++i)
            co_await sleep(10ms);
        EXPECT_GT(written.load(), stalled);
    }());
}

TEST(WebSocketSend, SendsFromSeveralTasksAtOnce) {
    constexpr int kTasks = 4;
    constexpr int kEach = 50;
    std::atomic<int> received{0};
    std::vector<std::string> seen;
    std::mutex seen_mutex;
    Server server([&](Side& side) -> awaitable<void> {
        while (auto message = co_await side.read()) {
            std::lock_guard lock(seen_mutex);
            seen.push_back(*message);
            ++received;
        }
    });
    const std::string url = url_of(server);
    run([&]() -> awaitable<void> {
        auto ws = co_await ws_connect(url, CancellationToken{});
        CO_REQUIRE(ws, ws.error().text);
        const WebSocket shared = *ws;
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> failures{0};
        for (int t = 0; t < kTasks; ++t) {
            auto sender = [](WebSocket ws, int t, std::atomic<int>* failures) -> awaitable<void> {
                for (int i = 0; i < kEach; ++i) {
                    const std::string text = std::string(1000 + t * 10 + i, char('a' + t));
                    if (!co_await ws.send_text(text))
                        ++*failures;
                }
            };
            runtime::spawn(ex, sender(shared, t, &failures));
        }
        for (int i = 0; i < 500 && received.load() < kTasks * kEach; ++i)
            co_await sleep(10ms);
        EXPECT_EQ(failures.load(), 0);
    }());
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), std::size_t{kTasks * kEach});
    for (const auto& m : seen) {
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.find_first_not_of(m[0]), std::string::npos) << "a message was mixed";
    }
}

// Takes `n` turns of the calling strand, then completes.
awaitable<void> take_turns(int n) {
    for (int i = 0; i < n; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Each operation's wait loses a race to a branch of the caller's own strand,
// at a different point of the operation from round to round (more turns
// before the branch wins), many times over on a runtime of several threads.
// The operation still finishes on the connection's strand and reaches the
// server, and abandoning its wait never reaches into the connection's
// strand after the operation has finished there.
TEST(WebSocketSend, OperationsWhoseWaitLosesARaceStillFinish) {
    constexpr int kRounds = 150;
    constexpr int kMostTurns = 6;
    using Op = std::function<awaitable<void>(const WebSocket&)>;
    struct Case {
        const char* label;
        Op op;
        std::string message;  // what the server reads, when a message is sent
        std::string control;  // the start of the control frame it sees, when one is sent
    };
    static const std::string kViewed = "viewed";
    const Case cases[] = {
        {"text", [](const WebSocket& ws) -> awaitable<void> { (void)co_await ws.send_text("t"); },
         "t", ""},
        {"binary",
         [](const WebSocket& ws) -> awaitable<void> { (void)co_await ws.send_binary("b"); }, "b",
         ""},
        {"binary view",
         [](const WebSocket& ws) -> awaitable<void> {
             (void)co_await ws.send_binary_view(kViewed);
         },
         kViewed, ""},
        {"ping", [](const WebSocket& ws) -> awaitable<void> { (void)co_await ws.ping(); }, "",
         "ping:"},
        {"half close", [](const WebSocket& ws) -> awaitable<void> { co_await ws.half_close(); }, "",
         "close:"},
    };
    using namespace asio::experimental::awaitable_operators;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::mutex read_mutex;
        std::vector<std::string> read;
        Server server([&](Side& side) -> awaitable<void> {
            while (auto message = co_await side.read()) {
                std::lock_guard lock(read_mutex);
                read.push_back(*message);
            }
        });
        const std::string url = url_of(server);
        run([&]() -> awaitable<void> {
            for (int round = 0; round < kRounds; ++round) {
                auto ws = co_await ws_connect(url, CancellationToken{});
                CO_REQUIRE(ws, ws.error().text);
                (void)co_await (c.op(*ws) || take_turns(round % kMostTurns));
                // Our close goes after whatever the operation sent, and the
                // server answers it once it has read all of that.
                co_await ws->half_close();
                while (co_await ws->receive()) {
                }
            }
        }());
        std::lock_guard lock(read_mutex);
        if (!c.message.empty()) {
            EXPECT_EQ(read, std::vector<std::string>(kRounds, c.message));
        }
        if (!c.control.empty()) {
            const auto seen = server.log().with([&](Log& log) {
                return std::count_if(
                    log.controls.begin(), log.controls.end(),
                    [&](const std::string& e) { return e.starts_with(c.control); });
            });
            EXPECT_EQ(seen, kRounds);
        }
    }
}

}  // namespace
}  // namespace velnor::net
