// The hub session loop in-process against the test hub: a real runtime, the
// pool and session contexts built as the pool run builds them, and a role
// start that runs the stand-in engine, so that a role really runs, survives
// reconnects, stops and fails. Every clock is shortened through its
// parameter; the hub's record shows what crossed the wire.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "context_test_support.hpp"
#include "engine_test_support.hpp"
#include "fixtures/test_hub_key.hpp"
#include "pool/engine/binaries.hpp"
#include "pool/engine/process.hpp"
#include "pool/engine/readiness.hpp"
#include "pool/host/power.hpp"
#include "pool/node/settings.hpp"
#include "pool/node/state_dir.hpp"
#include "pool/node/wallet.hpp"
#include "pool/roles/start_role.hpp"
#include "pool/session/session.hpp"
#include "pool/session/session_context.hpp"
#include "pool_fixtures.hpp"
#include "protocol/identity.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "test_hub_client.hpp"
#include "test_waits.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace engine = velnor::node::pool::engine;
namespace runtime = velnor::runtime;
using namespace std::chrono_literals;
using velnor::testing::wait_until;
using namespace velnor::node::pool;
using velnor::Err;
using velnor::Result;
using velnor::json::Value;
using velnor::testing::bin_dir;
using velnor::testing::free_port;
using velnor::testing::HubEvent;
using velnor::testing::LogCapture;
using velnor::testing::TempDir;
using velnor::testing::TestHub;
using velnor::testing::write_text;

const std::string kWorker(velnor::testing::kWorkerAssignment);
const std::string kHead(velnor::testing::kHeadAssignment);

const std::string kWallet = "lvw_" + std::string(64, 'c');

// The back-off of tests that reconnect: a fraction of a second, without
// jitter.
constexpr SessionBackoff kQuickBackoff{100ms, 200ms, 59s, 0ms};

// ---- Waiting from the test thread -------------------------------------------

bool alive(int pid) {
    return ::kill(pid, 0) == 0;
}

// ---- The role start: the stand-in engine as a real process ------------------

// What the test's role start shares with the test: how often it ran, the
// engines it started, and the environment of the next ones.
struct StandinEngines {
    std::atomic<int> starts{0};

