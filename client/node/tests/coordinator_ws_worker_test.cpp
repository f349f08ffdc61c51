// The websocket worker against a test coordinator (tests/coordinator_test_support.hpp)
// and the stand-in layer script (tests/standins/layer_server.py, run with the
// system's python3) serving both transports on free loopback ports: the
// session, layer assignments, forwarding over the fast path and over HTTP,
// inference steps, reconnects and the layer server's end.
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/log.hpp"
#include "child_process.hpp"
#include "coordinator/forwarding_frames.hpp"
#include "coordinator/messages.hpp"
#include "coordinator/ws_worker.hpp"
#include "coordinator_ws_test_support.hpp"
#include "protocol/json.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_ports.hpp"
#include "test_waits.hpp"

namespace velnor::node::coordinator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CoordinatorFrame;
using testing::TestCoordinator;

// ---- Pure pieces ----------------------------------------------------------------

TEST(WsWorkerAddresses, WebsocketAndHttpBase) {
    struct Case {
        const char* coordinator;
        const char* ws;
        const char* http;
    };
    const Case cases[] = {
        {"http://127.0.0.1:17000/", "ws://127.0.0.1:17000/ws", "http://127.0.0.1:17000/"},
        {"http://127.0.0.1:17000", "ws://127.0.0.1:17000/ws", "http://127.0.0.1:17000"},
        {"https://10.0.0.5:17000", "wss://10.0.0.5:17000/ws", "https://10.0.0.5:17000"},
        {"ws://10.0.0.5:17000/ws", "ws://10.0.0.5:17000/ws/ws", "http://10.0.0.5:17000"},
        {"wss://c.example/ws", "wss://c.example/ws/ws", "https://c.example"},
        {"http://h:1///", "ws://h:1/ws", "http://h:1///"},
        // A host that starts with "ws" keeps its name.
        {"https://ws.example.com", "wss://ws.example.com/ws", "https://ws.example.com"},
        {"https://ws", "wss://ws/ws", "https://ws"},
        {"http://h/api/wsx", "ws://h/api/wsx/ws", "http://h/api/wsx"},
    };
    // The input is streamed into each check because a failing row of the table would otherwise not
    // be named.
    for (const auto& c : cases) {
        EXPECT_EQ(ws_address(c.coordinator), c.ws) << c.coordinator;
        EXPECT_EQ(coordinator_http_base(c.coordinator), c.http) << c.coordinator;
    }
}

TEST(WsWorkerFrames, HiddenStateFramesAndLayerRanges) {
    // The request id takes the first 36 bytes of a frame. With 35 bytes there is no complete id
    // and so no frame, while exactly 36 bytes is a valid frame with an empty payload.
    EXPECT_FALSE(split_hidden_state_frame(std::string(35, 'a')));
    auto empty = split_hidden_state_frame(std::string(36, '\0'));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->request_id, "");
    EXPECT_EQ(empty->hidden_states.size(), 0u);

    // A short id is padded with zero bytes: 3 + 33 = 36, so the payload starts at offset 36.
    // Reading strips the padding again and writing restores it, which the last check of this group
    // compares byte for byte.
    const std::string abc = "abc" + std::string(33, '\0') + "xyz";
    auto frame = split_hidden_state_frame(abc);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->request_id, "abc");
    EXPECT_EQ(frame->hidden_states, "xyz");
    EXPECT_EQ(make_hidden_state_frame("abc", "xyz"), abc);
    // Invalid UTF-8 becomes U+FFFD; a long id is cut to 36 bytes in a frame.
    auto odd = split_hidden_state_frame("\xff" + std::string(35, 'x'));
    ASSERT_TRUE(odd);
    // The single bad byte grows to three, so this id is 38 bytes long as a string although it
    // filled 36 bytes in the frame.
    EXPECT_EQ(odd->request_id, "\xef\xbf\xbd" + std::string(35, 'x'));
    EXPECT_EQ(make_hidden_state_frame(std::string(40, 'r'), "h"), std::string(36, 'r') + "h");

    struct Range {
        const char* folder;
        LayerRange range;
    };
    // Each bound is read separately and falls back by itself, the start to 0 and the end to 28. In
    // the last row the end does not fit an integer, so 28 replaces it while the start of 5 is
    // kept. A leading plus sign is accepted, and underscores in earlier path parts do not matter.
    const Range ranges[] = {
        {"/m/qwen2.5-7b/inference_layers_0_13", {0, 13}},
        {"/m/qwen2.5-7b/inference_layers_14_28", {14, 28}},
        {"/m/qwen2.5-7b", {0, 28}},
        {"/m/inference_layers_a_b", {0, 28}},
        {"/m/inference_layers_+3_+9", {3, 9}},
        {"/m/inference_layers__", {0, 28}},
        {"C:\\m\\x_y/inference_layers_1_2", {1, 2}},
        {"inference_layers_5_99999999999999999999", {5, 28}},
    };
    for (const auto& r : ranges)
        EXPECT_EQ(parse_layer_range(r.folder), r.range) << r.folder;
    // The range folder is joined with a forward slash even after a backslash path, and without a
    // range the model folder itself is the layer folder.
    EXPECT_EQ(layer_folder("/m", LayerRange{0, 13}), "/m/inference_layers_0_13");
    EXPECT_EQ(layer_folder("C:\\m", LayerRange{0, 13}), "C:\\m/inference_layers_0_13");
    EXPECT_EQ(layer_folder("/m", std::nullopt), "/m");

    // The end tokens are three consecutive ids, so the neighbours on both sides are checked as
    // well.
    EXPECT_TRUE(is_eos(151643) && is_eos(151644) && is_eos(151645));
    EXPECT_FALSE(is_eos(151642) || is_eos(151646));
}

