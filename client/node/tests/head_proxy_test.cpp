// The head proxy on a loopback connection in front of a stand-in engine
// that answers by script: the refusals and their order, what reaches the
// engine and what comes back, streamed answers piece by piece with the
// in-flight count, the time limits, kept connections on both sides, and the
// engine key kept out of every log line and answer.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "head_standin_engine.hpp"
#include "head_test_client.hpp"
#include "loopback_test_support.hpp"
#include "models_test_support.hpp"
#include "net/http_client.hpp"
#include "pool/head/completion_check.hpp"
#include "pool/head/proxy.hpp"
#include "pool/head/relay.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace head = velnor::node::pool::head;
using asio::ip::tcp;
using namespace std::chrono_literals;
using velnor::Status;
using velnor::node::pool::HeadEngine;
using velnor::node::pool::models::testing::LogCapture;
using velnor::platform::IoError;
using velnor::platform::IoErrorKind;
using velnor::testing::ChunkRead;
using velnor::testing::closed_port;
using velnor::testing::EngineScript;
using velnor::testing::EngineStep;
using velnor::testing::StandInEngine;
using velnor::testing::TestClient;
using velnor::testing::WholeAnswer;

// This exact text is what the key tests search for in answers, log lines and error texts, so it
// has to be a string that would not turn up there by chance.
constexpr std::string_view kKey = "sk-engine-7f3a9c21e0";
constexpr std::string_view kChat = "/v1/chat/completions";
// The "stream" member picks the path through the proxy. With it, the wait for the engine's head is
// bound by the answer limit and the answer comes in chunks; without it, as in kPlain, the whole
// answer's limit applies and a finished answer goes out with its length.
constexpr std::string_view kStreamed = R"({"messages":[],"stream":true})";
constexpr std::string_view kPlain = R"({"messages":[]})";

using ServeResult = Status<IoError>;

// The acceptor is shared with the task, so that it goes with the task's
// frame when the runtime drops a task still waiting for a connection.
asio::awaitable<void> accept_and_serve(std::shared_ptr<tcp::acceptor> acceptor,
                                       std::shared_ptr<HeadEngine> engine,
                                       std::shared_ptr<std::promise<ServeResult>> done) {
    // The error comes back as a value instead of an exception. Returning early leaves the promise
    // unset, so a future still held becomes ready with a broken promise, and its get() throws.
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return;
    // Little waits in the socket when the client stops reading.
    boost::system::error_code ignored;
    // A failure to set the option is ignored: the requests work without it, and it matters mainly
    // to the test where a slow client must hold the engine back.
    socket.set_option(asio::socket_base::send_buffer_size(64 * 1024), ignored);
    // The call hands over the socket and this task's share of the engine record, so a test may
    // replace head_ later without pulling the record from under a running request. Nothing runs
    // until the co_await below.
    auto serving = head::serve_head_request(velnor::net::tcp_byte_stream(std::move(socket)),
                                            std::move(engine));
    // The outcome is set when the whole connection is over, not after one answer. A client that
    // keeps its connection open therefore keeps the future waiting.
    done->set_value(co_await std::move(serving));
}

class HeadProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        // The proxy runs on the runtime's workers while the test's own thread blocks in the
        // client's reads, so both ends can share one process.
        auto built = velnor::runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 8});
        ASSERT_TRUE(built.has_value());
        runtime_.emplace(std::move(*built));
        // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens
        // from here on, so a client may connect before the serving task has reached its accept.
        acceptor_ = std::make_shared<tcp::acceptor>(
            runtime_->io_context(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        // The engine has to be up before make_head, which needs the address it listens on.
        engine_ = std::make_unique<StandInEngine>();
        head_ = make_head(engine_->base_url(), 5s);
    }

    void TearDown() override {
        // The engine first: its connections close, so no transfer is left
        // waiting when the runtime stops.
        engine_.reset();
        // This drops the fixture's share only; a task still waiting for a connection holds
        // another, which goes with its frame. The acceptor uses the runtime's io_context, so the
        // fixture lets go of it before the runtime.
        acceptor_.reset();
        runtime_.reset();
    }

    // Tests call this again to swap in other limits or another address. answer_limit bounds the
    // wait for a streamed answer's head and the silence between pieces after a head;
    // whole_answer_limit bounds the wait for an answer that is not streamed.
    static std::shared_ptr<HeadEngine> make_head(
        std::string base_url, std::chrono::nanoseconds answer_limit,
        std::chrono::nanoseconds whole_answer_limit = 10s) {
        auto h = std::make_shared<HeadEngine>();
        h->base_url = std::move(base_url);
        h->engine_key = std::string(kKey);
        h->answer_limit = answer_limit;
        h->whole_answer_limit = whole_answer_limit;
        h->generation = 7;
        return h;
    }

    // Serves the next connection to the proxy; its outcome when it ends.
    std::future<ServeResult> serve_next() {
        // The current head_ goes into the task at this call, so a test that wants other limits
        // must replace head_ first. One call serves one connection, however many requests come
        // over it.
        auto done = std::make_shared<std::promise<ServeResult>>();
        auto outcome = done->get_future();
        runtime_->spawn(accept_and_serve(acceptor_, head_, done), "serve");
        return outcome;
    }

    std::uint16_t port() const { return acceptor_->local_endpoint().port(); }

    // One request on a connection of its own, and its whole answer.
    WholeAnswer ask(std::string request, bool in_background = false) {
        // The serving task is started before the client connects, and its outcome is dropped:
        // destroying this future does not block. The client closes on return, which lets the kept
        // connection end.
        auto served = serve_next();
        TestClient client(port());
        // Sending in the background is for bodies the proxy may stop reading. A plain send of such
        // a body could block on full socket buffers while the proxy's answer waits to be read.
        client.send(std::move(request), in_background);
        return client.read_answer();
    }

    // A reading of the moment. Tests compare it directly where an answer has already been read to
    // its end, and poll it where the proxy still has to notice something, such as a client that
    // left.
    std::uint32_t in_flight() const { return head_->requests_in_flight.load(); }

    // Declared first and so destroyed last, after the acceptor that uses its io_context, even if
    // TearDown had not already cleared both.
    std::optional<velnor::runtime::Runtime> runtime_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    std::unique_ptr<StandInEngine> engine_;
    std::shared_ptr<HeadEngine> head_;
};

