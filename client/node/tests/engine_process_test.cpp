// Engines as real child processes: the stand-ins of tests/standins run in
// place of llama.cpp's programs.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_test_support.hpp"
#include "net/http_client.hpp"
#include "pool/engine/command_line.hpp"
#include "pool/engine/files.hpp"
#include "pool/engine/process.hpp"
#include "pool/engine/readiness.hpp"
#include "protocol/identity.hpp"
#include "runtime/blocking.hpp"
#include "runtime/process.hpp"
#include "runtime/race.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velnor::node::pool::engine;
using velnor::config::PoolTransport;
using velnor::testing::EngineFolder;
using velnor::testing::free_port;
using velnor::testing::LogCapture;
using velnor::testing::read_record;
using velnor::testing::read_text;
using velnor::testing::run_async;
using velnor::testing::write_text;

namespace {

// Signal 0 delivers nothing and only asks whether the pid exists. Only ESRCH counts as gone; any
// other error keeps the loop polling until the limit. A child that has ended but was not waited
// for still holds its pid, so true also means that it was reaped.
bool gone(int pid, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The error text of a failed result, "" for a success (so that a failed
// expectation prints instead of aborting on the wrong side).
template <typename R>
std::string error_of(const R& r) {
    return r ? std::string() : r.error();
}

// The nice value of the test process, from which the value expected of an engine is worked out.
int own_nice() {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, 0);
}

// Gives each test its own engine folder, state folder and resolved engines. Members are
// initialised from top to bottom, so folder has to stay first: state, logs and record are built
// from its path.
class EngineProcessTest : public ::testing::Test {
  protected:
    EngineFolder folder;
    fs::path state = folder.dir.path / "state";
    fs::path logs = state / "logs";
    fs::path record = folder.dir.path / "record.txt";
    EngineBinaries engines;

    void SetUp() override {
        // Makes state as well, as the parent of logs. Key files are written there and
        // write_line_file does not make folders.
        fs::create_directories(logs);
        // The pins come from the SHA256SUMS that EngineFolder wrote for its copies. A test that
        // swaps a program after this point makes spawn_engine refuse it.
        engines = folder.resolve();
        // The engines' environment must come from the node alone.
        ::unsetenv("GGML_RPC_NO_RDMA");
        ::unsetenv("LLAMA_CACHE");
    }

    // The generation 7 and the role return in the log texts that the tests match, and the pid file
    // takes its name from the log path, here engine-head.pid.
    SpawnRequest head(std::vector<std::string> args, std::vector<EnvPair> env) const {
        return SpawnRequest{7,
                            "head",
                            engines.llama_server,
                            std::move(args),
                            std::move(env),
                            logs / "engine-head.log"};
    }
    // The worker has a log path of its own, and with it a pid file of its own, so both roles can
    // run from one logs folder.
    SpawnRequest worker(std::vector<std::string> args, std::vector<EnvPair> env) const {
        return SpawnRequest{7,
                            "worker",
                            engines.rpc_server,
                            std::move(args),
                            std::move(env),
                            logs / "engine-worker.log"};
    }
    static std::vector<std::string> worker_args(unsigned short port) {
        return rpc_server_args(WorkerLaunch{"127.0.0.1", "CUDA0", std::nullopt, port});
    }
};

// A full launch with one RPC peer. The peer has two devices and the head one, which is why
// split_bytes has three entries. The ull suffix matters: 4 GiB is 4,294,967,296 and does not fit
// in 32 bits.
HeadLaunch head_launch(const fs::path& state, unsigned short port) {
    HeadLaunch h;
    h.model = state / "models" / "m" / "m.gguf";
    h.alias = "m";
    h.host = "127.0.0.1";
    h.port = port;
    h.api_key_file = state / "head.key";
    h.device = "CUDA0";
    h.rpc = {*parse_rpc_endpoint("10.0.0.2:50052")};
    h.peer_devices = {2};
    h.split_bytes = {4ull << 30, 2ull << 30, 1ull << 30};
    h.context = 4096;
    h.parallel = 2;
    return h;
}

}  // namespace

TEST_F(EngineProcessTest, HeadRunsWithItsExactCommandLineAndEnvironmentUntilStopped) {
    const unsigned short port = free_port();
    // A random key cannot turn up in the log lines by chance, which the search for it at the end
    // of the test relies on.
    const std::string key = velnor::protocol::random_hex32();
    ASSERT_TRUE(write_line_file(state / "head.key", key));
    // The worker named on the command line is not there: the engine is not
    // asked to reach it.
    EngineFolder::control(folder.llama_server,
                          {{"FAKE_RECORD", record.string()}, {"FAKE_RPC_IGNORE", "1"}});
    const auto args = llama_server_args(head_launch(state, port));
    const auto env = engine_env(PoolTransport::relay, {});
    // Installed before the spawn, or the "Engine started" line would be missed.
    LogCapture logs_seen;

    run_async([&]() -> asio::awaitable<void> {
        SpawnRequest engine_request = head(args, env);
        auto engine = co_await spawn_engine(std::move(engine_request));
        // EXPECT with co_return is used inside coroutines, because the ASSERT macros leave with a
        // plain return, which a coroutine does not allow.
        EXPECT_TRUE(engine) << error_of(engine);
        if (!engine) {
            co_return;
        }
        const std::string base = fmt::format("http://127.0.0.1:{}", port);
        auto healthy = co_await wait_engine_health(*engine, base, 10s);
        EXPECT_TRUE(healthy) << error_of(healthy);
        EXPECT_EQ(read_text(logs / "engine-head.pid"), std::to_string(engine->pid()));

        // The engine took its key from the file: /metrics answers with it only.
        velnor::net::HttpRequest metrics;
        metrics.url = base + "/metrics";
        // http_send blocks, so it runs on the blocking threads and does not hold up a runtime
        // worker. Each lambda takes its own copy of the request, first without and then with the
        // authorization header.
        auto plain = [metrics] { return velnor::net::http_send(metrics); };
        auto refused = co_await velnor::runtime::run_blocking(plain);
        metrics.headers = {{"authorization", "Bearer " + key}};
        auto keyed = [metrics] { return velnor::net::http_send(metrics); };
        auto allowed = co_await velnor::runtime::run_blocking(keyed);
        EXPECT_TRUE(refused && refused->status == 401);
        EXPECT_TRUE(allowed && allowed->status == 200);

        // The pid is read first because the handle is moved into stop_engine on the next line.
        const int pid = engine->pid();
        co_await stop_engine(std::move(*engine));
        EXPECT_TRUE(gone(pid));
        // Checked once and without polling: the pid file has to be removed by the time stop_engine
        // returns.
        EXPECT_FALSE(fs::exists(logs / "engine-head.pid"));
    }());

    auto seen = read_record(record);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->args, args);
    EXPECT_EQ(seen->env["GGML_RPC_NO_RDMA"], "1");
    EXPECT_EQ(seen->env.count("LLAMA_CACHE"), 0u);
    // With this parent-death signal set, the kernel kills the engine when its parent dies, even if
    // no cleanup code gets to run.
    EXPECT_EQ(seen->pdeathsig, SIGKILL);
    // Ten steps nicer than the node, capped at 19, the lowest priority: 0 becomes 10, while 12
    // would give 22 and stays at 19.
    EXPECT_EQ(seen->nice, std::min(own_nice() + 10, 19));