TEST(WsWorkerFrames, FastPathHeadersAndSampling) {
    // The shape is one batch, the number of positions and 3584 values for each position. Sampling
    // fields that are not set are left out of the header.
    EXPECT_EQ(fast_request_header("forward", "r1", 7, {}),
              R"({"mode":"forward","request_id":"r1","shape":[1,7,3584]})");
    // SamplingParams lists temperature, top_p, top_k, but the JSON keys come out in alphabetical
    // order. The floats are widened to double before they are written, so 0.7f appears as
    // 0.699999988079071.
    EXPECT_EQ(fast_request_header("generate", "r1", 1, {0.7f, 0.95f, 40u}),
              R"({"mode":"generate","request_id":"r1","shape":[1,1,3584],)"
              R"("temperature":0.699999988079071,"top_k":40,"top_p":0.949999988079071})");
    // JSON has no NaN, so a temperature that is set to NaN is written as null, unlike an unset
    // one, which has no key. Zero positions are accepted and give a middle dimension of 0.
    EXPECT_EQ(
        fast_request_header("forward", "r", 0, {std::numeric_limits<float>::quiet_NaN(), {}, {}}),
        R"({"mode":"forward","request_id":"r","shape":[1,0,3584],"temperature":null})");

    std::vector<net::HttpHeader> headers;
    // The HTTP headers use the short text of the float itself, so 0.7f reads 0.7 here and 1.0f
    // reads 1, unlike the widened numbers in the fast-path JSON. Their order is temperature,
    // top_p, top_k.
    add_sampling_headers(headers, {0.7f, 1.0f, 40u});
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].name + "=" + headers[0].value, "X-Temperature=0.7");
    EXPECT_EQ(headers[1].name + "=" + headers[1].value, "X-Top-P=1");
    EXPECT_EQ(headers[2].name + "=" + headers[2].value, "X-Top-K=40");
    // The list is emptied so that the size check below counts what the second call adds.
    headers.clear();
    add_sampling_headers(headers, {std::nullopt, 0.95f, std::nullopt});
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].name + "=" + headers[0].value, "X-Top-P=0.95");

    struct Answer {
        const char* header;
        unsigned status;
        std::string error;
        std::vector<std::uint64_t> shape;
        std::optional<std::uint32_t> next;
    };
    // A missing or unusable field falls back instead of failing: status to 200, error to "unknown
    // error", shape to empty and the token to none. The status is cut to 16 bits, so 65936 - 65536
    // gives 400. In a shape, entries that are not unsigned integers are skipped, which turns
    // [1,"x",7,-1,3584,2.0] into 1, 7, 3584. Even a JSON array reads as a header with every
    // default.
    const Answer answers[] = {
        {R"({"status":503,"error":"busy"})", 503, "busy", {}, {}},
        {R"({"status":503})", 503, "unknown error", {}, {}},
        {R"({"status":"500"})", 200, "unknown error", {}, {}},
        {R"({"status":-1,"error":7})", 200, "unknown error", {}, {}},
        {R"({"status":65936})", 400, "unknown error", {}, {}},
        {R"({"shape":[1,"x",7,-1,3584,2.0]})", 200, "unknown error", {1, 7, 3584}, {}},
        {R"({"next_token":151645})", 200, "unknown error", {}, 151645u},
        {R"({"next_token":-3})", 200, "unknown error", {}, {}},
        {R"([1,2])", 200, "unknown error", {}, {}},
    };
    for (const auto& a : answers) {
        // The result must be checked before it is dereferenced, and the assertion ends the test at
        // the first header that cannot be read.
        auto read = read_fast_answer_header(a.header);
        ASSERT_TRUE(read) << a.header;
        EXPECT_EQ(read->status, a.status) << a.header;
        EXPECT_EQ(read->error, a.error) << a.header;
        EXPECT_EQ(read->shape, a.shape) << a.header;
        EXPECT_EQ(read->next_token, a.next) << a.header;
    }
    // Text that is not JSON is the case that does give an error, and the parser's message is
    // passed on unchanged.
    EXPECT_EQ(read_fast_answer_header("{").error(),
              "EOF while parsing an object at line 1 column 1");

    // A total smaller than the header gives an empty payload.
    EXPECT_EQ(read_fast_prefix({5, 0, 0, 0, 9, 0, 0, 0}).payload_bytes, 0u);
    // The prefix is two little-endian 32-bit numbers, the total and then the header length. Here
    // the total is 5 and the header 9. The header length is reported as sent, and the payload
    // stops at 0 instead of wrapping round from 5 - 9.
    EXPECT_EQ(read_fast_prefix({5, 0, 0, 0, 9, 0, 0, 0}).header_bytes, 9u);
    auto built = fast_request_frame("{}", "ab");
    ASSERT_TRUE(built);
    // The total counts header and payload but not the prefix: 2 + 2 = 4. The length of 12 (8 bytes
    // of prefix, 2 of header, 2 of payload) is given explicitly because the literal holds zero
    // bytes, at which a plain C string would end.
    EXPECT_EQ(*built, std::string("\x04\0\0\0\x02\0\0\0{}ab", 12));

    // This reader takes the whole list or nothing: one float, negative number or invalid byte
    // empties the shape. The fast-path header reader above instead drops just the bad entries.
    EXPECT_EQ(shape_from_header("[1,7,3584]"), (std::vector<std::uint64_t>{1, 7, 3584}));
    EXPECT_EQ(shape_from_header(std::nullopt), std::vector<std::uint64_t>{});
    EXPECT_EQ(shape_from_header("[1,7,3584.0]"), std::vector<std::uint64_t>{});
    EXPECT_EQ(shape_from_header("[1,-7]"), std::vector<std::uint64_t>{});
    EXPECT_EQ(shape_from_header("[1,\x80]"), std::vector<std::uint64_t>{});
}