// The expected body is built by the proxy's own error_response, so the tests fix which status and
// message are chosen, not how the JSON around them is laid out.
std::string error_body(unsigned status, std::string_view message) {
    return head::error_response(status, message).body;
}

// A JSON object of exactly `size` bytes.
std::string object_of_size(std::size_t size) {
    const std::string open = R"({"prompt":")";
    const std::string close = R"("})";
    // The frame takes 13 bytes, so a size of 20 gives seven letters. A size below 13 would wrap
    // the unsigned subtraction and ask for a huge string.
    return open + std::string(size - open.size() - close.size(), 'a') + close;
}

// Sends no content-length, so the proxy can learn that the body is too large only by counting what
// arrives.
std::string chunked_post(std::string_view target, const std::string& body) {
    std::string r = "POST " + std::string(target) +
                    " HTTP/1.1\r\nhost: head\r\ntransfer-encoding: chunked\r\n\r\n";
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
        const std::string piece = body.substr(at, kPiece);
        // The chunk size is written in hex: a full piece of 1 MiB is announced as 100000. The last
        // piece may be shorter, since substr stops at the body's end.
        r += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    // The zero-size chunk ends the body. An empty body skips the loop and consists of this chunk
    // alone, as an empty piece written by the loop would already mean the end.
    return r + "0\r\n\r\n";
}

// Waits with a bound, so a connection that does not end shows up as a failed comparison instead of
// a hung test. Taking the result empties the future, so this can give an outcome once per
// connection.
std::string wait_result_text(std::future<ServeResult>& served) {
    if (served.wait_for(10s) != std::future_status::ready)
        return "still serving";
    const ServeResult r = served.get();
    return r ? "ok" : velnor::platform::display(r.error());
}

// ---- Refusals ----------------------------------------------------------------

struct Refusal {
    std::string_view what;
    std::string request;
    unsigned status;
    std::string_view message;
    bool background = false;  // a body the proxy may not read, sent while the answer is read
};

TEST_F(HeadProxy, RefusalsInTheirOrder) {
    // One byte past the limit, the smallest body that must be refused. Three cases share it: sent
    // with a length, sent in chunks, and sent to a path that is refused as well.
    const std::string over = object_of_size(head::request_body_limit + 1);
    // Some requests are wrong in two ways, which fixes the order of the checks. The oversized body
    // to /v1/models must give 413 and not 404, so size comes before path; "not json" to the same
    // path must give 404 and not 400, so path comes before JSON.
    const Refusal cases[] = {
        {"GET", "GET /v1/chat/completions HTTP/1.1\r\nhost: head\r\n\r\n", 405, head::post_only},
        // The body is announced and never sent: an answer shows it was not waited for.
        {"GET with a body never read",
         "GET /v1/chat/completions HTTP/1.1\r\nhost: head\r\ncontent-length: 10\r\n\r\n", 405,
         head::post_only},
        {"one byte over the limit", velnor::testing::post_request(kChat, over), 413,
         head::body_too_large, true},
        {"over the limit in chunks", chunked_post(kChat, over), 413, head::body_too_large, true},
        {"size before path", velnor::testing::post_request("/v1/models", over), 413,
         head::body_too_large, true},
        {"path before JSON", velnor::testing::post_request("/v1/models", "not json"), 404,
         head::only_completions},
        {"trailing slash", velnor::testing::post_request("/v1/chat/completions/", kPlain), 404,
         head::only_completions},
        {"upper case", velnor::testing::post_request("/V1/completions", kPlain), 404,
         head::only_completions},
        {"root", velnor::testing::post_request("/", kPlain), 404, head::only_completions},
        {"array", velnor::testing::post_request(kChat, "[1,2]"), 400, head::body_not_object},
        {"empty", velnor::testing::post_request(kChat, ""), 400, head::body_not_json},
        {"not JSON", velnor::testing::post_request(kChat, "{\"a\":"), 400, head::body_not_json},
    };
    for (const Refusal& c : cases) {
        const WholeAnswer a = ask(c.request, c.background);
        EXPECT_EQ(a.head.status, c.status) << c.what;
        EXPECT_EQ(a.body, error_body(c.status, c.message)) << c.what;
        EXPECT_EQ(a.head.header("content-type"), "application/json") << c.what;
    }
    // A refused request leaves no trace: nothing is sent to the engine, and neither counter moves.
    // The total therefore counts requests that passed the checks, not connections or attempts.
    EXPECT_TRUE(engine_->requests().empty());
    EXPECT_EQ(head_->requests_total.load(), 0u);
    EXPECT_EQ(in_flight(), 0u);
}

