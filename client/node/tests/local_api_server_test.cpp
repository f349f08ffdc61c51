// The local API's server: the loopback guard as a table, then the real
// program's server with a raw HTTP client (Host and Origin exactly as
// written, the route table, the body limit, the head limit, a port in use),
// and the server in-process for what needs a shortened clock or a handler
// of the test's own (the bind budget, the drain at shutdown, the read
// deadlines, the cap on open connections), or reads cut where the test
// decides (the head limit across reads).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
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
#include "head_test_client.hpp"
#include "link_test_streams.hpp"
#include "local_api_test_client.hpp"
#include "models_test_support.hpp"
#include "pool/local_api/errors.hpp"
#include "pool/local_api/guard.hpp"
#include "pool/local_api/router.hpp"
#include "pool/local_api/server.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_waits.hpp"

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

// The head's limit holds for the head as a whole, however the reads cut it:
// many small header lines in one write add up like one large line does.
TEST(LocalApiNode, AHeadOverSixtyFourKiBGets431HoweverItIsMadeUp) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();

    // `count` lines "x-pad-{i}: " followed by `width` letters.
    const auto padding = [](std::size_t count, std::size_t width) {
        std::vector<std::pair<std::string, std::string>> lines = {{"host", "localhost"}};
        for (std::size_t i = 0; i < count; ++i)
            lines.emplace_back("x-pad-" + std::to_string(i), std::string(width, 'a'));
        return lines;
    };
    struct Case {
        std::string shown;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"60 KB in short lines", padding(600, 90), 404},
        {"130 KB in short lines", padding(1300, 90), 431},
        {"130 KB in one line", padding(1, 130'000), 431},
        {"1 MB in short lines", padding(10'000, 90), 431},
    };
    for (const Case& c : cases) {
        RawRequest r;
        r.target = "/nowhere";
        r.headers = c.headers;
        const RawAnswer a = raw_exchange(port, r);
        EXPECT_EQ(a.status, c.status) << c.shown << "\n" << a.raw.substr(0, 300);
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

class GatedStream final : public velnor::net::ChunkStream {
  public:
    boost::asio::awaitable<velnor::net::ChunkItem> next() override {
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
    answer.body = std::unique_ptr<velnor::net::ChunkStream>(new GatedStream());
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

// ---- In-process: read deadlines and the cap on open connections ------------------

// A connection to 127.0.0.1:`port` from the test's thread; reads give up
// after `guard` rather than hang the test (and then fail it: a read that
// gave up is no end of the connection).
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port, std::chrono::seconds guard = 20s) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        timeval limit{static_cast<time_t>(guard.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Everything the server sends until it closes the connection; none when
    // the guard ran out first (or the read failed).
    std::optional<std::string> read_to_end() {
        std::string all;
        char piece[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
            if (n == 0)
                return all;
            if (n < 0)
                return std::nullopt;
            all.append(piece, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// "POST /body" reads its body (200 with it, 400 when it cannot be read
// whole); "GET /stream" is GatedStream's answer; anything else 204.
class DeadlineHandler final : public velnor::net::HttpRequestHandler {
  public:
    boost::asio::awaitable<velnor::net::ServerAnswer> answer(
        const velnor::net::ServerRequest& request, velnor::net::RequestBody& body) override {
        velnor::net::ServerAnswer a;
        if (request.target == "/body") {
            auto whole = co_await body.read_whole(1024 * 1024);
            a.status = whole ? 200 : 400;
            a.body = whole ? std::move(*whole) : std::string("unreadable");
        } else if (request.target == "/stream") {
            a.body = std::unique_ptr<velnor::net::ChunkStream>(new GatedStream());
        } else {
            a.status = 204;
        }
        co_return a;
    }
};

// The server on a runtime of its own, with the test's handler and options;
// the test's thread plays the callers.
class ServerInProcess {
  public:
    explicit ServerInProcess(local_api::LocalApiOptions options) {
        auto built = velnor::runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 2});
        EXPECT_TRUE(built);
        rt_.emplace(std::move(*built));
        rt_->spawn(local_api::serve_local_router(std::make_shared<DeadlineHandler>(), 0, shutdown_,
                                                 options),
                   "server");
        port_ = velnor::testing::wait_on(*rt_, listening_port(log_));
    }
    ~ServerInProcess() {
        shutdown_.cancel();
        rt_->shutdown();
    }
    std::uint16_t port() const { return port_; }

  private:
    LogCapture log_;
    std::optional<velnor::runtime::Runtime> rt_;
    velnor::runtime::CancellationToken shutdown_;
    std::uint16_t port_ = 0;
};

// A thousand connections that never send a request are each closed by the
// idle deadline, and a request on another connection meanwhile is answered.
TEST(LocalApiServer, AThousandIdleConnectionsAreClosedByTheirDeadline) {
    constexpr std::size_t kIdle = 1000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * kIdle + 200)
        GTEST_SKIP() << "needs " << 2 * kIdle + 200 << " descriptors, has " << files.rlim_cur;
    local_api::LocalApiOptions options;
    options.deadlines.idle = 3s;
    options.max_connections = 2 * kIdle;
    ServerInProcess server(options);
    ASSERT_NE(server.port(), 0);

    std::vector<std::unique_ptr<RawConnection>> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    RawRequest r;
    r.target = "/nowhere";
    EXPECT_EQ(raw_exchange(server.port(), r).status, 204);

    for (std::size_t i = 0; i < kIdle; ++i)
        ASSERT_EQ(idle[i]->read_to_end(), std::string()) << "connection " << i << " still open";
}

// Each way of holding a connection open without finishing a request ends
// by its deadline; a streamed answer that goes on past all of them is not
// cut, since the deadlines bound reading the request only.
TEST(LocalApiServer, RequestsHeldOpenEndByTheirDeadlinesAndAnswersDoNot) {
    StreamGate gate;
    g_stream = &gate;
    local_api::LocalApiOptions options;
    options.deadlines = {.idle = 1s, .head = 1s, .body_gap = 1s};
    ServerInProcess server(options);
    ASSERT_NE(server.port(), 0);

    velnor::testing::TestClient streamed(server.port());
    ASSERT_TRUE(streamed.send("GET /stream HTTP/1.1\r\nhost: localhost\r\n\r\n"));
    ASSERT_EQ(streamed.read_head().status, 200u);
    ASSERT_EQ(streamed.read_chunk().data, "one,");

    struct Case {
        std::string shown;
        std::string sent;
        std::string answer_starts;  // "": nothing is answered
    };
    const std::vector<Case> cases = {
        {"nothing sent", "", ""},
        {"a head cut short", "GET / HTTP/1.1\r\nhost: localhost\r\n", "HTTP/1.1 408 "},
        {"a body cut short",
         "POST /body HTTP/1.1\r\nhost: localhost\r\ncontent-length: 100\r\n\r\n0123456789",
         "HTTP/1.1 400 "},
        {"a chunked body cut short",
         "POST /body HTTP/1.1\r\nhost: localhost\r\ntransfer-encoding: chunked\r\n\r\n"
         "a\r\n0123456789\r\n",
         "HTTP/1.1 400 "},
        {"idle after a whole request", "GET / HTTP/1.1\r\nhost: localhost\r\n\r\n",
         "HTTP/1.1 204 "},
    };
    std::vector<std::unique_ptr<RawConnection>> held;
    for (const Case& c : cases) {
        held.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(held.back()->connected()) << c.shown;
        ASSERT_TRUE(c.sent.empty() || held.back()->send(c.sent)) << c.shown;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::optional<std::string> got = held[i]->read_to_end();
        ASSERT_TRUE(got) << cases[i].shown << ": still open";
        if (cases[i].answer_starts.empty())
            EXPECT_EQ(*got, "") << cases[i].shown;
        else
            EXPECT_TRUE(got->starts_with(cases[i].answer_starts)) << cases[i].shown << "\n" << *got;
    }

    // Every deadline has passed by now; the answer goes on.
    gate.gate.notify();
    EXPECT_EQ(streamed.read_chunk().data, "two,");
    gate.gate.notify();
    EXPECT_EQ(streamed.read_chunk().data, "three");
    EXPECT_EQ(streamed.read_chunk().kind, velnor::testing::ChunkRead::Kind::end);
    g_stream = nullptr;
}

// Past the cap, the oldest connection is asked to close: an idle one closes
// at once, one in the middle of an answer finishes it first.
TEST(LocalApiServer, PastTheCapTheOldestConnectionsClose) {
    StreamGate gate;
    g_stream = &gate;
    local_api::LocalApiOptions options;
    options.max_connections = 4;
    ServerInProcess server(options);
    ASSERT_NE(server.port(), 0);

    velnor::testing::TestClient streamed(server.port());
    ASSERT_TRUE(streamed.send("GET /stream HTTP/1.1\r\nhost: localhost\r\n\r\n"));
    ASSERT_EQ(streamed.read_head().status, 200u);
    ASSERT_EQ(streamed.read_chunk().data, "one,");

    // The fifth connection asks the streaming one, the sixth the oldest idle one.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    EXPECT_EQ(idle.front()->read_to_end(), std::string());
    // The newest is served.
    ASSERT_TRUE(
        idle.back()->send("GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n"));
    const std::optional<std::string> answered = idle.back()->read_to_end();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->starts_with("HTTP/1.1 204 ")) << *answered;

    gate.gate.notify();
    EXPECT_EQ(streamed.read_chunk().data, "two,");
    gate.gate.notify();
    EXPECT_EQ(streamed.read_chunk().data, "three");
    EXPECT_EQ(streamed.read_chunk().kind, velnor::testing::ChunkRead::Kind::end);
    EXPECT_TRUE(streamed.at_end());
    g_stream = nullptr;
}

// ---- In-process: the head's limit across reads ---------------------------------------

// A request head of exactly `size` bytes: "GET /nowhere", a Host, and header
// lines of about `line` bytes each to make up the rest.
std::string head_of_size(std::size_t size, std::size_t line) {
    std::string head = "GET /nowhere HTTP/1.1\r\nhost: localhost\r\n";
    const std::size_t end = 2;  // the empty line
    for (std::size_t i = 0; head.size() + end < size; ++i) {
        const std::size_t left = size - end - head.size();
        const std::string name = "x-pad-" + std::to_string(i);
        const std::size_t shortest = name.size() + 4;
        // The last line takes the rest, so no line is left too short to be one.
        const std::size_t taken = left < 2 * line ? left : line;
        EXPECT_GE(taken, shortest) << "no head of " << size << " bytes in lines of " << line;
        head += name + ": " + std::string(taken - shortest, 'a') + "\r\n";
    }
    head += "\r\n";
    EXPECT_EQ(head.size(), size);
    return head;
}

// The status codes of the answers a connection was given, in order.
std::vector<unsigned> statuses_in(const std::string& sent) {
    std::vector<unsigned> out;
    constexpr std::string_view kStart = "HTTP/1.1 ";
    for (std::size_t at = sent.find(kStart); at != std::string::npos;
         at = sent.find(kStart, at + 1))
        out.push_back(static_cast<unsigned>(std::stoul(sent.substr(at + kStart.size(), 3))));
    return out;
}

// The server counts a head's bytes across all the reads that bring it. The
// parser alone weighs only what one call gives it, and takes whole lines
// as it goes: a head whose first read is nearly the limit in whole lines
// and whose rest comes in one more read under the limit (a 130 KB write
// over loopback TCP arrives so) would pass it whole.
TEST(LocalApiServer, TheHeadLimitCountsTheWholeHeadHoweverTheReadsCutIt) {
    namespace net = velnor::net;
    constexpr std::size_t kHeadLimit = 64 * 1024;
    // The most a loopback TCP segment carries: what one read often brings.
    constexpr std::size_t kLoopbackSegment = 65'483;
    using net::testing::chunks_of;
    using net::testing::split_at;
    struct Case {
        std::string shown;
        std::vector<std::string> reads;  // what each read brings
        std::vector<unsigned> statuses;
    };
    const std::string at_limit = head_of_size(kHeadLimit, 90);
    const std::string over_limit = head_of_size(kHeadLimit + 1, 90);
    const std::string short_lines = head_of_size(130'000, 90);
    const std::vector<Case> cases = {
        {"64 KiB at once", {at_limit}, {204}},
        {"64 KiB in 16 KiB reads", chunks_of(at_limit, 16 * 1024), {204}},
        {"64 KiB in 1000-byte reads", chunks_of(at_limit, 1000), {204}},
        {"64 KiB, its last byte alone", split_at(at_limit, {kHeadLimit - 1}), {204}},
        {"64 KiB, its last two bytes one by one",
         split_at(at_limit, {kHeadLimit - 2, kHeadLimit - 1}),
         {204}},
        {"64 KiB and a byte at once", {over_limit}, {431}},
        {"64 KiB and a byte in 16 KiB reads", chunks_of(over_limit, 16 * 1024), {431}},
        {"64 KiB and a byte in 1000-byte reads", chunks_of(over_limit, 1000), {431}},
        {"64 KiB and a byte, its last byte alone", split_at(over_limit, {kHeadLimit}), {431}},
        {"130 KB of short lines at once", {short_lines}, {431}},
        {"130 KB of short lines in loopback segments",
         chunks_of(short_lines, kLoopbackSegment),
         {431}},
        {"130 KB of short lines in 16 KiB reads", chunks_of(short_lines, 16 * 1024), {431}},
        {"130 KB of short lines in 1000-byte reads", chunks_of(short_lines, 1000), {431}},
        {"130 KB in one line in 16 KiB reads",
         chunks_of(head_of_size(130'000, 130'000), 16 * 1024),
         {431}},
        {"1 MB of short lines in 16 KiB reads",
         chunks_of(head_of_size(1'000'000, 90), 16 * 1024),
         {431}},
        // The count starts again with each request of a kept-alive connection.
        {"two heads of 40 KB in 16 KiB reads",
         chunks_of(head_of_size(40'000, 90) + head_of_size(40'000, 90), 16 * 1024),
         {204, 204}},
    };
    for (const Case& c : cases) {
        auto record = std::make_shared<net::testing::WriterRecord>();
        net::ByteStreamHalves stream{std::make_unique<net::testing::ScriptedReader>(c.reads),
                                     std::make_unique<net::testing::RecordingWriter>(record)};
        DeadlineHandler handler;
        (void)run_async(net::serve_http(std::move(stream), handler));
        EXPECT_EQ(statuses_in(record->bytes), c.statuses) << c.shown << "\n"
                                                          << record->bytes.substr(0, 300);
    }
}

}  // namespace