// ---- Against the test coordinator -------------------------------------------------

// A free pair of loopback ports (HTTP, then the fast path one above it).
LayerServerPorts free_ports() {
    const std::uint16_t port = velnor::testing::reserve_port_pair();
    // The sum is an int, so it needs the cast to go into a 16-bit port inside braces.
    return {port, static_cast<std::uint16_t>(port + 1)};
}

bool port_open(std::uint16_t port) {
    namespace asio = boost::asio;
    // The connect is synchronous, so the context is never run. The error goes into ec instead of
    // being thrown, and the socket closes when the function returns.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

bool process_alive(int pid) {
    // Signal 0 delivers nothing and just tests whether the process exists. An error other than
    // ESRCH, such as missing permission, still means it exists. A process that has ended but was
    // not yet waited for also counts as alive, so these checks demand that the worker reaps its
    // children.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::vector<json::Value> read_jsonl(const fs::path& path) {
    std::vector<json::Value> out;
    std::ifstream in(path);
    std::string line;
    // A file that does not exist gives an empty list, and a line that does not parse is skipped,
    // such as one the script has not finished writing.
    while (std::getline(in, line)) {
        auto v = json::parse(line);
        if (v)
            out.push_back(*v);
    }
    return out;
}

std::string state_update(std::string_view state, std::string_view detail) {
    // The expected text comes from the worker's own encoder, so comparisons made with it check the
    // state and detail, not the JSON layout.
    return encode_worker_message(
        WorkerMessage{WorkerMessage::StateUpdate{std::string(state), std::string(detail)}});
}

// The same text answers a Ping and serves as the periodic keep-alive, so a test that waits for an
// answer has to start its search after the first keep-alive frame.
const std::string kPong = R"({"type":"Pong"})";

// Collects the log lines while it lives, so tests can check what was logged. The logger holds a
// callback into this object, which therefore has to outlive everything that logs.
class LogLines {
  public:
    LogLines() {
        const bool echo = std::getenv("VELNOR_TEST_LOG") != nullptr;
        // Lines may arrive from the runtime's threads while the test thread counts them, so both
        // sides take the mutex.
        log::init(log::Config{"", false, [this, echo](std::string_view line) {
                                  std::lock_guard lock(mutex_);
                                  lines_.emplace_back(line);
                                  if (echo)
                                      std::fwrite(line.data(), 1, line.size(), stderr);
                              }});
    }
    // Installing a plain configuration removes the callback that captured this object before the
    // list and mutex are destroyed.
    ~LogLines() { log::init(log::Config{}); }
    std::size_t count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // This counts lines that contain the text, so two matches within one line count once.
        for (const auto& l : lines_)
            n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool wait(const std::string& text, std::size_t n = 1) const {
        return testing::wait_until([&] { return count(text) >= n; }, 20s);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

boost::asio::awaitable<bool> joined(runtime::TaskHandle task) {
    // The handle is taken by value, so it lives in the coroutine's frame until the join has
    // finished. The returned bool merely gives the wait a value.
    co_await task.join();
    co_return true;
}

// One worker against one test coordinator, with the stand-in layer script
// and a model folder of its own.
class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto built = runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 4});
        // The error has to be checked first, because the next line moves the runtime out of the
        // result.
        ASSERT_TRUE(built) << built.error();
        rt_ = std::make_unique<runtime::Runtime>(std::move(*built));
        // The layer script keeps its files in this folder: standin.json steers it, and the .jsonl
        // files record its downloads, server starts and requests.
        model_ = dir_.path / "qwen2.5-7b";
        fs::create_directories(model_);
        config_.coordinator_url = coordinator_.url();
        config_.node_name = "test-node";
        config_.hardware_info = "NVIDIA GeForce RTX 4090";
        config_.model_folder = model_.string();
        config_.has_gpu = true;
        config_.ports = free_ports();
        // At 30 s the keep-alive does not disturb a short test beyond the Pong sent at once. The
        // pauses are short so that retries and reconnects run quickly, and the 20 s limits leave
        // room on a slow machine.
        config_.timings.keepalive = 30s;
        config_.timings.reconnect_pause = 1s;
        config_.timings.download_retry_pause = 100ms;
        config_.timings.server_ready_limit = 20s;
        config_.timings.http_limit = 20s;
        config_.timings.fast_exchange_limit = 20s;
        const fs::path script = fs::path(VELNOR_LAYER_STANDIN);
        // The path is captured by value because the local variable is gone by the time the worker
        // asks for it.
        config_.scripts.find_worker_script = [script](std::string_view) { return script.string(); };
        config_.scripts.find_worker_python = [] { return std::string("python3"); };
    }

    void TearDown() override {
        // The worker is joined before the runtime that drives it is destroyed, and both come
        // before the process and port checks, which would otherwise find a server still being
        // stopped.
        stop();
        rt_.reset();
        // No layer server is left behind on the ports, nor as a process.
        for (const auto& started : read_jsonl(model_ / "serve.jsonl")) {
            const int pid = static_cast<int>(started.find("pid")->as_u64());
            EXPECT_FALSE(process_alive(pid)) << "layer server " << pid << " still runs";
        }
        EXPECT_FALSE(port_open(config_.ports.http_port));
        EXPECT_FALSE(port_open(config_.ports.fast_port));
    }

    void start() {
        // Each start gets a fresh shared state. Tests change config_ before this call, and after a
        // stop() they must also replace shutdown_, which stays cancelled.
        shared_ = std::make_shared<WsWorkerShared>();
        worker_ = runtime::spawn_task(rt_->make_executor(),
                                      run_ws_worker(config_, shared_, shutdown_), "ws worker");
        ASSERT_TRUE(coordinator_.wait_connections(1));
    }

    void stop() {
        // A test may stop the worker itself, and TearDown then calls this again, so a second call
        // does nothing.
        if (!worker_)
            return;
        shutdown_.cancel();
        testing::wait_on(*rt_, joined(*worker_), 30s);
        worker_.reset();
    }

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // test sends its next message. Each call replaces the whole file, and settings from an earlier
    // call are gone.
    void control(const std::string& json) { std::ofstream(model_ / "standin.json") << json; }

    // The index of the frame that holds `text`, after `from`; fails the test without it.
    std::size_t expect_text(const std::string& text, std::size_t from = 0) {
        auto at = coordinator_.wait_text(text, from);
        EXPECT_TRUE(at) << "no frame " << text;
        // A missing frame marks the test as failed but returns the starting index, so the steps
        // that follow can still run.
        return at.value_or(from);
    }

    // Sends an assignment and waits for the report that ends it.
    std::size_t assign(std::uint64_t first, std::uint64_t last, bool skip_download,
                       const std::string& final_report, std::size_t from) {
        // Doubled braces stand for single ones in the format string, and a bool is formatted as
        // true or false, which is valid JSON.
        coordinator_.send_text(fmt::format(
            R"({{"type":"LayerAssignment","layer_start":{},"layer_end":{},"skip_download":{},"generation":3}})",
            first, last, skip_download));
        // The caller passes an index beyond earlier reports, because an old "ready" for the same
        // range would match at once and end the wait too early.
        return expect_text(final_report, from);
    }

    std::string ready_report(std::uint64_t first, std::uint64_t last) {
        return state_update(
            "ready", fmt::format("Layers {}-{} loaded, inference server running", first, last));
    }

    // The texts of the text frames from index `from` on.
    std::vector<std::string> texts_from(std::size_t from) {
        std::vector<std::string> out;
        auto frames = coordinator_.frames();
        for (std::size_t i = from; i < frames.size(); ++i) {
            // Pongs are left out because their moment depends on the timer, which would make exact
            // comparisons of the report order unreliable.
            if (!frames[i].binary && frames[i].data != kPong)
                out.push_back(frames[i].data);
        }
        return out;
    }

    std::vector<json::Value> requests() { return read_jsonl(model_ / "requests.jsonl"); }

    // Members are destroyed in reverse order, so the log collector, declared first, goes last,
    // after the coordinator and the runtime that may still log.
    LogLines logs_;
    TestCoordinator coordinator_;
    testing::TempDir dir_;
    fs::path model_;
    std::unique_ptr<runtime::Runtime> rt_;
    runtime::CancellationToken shutdown_;
    WsWorkerConfig config_;
    std::shared_ptr<WsWorkerShared> shared_;
    std::optional<runtime::TaskHandle> worker_;
};