// The ten announced bytes were not read. If the connection were kept, bytes arriving later could
// be taken for the start of the next request, so the proxy has to announce the close and carry it
// out.
TEST_F(HeadProxy, UnreadBodyEndsTheConnectionAfterTheAnswer) {
    auto served = serve_next();
    TestClient client(port());
    client.send("GET / HTTP/1.1\r\nhost: head\r\ncontent-length: 10\r\n\r\n");
    const WholeAnswer a = client.read_answer();
    EXPECT_EQ(a.head.status, 405u);
    EXPECT_EQ(a.head.header("connection"), "close");
    EXPECT_TRUE(client.at_end());
}

TEST_F(HeadProxy, BodyAtTheLimitIsReadWhole) {
    const std::string body = object_of_size(head::request_body_limit);
    const WholeAnswer a = ask(velnor::testing::post_request(kChat, body), true);
    EXPECT_EQ(a.head.status, 200u);
    const auto seen = engine_->requests();
    ASSERT_EQ(seen.size(), 1u);
    // The proxy puts this member at the front of the object, so the engine receives 19 bytes more
    // than the client sent. The limit is therefore held against the client's body, not against the
    // longer one passed on.
    const std::string added = R"("max_tokens":32768,)";
    EXPECT_EQ(seen[0].body.size(), body.size() + added.size());
    EXPECT_TRUE(seen[0].body.starts_with("{" + added + R"("prompt":"aaa)"));
}

TEST(HeadProxyDeadline, InstantPastTheClockIsThirtyYearsAhead) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point before = Clock::now();
    // Adding the largest nanosecond count to the current time would overflow the clock's signed
    // counter and could give an instant in the past, so the deadline is capped.
    const Clock::time_point far = head::deadline_after(std::chrono::nanoseconds::max());
    // 946,080,000 seconds are 30 years of 365 days. The minute allowed above it covers the time
    // that passes between the clock reading here and the one inside deadline_after.
    EXPECT_GE(far - before, 946'080'000s);
    EXPECT_LT(far - before, 946'080'000s + 1min);
    const Clock::time_point near = head::deadline_after(5s);
    EXPECT_GE(near - before, 5s);
    EXPECT_LT(near - before, 5s + 1min);
}

TEST(HeadProxyPath, QueryDroppedAndEmptyPathIsRoot) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/v1/chat/completions?a=1&b", "/v1/chat/completions"},
        {"/v1/completions", "/v1/completions"},
        {"", "/"},
        {"?x", "/"},
        {"http://head:80/v1/completions?x", "/v1/completions"},
        {"http://head", "/"},
    };
    for (const auto& [target, path] : cases)
        EXPECT_EQ(head::target_path(target), path) << target;
}

// ---- What reaches the engine and what comes back -----------------------------