    // The pid differs from run to run, so the text is matched in two parts around it; both must be
    // in the same line.
    EXPECT_EQ(logs_seen
                  .matching({"INFO velnor_node::pool::engine: Engine started generation=7 "
                             "role=head pid=",
                             "program=" + engines.llama_server.path.string()})
                  .size(),
              1u);
    EXPECT_EQ(logs_seen
                  .matching({"INFO velnor_node::pool::engine: Engine stopped generation=7 "
                             "role=head"})
                  .size(),
              1u);
    // The key reaches the engine through a file, so no captured line may contain it, the start and
    // stop lines included.
    for (const auto& line : logs_seen.lines()) {
        EXPECT_EQ(line.find(key), std::string::npos) << "the engine key leaked into: " << line;
    }
    EXPECT_EQ(fs::status(state / "head.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(EngineProcessTest, WorkersUnderBothTransports) {
    // A no_rdma of nullopt means that the variable must be absent, not empty. Relay sets it to 1
    // and direct leaves it out.
    const struct {
        PoolTransport transport;
        bool ram_part;
        std::optional<std::string> no_rdma;
    } cases[] = {
        {PoolTransport::relay, false, "1"},
        {PoolTransport::direct, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ram_part ? "direct with RAM part" : "relay on the GPU");
        // read_record returns as soon as the file exists, so a record left by the previous case
        // would be taken for this one.
        fs::remove(record);
        EngineFolder::control(folder.rpc_server, {{"FAKE_RECORD", record.string()}});
        const unsigned short port = free_port();
        // Only the case with a RAM part passes a thread count; the GPU case leaves it out.
        const WorkerLaunch launch{
            "127.0.0.1", worker_device("CUDA0", c.ram_part),
            c.ram_part ? std::optional<std::uint32_t>(worker_threads(8)) : std::nullopt, port};
        const auto args = rpc_server_args(launch);
        const auto env =
            engine_env(c.transport, {{"LLAMA_CACHE", (state / "llama-cache").string()}});
        const std::string address = fmt::format("127.0.0.1:{}", port);

        // The outcome of the wait is carried out of the coroutine, so the engine is stopped
        // whether or not the port opened.
        const auto ready = run_async([&]() -> asio::awaitable<velnor::Status<std::string>> {
            SpawnRequest engine_request = worker(args, env);
            auto engine = co_await spawn_engine(std::move(engine_request));
            if (!engine) {
                co_return velnor::Err(engine.error());
            }
            auto open = co_await wait_port_open(*engine, address, 10s);
            co_await stop_engine(std::move(*engine));
            co_return open;
        }());
        EXPECT_TRUE(ready) << error_of(ready);

        auto seen = read_record(record);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->args, args);
        EXPECT_EQ(seen->env["LLAMA_CACHE"], (state / "llama-cache").string());
        if (c.no_rdma) {
            EXPECT_EQ(seen->env["GGML_RPC_NO_RDMA"], *c.no_rdma);
        } else {
            // count is used because operator[] would insert an empty entry and could not tell an
            // absent variable from an empty one.
            EXPECT_EQ(seen->env.count("GGML_RPC_NO_RDMA"), 0u);
        }
    }
}

TEST_F(EngineProcessTest, ReadinessWaitsGiveUpWithTheirTexts) {
    const unsigned short port = free_port();
    // A delay of 20 s lies far beyond the waits of 0 s and 1 s, so the port stays closed while the
    // process itself is alive.
    EngineFolder::control(folder.rpc_server, {{"FAKE_LISTEN_DELAY_MS", "20000"}});
    EngineFolder::control(folder.llama_server, {{"FAKE_HEALTH_STATUS", "503"}});
    const std::string address = fmt::format("127.0.0.1:{}", port);

    run_async([&]() -> asio::awaitable<void> {
        SpawnRequest rpc_request = worker(worker_args(port), {});
        auto rpc = co_await spawn_engine(std::move(rpc_request));
        EXPECT_TRUE(rpc);
        if (!rpc) {
            co_return;
        }
        const auto start = std::chrono::steady_clock::now();
        // A limit of zero still makes one attempt and then gives up, without a full polling pause.
        auto zero = co_await wait_port_open(*rpc, address, 0s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "one attempt only";
        EXPECT_EQ(error_of(zero), address + " not listening after 0s");
        auto one = co_await wait_port_open(*rpc, address, 1s);
        EXPECT_EQ(error_of(one), address + " not listening after 1s");
        // The wait leaves the engine running.
        EXPECT_EQ(rpc->end_text(), std::nullopt);

        // The second engine does answer, but with 503, so this wait ends because of the status and
        // not because of a closed port. Both engines are stopped when their handles go out of
        // scope.
        const unsigned short head_port = free_port();
        SpawnRequest llama_request =
            head({"--host", "127.0.0.1", "--port", std::to_string(head_port)}, {});
        auto llama = co_await spawn_engine(std::move(llama_request));
        EXPECT_TRUE(llama);
        if (!llama) {
            co_return;
        }
        auto sick =
            co_await wait_engine_health(*llama, fmt::format("http://127.0.0.1:{}", head_port), 1s);
        EXPECT_EQ(error_of(sick), "head not healthy after 1s");
    }());
}

TEST_F(EngineProcessTest, HealthWaitOutlastsLoadingAndTakesAny2xx) {
    using Settings = std::map<std::string, std::string>;
    const std::vector<Settings> cases = {Settings{{"FAKE_HEALTH_LOADING_MS", "1200"}},
                                         Settings{{"FAKE_HEALTH_STATUS", "204"}}};
    for (const auto& control : cases) {
        // The control file is written anew each time, so the loading delay of the first case does
        // not carry over into the second.
        EngineFolder::control(folder.llama_server, control);
        const unsigned short port = free_port();
        const auto healthy = run_async([&]() -> asio::awaitable<velnor::Status<std::string>> {
            SpawnRequest engine_request =
                head({"--host", "127.0.0.1", "--port", std::to_string(port)}, {});
            auto engine = co_await spawn_engine(std::move(engine_request));
            if (!engine) {
                co_return velnor::Err(engine.error());
            }
            // The wait finishes before the locals are destroyed, so the engine is alive
            // throughout; dropping the handle afterwards stops it.
            co_return co_await wait_engine_health(*engine, fmt::format("http://127.0.0.1:{}", port),
                                                  10s);
        }());
        EXPECT_TRUE(healthy) << error_of(healthy);
    }
}

TEST_F(EngineProcessTest, CrashingEngineIsReportedToEveryWaiter) {
    const unsigned short port = free_port();
    // The engine exits after 300 ms, long before it would listen at 20 s. The port wait can
    // therefore end early only by noticing the exit, not by success or by its 30 s limit.
    EngineFolder::control(folder.rpc_server, {{"FAKE_LISTEN_DELAY_MS", "20000"},
                                              {"FAKE_EXIT_CODE", "3"},
                                              {"FAKE_EXIT_AFTER_MS", "300"}});
    LogCapture logs_seen;
    run_async([&]() -> asio::awaitable<void> {
        SpawnRequest engine_request = worker(worker_args(port), {});
        auto engine = co_await spawn_engine(std::move(engine_request));
        EXPECT_TRUE(engine);
        if (!engine) {
            co_return;
        }
        EXPECT_TRUE(fs::exists(logs / "engine-worker.pid"));
        auto open = co_await wait_port_open(*engine, fmt::format("127.0.0.1:{}", port), 30s);
        EXPECT_EQ(error_of(open), "worker exited: exit status: 3");
        // The exit text is kept, so a waiter that comes after the end gets the same answer as the
        // one that saw it happen.
        EXPECT_EQ(co_await wait_engine_exit(*engine), "worker exited: exit status: 3");
        EXPECT_FALSE(fs::exists(logs / "engine-worker.pid"));
        // With the engine already ended, its exit is reported instead of a health timeout after 30
        // s.
        auto health = co_await wait_engine_health(*engine, "http://127.0.0.1:1", 30s);
        EXPECT_EQ(error_of(health), "worker exited: exit status: 3");
        // Stopping an engine that already ended returns at once, and says so.
        co_await stop_engine(std::move(*engine));
    }());
    // Three waits saw this exit, yet the warning is logged once.
    EXPECT_EQ(logs_seen
                  .matching({" WARN velnor_node::pool::engine: Engine exited on its own "
                             "r=worker exited: exit status: 3"})
                  .size(),
              1u);
    EXPECT_EQ(logs_seen.matching({"Engine stopped generation=7 role=worker"}).size(), 1u);
}

TEST_F(EngineProcessTest, DroppingTheHandleStopsTheEngine) {
    LogCapture logs_seen;
    run_async([&]() -> asio::awaitable<void> {
        // Kept outside the inner block, because the handle is destroyed at the end of that block
        // and the pid is needed afterwards.
        int pid = -1;
        {
            SpawnRequest engine_request = worker(worker_args(free_port()), {});
            auto engine = co_await spawn_engine(std::move(engine_request));
            EXPECT_TRUE(engine);
            if (!engine) {
                co_return;
            }
            pid = engine->pid();
        }
        // Checked while the runtime still runs: its shutdown would end the
        // engine anyway.
        EXPECT_TRUE(gone(pid));
        // Dropping the handle does not wait for the cleanup, so the pid file may outlive the
        // process for a moment and is polled for up to 3 s. The sleep blocks just one of the four
        // runtime workers.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (fs::exists(logs / "engine-worker.pid") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(fs::exists(logs / "engine-worker.pid"));
    }());
    // A dropped handle ends the engine silently: it counts neither as an ordered stop nor as an
    // exit on its own.
    EXPECT_TRUE(logs_seen.matching({"Engine stopped"}).empty());
    EXPECT_TRUE(logs_seen.matching({"Engine exited on its own"}).empty());
}

TEST_F(EngineProcessTest, HeadAndWorkerKeepTheirOwnPidFiles) {
    run_async([&]() -> asio::awaitable<void> {
        const unsigned short port = free_port();
        SpawnRequest h_request = head({"--host", "127.0.0.1", "--port", std::to_string(port)}, {});
        auto h = co_await spawn_engine(std::move(h_request));
        SpawnRequest w_request = worker(worker_args(free_port()), {});
        auto w = co_await spawn_engine(std::move(w_request));
        EXPECT_TRUE(h && w);
        // If just one of the two started, leaving here drops its handle and so stops it.
        if (!h || !w) {
            co_return;
        }
        EXPECT_EQ(read_text(logs / "engine-head.pid"), std::to_string(h->pid()));
        EXPECT_EQ(read_text(logs / "engine-worker.pid"), std::to_string(w->pid()));
        // The worker goes first while the head still runs, which shows that a stop removes only
        // the pid file of its own role.
        co_await stop_engine(std::move(*w));
        EXPECT_FALSE(fs::exists(logs / "engine-worker.pid"));
        EXPECT_TRUE(fs::exists(logs / "engine-head.pid"));
        co_await stop_engine(std::move(*h));
    }());
}

TEST_F(EngineProcessTest, BigLogIsRotatedWhenTheEngineStarts) {
    const fs::path log = logs / "engine-worker.log";
    // An older rotation is put in place so that the size check at the end can tell whether it was
    // replaced.
    write_text(logs / "engine-worker.log.1", "older");
    std::ofstream(log).close();
    fs::resize_file(log, kEngineLogLimit + 1);
    run_async([&]() -> asio::awaitable<void> {
        SpawnRequest engine_request = worker(worker_args(free_port()), {});
        auto engine = co_await spawn_engine(std::move(engine_request));
        EXPECT_TRUE(engine);
        if (!engine) {
            co_return;
        }
        // The engine's output arrives some time after the spawn, so the test waits for its first
        // line; stopping at once could leave the new log empty.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (read_text(log).find("Starting RPC server") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            // This token is never cancelled, so each sleep lasts its full 20 ms, and it suspends
            // the coroutine instead of blocking the thread.
            velnor::runtime::CancellationToken never;
            co_await velnor::runtime::sleep_for(20ms, never);
        }
        co_await stop_engine(std::move(*engine));
    }());
    // The rotated file has the full size of the big log, so that log was moved whole. The new log,
    // under 4096 bytes, holds this run's output alone.
    EXPECT_EQ(fs::file_size(logs / "engine-worker.log.1"), kEngineLogLimit + 1);
    EXPECT_LT(fs::file_size(log), 4096u);
    EXPECT_NE(read_text(log).find("Starting RPC server"), std::string::npos);
}

TEST_F(EngineProcessTest, EngineTamperedAfterStartUpIsRefusedAtSpawn) {
    // Resolved and pinned at start-up, replaced before the role starts.
    fs::remove(folder.llama_server);
    // copy_file fails when the target exists, hence the removal first. The replacement is a
    // working program, so only the comparison with the pin can stop it.
    fs::copy_file(folder.rpc_server, folder.llama_server);
    LogCapture logs_seen;
    // Returns the pid and not the handle, so an engine started by mistake would be stopped as the
    // coroutine ends.
    auto r = run_async([&]() -> asio::awaitable<velnor::Result<int, std::string>> {
        SpawnRequest engine_request = head({"--port", std::to_string(free_port())}, {});
        auto engine = co_await spawn_engine(std::move(engine_request));
        if (!engine) {
            co_return velnor::Err(engine.error());
        }
        co_return engine->pid();
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "llama-server does not match the build this app shipped; reinstall the app");
    // The refusal comes before anything is written for the role: there is no pid file and not even
    // a log.
    EXPECT_FALSE(fs::exists(logs / "engine-head.pid"));
    EXPECT_FALSE(fs::exists(logs / "engine-head.log"));
    EXPECT_EQ(logs_seen
                  .matching({"Engine does not match its pin; refusing to run it "
                             "engine=llama-server"})
                  .size(),
              1u);
    EXPECT_TRUE(logs_seen.matching({"Engine started"}).empty());
}

TEST_F(EngineProcessTest, ProgramThatCannotStartGivesTheSystemsError) {
    auto r = run_async([&]() -> asio::awaitable<velnor::Result<int, std::string>> {
        SpawnRequest request = worker({}, {});
        // EngineFolder makes no file of this name. Without a pin there is no hash to compare, so
        // the error is the one from starting the program.
        request.program = EngineProgram{folder.engines / "ggml-rpc-server", std::nullopt};
        auto engine = co_await spawn_engine(std::move(request));
        if (!engine) {
            co_return velnor::Err(engine.error());
        }
        co_return engine->pid();
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(logs / "engine-worker.pid"));
}

TEST_F(EngineProcessTest, LeftoverEnginesAreKilledAndNothingElse) {
    namespace rt = velnor::runtime;
    // What an earlier run left: an engine, and pid files that name a
    // process that is not an engine or no process at all.
    auto engine = rt::ChildProcess::spawn(
        {.program = folder.llama_server, .args = {"--port", std::to_string(free_port())}});
    // Runs for 30 s, long enough to be alive still when the test checks that it was spared.
    auto sleeper = rt::ChildProcess::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(engine && sleeper);
    // The space and the line end show that the pid is read with white space around it.
    write_text(logs / "engine-head.pid", " " + std::to_string(engine->pid()) + "\n");
    write_text(logs / "engine-worker.pid", std::to_string(sleeper->pid()));
    write_text(logs / "junk.pid", "not a number");
    // For kill, 0 means the caller's own process group and -1 every process it may signal, so
    // neither value may ever reach it as a pid.
    write_text(logs / "zero.pid", "0");
    write_text(logs / "all.pid", "4294967295");  // -1 as a 32-bit process id
    write_text(logs / "engine-head.log", "kept");
    LogCapture logs_seen;

    kill_leftover_engines(logs);

    const auto ended = run_async(engine->wait_exit());
    ASSERT_TRUE(ended);
    // The signal shows that the engine was killed and did not end by itself.
    EXPECT_EQ(ended->signal, SIGKILL);
    EXPECT_EQ(sleeper->try_wait(), std::nullopt) << "a process that is not an engine was killed";
    // Every pid file goes, whether its process was killed, spared or never existed, so the next
    // start finds none of them.
    for (const char* f :
         {"engine-head.pid", "engine-worker.pid", "junk.pid", "zero.pid", "all.pid"}) {
        EXPECT_FALSE(fs::exists(logs / f)) << f;
    }
    EXPECT_TRUE(fs::exists(logs / "engine-head.log"));
    EXPECT_EQ(logs_seen
                  .matching({" WARN velnor_node::pool::engine: Killing engine left by a "
                             "previous run pid=" +
                             std::to_string(engine->pid()) + " name=llama-server"})
                  .size(),
              1u);
    // The killed engine is the only thing logged; the other pid files are dropped without a word.
    EXPECT_EQ(logs_seen.lines().size(), 1u);
    kill_leftover_engines(folder.dir.path / "no-such-folder");  // nothing to do
}