TEST_F(WorkerTest, RegistersReportsAndKeepsTheSessionAlive) {
    start();
    auto frames = [&] { return coordinator_.frames(); };
    // Waiting for a frame at index 2 means that the first three are present and can be read by
    // position.
    ASSERT_TRUE(coordinator_.wait_frame([](const CoordinatorFrame&) { return true; }, 2));
    const auto first = frames();
    EXPECT_EQ(
        first[0].data,
        R"({"type":"Register","node_name":"test-node","hardware_info":"NVIDIA GeForce RTX 4090",)"
        R"("models":[],"ram_mb":48000,"has_gpu":true,"layer_range":null,)"
        R"("client_version":"0.1.0-a9988f8","os":"linux"})");
    EXPECT_EQ(first[1].data,
              state_update("connecting", "Waiting for layer assignment from coordinator"));
    // The first keep-alive is due at once, not after 30 s.
    EXPECT_EQ(first[2].data, kPong);

    // A bad message is logged and the session goes on: the next Ping is answered.
    coordinator_.send_text("{}");
    coordinator_.send_text(R"({"type":"Nope"})");
    coordinator_.send_text(R"(["TrainShard","a",1,2,"u"])");
    coordinator_.send_text(R"({"type":"SwitchRole","role":"r","urgency":"u"})");
    coordinator_.send_text(R"({"type":"Ping"})");
    // Index 2 is the first keep-alive, so the search starts at 3. This Pong also shows that the
    // messages sent before the Ping were handled, which lets the log be checked without another
    // wait.
    expect_text(kPong, 3);
    EXPECT_EQ(logs_.count("Bad coordinator message: missing field `type`"), 1u);
    EXPECT_EQ(logs_.count("Bad coordinator message: unknown variant `Nope`"), 1u);

    // A websocket ping gets a pong with the same payload.
    coordinator_.ping("abc");
    EXPECT_TRUE(testing::wait_until([&] {
        return coordinator_.log().with([](auto& l) {
            return std::count(l.controls.begin(), l.controls.end(), "pong:abc") == 1;
        });
    }));

    // A close ends the session; the next one registers again after the pause.
    coordinator_.close();
    ASSERT_TRUE(coordinator_.wait_connections(2));
    EXPECT_TRUE(logs_.wait("WS connection closed cleanly"));
    EXPECT_EQ(logs_.count("Reconnecting in 1s..."), 1u);
    // The Pong is the third frame of a session, so once it is seen on connection 2 its
    // registration and state report have arrived too.
    auto again = coordinator_.wait_frame(
        [](const CoordinatorFrame& f) { return f.connection == 2 && f.data == kPong; });
    ASSERT_TRUE(again);
    auto all = frames();
    std::vector<std::string> second;
    for (const auto& f : all)
        if (f.connection == 2)
            second.push_back(f.data);
    ASSERT_GE(second.size(), 3u);
    // The new session repeats the registration and the "connecting" report word for word.
    EXPECT_EQ(second[0], first[0].data);
    EXPECT_EQ(second[1], first[1].data);
}

