// The local API's server: the loopback guard as a table, then the real
// program's server with a raw HTTP client (Host and Origin exactly as
// written, the route table, the body limit, a port in use), and the server
// in-process for what needs a shortened clock or a handler of the test's
// own (the bind budget, the drain at shutdown).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "co_require.hpp"
#include "local_api_test_client.hpp"
#include "models_test_support.hpp"
#include "pool/local_api/errors.hpp"
#include "pool/local_api/guard.hpp"
#include "pool/local_api/router.hpp"
#include "pool/local_api/server.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace {

using namespace std::chrono_literals;
namespace local_api = velnor::node::pool::local_api;
using local_api::LocalAnswer;
using local_api::LocalRequest;
using velnor::node::pool::models::testing::LogCapture;
using velnor::node::pool::models::testing::run_async;
using velnor::testing::LocalApiNode;
using velnor::testing::LocalApiNodeOptions;
using velnor::testing::raw_exchange;
using velnor::testing::RawAnswer;
using velnor::testing::RawRequest;

constexpr std::string_view kRefusal = "local API only accepts loopback callers";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr std::size_t kLimit = 8'388'608;

// A listening socket on 127.0.0.1 that holds a port for a test.
class HeldPort {
  public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
    }
    ~HeldPort() { release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::uint16_t port() const { return port_; }
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// ---- The guard ------------------------------------------------------------------

TEST(LocalApiGuard, AdmitsOnlyLoopbackNamesInHostAndOrigin) {
    using std::nullopt;
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> origin;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"localhost:17080", nullopt, true},
        {"localhost", nullopt, true},
        {"127.0.0.1", nullopt, true},
        {"127.0.0.1:17080", nullopt, true},
        {"[::1]:17080", nullopt, true},
        {"[::1]", nullopt, true},
        {"[::1", nullopt, true},                // no closing bracket: to the end
        {"::1:17080", nullopt, true},           // the part before the last colon is ::1
        {"localhost:anything", nullopt, true},  // the port is not looked at
        {"::1", nullopt, false},                // the part before the last colon is ":"
        {"LOCALHOST", nullopt, false},
        {"localhost.", nullopt, false},
        {"127.0.0.2", nullopt, false},
        {"0.0.0.0:17080", nullopt, false},
        {"my-machine:17080", nullopt, false},
        {"", nullopt, false},
        {nullopt, nullopt, false},
        {"[::1]x:1", nullopt, true},
        {"localhost\x7f", nullopt, false},  // not text
        {"localhost:1\x01", nullopt, false},
        {"localhost:17080", "http://localhost:5173", true},
        {"localhost:17080", "https://127.0.0.1", true},
        {"localhost:17080", "http://[::1]:8080", true},
        {"localhost:17080", "null", false},
        {"localhost:17080", "file://", false},
        {"localhost:17080", "HTTP://localhost", false},
        {"localhost:17080", "http://127.0.0.1.example", false},
        {"localhost:17080", "http://", false},
        {"localhost:17080", "", false},
        {"localhost:17080", "ws://localhost", false},
        {"localhost:17080", "http://evil.example", false},
        {"localhost:17080", "http://local\xff", true},  // not text: as if absent
        {"evil.example", "http://localhost:5173", false},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> host, origin;
        if (c.host)
            host = *c.host;
        if (c.origin)
            origin = *c.origin;
        EXPECT_EQ(local_api::admits_loopback_caller(host, origin), c.admitted)
            << "host " << c.host.value_or("(none)") << " origin " << c.origin.value_or("(none)");
    }
}

// ---- The real program -------------------------------------------------------------