    void set_env(std::vector<runtime::EnvPair> env) {
        std::lock_guard lock(mutex_);
        env_ = std::move(env);
    }
    std::vector<runtime::EnvPair> env() const {
        std::lock_guard lock(mutex_);
        return env_;
    }
    void started(int pid) {
        std::lock_guard lock(mutex_);
        pids_.push_back(pid);
    }
    std::vector<int> pids() const {
        std::lock_guard lock(mutex_);
        return pids_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<runtime::EnvPair> env_;
    std::vector<int> pids_;
};

// Starts fake-llama-server on a free port and calls the role ready once the
// port accepts connections.
asio::awaitable<Result<RunningRole, std::string>> start_standin(
    std::shared_ptr<StandinEngines> standins, std::shared_ptr<SessionContext> sctx,
    velnor::protocol::Assignment assignment, runtime::CancellationToken cancel,
    std::uint64_t generation) {
    standins->starts.fetch_add(1);
    const bool head = std::holds_alternative<velnor::protocol::Role::Head>(assignment.role.value);
    const std::string role = head ? "head" : "worker";
    const unsigned short port = free_port();
    engine::SpawnRequest request{generation,
                                 role,
                                 sctx->engines->llama_server,
                                 {"--host", "127.0.0.1", "--port", std::to_string(port)},
                                 standins->env(),
                                 sctx->ctx->state_dir / "logs" / ("engine-" + role + ".log")};
    auto spawned = co_await engine::spawn_engine(std::move(request));
    if (!spawned)
        co_return Err(spawned.error());
    engine::EngineHandle handle = std::move(*spawned);
    auto listening = engine::wait_port_open(handle, fmt::format("127.0.0.1:{}", port), 10s);
    auto open = co_await runtime::with_cancel(cancel, std::move(listening));
    if (!open || !*open) {
        std::string why = open ? open->error() : std::string("cancelled while starting");
        co_await engine::stop_engine(std::move(handle));
        co_return Err(std::move(why));
    }
    standins->started(handle.pid());
    RunningRole running{std::move(handle), {}, nullptr, {}};
    co_return std::move(running);
}

// How the session loop ended.
struct LoopEnd {
    std::atomic<bool> left_parked{false};
    std::atomic<bool> finished{false};
};

// The pool run's order at the end: the session loop, then whatever role
// is still parked.
asio::awaitable<void> run_sessions(std::shared_ptr<SessionContext> sctx,
                                   runtime::CancellationToken shutdown, SessionOptions options,
                                   std::shared_ptr<LoopEnd> done) {
    co_await run_session_loop(sctx, shutdown, std::move(options));
    // Whether the loop itself left a role behind: the pool run stops it
    // afterwards, but a session that ends at shutdown must not park.
    done->left_parked =
        sctx->slot.read([](const EngineSlot& slot) { return slot.parked.has_value(); });
    co_await stop_parked_role(*sctx);
    done->finished.store(true);
}

// ---- Reading the hub's record -----------------------------------------------

const Value* member(const Value* v, std::string_view key) {
    return v != nullptr && v->is_object() ? v->find(key) : nullptr;
}

std::string text_of(const Value* v) {
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::optional<std::uint64_t> u64_of(const Value* v) {
    if (v == nullptr || v->kind() != velnor::json::Kind::unsigned_integer)
        return std::nullopt;
    return v->as_u64();
}

std::optional<bool> bool_of(const Value* v) {
    if (v == nullptr || !v->is_bool())
        return std::nullopt;
    return v->as_bool();
}

bool is_message(const HubEvent& e, std::string_view type) {
    return e.event == "received" && e.type() == type;
}

bool is_frame(const HubEvent& e, std::string_view kind) {
    return e.event == "received" && e.text("kind") == kind;
}

// {"type":"engine","generation":N,"state":{"state":"ready"}}
std::string engine_state(const HubEvent& e) {
    return text_of(member(member(e.msg(), "state"), "state"));
}
std::optional<std::uint64_t> generation_of(const HubEvent& e) {
    return u64_of(member(e.msg(), "generation"));
}

std::optional<HubEvent> wait_engine(const TestHub& hub, std::string_view state,
                                    std::uint64_t generation, std::size_t from,
                                    std::chrono::milliseconds limit = 10s) {
    return hub.wait_for(
        [&](const HubEvent& e) {
            return is_message(e, "engine") && engine_state(e) == state &&
                   generation_of(e) == generation;
        },
        limit, from);
}

// A hello on a connection other than `old`.
std::optional<HubEvent> wait_new_hello(const TestHub& hub, std::uint64_t old, std::size_t from,
                                       std::chrono::milliseconds limit = 10s) {
    return hub.wait_for([&](const HubEvent& e) { return is_message(e, "hello") && e.conn != old; },
                        limit, from);
}

std::vector<HubEvent> messages(const TestHub& hub, std::string_view type, std::size_t from = 0) {
    std::vector<HubEvent> out;
    const auto all = hub.events();
    for (std::size_t i = from; i < all.size(); ++i) {
        if (is_message(all[i], type))
            out.push_back(all[i]);
    }
    return out;
}

// The number after "{name}=" in a log line.
std::optional<long> log_number(const std::string& line, std::string_view name) {
    const std::string key = std::string(" ").append(name) + "=";
    const auto at = line.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtol(line.c_str() + at + key.size(), nullptr, 10);
}

// ---- The fixture ------------------------------------------------------------

struct FlowOptions {
    SessionBackoff backoff = kQuickBackoff;
    SessionTiming timing = {};
    Settings settings = velnor::testing::lending_settings();
    std::optional<PowerWatchTiming> power = std::nullopt;  // none: no power watcher
    std::optional<fs::path> power_file = std::nullopt;     // replaces the power readings
};

class PoolSessionFlow : public ::testing::Test {
  protected:
    // First in, last out: the runtime's threads log into it until they stop.
    LogCapture logs;
    TempDir dir;
    TestHub hub;
    std::shared_ptr<StandinEngines> standins = std::make_shared<StandinEngines>();
    runtime::CancellationToken shutdown;
    std::shared_ptr<LoopEnd> loop_end = std::make_shared<LoopEnd>();
    std::optional<runtime::Runtime> rt;
    std::shared_ptr<PoolContext> ctx;
    std::shared_ptr<SessionContext> sctx;

    void TearDown() override {
        if (rt) {
            EXPECT_TRUE(stop()) << "the session loop did not return after shutdown";
            rt->shutdown();
        }
    }

    // Builds the contexts as the pool run does and starts the session loop
    // (and the power watcher when asked) against the test hub.
    void start(const FlowOptions& options = {}) {
        auto built = runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 4});
        ASSERT_TRUE(built) << built.error();
        rt.emplace(std::move(*built));

        const fs::path state = dir.path / "state";
        fs::create_directories(state / "logs");
        auto identity = load_or_create_identity(state);
        ASSERT_TRUE(identity);
        const PowerState power = read_power_source_from(options.power_file, "/sys");
        auto [settings_tx, settings_rx] = runtime::make_watch<Settings>(options.settings);
        auto [power_tx, power_rx] = runtime::make_watch<PowerState>(power);
        auto [pressure_tx, pressure_rx] = runtime::make_watch<bool>(false);
        auto init = velnor::testing::test_context_init(state, "flow-node", hub.hub_url());
        init.identity = *identity;
        init.settings = settings_tx;
        init.power = power_tx;
        init.memory_pressure = pressure_tx;
        init.shutdown = shutdown;
        init.wallet = read_saved_wallet(state);
        ctx = make_pool_context(std::move(init));

        SessionContextInit sinit;

        sinit.roles = velnor::node::pool::roles::engine_role_runtime();
        sinit.engines = engine::EngineBinaries{{bin_dir() / "fake-llama-server", std::nullopt},
                                               {bin_dir() / "fake-rpc-server", std::nullopt}};
        sinit.ctx = ctx;
        // What the coroutine needs travels in its parameters: the starter
        // object may be gone before the coroutine ends.
        sinit.roles.start = [standins = standins](std::shared_ptr<SessionContext> s,
                                                  velnor::protocol::Assignment a,
                                                  runtime::CancellationToken cancel, EventSender,
                                                  std::uint64_t generation) {
            return start_standin(standins, std::move(s), std::move(a), std::move(cancel),
                                 generation);
        };
        sctx = make_session_context(std::move(sinit));

        if (options.power)
            rt->spawn(
                power_watch_loop(ctx->power, shutdown.child(), options.power_file, *options.power),
                "power watch");
        // The test hub signs with the key the test build trusts; the session
        // is handed it as the run hands it the build's.
        SessionOptions session{.hub_order_key = std::string(velnor::testing::kTestHubKeyHex),
                               .timing = options.timing,
                               .backoff = options.backoff};
        rt->spawn(run_sessions(sctx, shutdown, std::move(session), loop_end), "session loop");
    }