TEST_F(HeadProxy, EngineSeesOnlyItsOwnHeadersAndThePathWithoutQuery) {
    EngineScript script = EngineScript::json(200, R"({"id":"c1"})");
    // One header that is passed on and one that is not: the engine's own cache-control must reach
    // the client, while x-engine must be dropped.
    script.headers.push_back("cache-control: no-store");
    script.headers.push_back("x-engine: 1");
    engine_->then(script);
    // Each extra header has its own fate on the way to the engine: accept is kept, authorization
    // and content-type are replaced by the proxy's values, and x-client is dropped.
    const WholeAnswer a = ask(velnor::testing::post_request(
        "/v1/chat/completions?trace=1", kPlain,
        {"accept: application/x-ndjson", "authorization: Bearer client-token", "x-client: 1",
         "content-type: text/plain"}));
    EXPECT_EQ(a.head.status, 200u);
    EXPECT_FALSE(a.cut);
    EXPECT_EQ(a.body, R"({"id":"c1"})");
    EXPECT_EQ(a.head.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.head.header("cache-control"), "no-store");
    EXPECT_EQ(a.head.header("x-accel-buffering"), "no");
    // Not streamed: the answer goes whole, with its length.
    EXPECT_FALSE(a.head.header("transfer-encoding"));
    EXPECT_FALSE(a.head.header("x-engine"));
    // The length of {"id":"c1"} in bytes, which the proxy can state because it had the whole body
    // before it sent the head.
    EXPECT_EQ(a.head.header("content-length"), "11");

    const auto seen = engine_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    // The full list of values is compared, so the client's token would also fail the test if it
    // went along beside the engine key instead of in its place.
    EXPECT_EQ(seen[0].all("authorization"),
              std::vector<std::string>{"Bearer " + std::string(kKey)});
    EXPECT_EQ(seen[0].all("accept"), std::vector<std::string>{"application/x-ndjson"});
    EXPECT_EQ(seen[0].all("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_FALSE(seen[0].header("x-client"));
    EXPECT_EQ(seen[0].body, R"({"max_tokens":32768,"messages":[]})");
    EXPECT_EQ(head_->requests_total.load(), 1u);
    EXPECT_EQ(in_flight(), 0u);
}

TEST_F(HeadProxy, EngineErrorPassesThrough) {
    const std::string body = R"({"error":{"code":500,"message":"model crashed"}})";
    // An error the engine itself answers with is still an answer: status and body go through as
    // they are, not wrapped in the proxy's own 502.
    engine_->then(EngineScript::json(500, body));
    const WholeAnswer a = ask(velnor::testing::post_request(kChat, kPlain));
    EXPECT_EQ(a.head.status, 500u);
    EXPECT_EQ(a.body, body);
    EXPECT_EQ(a.head.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.head.header("x-accel-buffering"), "no");
    EXPECT_EQ(in_flight(), 0u);
}

TEST_F(HeadProxy, EngineDownIsRetryable) {
    const std::uint16_t nowhere = closed_port();
    // The record must be replaced before ask, which hands head_ to the serving task.
    head_ = make_head(fmt::format("http://127.0.0.1:{}", nowhere), 5s);
    const WholeAnswer a = ask(velnor::testing::post_request(kChat, kPlain));
    EXPECT_EQ(a.head.status, 502u);
    // No connection was made, so the engine cannot have started on the request, and sending it
    // again cannot run it twice. That is what the retry header tells the caller.
    EXPECT_EQ(a.head.header("x-velnor-retry"), "1");
    EXPECT_EQ(a.body, error_body(502, fmt::format("engine: error sending request for url "
                                                  "(http://127.0.0.1:{}/v1/chat/completions)",
                                                  nowhere)));
    // The request counts towards the total even though the engine was not reached: it had passed
    // the proxy's checks.
    EXPECT_EQ(head_->requests_total.load(), 1u);
    EXPECT_EQ(in_flight(), 0u);
}

TEST_F(HeadProxy, EngineGoneSinceTheLastRequestIsRetryable) {
    // The first request leaves a kept connection, which the engine's end closes.
    EXPECT_EQ(ask(velnor::testing::post_request(kChat, kPlain)).head.status, 200u);
    // head_ still holds the old address, where nobody listens now. The kept connection is closed
    // too, so the second request cannot reach an engine by either way and may be retried.
    engine_.reset();
    const WholeAnswer a = ask(velnor::testing::post_request(kChat, kPlain));
    EXPECT_EQ(a.head.status, 502u);
    EXPECT_EQ(a.head.header("x-velnor-retry"), "1");
    EXPECT_EQ(in_flight(), 0u);
}

TEST_F(HeadProxy, EngineClosingBeforeItsAnswerIsNotRetryable) {
    // With the cut as first step the engine takes the request and closes without a head. It may
    // have begun the work, so unlike a refused connection this must not be marked for retry.
    engine_->then(EngineScript::sse({EngineStep::cut()}));
    const WholeAnswer a = ask(velnor::testing::post_request(kChat, kPlain));
    EXPECT_EQ(a.head.status, 502u);
    EXPECT_FALSE(a.head.header("x-velnor-retry"));
    EXPECT_EQ(a.body, error_body(502, fmt::format("engine: error sending request for url ({}{})",
                                                  engine_->base_url(), kChat)));
    EXPECT_EQ(in_flight(), 0u);
}

TEST_F(HeadProxy, HeaderValueHttpRefusesIsABadEngineResponse) {
    EngineScript script = EngineScript::json(200, "{}");
    // A control byte is not allowed in an HTTP header value, so this head cannot be passed on. The
    // client gets a 502 in its place instead of a damaged answer.
    script.headers = {"content-type: application/json\x01"};
    engine_->then(script);
    const WholeAnswer a = ask(velnor::testing::post_request(kChat, kPlain));
    EXPECT_EQ(a.head.status, 502u);
    EXPECT_EQ(a.body, error_body(502, head::bad_engine_response));
    EXPECT_EQ(in_flight(), 0u);
}

// ---- Streamed answers ------------------------------------------------------------

TEST_F(HeadProxy, StreamedChunksArriveAsTheEngineSendsThem) {
    const std::string first = "data: {\"n\":1}\n\n";
    const std::string second = "data: {\"n\":2}\n\n";
    const std::string done = "data: [DONE]\n\n";
    // Each wait_go holds the script until the test calls go(). A proxy that collected events
    // before passing them on would deliver nothing here, and the first read_chunk would not get
    // its event.
    engine_->then(EngineScript::sse({EngineStep::chunk(first), EngineStep::wait_go(),
                                     EngineStep::chunk(second), EngineStep::wait_go(),
                                     EngineStep::chunk(done)}));
    auto served = serve_next();
    TestClient client(port());
    client.post(kChat, kStreamed);
    const auto answer = client.read_head();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "text/event-stream");
    EXPECT_EQ(answer.header("cache-control"), "no-cache");
    EXPECT_EQ(answer.header("x-accel-buffering"), "no");

    // The engine holds its second event until the first has reached us.
    EXPECT_EQ(client.read_chunk().data, first);
    EXPECT_EQ(in_flight(), 1u);
    engine_->go();
    EXPECT_EQ(client.read_chunk().data, second);
    EXPECT_EQ(in_flight(), 1u);
    engine_->go();
    EXPECT_EQ(client.read_chunk().data, done);
    EXPECT_EQ(client.read_chunk().kind, ChunkRead::Kind::end);
    // Checked without waiting, so the proxy has to lower the count before the client can see the
    // end of the answer. Lowering it afterwards would make this line fail now and then.
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_EQ(head_->requests_total.load(), 1u);

    // A client that closes between two requests ends the connection in the normal way, so the
    // outcome is "ok" and not an error.
    client.close();
    EXPECT_EQ(wait_result_text(served), "ok");
}

TEST_F(HeadProxy, ClientLeavingMidStreamEndsTheEngineRequest) {
    // After the first event the stream runs on for about three seconds, 300 events 10 ms apart.
    // That leaves the proxy plenty of writes to find the client gone while the engine is still
    // sending.
    std::vector<EngineStep> steps = {EngineStep::chunk("data: 0\n\n"), EngineStep::wait_go()};
    for (int i = 1; i <= 300; ++i) {
        steps.push_back(EngineStep::chunk(fmt::format("data: {}\n\n", i)));
        steps.push_back(EngineStep::wait(10ms));
    }
    engine_->then(EngineScript::sse(steps));
    auto served = serve_next();
    {
        // The inner block ends the client's life, and with it the connection, before go() lets the
        // engine continue.
        TestClient client(port());
        client.post(kChat, kStreamed);
        EXPECT_EQ(client.read_head().status, 200u);
        EXPECT_EQ(client.read_chunk().data, "data: 0\n\n");
        EXPECT_EQ(in_flight(), 1u);
    }
    engine_->go();
    EXPECT_TRUE(engine_->wait_until([this] { return in_flight() == 0; }));
    // The engine's transfer ends too: its writes find the connection gone.
    EXPECT_TRUE(engine_->wait_until([this] { return engine_->peer_gone() == 1; }));
    // Leaving in the middle of an answer is reported as an error, in contrast to closing after a
    // finished one.
    EXPECT_NE(wait_result_text(served), "ok");
}

TEST_F(HeadProxy, EngineStoppingMidStreamCutsTheAnswer) {
    engine_->then(EngineScript::sse({EngineStep::chunk("data: 1\n\n"), EngineStep::cut()}));
    auto served = serve_next();
    TestClient client(port());
    client.post(kChat, kStreamed);
    EXPECT_EQ(client.read_head().status, 200u);
    EXPECT_EQ(client.read_chunk().data, "data: 1\n\n");
    // The head with status 200 is already out, so the failure can no longer be told by status. The
    // proxy ends the connection without the closing chunk, which lets the client tell a broken
    // answer from a complete one.
    EXPECT_EQ(client.read_chunk().kind, ChunkRead::Kind::cut);
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_TRUE(wait_result_text(served).starts_with("error reading the response body"));
}

TEST_F(HeadProxy, SlowClientHoldsTheEngineBack) {
    // Far more than the sockets on the way hold.
    constexpr std::size_t kPieces = 512;
    const std::string piece(16 * 1024, 'x');
    // 512 pieces of 16 KiB make 8 MiB.
    std::vector<EngineStep> steps(kPieces, EngineStep::chunk(piece));
    engine_->then(EngineScript::sse(std::move(steps)));
    auto served = serve_next();
    TestClient client(port(), 64 * 1024);
    client.post(kChat, kStreamed);
    ASSERT_EQ(client.read_head().status, 200u);

    // While the client reads nothing, the engine's sending comes to a stop
    // before its end.
    std::size_t sent = engine_->body_bytes_sent();
    // Two equal readings 100 ms apart count as a standstill. The engine stops because the proxy
    // reads no further while its own writes to the client are blocked.
    for (;;) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = engine_->body_bytes_sent();
        if (now == sent)
            break;
        sent = now;
    }
    EXPECT_EQ(engine_->scripts_done(), 0u);
    // Had the proxy buffered the answer without bound, the engine could have sent the full 8 MiB
    // by now.
    EXPECT_LT(sent, kPieces * piece.size());

    std::size_t received = 0;
    // Reading again frees the way, and the engine carries on from where it stood. The total below
    // shows that no bytes were lost or doubled by the pause.
    for (ChunkRead c = client.read_chunk(); c.kind == ChunkRead::Kind::chunk;
         c = client.read_chunk())
        received += c.data.size();
    EXPECT_EQ(received, kPieces * piece.size());
    EXPECT_TRUE(engine_->wait_until([this] { return engine_->scripts_done() == 1; }));
}