TEST(LocalApiNode, OnlyCallersThatNameTheMachineByALoopbackNameReachARoute) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();

    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool admitted;
    };
    using H = std::vector<std::pair<std::string, std::string>>;
    const std::vector<Case> cases = {
        {H{{"host", "localhost:17080"}}, true},
        {H{{"host", "127.0.0.1"}}, true},
        {H{{"host", "127.0.0.1:17080"}}, true},
        {H{{"host", "[::1]:17080"}}, true},
        {H{{"host", "[::1]"}}, true},
        {H{{"host", "::1:17080"}}, true},
        {H{{"host", "LOCALHOST"}}, false},
        {H{{"host", "localhost."}}, false},
        {H{{"host", "127.0.0.2"}}, false},
        {H{{"host", "0.0.0.0:17080"}}, false},
        {H{{"host", "build-box.lan"}}, false},
        {H{{"host", ""}}, false},
        {H{}, false},
        {H{{"host", "::1"}}, false},
        {H{{"host", "localhost"}, {"origin", "null"}}, false},
        {H{{"host", "localhost"}, {"origin", "file://"}}, false},
        {H{{"host", "localhost"}, {"origin", "HTTP://localhost"}}, false},
        {H{{"host", "localhost"}, {"origin", "http://127.0.0.1.example"}}, false},
        {H{{"host", "localhost"}, {"origin", "http://localhost:5173"}}, true},
        {H{{"host", "build-box.lan"}, {"origin", "http://localhost:5173"}}, false},
        // Only the first Host counts.
        {H{{"host", "localhost"}, {"host", "evil.example"}}, true},
        {H{{"host", "evil.example"}, {"host", "localhost"}}, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.headers)
            shown += name + ": " + value + "; ";
        RawRequest r;
        r.target = "/nowhere";
        r.headers = c.headers;
        const RawAnswer a = raw_exchange(port, r);
        if (c.admitted) {
            EXPECT_EQ(a.status, 404) << shown << a.raw;
        } else {
            EXPECT_EQ(a.status, 403) << shown << a.raw;
            EXPECT_EQ(a.body, kRefusal) << shown;
            EXPECT_EQ(a.header("content-type"), std::string(kPlainText)) << shown;
        }
    }

    // The guard answers before the content type is looked at or the body is
    // read: an oversized body without a content type still gets the 403.
    RawRequest big;
    big.method = "POST";
    big.target = "/control/settings";
    big.headers = {{"host", "evil.example"}};
    big.body = std::string(kLimit + 1, ' ');
    const RawAnswer a = raw_exchange(port, big);
    EXPECT_EQ(a.status, 403) << a.raw.substr(0, 300);
    EXPECT_EQ(a.body, kRefusal);
}

TEST(LocalApiNode, PathsOutsideTheTableAndOtherMethodsGetEmptyAnswers) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();

    struct Case {
        std::string method;
        std::string target;
        int status;  // 0: a route answers (anything but 404 and 405)
    };
    const std::vector<Case> cases = {
        {"GET", "/nowhere", 404},          {"GET", "/", 404},
        {"GET", "/status/", 404},          {"GET", "/STATUS", 404},
        {"POST", "/v1/chat", 404},         {"GET", "/control/shutdown", 405},
        {"PUT", "/control/settings", 405}, {"POST", "/status", 405},
        {"DELETE", "/v1/models", 405},     {"GET", "/v1/chat/completions", 405},
        {"HEAD", "/control/update", 405},  {"HEAD", "/status", 0},
        {"HEAD", "/v1/models", 0},         {"GET", "/status?verbose=1", 0},
    };
    for (const Case& c : cases) {
        RawRequest r;
        r.method = c.method;
        r.target = c.target;
        const RawAnswer a = raw_exchange(port, r);
        const std::string shown = c.method + " " + c.target;
        if (c.status == 0) {
            EXPECT_NE(a.status, 0) << shown;
            EXPECT_NE(a.status, 404) << shown;
            EXPECT_NE(a.status, 405) << shown;
        } else {
            EXPECT_EQ(a.status, c.status) << shown << "\n" << a.raw;
            EXPECT_EQ(a.header("content-length"), "0") << shown;
            EXPECT_FALSE(a.header("content-type")) << shown;
        }
        if (c.method == "HEAD") {
            EXPECT_EQ(a.raw.substr(a.raw.find("\r\n\r\n") + 4), "") << shown;
        }
    }
}