    // Shuts the node down; true when the loop (and the stop of a parked
    // role) finished within `limit`.
    bool stop(std::chrono::milliseconds limit = 15s) {
        shutdown.cancel();
        return wait_until([&] { return loop_end->finished.load(); }, limit);
    }

    std::size_t mark() const { return hub.events().size(); }

    std::size_t log_count(std::initializer_list<std::string_view> parts) const {
        return logs.matching(parts).size();
    }

    // Sends the assignment and waits for its engine to be ready; its pid.
    std::optional<int> assign_and_wait_ready(const std::string& assignment,
                                             std::uint64_t generation) {
        const std::size_t from = mark();
        const int before = standins->starts.load();
        if (!hub.command("assign " + assignment))
            return std::nullopt;
        auto ready = wait_engine(hub, "ready", generation, from);
        EXPECT_TRUE(ready) << "no ready engine of generation " << generation;
        if (!ready || standins->starts.load() != before + 1)
            return std::nullopt;
        return standins->pids().back();
    }
};

// ---- Reconnects and shutdown ------------------------------------------------

// A running role is parked when the hub ends the connection (cleanly or by
// cutting it), reported in the next hello, kept when the hub assigns it
// again, and stopped before the node leaves the hub at shutdown.
TEST_F(PoolSessionFlow, RunningRoleSurvivesReconnectsAndStopsAtShutdown) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto hello = hub.wait_received("hello", 10s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(member(hello->msg(), "running"), nullptr);
    const auto pid = assign_and_wait_ready(kWorker, 7);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(alive(*pid));

    std::uint64_t conn = hello->conn;
    std::size_t kept = 0;
    for (const std::string end : {"close", "drop"}) {
        SCOPED_TRACE("the hub ends the connection with: " + end);
        std::size_t from = mark();
        ASSERT_TRUE(hub.command(end));
        auto next = wait_new_hello(hub, conn, from);
        ASSERT_TRUE(next);
        conn = next->conn;
        const Value* running = member(next->msg(), "running");
        ASSERT_NE(running, nullptr) << "the hello does not report the parked role";
        EXPECT_EQ(bool_of(member(running, "ready")), true);
        EXPECT_EQ(u64_of(member(member(running, "assignment"), "generation")), 7u);
        EXPECT_EQ(text_of(member(member(member(running, "assignment"), "model"), "id")), "m");

        from = mark();
        ASSERT_TRUE(hub.command("assign " + kWorker));
        auto again = wait_engine(hub, "ready", 7, from);
        ASSERT_TRUE(again) << "the kept role's state was not sent again";
        EXPECT_EQ(again->conn, conn);
        EXPECT_EQ(log_count({"INFO velnor_node::pool::session: Assignment kept through the "
                             "reconnect generation=7"}),
                  ++kept);
        EXPECT_EQ(standins->starts.load(), 1);
        EXPECT_TRUE(alive(*pid));
        const EngineStatus status = ctx->engine.get();
        EXPECT_TRUE(status.connected);
        EXPECT_EQ(status.generation, 7u);
        EXPECT_EQ(status.state,
                  velnor::protocol::EngineState{velnor::protocol::EngineState::Ready{}});
    }
    // A close frame ends a session cleanly; only the cut one is an error.
    EXPECT_EQ(log_count({"Pool session ended"}), 1u);

    // Shutdown: the role is cancelled and awaited, not parked, so its engine
    // is gone by the time the loop returns. The session has ended by then:
    // the stop is not reported to the hub.
    const std::size_t from = mark();
    ASSERT_TRUE(stop());
    EXPECT_FALSE(loop_end->left_parked) << "the role was parked at shutdown";
    EXPECT_FALSE(alive(*pid)) << "the engine outlived the session loop";
    EXPECT_EQ(ctx->engine.get(), EngineStatus{});
    auto close = hub.wait_for([](const HubEvent& e) { return is_frame(e, "close"); }, 5s, from);
    EXPECT_TRUE(close) << "the node did not close the websocket";
    EXPECT_TRUE(messages(hub, "engine", from).empty());
    EXPECT_EQ(log_count({"Engine stopped generation=7 role=worker"}), 1u);
}