// ---- Time limits -------------------------------------------------------------------

TEST_F(HeadProxy, StreamedRequestWithoutAnswerHeadInTimeFails) {
    head_ = make_head(engine_->base_url(), 200ms);
    engine_->then(EngineScript::sse({EngineStep::hang()}));
    const WholeAnswer a = ask(velnor::testing::post_request(kChat, kStreamed));
    EXPECT_EQ(a.head.status, 502u);
    // The limit is given in whole seconds, so 200 ms reads as 0 s.
    EXPECT_EQ(a.body, error_body(502, "engine: no answer in 0 s"));
    // The engine had taken the request and may be working on it, so running out of time does not
    // invite a retry.
    EXPECT_FALSE(a.head.header("x-velnor-retry"));
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_EQ(head_->requests_total.load(), 1u);
    // The request is given up: the engine sees its connection close.
    EXPECT_TRUE(engine_->wait_until([this] { return engine_->peer_gone() == 1; }));
}

TEST_F(HeadProxy, LimitTextGivesWholeSeconds) {
    head_ = make_head(engine_->base_url(), 1500ms);
    engine_->then(EngineScript::sse({EngineStep::hang()}));
    const WholeAnswer a = ask(velnor::testing::post_request(kChat, kStreamed));
    // 1500 ms gives 1: the fraction is cut off, not rounded up to 2.
    EXPECT_EQ(a.body, error_body(502, "engine: no answer in 1 s"));
}