TEST(LocalApiNode, ABodyOfEightMiBIsReadAndOneByteMoreIsRefused) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();

    // A report whose state is padded with white space up to the limit.
    const std::string head = R"({"state":"idle")";
    const auto report = [&](std::size_t size) {
        std::string body = head + std::string(size - head.size() - 1, ' ') + "}";
        EXPECT_EQ(body.size(), size);
        return body;
    };
    struct Case {
        std::size_t size;
        bool chunked;
        bool refused;
    };
    for (const Case& c : std::vector<Case>{{kLimit, false, false},
                                           {kLimit + 1, false, true},
                                           {kLimit, true, false},
                                           {kLimit + 1, true, true}}) {
        RawRequest r;
        r.method = "POST";
        r.target = "/control/update-report";
        r.headers = {{"host", "localhost"}, {"content-type", "application/json"}};
        r.body = report(c.size);
        r.chunked = c.chunked;
        const RawAnswer a = raw_exchange(port, r);
        const std::string shown =
            std::to_string(c.size) + (c.chunked ? " bytes, chunked" : " bytes");
        if (c.refused) {
            EXPECT_EQ(a.status, 413) << shown;
            EXPECT_EQ(a.body, kTooLarge) << shown;
            EXPECT_EQ(a.header("content-type"), std::string(kPlainText)) << shown;
        } else {
            // Read whole and parsed: the report is taken.
            EXPECT_EQ(a.status, 200) << shown;
            EXPECT_EQ(a.body, R"({"ok":true})") << shown;
        }
    }
}

TEST(LocalApiNode, APortInUseGetsOneAttemptAndTheNodeRunsOnWithoutIt) {
    HeldPort held;
    LocalApiNode n({.api_port = held.port(), .env = {}, .args = {}});
    const std::string warning = n.wait_line("Local API could not bind; spending disabled");
    ASSERT_FALSE(warning.empty()) << n.node->output();
    EXPECT_NE(warning.find("WARN velnor_node::pool::local_api: "), std::string::npos) << warning;
    EXPECT_NE(warning.find("addr=127.0.0.1:" + std::to_string(held.port()) + " error="),
              std::string::npos)
        << warning;
    // Warned at once (no second attempt a second later), and the node goes on.
    EXPECT_TRUE(n.node->wait_for_output("Joined pool", 20s));
    EXPECT_EQ(occurrences(n.node->output(), "Local API could not bind"), 1u);
    EXPECT_EQ(occurrences(n.node->output(), "Local API listening"), 0u);
}

TEST(LocalApiNode, ARestartedNodeWaitsForItsPortEvenWithAnEmptyMarker) {
    HeldPort held;
    LocalApiNode n({.api_port = held.port(), .env = {{"VELNOR_RESTARTED", ""}}, .args = {}});
    ASSERT_TRUE(n.node->wait_for_output("Joined pool", 20s)) << n.node->output();
    held.release();
    EXPECT_EQ(n.wait_listening(5s), held.port()) << n.node->output();
    EXPECT_EQ(occurrences(n.node->output(), "Local API could not bind"), 0u);
}

// ---- In-process: the bind budget and the drain -------------------------------------