TEST_F(WorkerTest, KeepAliveFollowsItsPeriod) {
    // The first Pong is due at once and three more follow at 100 ms each, so the fourth arrives
    // after about 300 ms instead of the 90 s that the fixture's period would need.
    config_.timings.keepalive = 100ms;
    start();
    // Four Pongs in a row while nothing else happens.
    auto fourth = coordinator_.wait_frame(
        [n = 0](const CoordinatorFrame& f) mutable { return f.data == kPong && ++n == 4; });
    EXPECT_TRUE(fourth);
}

TEST_F(WorkerTest, CpuNodeIsReadyFromTheFirstSession) {
    config_.has_gpu = false;
    config_.hardware_info = "";
    start();
    // No assignment is sent here: the report follows from has_gpu being false. The three escaped
    // bytes are a dash in UTF-8.
    expect_text(state_update("ready", "CPU node \xe2\x80\x94 training/synthesis only"));
    EXPECT_EQ(
        logs_.count("CPU node \xe2\x80\x94 training/synthesis only, no inference layers needed"),
        1u);
}

TEST_F(WorkerTest, AssignmentDownloadsStartsAndConfirms) {
    start();
    const std::size_t ready = assign(0, 13, false, ready_report(0, 13), 0);
    // Frames 0 and 1 are the registration and the "connecting" report, so the reports of the
    // assignment start at 2, with the Pong there filtered out.
    EXPECT_EQ(texts_from(2), (std::vector<std::string>{
                                 state_update("reinitializing", "Rebalancing to layers 0-13"),
                                 state_update("downloading", "Downloading layers 0-13"),
                                 ready_report(0, 13),
                             }));
    const auto downloads = read_jsonl(model_ / "downloads.jsonl");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].find("coordinator")->as_string(), coordinator_.url());
    // The download goes into a subfolder named after the range, which keeps the weights of
    // different ranges apart.
    EXPECT_EQ(downloads[0].find("model_dir")->as_string(),
              (model_ / "inference_layers_0_13").string());
    EXPECT_EQ(logs_.count("reassign=false"), 1u);
    EXPECT_EQ(logs_.count("fetched shard 1/1"), 1u);  // the script's standard error, logged
    EXPECT_EQ(logs_.count("Layer download result: done"), 1u);
    EXPECT_EQ(logs_.count("Inference server ready: listening on"), 1u);
    EXPECT_TRUE(port_open(config_.ports.http_port));

    // The same range again with skip_download: only "ready", the same server.
    const std::size_t again = assign(0, 13, true, ready_report(0, 13), ready + 1);
    EXPECT_EQ(texts_from(ready + 1), std::vector<std::string>{ready_report(0, 13)});
    // The script adds one line for each server it starts, so a single line shows that the running
    // server was kept.
    EXPECT_EQ(read_jsonl(model_ / "serve.jsonl").size(), 1u);

    // The same range without skip_download: the server is restarted, the
    // weights are found present, nothing is downloaded.
    const std::size_t restarted = assign(0, 13, false, ready_report(0, 13), again + 1);
    EXPECT_EQ(texts_from(again + 1),
              (std::vector<std::string>{
                  state_update("reinitializing", "Rebalancing to layers 0-13"),
                  state_update("downloading", "Downloading layers 0-13"),
                  ready_report(0, 13),
              }));
    EXPECT_EQ(read_jsonl(model_ / "downloads.jsonl").size(), 1u);
    EXPECT_EQ(logs_.count("Layer weights already present at"), 1u);

    // A new range stops the old server before the new one starts.
    const auto servers = read_jsonl(model_ / "serve.jsonl");
    ASSERT_EQ(servers.size(), 2u);
    // Entry 1 is the server from the restart, the one that has to be gone after the next
    // assignment.
    const int old_pid = static_cast<int>(servers[1].find("pid")->as_u64());
    assign(14, 28, true, ready_report(14, 28), restarted + 1);
    // Two stops: the restart for the same range and the change to 14-28. The repeat with
    // skip_download stopped nothing.
    EXPECT_EQ(logs_.count("Stopping old inference server for rebalance"), 2u);
    EXPECT_FALSE(process_alive(old_pid));
    EXPECT_EQ(read_jsonl(model_ / "serve.jsonl").size(), 3u);
    // Every assignment after the first counts as a reassignment, even the one that left the server
    // running.
    EXPECT_EQ(logs_.count("reassign=true"), 3u);
}

