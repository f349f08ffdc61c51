// The node's engine code against the real llama.cpp engines that
// scripts/real-engine builds (CPU only, behind wrappers that show one
// made-up GPU): engine discovery and pins, the device probe, the worker's and
// the head's command lines, readiness, a chat completion with the engine key,
// the metrics the hub is told, and how an engine's end is reported.
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_test_support.hpp"
#include "net/http_client.hpp"
#include "pool/engine/binaries.hpp"
#include "pool/engine/command_line.hpp"
#include "pool/engine/files.hpp"
#include "pool/engine/process.hpp"
#include "pool/engine/readiness.hpp"
#include "pool/host/host.hpp"
#include "pool/session/metrics.hpp"
#include "protocol/identity.hpp"
#include "protocol/json_read.hpp"
#include "real_engine_support.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velnor::node::pool::engine;
using velnor::config::PoolTransport;
using velnor::node::pool::EngineDevice;
using velnor::testing::free_port;
using velnor::testing::read_text;
using velnor::testing::RealEngines;
using velnor::testing::run_async;

namespace {

// Loading takes well under a second on an idle machine; the machine is
// shared with builds.
constexpr auto kReadyLimit = 60s;
// Same 60 s as the readiness wait. It bounds a single request, so an engine that accepts a
// connection and then stalls fails the test rather than hanging it.
constexpr auto kRequestLimit = std::chrono::milliseconds(60'000);

// Gives "" for a success, so the result can be compared directly as well as printed: an engine
// that unexpectedly became healthy shows up as "" against the expected exit text.
template <typename R>
std::string error_of(const R& r) {
    return r ? std::string() : r.error();
}

// Runs the blocking http_send through run_blocking so the coroutine can await it. A refusal such
// as 401 still comes back as a response with its status; a failure without a response is reduced
// to "request failed", its cause dropped.
asio::awaitable<velnor::Result<velnor::net::HttpResponse, std::string>> send(
    velnor::net::HttpRequest request) {
    request.timeout = kRequestLimit;
    // Captures by copy, so the job owns its request, with the timeout already set, and does not
    // refer to the coroutine's own parameter.
    auto job = [request] { return velnor::net::http_send(request); };
    auto answer = co_await velnor::runtime::run_blocking(job);
    if (!answer) {
        co_return velnor::Err(std::string("request failed"));
    }
    co_return std::move(*answer);
}

// Without a key the authorization header is left out altogether, which is how the tests provoke
// the 401.
velnor::net::HttpRequest chat_request(const std::string& base, std::optional<std::string> key) {
    velnor::net::HttpRequest r;
    r.method = "POST";
    r.url = base + "/v1/chat/completions";
    r.headers = {{"content-type", "application/json"}};
    if (key) {
        r.headers.push_back({"authorization", "Bearer " + *key});
    }
    // max_tokens is tied to the metrics check in HeadAnswersWithTheKeyAndCountsTokens, which
    // expects exactly 8 predicted tokens; change both together. Temperature 0 keeps the reply from
    // depending on random sampling.
    r.body = R"({"messages":[{"role":"user","content":"Hello"}],"max_tokens":8,"temperature":0})";
    return r;
}

// The assistant's text of a chat completion answer, if it has one.
std::optional<std::string> reply_content(const std::string& body) {
    auto v = velnor::json::parse(body);
    if (!v || !v->is_object()) {
        return std::nullopt;
    }
    const auto* choices = v->find("choices");
    // The empty check has to come before front() below, which needs at least one element.
    if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) {
        return std::nullopt;
    }
    const auto* message = choices->as_array().front().find("message");
    const auto* content = message != nullptr ? message->find("content") : nullptr;
    // A null or non-text content counts as no reply, while an empty string is returned as a
    // present but empty value. Callers that want actual text must therefore test for both.
    if (content == nullptr || !content->is_string()) {
        return std::nullopt;
    }
    return content->as_string();
}

// The end text once the engine has ended, or nothing after `limit`.
asio::awaitable<std::optional<std::string>> ended_within(const EngineHandle& engine,
                                                         std::chrono::milliseconds limit) {
    // Polls every 50 ms on the steady clock, so a change of the system time cannot stretch or cut
    // the wait. The token is never cancelled, which leaves the engine's end and the deadline as
    // the ways out of the loop.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    velnor::runtime::CancellationToken never;
    while (!engine.end_text() && std::chrono::steady_clock::now() < deadline) {
        co_await velnor::runtime::sleep_for(50ms, never);
    }
    // Reads the text again after the loop, so an end that came during the last sleep is still
    // reported even though the deadline has passed.
    co_return engine.end_text();
}

// Holds the folders, key and resolved programs that the tests' engines share. GoogleTest builds a
// new fixture for each test, so keys and folders are not carried from one test to the next, but
// the cases looped over inside one test do share them.
class RealEngineTest : public ::testing::Test {
  protected:
    std::optional<RealEngines> real;
    velnor::testing::TempDir dir;
    // Members are initialised in declaration order: `dir` must stay above `state` and `cache`, and
    // `state` above `logs`, because each path is built from the earlier one.
    fs::path state = dir.path / "state";
    fs::path logs = state / "logs";
    // Handed to the worker as LLAMA_CACHE, which keeps its cached tensors out of the user's own
    // cache and lets the seed model case inspect exactly what was stored.
    fs::path cache = dir.path / "llama-cache";
    EngineBinaries engines;
    std::string key = velnor::protocol::random_hex32();