TEST_F(HeadProxy, RequestNotStreamedWaitsPastTheAnswerLimit) {
    head_ = make_head(engine_->base_url(), 200ms);
    // The 700 ms wait lies well past the answer limit of 200 ms but within the default 10 s for
    // the whole answer. An answer that is not streamed may send no head until it is finished, so
    // the short limit must not apply to it.
    engine_->then(EngineScript::json(200, R"({"late":true})", {EngineStep::wait(700ms)}));
    const WholeAnswer a = ask(velnor::testing::post_request(kChat, kPlain));
    EXPECT_EQ(a.head.status, 200u);
    EXPECT_EQ(a.body, R"({"late":true})");
}

// An engine that takes the request and never answers: a request that is
// not streamed gets its error once the whole answer's limit has passed.
TEST_F(HeadProxy, RequestNotStreamedWithoutAnswerInTheWholeAnswerLimitFails) {
    // The two limits differ so that the text shows which one ended the wait: "1 s" can come from
    // the 1500 ms, not from the 5 s.
    head_ = make_head(engine_->base_url(), 5s, 1500ms);
    engine_->then(EngineScript::json(200, "{}", {EngineStep::hang()}));
    const WholeAnswer a = ask(velnor::testing::post_request(kChat, kPlain));
    EXPECT_EQ(a.head.status, 502u);
    EXPECT_EQ(a.body, error_body(502, "engine: no answer in 1 s"));
    EXPECT_FALSE(a.head.header("x-velnor-retry"));
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_TRUE(engine_->wait_until([this] { return engine_->peer_gone() == 1; }));
}

// Once its head has come, an answer that is not streamed stalling in its
// body is cut after the answer limit, as a stream is.
TEST_F(HeadProxy, AnswerNotStreamedStallingAfterItsHeadIsCut) {
    head_ = make_head(engine_->base_url(), 300ms);
    // Built by hand so that a head and half a JSON body go out before the engine falls silent.
    EngineScript stalling;
    stalling.headers = {"content-type: application/json"};
    stalling.steps = {EngineStep::chunk(R"({"choices":)"), EngineStep::hang()};
    engine_->then(stalling);
    auto served = serve_next();
    TestClient client(port());
    client.post(kChat, kPlain);
    EXPECT_EQ(client.read_head().status, 200u);
    // The body could not be gathered whole, so what had arrived is passed on as a chunk and then
    // cut. The client sees a 200 with a partial answer, as it would with a stream.
    EXPECT_EQ(client.read_chunk().data, R"({"choices":)");
    EXPECT_EQ(client.read_chunk().kind, ChunkRead::Kind::cut);
    EXPECT_EQ(in_flight(), 0u);
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    const ServeResult r = served.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, head::engine_stopped_sending);
}