// ---- Engines that end by themselves -----------------------------------------

TEST_F(PoolSessionFlow, AnEngineThatEndsByItselfIsReportedFailedWithItsExitStatus) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(hub.wait_received("hello", 10s));
    struct Case {
        std::string assignment;
        std::uint64_t generation;
        std::string exit_code;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {kWorker, 7, "3", "worker exited: exit status: 3"},
        {kHead, 8, "5", "head exited: exit status: 5"},
    };
    int starts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        standins->set_env({{"FAKE_EXIT_CODE", c.exit_code}, {"FAKE_EXIT_AFTER_MS", "1000"}});
        const std::size_t from = mark();
        const auto pid = assign_and_wait_ready(c.assignment, c.generation);
        ASSERT_TRUE(pid);
        auto failed = wait_engine(hub, "failed", c.generation, from);
        ASSERT_TRUE(failed) << "the hub never heard of the engine's end";
        EXPECT_EQ(text_of(member(member(failed->msg(), "state"), "detail")), c.detail);
        EXPECT_FALSE(alive(*pid));
        // Nothing restarts it: the hub decides what comes next.
        EXPECT_EQ(standins->starts.load(), ++starts);
        EXPECT_EQ(ctx->engine.get().state,
                  velnor::protocol::EngineState{velnor::protocol::EngineState::Failed{c.detail}});
        EXPECT_EQ(log_count({"Engine exited on its own r=" + c.detail}), 1u);
    }
}