    void SetUp() override {
        // Must come first: it returns from SetUp when the engines are absent, and the lines below
        // dereference `real`.
        VELNOR_REAL_ENGINES_OR_SKIP(real);
        // Creates `state` on the way to `logs`, so the key file written below has a folder to go
        // into.
        fs::create_directories(logs);
        // Resolves the wrapper folder, not the bare programs, so the engines started by the tests
        // see the made-up GPU that the command lines name.
        auto found = resolve_engines(real->engines.string(), {});
        ASSERT_TRUE(found) << error_of(found);
        engines = *found;
        // The head is given this file's path, not the key itself, so it has to exist before any
        // head is spawned. chat_request sends the same string as the bearer token.
        ASSERT_TRUE(write_line_file(state / "head.key", key));
    }

    // The worker as a worker role start runs it: on the device, or on the
    // device and system RAM (two engine devices then).
    SpawnRequest worker(unsigned short port, bool ram_part) const {
        // A thread count is passed only when system RAM takes part. The caller must keep
        // `ram_part` in step with the device count it gives head(): true goes with 2, false with
        // 1.
        const WorkerLaunch launch{
            "127.0.0.1", worker_device("CUDA0", ram_part),
            ram_part ? std::optional<std::uint32_t>(worker_threads(4)) : std::nullopt, port};
        return SpawnRequest{1,
                            "worker",
                            engines.rpc_server,
                            rpc_server_args(launch),
                            engine_env(PoolTransport::relay, {{"LLAMA_CACHE", cache.string()}}),
                            logs / "engine-worker.log"};
    }

    // The head as a head role start runs it, its layers on the workers.
    SpawnRequest head(const fs::path& model, unsigned short port,
                      std::vector<std::pair<unsigned short, std::uint8_t>> workers) const {
        // Builds three lists that must agree: `rpc` and `peer_devices` have one entry per worker
        // in the same order, while `split_bytes` has the head's own share first and then one share
        // per worker device.
        HeadLaunch h;
        h.model = model;
        h.alias = "tiny";
        h.host = "127.0.0.1";
        h.port = port;
        h.api_key_file = state / "head.key";
        h.device = "CUDA0";
        h.split_bytes = {64ull << 20};
        for (const auto& [worker_port, devices] : workers) {
            auto endpoint = parse_rpc_endpoint(fmt::format("127.0.0.1:{}", worker_port));
            EXPECT_TRUE(endpoint);
            h.rpc.push_back(*endpoint);
            h.peer_devices.push_back(devices);
            // Counts devices, not workers. One worker with a RAM part (2 devices) gives shares of
            // 64, 32 and 32 MiB; one on the device alone gives 64 and 32; with no worker just the
            // 64 remains.
            for (std::uint8_t d = 0; d < devices; ++d) {
                h.split_bytes.push_back(32ull << 20);
            }
        }
        h.context = 256;
        h.parallel = 2;
        return SpawnRequest{1,
                            "head",
                            engines.llama_server,
                            llama_server_args(h),
                            engine_env(PoolTransport::relay, {}),
                            logs / "engine-head.log"};
    }

    // Reads the file at the moment of the call, so a failure message shows what the head had
    // written by then.
    std::string head_log() const { return read_text(logs / "engine-head.log"); }
    // Block-buffered by the engine: written when a client first connects.
    std::string worker_log() const { return read_text(logs / "engine-worker.log"); }
};

}  // namespace