// The port of the "Local API listening" line in a log capture, waiting a
// little for it.
boost::asio::awaitable<std::uint16_t> listening_port(const LogCapture& log) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 500; ++i) {
        for (const std::string& line : log.with("Local API listening addr=127.0.0.1:")) {
            const auto at = line.find("127.0.0.1:");
            co_return static_cast<std::uint16_t>(std::atoi(line.c_str() + at + 10));
        }
        timer.expires_after(10ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return 0;
}

TEST(LocalApiServer, BindingIsRetriedWithinItsBudgetOnly) {
    LogCapture log;
    HeldPort held;
    velnor::runtime::CancellationToken shutdown;
    auto router =
        std::make_shared<local_api::LocalRouter>(nullptr, std::span<const local_api::Route>());
    // Three attempts: all fail, one warning, the task ends by itself.
    run_async(local_api::serve_local_router(router, held.port(), shutdown,
                                            {.bind_attempts = 3, .bind_retry = 10ms}));
    EXPECT_EQ(log.count("Local API could not bind; spending disabled"), 1u);

    // Sixty attempts: the port comes free after a few of them.
    auto serve_then_stop = [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto task = velnor::runtime::spawn_task(
            ex,
            local_api::serve_local_router(router, held.port(), shutdown,
                                          {.bind_attempts = 60, .bind_retry = 20ms}),
            "server");
        boost::asio::steady_timer timer(ex, 100ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        held.release();
        EXPECT_NE(co_await listening_port(log), 0);
        shutdown.cancel();
        co_await task.join();
    };
    run_async(serve_then_stop());
    EXPECT_EQ(log.count("Local API could not bind"), 1u);
    EXPECT_EQ(log.count("Local API listening"), 1u);
}

// A streamed answer of three pieces; the second and third wait for the
// test's gate.
struct StreamGate {
    velnor::runtime::Notify gate;
    std::atomic<bool> started = false;
};
StreamGate* g_stream = nullptr;

class GatedStream final : public velnor::node::pool::head::ChunkStream {
  public:
    boost::asio::awaitable<velnor::node::pool::head::ChunkItem> next() override {
        ++sent_;
        if (sent_ == 1) {
            g_stream->started = true;
            co_return std::optional<std::string>("one,");
        }
        if (sent_ > 3)
            co_return std::optional<std::string>();
        co_await g_stream->gate.notified();
        co_return std::optional<std::string>(sent_ == 2 ? "two," : "three");
    }

  private:
    int sent_ = 0;
};

boost::asio::awaitable<LocalAnswer> stream_three(std::shared_ptr<velnor::node::pool::PoolContext>,
                                                 LocalRequest) {
    LocalAnswer answer;
    answer.headers.push_back({"content-type", "text/event-stream"});
    answer.body = std::unique_ptr<velnor::node::pool::head::ChunkStream>(new GatedStream());
    co_return answer;
}

TEST(LocalApiServer, ShutdownLetsAStreamedAnswerFinishAndClosesIdleConnections) {
    LogCapture log;
    StreamGate gate;
    g_stream = &gate;
    static const local_api::Route routes[] = {
        {"GET", "/stream", &stream_three, local_api::BodyUse::none},
    };
    auto router = std::make_shared<local_api::LocalRouter>(nullptr, routes);
    velnor::runtime::CancellationToken shutdown;

    auto scenario = [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto server = velnor::runtime::spawn_task(
            ex, local_api::serve_local_router(router, 0, shutdown), "server");
        const std::uint16_t port = co_await listening_port(log);
        CO_REQUIRE(port != 0, "no listening line");

        // An idle connection that never sends a request.
        const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(idle, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);

        RawAnswer streamed;
        std::thread client([&] {
            RawRequest r;
            r.target = "/stream";
            streamed = raw_exchange(port, r, 10s);
        });
        boost::asio::steady_timer timer(ex);
        for (int i = 0; i < 500 && !gate.started; ++i) {
            timer.expires_after(10ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        EXPECT_TRUE(gate.started);
        shutdown.cancel();
        // The server is draining: the rest of the answer still goes out.
        timer.expires_after(50ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        EXPECT_FALSE(server.is_finished());
        gate.gate.notify();
        timer.expires_after(20ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        gate.gate.notify();
        co_await server.join();
        client.join();
        EXPECT_EQ(streamed.status, 200) << streamed.raw;
        EXPECT_TRUE(streamed.complete) << streamed.raw;
        EXPECT_EQ(streamed.body, "one,two,three");
        // The idle connection was closed without an answer.
        char byte = 0;
        EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);
        ::close(idle);
    };
    run_async(scenario());
    g_stream = nullptr;
}

}  // namespace