// ---- Reports ----------------------------------------------------------------

// The lending report follows a settings change at once, not the ping tick
// (which is 10 s away here).
TEST_F(PoolSessionFlow, ASettingsChangeIsReportedToTheHubAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start({.timing = {.ping = 10s}}));
    auto hello = hub.wait_received("hello", 10s);
    ASSERT_TRUE(hello);
    // The report right after welcome.
    auto first = hub.wait_received("lending", 5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(bool_of(member(first->msg(), "lending")), true);
    const auto full_budget = u64_of(member(first->msg(), "budget_bytes"));
    ASSERT_TRUE(full_budget);
    ASSERT_GT(*full_budget, 0u);

    struct Case {
        std::string what;
        SettingsChange change;
        bool lending;
        std::function<bool(std::uint64_t)> budget_ok;
    };
    const std::vector<Case> cases = {
        {"a smaller memory share",
         {.memory_fraction = 0.25f},
         true,
         [&](std::uint64_t b) { return b > 0 && b < *full_budget; }},
        {"lending off", {.lending = false}, false, [](std::uint64_t b) { return b == 0; }},
        {"lending on again", {.lending = true}, true, [](std::uint64_t b) { return b > 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t from = mark();
        auto applied = apply_settings_change(ctx->settings, c.change);
        ASSERT_TRUE(applied);
        auto report = hub.wait_received("lending", 3s, from);
        ASSERT_TRUE(report) << "no lending report after the change";
        EXPECT_EQ(report->conn, hello->conn);
        EXPECT_EQ(bool_of(member(report->msg(), "lending")), c.lending);
        const auto budget = u64_of(member(report->msg(), "budget_bytes"));
        ASSERT_TRUE(budget);
        EXPECT_TRUE(c.budget_ok(*budget)) << *budget;
        EXPECT_EQ(member(report->msg(), "paused"), nullptr);
    }
    const auto all = hub.events();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const HubEvent& e) { return is_frame(e, "ping"); }),
              0)
        << "the reports came with a ping tick";
    EXPECT_EQ(messages(hub, "lending").size(), 1 + cases.size());
}

// Counting ticks from 0 (one ping interval after welcome), telemetry goes
// out right after the pings of ticks 0, 6 and 12 (the schedule itself is
// the core's: pool_session_core_test.cpp).
TEST_F(PoolSessionFlow, TelemetryFollowsThePingOfEverySixthTickFromTheFirst) {
    constexpr auto kPing = 100ms;
    ASSERT_NO_FATAL_FAILURE(start({.timing = {.ping = kPing}}));
    auto hello = hub.wait_received("hello", 10s);
    ASSERT_TRUE(hello);
    ASSERT_TRUE(wait_until([&] { return messages(hub, "telemetry").size() >= 3; }, 10s))
        << "fewer than three telemetry reports";
    ASSERT_TRUE(stop());

    std::optional<std::int64_t> welcome_ms;
    std::optional<std::int64_t> first_ping_ms;
    std::size_t pings = 0;
    std::vector<std::size_t> pings_before_telemetry;
    for (const auto& e : hub.events()) {
        if (e.conn != hello->conn)
            continue;
        if (e.event == "sent" && e.text("what") == "welcome")
            welcome_ms = e.ms;
        if (is_frame(e, "ping")) {
            if (pings++ == 0)
                first_ping_ms = e.ms;
        }
        if (is_message(e, "telemetry"))
            pings_before_telemetry.push_back(pings);
    }
    ASSERT_GE(pings_before_telemetry.size(), 3u);
    pings_before_telemetry.resize(3);
    EXPECT_EQ(pings_before_telemetry, (std::vector<std::size_t>{1, 7, 13}));
    // The first ping follows welcome. That it comes a whole interval after
    // the join, not at once, is the core's decision, checked over a
    // simulated clock in pool_session_core_test.cpp: measured here on the
    // hub's clock, a loaded machine delays the hub's record of its own
    // welcome and makes the gap look shorter than it was.
    ASSERT_TRUE(welcome_ms && first_ping_ms);
    EXPECT_GE(*first_ping_ms, *welcome_ms);
}