TEST_F(RealEngineTest, EngineFolderIsPinnedAndItsProbeShowsTheOneGpu) {
    EXPECT_TRUE(engines.llama_server.pin.has_value());
    EXPECT_TRUE(engines.rpc_server.pin.has_value());
    // Beside the node's executable the folder counts as shipped (VERSION):
    // found without the search path, every program pinned.
    auto shipped = resolve_engines(std::nullopt, EngineSearch{{real->engines}, std::nullopt});
    // Stops here on failure, since the comparison below dereferences the result. Both ways of
    // finding the folder must give equal binaries.
    ASSERT_TRUE(shipped) << error_of(shipped);
    EXPECT_EQ(*shipped, engines);

    // The real build alone lists no accelerator: the node would not lend.
    const auto bare = run_async(
        velnor::node::pool::probe_engine_devices(EngineProgram{real->llama_server, std::nullopt}));
    // Contrast for the probe below: the same check through the wrapper must find a GPU, so the
    // device comes from the wrapper and not from the host machine.
    EXPECT_EQ(velnor::node::pool::first_gpu_device(bare), std::nullopt);

    const auto devices = run_async(velnor::node::pool::probe_engine_devices(engines.llama_server));
    // Compares the whole list, so an extra device fails as well as a missing one. 8192 << 20 is 8
    // GiB in bytes.
    ASSERT_EQ(devices, (std::vector<EngineDevice>{{"CUDA0", 8192ull << 20}}));
    const auto gpu = velnor::node::pool::first_gpu_device(devices);
    ASSERT_TRUE(gpu);
    velnor::protocol::Machine machine;
    machine = velnor::node::pool::with_engine_device(machine, gpu);
    // The name has to match the "CUDA0" that worker() and head() put on their command lines.
    EXPECT_EQ(velnor::node::pool::accelerator_device_name(std::nullopt, machine), "CUDA0");
}