TEST_F(HeadProxy, SilentEngineCutsTheStreamAfterTheIdleLimit) {
    head_ = make_head(engine_->base_url(), 300ms);
    engine_->then(EngineScript::sse({EngineStep::chunk("data: 1\n\n"), EngineStep::hang()}));
    auto served = serve_next();
    TestClient client(port());
    client.post(kChat, kStreamed);
    EXPECT_EQ(client.read_head().status, 200u);
    EXPECT_EQ(client.read_chunk().data, "data: 1\n\n");
    EXPECT_EQ(client.read_chunk().kind, ChunkRead::Kind::cut);
    EXPECT_EQ(in_flight(), 0u);
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    const ServeResult r = served.get();
    ASSERT_FALSE(r);
    // Kind and message set a silent engine apart from one that closed its connection, whose
    // outcome starts with "error reading the response body".
    EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(r.error().message, head::engine_stopped_sending);
    EXPECT_TRUE(engine_->wait_until([this] { return engine_->peer_gone() == 1; }));
}

// ---- Kept connections --------------------------------------------------------------

TEST_F(HeadProxy, RequestsOnOneConnectionAnsweredInOrder) {
    // The bodies are not JSON on purpose of telling them apart: the proxy passes an engine's body
    // on without parsing it.
    engine_->then(EngineScript::json(200, "one"));
    engine_->then(EngineScript::json(200, "two"));
    auto served = serve_next();
    TestClient client(port());
    // Both at once: the second waits in the server's buffer for the first's answer.
    client.send(velnor::testing::post_request(kChat, kPlain) +
                velnor::testing::post_request("/v1/completions", R"({"prompt":"x"})"));
    const WholeAnswer first = client.read_answer();
    const WholeAnswer second = client.read_answer();
    EXPECT_EQ(first.head.status, 200u);
    EXPECT_EQ(first.body, "one");
    EXPECT_EQ(second.head.status, 200u);
    EXPECT_EQ(second.body, "two");

    const auto seen = engine_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[1].target, "/v1/completions");
    // The engine client kept its connection for the second request.
    EXPECT_EQ(engine_->connections(), 1u);
    // The total counts requests, not connections: two on one connection make 2.
    EXPECT_EQ(head_->requests_total.load(), 2u);

    client.close();
    EXPECT_EQ(wait_result_text(served), "ok");
}

// ---- The engine key ------------------------------------------------------------------

TEST_F(HeadProxy, EngineKeyInNoLogLineAndNoAnswer) {
    // Set up before the first request, so that lines logged from the start of the exchange are
    // caught.
    LogCapture logs;
    std::vector<std::string> answers;
    // Joins body and headers into one text, so a key in either place is found by the same search.
    auto keep = [&answers](const WholeAnswer& a) {
        std::string all = a.body;
        for (const auto& [name, value] : a.head.headers)
            all += name + ": " + value + "\n";
        answers.push_back(all);
    };
    // Four requests end in different ways, since each takes its own path to an error text or log
    // line: a complete stream, a stream cut after one event, a connection closed before its head,
    // and an engine that cannot be reached.
    engine_->then(EngineScript::sse({EngineStep::chunk("data: 1\n\n")}));
    keep(ask(velnor::testing::post_request(kChat, kStreamed)));
    engine_->then(EngineScript::sse({EngineStep::chunk("data: 1\n\n"), EngineStep::cut()}));
    keep(ask(velnor::testing::post_request(kChat, kStreamed)));
    engine_->then(EngineScript::sse({EngineStep::cut()}));
    keep(ask(velnor::testing::post_request(kChat, kPlain)));
    head_ = make_head(fmt::format("http://127.0.0.1:{}", closed_port()), 5s);
    keep(ask(velnor::testing::post_request(kChat, kPlain)));

    ASSERT_EQ(answers.size(), 4u);
    for (const std::string& a : answers)
        EXPECT_EQ(a.find(kKey), std::string::npos) << a;
    for (const std::string& line : logs.lines())
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

// The client's own texts for a failed request never carry a header value.
TEST(HeadProxyEngineClient, FailureTextsCarryNoHeaderValue) {
    StandInEngine engine;
    // The scripts are used in order by the requests that reach the engine. The first target is a
    // closed port and uses none, so the second meets the cut before a head and the third the cut
    // after one piece.
    engine.then(EngineScript::sse({EngineStep::cut()}));
    engine.then(EngineScript::sse({EngineStep::chunk("data: 1\n\n"), EngineStep::cut()}));
    velnor::net::HttpClient client(velnor::net::HttpClientSettings{.connect_timeout = 5000ms});
    struct Discard final : velnor::net::HttpRelayHandler {
        bool on_head(unsigned, std::vector<velnor::net::HttpHeader>) override { return true; }
        bool on_body(std::string_view) override { return true; }
    } discard;
    const std::string targets[] = {
        fmt::format("http://127.0.0.1:{}/v1/completions", closed_port()),
        engine.base_url() + "/v1/completions",
        engine.base_url() + "/v1/completions",
    };
    // Stays false throughout, so the transfers end by their own failure and not by being called
    // off.
    const std::atomic<bool> stop{false};
    for (const std::string& url : targets) {
        velnor::net::HttpRelayRequest request;
        request.url = url;
        request.headers = {{"authorization", "Bearer " + std::string(kKey)}};
        request.body = "{}";
        const auto end = velnor::net::http_relay(client, request, discard, stop);
        EXPECT_EQ(end.kind, velnor::net::HttpRelayEnd::Kind::Failed) << url;
        // Without a text the searches below would pass without proving anything.
        EXPECT_FALSE(end.error.detail.empty()) << url;
        EXPECT_EQ(end.error.detail.find(kKey), std::string::npos) << end.error.detail;
        EXPECT_EQ(end.error.text().find(kKey), std::string::npos) << end.error.text();
    }
}

}  // namespace