TEST_F(WorkerTest, FailedDownloadsAndServerStartsAreReported) {
    // Three failures use up the three attempts that the worker makes for one assignment.
    control(R"({"download_failures": 3})");
    start();
    const std::size_t failed =
        assign(0, 13, false, state_update("error", "Layer download failed"), 0);
    EXPECT_EQ(texts_from(2), (std::vector<std::string>{
                                 state_update("reinitializing", "Rebalancing to layers 0-13"),
                                 state_update("downloading", "Downloading layers 0-13"),
                                 state_update("error", "Layer download failed"),
                             }));
    EXPECT_EQ(logs_.count("Layer download failed (attempt 1/3): Layer download failed: exit=2 "
                          "stdout=no shard"),
              1u);
    EXPECT_EQ(logs_.count("Layer download failed (attempt 3/3)"), 1u);
    EXPECT_EQ(read_jsonl(model_ / "downloads.jsonl").size(), 3u);
    EXPECT_FALSE(shared_->ready.load());

    // Standard error, when there is some, is the failure's text.
    control(R"({"download_failures": 4, "download_stderr": "no route\n"})");
    const std::size_t again = assign(0, 13, false, ready_report(0, 13), failed + 1);
    EXPECT_EQ(logs_.count("Layer download failed (attempt 1/3): Layer download failed: no route"),
              1u);

    // A server that exits without a line is no running server.
    control(R"({"serve": "exit"})");
    // Skipping the download leaves the server start as the one step that can fail, and a new range
    // makes sure that a start is tried.
    const std::size_t exited =
        assign(20, 28, true,
               state_update("error",
                            "Inference server failed to start: Inference server closed its "
                            "output before its ready line"),
               again + 1);

    // One that never prints its ready line is stopped and reported.
    config_.timings.server_ready_limit = 1s;
    control(R"({"serve": "silent"})");
    // The shorter limit applies to a worker started after the change, so the worker is stopped and
    // started again with a fresh token, since the old one is already cancelled.
    stop();
    shutdown_ = runtime::CancellationToken();
    start();
    // The coordinator counts connections over the whole test, so the wait for 1 inside start() is
    // already met by the old session. The same holds for frame indexes, which go on from the first
    // session.
    ASSERT_TRUE(coordinator_.wait_connections(2));
    assign(20, 28, true,
           state_update("error",
                        "Inference server failed to start: Inference server startup "
                        "timed out (1s)"),
           exited + 1);
    EXPECT_EQ(
        logs_.count("Failed to start inference server: Inference server startup timed out (1s)"),
        1u);
    const auto servers = read_jsonl(model_ / "serve.jsonl");
    // The silent server did record its pid, so its entry is the last one and shows that the
    // timeout also ended the process.
    EXPECT_FALSE(process_alive(static_cast<int>(servers.back().find("pid")->as_u64())));
}

std::string hidden_frame(const std::string& request_id, std::size_t positions, char fill) {
    // One position takes 7168 bytes, two for each of its 3584 values, as the Content-Length
    // checked below shows.
    return make_hidden_state_frame(request_id, std::string(positions * kBytesPerPosition, fill));
}

std::string flipped(std::size_t positions, char fill) {
    // The layer script answers a forward step with each byte inverted, so 0x10 comes back as 0xef.
    // The XOR yields an int, hence the cast.
    return std::string(positions * kBytesPerPosition, static_cast<char>(fill ^ 0xff));
}