TEST_F(RealEngineTest, HeadAnswersWithTheKeyAndCountsTokens) {
    const struct {
        const char* name;
        bool seed_model;
        std::uint8_t worker_devices;  // 0: no worker; 2: the device and system RAM
    } cases[] = {
        {"tiny model, head alone", false, 0},
        {"tiny model, worker with a RAM part", false, 2},
        {"seed model, worker on the device", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned short rpc_port = free_port();
        const unsigned short http_port = free_port();
        const std::string base = fmt::format("http://127.0.0.1:{}", http_port);
        const fs::path model = c.seed_model ? real->seed_model : real->tiny_model;
        // The coroutine lambda captures locals by reference, which holds because run_async returns
        // after the coroutine has finished. Inside it, failed preconditions use EXPECT and
        // co_return: the ASSERT macros contain a plain return, which a coroutine does not allow.
        run_async([&]() -> asio::awaitable<void> {
            // Declared outside the branch so the worker's handle lives until the head has been
            // stopped; it stays empty in the case without a worker.
            std::optional<EngineHandle> rpc;
            std::vector<std::pair<unsigned short, std::uint8_t>> workers;
            if (c.worker_devices > 0) {
                // Named first: g++ 12 mishandles temporaries in a co_await's
                // arguments.
                SpawnRequest rpc_request = worker(rpc_port, c.worker_devices == 2);
                auto started = co_await spawn_engine(std::move(rpc_request));
                EXPECT_TRUE(started) << error_of(started);
                if (!started) {
                    co_return;
                }
                rpc.emplace(std::move(*started));
                // The head may start only once the worker listens;
                // LostWorkerEndsTheHeadAndTheNodeHearsHow shows that it aborts otherwise.
                auto open = co_await wait_port_open(*rpc, fmt::format("127.0.0.1:{}", rpc_port),
                                                    kReadyLimit);
                EXPECT_TRUE(open) << error_of(open) << "\n" << worker_log();
                workers.emplace_back(rpc_port, c.worker_devices);
            }

            SpawnRequest llama_request = head(model, http_port, workers);
            auto llama = co_await spawn_engine(std::move(llama_request));
            EXPECT_TRUE(llama) << error_of(llama);
            if (!llama) {
                co_return;
            }
            auto healthy = co_await wait_engine_health(*llama, base, kReadyLimit);
            EXPECT_TRUE(healthy) << error_of(healthy) << "\n" << head_log();
            if (!healthy) {
                co_return;
            }

            const auto keyless = chat_request(base, std::nullopt);
            auto refused = co_await send(keyless);
            EXPECT_TRUE(refused && refused->status == 401);
            const auto keyed = chat_request(base, key);
            auto answer = co_await send(keyed);
            EXPECT_TRUE(answer && answer->status == 200) << error_of(answer);
            std::optional<std::string> content;
            if (answer) {
                content = reply_content(answer->body);
            }
            EXPECT_TRUE(content && !content->empty()) << (answer ? answer->body : "");

            velnor::net::HttpRequest metrics;
            metrics.url = base + "/metrics";
            metrics.headers = {{"authorization", "Bearer " + key}};
            auto text = co_await send(metrics);
            EXPECT_TRUE(text && text->status == 200);
            if (text) {
                const auto m = velnor::node::pool::parse_engine_metrics(text->body);
                EXPECT_GT(m.prompt_tokens_total, 0u) << text->body;
                // One answered chat of max_tokens 8 gives exactly 8, so the refused keyless
                // request must have added nothing. The prompt count depends on the model's
                // tokenizer and is only checked to be above zero.
                EXPECT_EQ(m.predicted_tokens_total, 8u) << text->body;
                EXPECT_GT(m.predicted_tps, 0.0) << text->body;
            }

            // The head goes first: losing its worker while still running could make it abort
            // instead of being stopped.
            co_await stop_engine(std::move(*llama));
            if (rpc) {
                co_await stop_engine(std::move(*rpc));
            }
        }());
        if (c.seed_model) {
            // The worker holds the layers: the token embeddings it got for
            // the output layer are kept in its cache ("-c", LLAMA_CACHE).
            std::vector<std::uintmax_t> sizes;
            std::error_code ec;
            // With an error code, a missing folder yields an empty range instead of an exception,
            // and the comparison below then reports the empty list.
            for (const auto& e : fs::directory_iterator(cache / "rpc", ec)) {
                sizes.push_back(e.file_size());
            }
            // Checks the number of files as well as the size. The cache is shared by the cases of
            // this test, so this also requires that the earlier tiny model worker left no file in
            // it.
            EXPECT_EQ(sizes, std::vector<std::uintmax_t>{16'384'000});
        }
    }
}

TEST_F(RealEngineTest, LostWorkerEndsTheHeadAndTheNodeHearsHow) {
    const unsigned short rpc_port = free_port();
    const unsigned short http_port = free_port();
    const std::string base = fmt::format("http://127.0.0.1:{}", http_port);
    run_async([&]() -> asio::awaitable<void> {
        // No worker listening: the head ends before it is ever healthy.
        SpawnRequest early_request = head(real->tiny_model, http_port, {{rpc_port, 1}});
        auto early = co_await spawn_engine(std::move(early_request));
        EXPECT_TRUE(early) << error_of(early);
        if (!early) {
            co_return;
        }
        // Returns with the exit text as its error once the head ends. Had the head become healthy,
        // error_of would give "" and the comparison would fail.
        auto never = co_await wait_engine_health(*early, base, kReadyLimit);
        EXPECT_EQ(error_of(never), "head exited: signal: 6 (SIGABRT)") << head_log();
        co_await stop_engine(std::move(*early));

        // Listens on the very port the first head could not reach, so the worker's presence is
        // what changes between the two attempts.
        SpawnRequest rpc_request = worker(rpc_port, false);
        auto rpc = co_await spawn_engine(std::move(rpc_request));
        EXPECT_TRUE(rpc) << error_of(rpc);
        if (!rpc) {
            co_return;
        }
        auto open =
            co_await wait_port_open(*rpc, fmt::format("127.0.0.1:{}", rpc_port), kReadyLimit);
        EXPECT_TRUE(open) << error_of(open);
        SpawnRequest llama_request = head(real->tiny_model, http_port, {{rpc_port, 1}});
        auto llama = co_await spawn_engine(std::move(llama_request));
        EXPECT_TRUE(llama) << error_of(llama);
        if (!llama) {
            co_return;
        }
        auto healthy = co_await wait_engine_health(*llama, base, kReadyLimit);
        EXPECT_TRUE(healthy) << error_of(healthy) << "\n" << head_log();

        ::kill(rpc->pid(), SIGKILL);
        // Waiting for the worker's end before sending the chat ensures that the request meets a
        // worker that is already gone. SIGKILL cannot be caught, so the reported signal is
        // certain.
        EXPECT_EQ(co_await wait_engine_exit(*rpc), "worker exited: signal: 9 (SIGKILL)");
        // The head notices at its next request.
        const auto keyed = chat_request(base, key);
        auto answer = co_await send(keyed);
        // Accepts a broken connection as well as an error status, since the head may die before it
        // can reply.
        EXPECT_FALSE(answer && answer->status == 200);
        // Uses a bounded wait, so a head that survives the loss yields an empty result after 30 s
        // and fails the comparison rather than blocking the test.
        const auto end = co_await ended_within(*llama, 30s);
        EXPECT_EQ(end, "head exited: signal: 6 (SIGABRT)") << head_log();
        co_await stop_engine(std::move(*llama));
        co_await stop_engine(std::move(*rpc));
    }());
}