// ---- An answer that is not streamed, gathered whole -------------------------------------------

namespace {

// Pieces given in turn, then the end or an error.
class ScriptedChunks final : public velnor::net::ChunkStream {
  public:
    ScriptedChunks(std::vector<std::string> pieces, bool fails)
        : pieces_(std::move(pieces)), fails_(fails) {}

    // An empty optional means the end, while an empty string would still be a piece. Once the
    // pieces are used up, further calls repeat the same ending, be it the end or the error.
    asio::awaitable<velnor::net::ChunkItem> next() override {
        if (at_ < pieces_.size())
            co_return std::optional<std::string>(pieces_[at_++]);
        if (fails_)
            co_return velnor::Err(velnor::platform::io_error(IoErrorKind::TimedOut, "silent"));
        co_return std::optional<std::string>();
    }

  private:
    std::vector<std::string> pieces_;
    bool fails_;
    std::size_t at_ = 0;
};

// What a client would read of a gathered body: the whole text with a
// length, or the pieces of a stream and how it ended.
struct Gathered {
    // Tells an empty body gathered whole, which gives one empty piece, from a stream that ended
    // without a piece, which gives none.
    bool whole = false;
    std::vector<std::string> pieces;
    bool failed = false;
};

// The arguments are taken by value so that they live in the coroutine's frame and outlast its
// suspensions.
asio::awaitable<Gathered> gather(std::vector<std::string> pieces, bool fails, std::size_t limit) {
    auto body = co_await head::gather_whole_body(
        std::make_unique<ScriptedChunks>(std::move(pieces), fails), limit);
    Gathered out;
    if (auto* text = std::get_if<std::string>(&body)) {
        out.whole = true;
        out.pieces.push_back(*text);
        co_return out;
    }
    // A reference into body, which stays in this frame until the loop is done, so the stream keeps
    // its owner while it is read.
    auto& stream = std::get<std::unique_ptr<velnor::net::ChunkStream>>(body);
    for (;;) {
        velnor::net::ChunkItem item = co_await stream->next();
        // An error and an end both stop the loop, but the pieces read so far are kept in either
        // case, so a test can check what came before the failure.
        if (!item) {
            out.failed = true;
            co_return out;
        }
        if (!item->has_value())
            co_return out;
        out.pieces.push_back(**item);
    }
}

}  // namespace

// Whole when it ends within the limit; past the limit, or cut off by an
// error, the client gets the same bytes (and the same failure) as a stream.
TEST(GatherWholeBody, WholeWithinTheLimitElseTheSameBytesStreamed) {
    // With a limit of 8, "abcd" and "efgh" just fit and come back as one text. "abcd" and "efghi"
    // make 9, so a stream comes back instead: its first piece is the 9 bytes already gathered,
    // joined, and "jk" follows as it arrives. An error after "ab" and "cd" gives "abcd" and then
    // the failure; an error at once gives the failure with no empty piece ahead of it.
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        bool fails;
        std::size_t limit;
        Gathered want;
    } cases[] = {
        {"empty body", {}, false, 8, {true, {""}, false}},
        {"pieces joined", {"ab", "cd"}, false, 8, {true, {"abcd"}, false}},
        {"exactly the limit", {"abcd", "efgh"}, false, 8, {true, {"abcdefgh"}, false}},
        {"past the limit", {"abcd", "efghi", "jk"}, false, 8, {false, {"abcdefghi", "jk"}, false}},
        {"error midway", {"ab", "cd"}, true, 8, {false, {"abcd"}, true}},
        {"error first", {}, true, 8, {false, {}, true}},
    };
    for (const auto& c : cases) {
        auto built = velnor::runtime::Runtime::build({.worker_threads = 1, .blocking_threads = 1});
        ASSERT_TRUE(built);
        // Blocks until the coroutine has finished, so the result is complete before it is
        // compared.
        const Gathered got = built->run_main(gather(c.pieces, c.fails, c.limit));
        EXPECT_EQ(got.whole, c.want.whole) << c.what;
        EXPECT_EQ(got.pieces, c.want.pieces) << c.what;
        EXPECT_EQ(got.failed, c.want.failed) << c.what;
    }
}