TEST_F(WorkerTest, ForwardsOverTheFastPathThenOverHttp) {
    start();
    std::size_t at = assign(0, 13, false, ready_report(0, 13), 0);

    coordinator_.send_binary(hidden_frame("r1", 2, '\x10'));
    at = expect_text(
        R"({"type":"ForwardResult","request_id":"r1","hidden_states":[],"shape":[1,2,3584]})",
        at + 1);
    auto frames = coordinator_.frames();
    // A result is a text frame with the shape followed by a binary frame with the data. Seeing the
    // text does not mean that the data has arrived, so the snapshot is taken again after this
    // wait.
    ASSERT_TRUE(coordinator_.wait_frame([](const CoordinatorFrame& f) { return f.binary; }, at));
    frames = coordinator_.frames();
    EXPECT_EQ(frames[at + 1].data, make_hidden_state_frame("r1", flipped(2, '\x10')));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].find("transport")->as_string(), "tcp");
    EXPECT_EQ(json::to_text(*seen[0].find("header")),
              R"({"mode":"forward","request_id":"r1","shape":[1,2,3584]})");
    EXPECT_EQ(logs_.count("transport=tcp"), 1u);

    // A frame too short for a request id gives nothing.
    coordinator_.send_binary(std::string(35, 'x'));
    // With the fast path answering an error, HTTP carries the step.
    control(R"({"fast_status": 503, "fast_error": "busy"})");
    coordinator_.send_binary(hidden_frame("r2", 1, '\x20'));
    // Index at holds the text for r1 and at + 1 its data, so the search goes on at at + 2.
    at = expect_text(
        R"({"type":"ForwardResult","request_id":"r2","hidden_states":[],"shape":[1,1,3584]})",
        at + 2);
    EXPECT_EQ(logs_.count("TCP forward failed (inference server error 503: busy), falling back to "
                          "HTTP"),
              1u);
    seen = requests();
    // The three requests are r1 over TCP, r2 over TCP, which was refused, and r2 again over HTTP.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].find("transport")->as_string(), "http");
    // The headers are compared as an ordered list of pairs, so a changed order fails as well as a
    // changed value. No sampling headers appear because none were set for r2.
    EXPECT_EQ(
        json::to_text(*seen[2].find("headers")),
        fmt::format(R"([["Host","127.0.0.1:{}"],["Accept","*/*"],["X-Mode","forward"],)"
                    R"(["X-Shape","[1,1,3584]"],["X-Request-Id","r2"],)"
                    R"(["Content-Type","application/octet-stream"],["Content-Length","7168"]])",
                    config_.ports.http_port));

    // A request id that cannot be a header never reaches HTTP.
    coordinator_.send_binary(
        make_hidden_state_frame("bad\xff", std::string(kBytesPerPosition, 'a')));
    EXPECT_TRUE(
        logs_.wait("Inference server unreachable: builder error: invalid value of header "
                   "X-Request-Id"));
    EXPECT_EQ(requests().size(), 4u);  // the fast path saw it, HTTP did not
}

// Fast-path answers that are too large, or do not come, count as a failed
// fast path; a layer server that writes much to its outputs is not held up.
TEST_F(WorkerTest, FaultyFastAnswersFallBackToHttp) {
    // The stalled answer has to run into this limit, which at the fixture's 20 s would hold up the
    // test.
    config_.timings.fast_exchange_limit = 500ms;
    control(R"({"chatty": true})");
    start();
    std::size_t at = assign(0, 13, false, ready_report(0, 13), 0);
    struct Fault {
        const char* control;
        const char* log;
    };
    // One position allows a payload of 7168 bytes, so 7169 is the smallest size that is too large.
    // For the header just the end of the message is compared, leaving out its size.
    const Fault faults[] = {
        {R"({"fast_fault": "big_payload"})",
         "TCP forward failed (answer payload of 7169 bytes is larger than the 7168 bytes "
         "expected), falling back to HTTP"},
        {R"({"fast_fault": "big_header"})",
         "bytes is over the limit of 1048576 bytes), falling back to HTTP"},
        {R"({"fast_fault": "stall"})",
         "TCP forward failed (no answer within 500 ms), falling back to HTTP"},
    };
    int n = 0;
    for (const auto& f : faults) {
        control(f.control);
        // A separate id for each round (f0, f1, f2) keeps the search from matching the result of
        // the round before.
        const std::string id = "f" + std::to_string(n++);
        coordinator_.send_binary(hidden_frame(id, 1, 'a'));
        at = expect_text(
            fmt::format(
                R"({{"type":"ForwardResult","request_id":"{}","hidden_states":[],"shape":[1,1,3584]}})",
                id),
            at + 1);
        EXPECT_EQ(logs_.count(f.log), 1u) << f.control;
        // After the increment n is the number of rounds so far, so each fault adds exactly one
        // step carried by HTTP.
        EXPECT_EQ(logs_.count("transport=http"), static_cast<std::size_t>(n));
    }
}

TEST_F(WorkerTest, GeneratesTokensOverHttpWithTheFastPathDown) {
    // The setting must be in place before the assignment starts the server, which then does not
    // listen on its fast port.
    control(R"({"fast_path": false})");
    start();
    std::size_t at = assign(14, 28, false, ready_report(14, 28), 0);

    // The last node's step carries the sampling values of the request.
    coordinator_.send_text(
        R"({"type":"InferenceForward","request_id":"q-151645","hidden_states_ref":"h",)"
        R"("layer_start":14,"layer_end":28,"is_last":true,"temperature":0.7,"top_k":40})");
    coordinator_.send_binary(hidden_frame("q-151645", 1, '\x01'));
    // The token in the answer matches the number at the end of the request id, which lets the test
    // choose it. 151645 is one of the end tokens, so is_eos is true.
    at = expect_text(
        R"({"type":"TokenGenerated","request_id":"q-151645","token_id":151645,"is_eos":true})",
        at + 1);
    EXPECT_TRUE(logs_.count(fmt::format("TCP forward failed (TCP connect to 127.0.0.1:{} failed: "
                                        "Connection refused (os error 111)), falling back to HTTP",
                                        config_.ports.fast_port)) == 1);
    auto seen = requests();
    // The refused connection left no record at the server, so the HTTP request is the single
    // entry.
    ASSERT_EQ(seen.size(), 1u);
    // Temperature and top_k from the InferenceForward message reach this request although its data
    // came in a separate binary frame: the request id links the two. There is no X-Top-P because
    // the message had none.
    EXPECT_EQ(json::to_text(*seen[0].find("headers")),
              fmt::format(R"([["Host","127.0.0.1:{}"],["Accept","*/*"],["X-Mode","generate"],)"
                          R"(["X-Shape","[1,1,3584]"],["X-Request-Id","q-151645"],)"
                          R"(["Content-Type","application/octet-stream"],["X-Temperature","0.7"],)"
                          R"(["X-Top-K","40"],["Content-Length","7168"]])",
                          config_.ports.http_port));

    // No InferenceForward announces this id, yet a token is generated, so that does not depend on
    // the message. 151642 lies just below the end tokens. A token result has no binary frame after
    // it, hence at + 1.
    coordinator_.send_binary(hidden_frame("q-151642", 1, '\x01'));
    expect_text(
        R"({"type":"TokenGenerated","request_id":"q-151642","token_id":151642,"is_eos":false})",
        at + 1);
    EXPECT_EQ(logs_.count("Token generated"), 2u);
}