// ---- Back-off ---------------------------------------------------------------

struct EndedSession {
    long retry_secs = -1;
    long held_secs = -1;
};

std::vector<EndedSession> ended_sessions(const LogCapture& logs) {
    std::vector<EndedSession> out;
    for (const auto& line :
         logs.matching({"WARN velnor_node::pool::session: Pool session ended error="})) {
        out.push_back(EndedSession{log_number(line, "retry_secs").value_or(-1),
                                   log_number(line, "held_secs").value_or(-1)});
    }
    return out;
}

// The waits themselves (1, 2, 4 ... 30 s, and when they start again) are
// the core's decisions, table-tested over a simulated clock in
// pool_session_core_test.cpp. Here: the real loop goes on after failed
// sessions and logs each with its wait and how long it held.
TEST_F(PoolSessionFlow, FailedSessionsAreLoggedWithTheirWaitAndTheLoopGoesOn) {
    ASSERT_TRUE(hub.command("refuse"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_until([&] { return ended_sessions(logs).size() >= 3; }, 10s));
    ASSERT_TRUE(stop());
    const auto ended = ended_sessions(logs);
    ASSERT_GE(ended.size(), 3u);
    for (const auto& s : ended) {
        // 100 and 200 ms: no whole second.
        EXPECT_EQ(s.retry_secs, 0);
        EXPECT_EQ(s.held_secs, 0);
    }
    const auto lines =
        logs.matching({"WARN velnor_node::pool::session: Pool session ended "
                       "error=connect " +
                       hub.ws_url() + ": "});
    EXPECT_EQ(lines.size(), ended.size());
    EXPECT_EQ(messages(hub, "hello").size(), 0u);
}

// ---- Power ------------------------------------------------------------------

TEST_F(PoolSessionFlow, BatteryPausesAtOnceAndMainsResumesOnlyAfterTheCalmPeriod) {
    constexpr auto kHold = 400ms;
    const fs::path power_file = dir.path / "power";
    write_text(power_file, "ac\n");
    FlowOptions options;
    options.power_file = power_file;
    options.power = PowerWatchTiming{.period = 50ms, .hold_time = kHold};
    ASSERT_NO_FATAL_FAILURE(start(options));
    auto hello = hub.wait_received("hello", 10s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(member(hello->msg(), "paused"), nullptr);
    const auto pid = assign_and_wait_ready(kWorker, 7);
    ASSERT_TRUE(pid);

    // Battery: paused at the next reading, and the role stops.
    std::size_t from = mark();
    write_text(power_file, "battery\n");
    auto paused = hub.wait_received("lending", 5s, from);
    ASSERT_TRUE(paused);
    EXPECT_EQ(text_of(member(paused->msg(), "paused")), "on_battery");
    EXPECT_EQ(bool_of(member(paused->msg(), "lending")), false);
    EXPECT_EQ(u64_of(member(paused->msg(), "budget_bytes")), 0u);
    EXPECT_TRUE(wait_engine(hub, "stopped", 7, from));
    EXPECT_TRUE(wait_until([&] { return !alive(*pid); }, 5s));
    EXPECT_EQ(log_count({"Lending paused by the power source reason=on_battery"}), 1u);

    // Mains: nothing until the readings have been calm for the hold time.
    // The command marks the moment in the hub's own clock, before the file
    // changes.
    ASSERT_TRUE(hub.command("status"));
    const auto events = hub.events();
    std::size_t marker = events.size();
    while (marker > 0 &&
           !(events[marker - 1].event == "command" && events[marker - 1].text("line") == "status"))
        --marker;
    ASSERT_GT(marker, 0u);
    --marker;
    write_text(power_file, "ac\n");
    auto resumed = hub.wait_received("lending", 5s, marker);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(member(resumed->msg(), "paused"), nullptr);
    EXPECT_EQ(bool_of(member(resumed->msg(), "lending")), true);
    EXPECT_GT(u64_of(member(resumed->msg(), "budget_bytes")).value_or(0), 0u);
    EXPECT_GE(resumed->ms - events[marker].ms, kHold.count() - 1)
        << "lending resumed before the calm period was over";
    EXPECT_EQ(standins->starts.load(), 1);
}

// ---- Wallet and lending rules across sessions -------------------------------

TEST_F(PoolSessionFlow, AWalletChangeRejoinsTheHubWithTheNewWallet) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto hello = hub.wait_received("hello", 10s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(member(hello->msg(), "wallet"), nullptr);

    const std::size_t from = mark();
    auto set = set_wallet(wallet_store(ctx), kWallet);
    ASSERT_TRUE(set) << set.error();
    auto next = wait_new_hello(hub, hello->conn, from);
    ASSERT_TRUE(next);
    EXPECT_EQ(text_of(member(next->msg(), "wallet")), kWallet);
    EXPECT_EQ(log_count({"INFO velnor_node::pool::session: Rejoining the hub with a new wallet"}),
              1u);
    // The node closed the old session itself, and not as a failure.
    EXPECT_TRUE(hub.wait_for(
        [&](const HubEvent& e) { return e.conn == hello->conn && is_frame(e, "close"); }, 5s,
        from));
    EXPECT_EQ(log_count({"Pool session ended"}), 0u);
}

// The lending rules hold for a role taken back from a park: when lending
// was switched off meanwhile, the next session stops it right after welcome.
TEST_F(PoolSessionFlow, ARoleParkedWhileLendingWasSwitchedOffStopsAfterTheNextWelcome) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto hello = hub.wait_received("hello", 10s);
    ASSERT_TRUE(hello);
    const auto pid = assign_and_wait_ready(kWorker, 7);
    ASSERT_TRUE(pid);

    ASSERT_TRUE(hub.command("refuse"));
    ASSERT_TRUE(hub.command("drop"));
    ASSERT_TRUE(wait_until([&] { return log_count({"Pool session ended"}) >= 1; }, 5s));
    auto applied = apply_settings_change(ctx->settings, {.lending = false});
    ASSERT_TRUE(applied);
    EXPECT_TRUE(alive(*pid)) << "the parked role must wait for the next session";

    const std::size_t from = mark();
    ASSERT_TRUE(hub.command("accept"));
    auto next = wait_new_hello(hub, hello->conn, from);
    ASSERT_TRUE(next);
    EXPECT_EQ(bool_of(member(next->msg(), "lending")), false);
    EXPECT_NE(member(next->msg(), "running"), nullptr);
    auto report = hub.wait_received("lending", 5s, from);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->conn, next->conn);
    EXPECT_EQ(bool_of(member(report->msg(), "lending")), false);
    auto stopped = wait_engine(hub, "stopped", 7, from);
    ASSERT_TRUE(stopped) << "the parked role kept lending";
    EXPECT_EQ(stopped->conn, next->conn);
    EXPECT_TRUE(wait_until([&] { return !alive(*pid); }, 5s));
    EXPECT_EQ(standins->starts.load(), 1);
    const EngineStatus status = ctx->engine.get();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.generation, std::nullopt);
}

// ---- A hub that stops answering ---------------------------------------------

// The silence limit ends the session; the close handshake that follows has
// its own short limit, so a hub that no longer answers holds up neither the
// next session nor shutdown.
TEST_F(PoolSessionFlow, AHubThatStopsAnsweringHoldsUpNeitherTheNextSessionNorShutdown) {
    ASSERT_NO_FATAL_FAILURE(start(
        {.timing = {.ping = 300ms, .silence = WholeSecs(1), .handshake = 500ms, .close = 200ms}}));
    auto hello = hub.wait_received("hello", 10s);
    ASSERT_TRUE(hello);

    ASSERT_TRUE(hub.command("silence"));
    ASSERT_TRUE(wait_until(
        [&] { return log_count({"Pool session ended error=no word from the hub in 1 s"}) >= 1; },
        6s))
        << "the node took more than a few seconds to give up on a silent hub";

    const std::size_t from = mark();
    ASSERT_TRUE(hub.command("speak"));
    auto next = wait_new_hello(hub, hello->conn, from);
    ASSERT_TRUE(next);
    ASSERT_TRUE(hub.command("silence"));
    EXPECT_TRUE(stop(5s)) << "shutdown waited for a silent hub";
}

}  // namespace