TEST_F(WorkerTest, InferenceStartContinueAndEnd) {
    start();
    std::size_t at = assign(0, 13, false, ready_report(0, 13), 0);

    coordinator_.send_text(
        R"({"type":"InferenceStart","request_id":"r1","token_ids":[1,2,3],"layer_start":0,)"
        R"("layer_end":13,"max_tokens":8})");
    at = expect_text(
        R"({"type":"ForwardResult","request_id":"r1","hidden_states":[],"shape":[1,3,3584]})",
        at + 1);
    ASSERT_TRUE(coordinator_.wait_frame([](const CoordinatorFrame& f) { return f.binary; }, at));
    // The script answers an embed request with bytes of value 1, one position for each of the
    // three token ids.
    EXPECT_EQ(coordinator_.frames()[at + 1].data,
              make_hidden_state_frame("r1", std::string(3 * kBytesPerPosition, '\x01')));

    // A continued request carries one new token, so the result has a single position.
    coordinator_.send_text(
        R"({"type":"InferenceContinue","request_id":"r1","new_token_id":42,"layer_start":0,)"
        R"("layer_end":13,"max_tokens":8,"temperature":0.0})");
    at = expect_text(
        R"({"type":"ForwardResult","request_id":"r1","hidden_states":[],"shape":[1,1,3584]})",
        at + 2);
    coordinator_.send_text(R"({"type":"InferenceEnd","request_id":"r1"})");
    // InferenceEnd is not answered with a frame. The Pong that follows it marks the moment when it
    // has been handled and its effects can be checked.
    coordinator_.send_text(R"({"type":"Ping"})");
    expect_text(kPong, at + 2);

    auto seen = requests();
    ASSERT_EQ(seen.size(), 3u);
    // Each message became one JSON request: the start sent the whole token list, the next step a
    // single id, and the end asked the server to drop its cache. The temperature is not part of
    // the embed_step body.
    EXPECT_EQ(seen[0].find("body")->as_string(),
              R"({"mode":"embed","request_id":"r1","token_ids":[1,2,3]})");
    EXPECT_EQ(seen[1].find("body")->as_string(),
              R"({"mode":"embed_step","request_id":"r1","token_id":42})");
    EXPECT_EQ(seen[2].find("body")->as_string(), R"({"mode":"clear_cache","request_id":"r1"})");
    EXPECT_EQ(logs_.count("Inference start: embed + forward"), 1u);
    EXPECT_EQ(logs_.count("tokens=3"), 1u);
    // The end message removes the session's entry, which the table would otherwise keep.
    EXPECT_TRUE(shared_->inference_sessions.read([](const auto& t) { return t.empty(); }));
}

TEST_F(WorkerTest, UnreachableLayerServerKeepsTheSession) {
    start();
    // No assignment: the model folder is the layer folder and nothing listens.
    coordinator_.send_text(
        R"({"type":"InferenceStart","request_id":"r9","token_ids":[1],"layer_start":0,)"
        R"("layer_end":13,"max_tokens":8,"top_p":0.5})");
    coordinator_.send_binary(hidden_frame("r9", 1, '\x01'));
    coordinator_.send_text(R"({"type":"Ping"})");
    // The Ping is sent last, so its answer shows both that the session survived two failed steps
    // and that their log lines are written.
    expect_text(kPong, 3);
    EXPECT_EQ(logs_.count("Embed+forward failed: Inference server unreachable: error sending "
                          "request for url"),
              1u);
    EXPECT_EQ(logs_.count(". Is it running?"), 1u);
    // One failure comes from the InferenceStart and one from the binary frame. The first line
    // holds this text too, so the count is 2.
    EXPECT_EQ(logs_.count("Inference server unreachable: error sending request"), 2u);
    // The entry stays although the request failed.
    EXPECT_TRUE(shared_->inference_sessions.read([](const auto& t) {
        // The fields are temperature, top_p and top_k, so 0.5 is the top_p that the message set
        // and the other two stay empty.
        return t.count("r9") == 1 && t.at("r9") == SamplingParams{std::nullopt, 0.5f, std::nullopt};
    }));
}

TEST_F(WorkerTest, UnreachableCoordinatorIsTriedAgain) {
    config_.coordinator_url = "http://127.0.0.1:1";
    // The steps of start() are repeated here because start() waits for a connection to the test
    // coordinator, which this address does not reach.
    shared_ = std::make_shared<WsWorkerShared>();
    worker_ = runtime::spawn_task(rt_->make_executor(), run_ws_worker(config_, shared_, shutdown_),
                                  "ws worker");
    // A second error proves that the worker tried again after the first.
    EXPECT_TRUE(logs_.wait("WS connection error: ", 2));
    EXPECT_GE(logs_.count("Reconnecting in 1s..."), 2u);
    // The stop may fall into the pause between attempts and must still end the worker within the
    // limit of the join. The shutdown line is counted after the join, when nothing more can be
    // logged by it.
    stop();
    EXPECT_EQ(logs_.count("WS worker shutting down"), 1u);
}

}  // namespace
}  // namespace velnor::node::coordinator
