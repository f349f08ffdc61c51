/*
 * Checks the telemetry a node reports, from its parts up to the whole. Table rows and strings test
 * the state text and the line filter, log files in a temporary folder test the tail that is
 * picked, cleaned and shortened, and build_telemetry is then run on sessions made around a
 * ContextFixture. TelemetryNode points HOME at its own folder so that masking can be predicted; as
 * that variable belongs to the whole process, it is put back after each test.
 */
#include "pool/session/telemetry.hpp"
#include "pool/roles/start_role.hpp"

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context_test_support.hpp"
#include "engine_test_support.hpp"
#include "pool/node/state_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velnor::node::pool;
using velnor::protocol::EngineState;
using velnor::testing::ContextFixture;
using velnor::testing::TempDir;
using velnor::testing::write_text;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Role and state are the parts the tests vary. A role with an empty state stands for an engine
// that has been given a role but has not reported yet.
EngineStatus with_role(std::optional<std::string> role, std::optional<EngineState> state) {
    EngineStatus s;
    s.connected = true;
    s.generation = 3;
    s.role = std::move(role);
    s.model_id = "m";
    s.state = std::move(state);
    return s;
}

// The pause reason shows only while there is no role; a role without a state still reads as
// waiting. For downloads, {42, 100} gives 42%. A total of 0 counts as 1, so {7, 0} gives 700%.
// With kMax of kMax the expected 1% is what a product held at the 64-bit maximum gives when
// divided by that maximum; a wrapped product would give 0%.
TEST(TelemetryState, Table) {
    const std::optional<std::string_view> none;
    const struct {
        EngineStatus status;
        std::optional<std::string_view> pause;
        std::string want;
    } cases[] = {
        {EngineStatus{}, none, "waiting for a place in a copy"},
        {EngineStatus{}, "on_battery", "paused (on_battery)"},
        {with_role("worker", std::nullopt), "on_battery", "waiting for a place in a copy"},
        {with_role("worker", EngineState{EngineState::Downloading{42, 100}}), none,
         "worker: downloading 42%"},
        {with_role("worker", EngineState{EngineState::Downloading{7, 0}}), none,
         "worker: downloading 700%"},
        {with_role("head", EngineState{EngineState::Downloading{kMax, kMax}}), none,
         "head: downloading 1%"},
        {with_role("head", EngineState{EngineState::Ready{}}), none, "head: ready"},
        {with_role("worker", EngineState{EngineState::Starting{}}), none, "worker: starting"},
        {with_role("worker", EngineState{EngineState::Stopped{}}), none, "worker: stopped"},
        {with_role("worker", EngineState{EngineState::Failed{"port taken"}}), none,
         "worker: failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(telemetry_state_text(c.status, c.pause), c.want);
    }
}

// One "\r" goes with the line end, so "b\r\r\n" keeps its first "\r", while lines of blanks alone
// disappear.
TEST(LastLines, BlankLinesDroppedLastKept) {
    EXPECT_EQ(last_lines("a\r\n\n  \t\r\nb\r\r\nc", 20),
              (std::vector<std::string>{"a", "b\r", "c"}));
    std::string many;
    for (int i = 0; i < 30; ++i) {
        many += "line " + std::to_string(i) + "\n\n";
    }
    auto kept = last_lines(many, 20);
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front(), "line 10");
    EXPECT_EQ(kept.back(), "line 29");
    EXPECT_TRUE(last_lines("", 20).empty());
}

struct LogsFolder : ::testing::Test {
    TempDir dir;
    fs::path logs = dir.path / "logs";
    void SetUp() override { fs::create_directories(logs); }
};

TEST_F(LogsFolder, NoLogNoLines) {
    // An empty logs folder and a missing one both give no lines rather than an error.
    EXPECT_TRUE(engine_log_tail(logs, std::nullopt).empty());
    EXPECT_TRUE(engine_log_tail(dir.path / "missing", std::nullopt).empty());
}

TEST_F(LogsFolder, CleansMasksAndCuts) {
    std::string text;
    for (int i = 0; i < 10; ++i) {
        // Each line carries colour codes, a path under the home folder and a blank line after it,
        // so one log tests the cleaning, the masking and the filter together.
        text += "\x1b[32mline " + std::to_string(i) + "\x1b[0m loaded /home/ann/.velnor/m.gguf\n\n";
    }
    // The 300 characters come back cut to 200.
    text += std::string(300, 'x') + "\n";
    write_text(logs / "engine-worker.log", text);
    auto lines = engine_log_tail(logs, "/home/ann");
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "line 0 loaded ~/.velnor/m.gguf");
    EXPECT_EQ(lines[9], "line 9 loaded ~/.velnor/m.gguf");
    EXPECT_EQ(lines[10], std::string(200, 'x'));
}

TEST_F(LogsFolder, ReadsOnlyTheTailOfALargeLog) {
    std::string text;
    for (int i = 0; i < 5000; ++i) {
        text += "engine line number " + std::to_string(i) + "\n";
    }
    // Guards the premise of the test: the log, about 119,000 bytes, must be several times larger
    // than 16,384 bytes.
    ASSERT_GT(text.size(), 16'384u * 4);
    write_text(logs / "engine-head.log", text);
    auto lines = engine_log_tail(logs, std::nullopt);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "engine line number 4980");
    EXPECT_EQ(lines.back(), "engine line number 4999");
}

TEST_F(LogsFolder, NewestLogWinsWorkerOnATie) {
    write_text(logs / "engine-head.log", "from head\n");
    write_text(logs / "engine-worker.log", "from worker\n");
    const auto t = fs::file_time_type::clock::now();
    fs::last_write_time(logs / "engine-head.log", t);
    // Explicit times decide the winner here, since the order of writing may not show in the
    // timestamps.
    fs::last_write_time(logs / "engine-worker.log", t - 10s);
    EXPECT_EQ(engine_log_tail(logs, std::nullopt), std::vector<std::string>{"from head"});
    fs::last_write_time(logs / "engine-worker.log", t);
    EXPECT_EQ(engine_log_tail(logs, std::nullopt), std::vector<std::string>{"from worker"});
}

// The whole report from a running node's records.
struct TelemetryNode : ::testing::Test {
    ContextFixture f;
    std::optional<std::string> old_home;

    void SetUp() override {
        if (const char* h = std::getenv("HOME")) {
            // The value is copied at once, because setenv may invalidate the pointer getenv
            // returned.
            old_home = h;
        }
        ::setenv("HOME", f.dir.path.c_str(), 1);
    }
    // HOME is removed again if it was not set before, so later tests see the environment they
    // started with.
    void TearDown() override {
        if (old_home) {
            ::setenv("HOME", old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    // Builds a new session around the same context on each call, so a test can change f between
    // two reports.
    std::shared_ptr<SessionContext> session() {
        SessionContextInit init;
        init.roles = velnor::node::pool::roles::engine_role_runtime();
        init.ctx = f.ctx;
        return make_session_context(std::move(init));
    }
};

TEST_F(TelemetryNode, WaitingOrPausedWithoutARole) {
    auto report = build_telemetry(*session());
    EXPECT_EQ(report.state, "waiting for a place in a copy");
    EXPECT_TRUE(report.engine_log.empty());
    EXPECT_TRUE(report.models.empty());
    EXPECT_LT(report.uptime_secs, 3600u);

    // The context is the same as above; the power change alone turns the waiting text into the
    // paused one.
    f.set_power(true, false);
    EXPECT_EQ(build_telemetry(*session()).state, "paused (on_battery)");
}

TEST_F(TelemetryNode, RoleStateAndMaskedLog) {
    f.ctx->engine.set(with_role("worker", EngineState{EngineState::Downloading{1, 4}}));
    fs::create_directories(logs_dir(f.dir.path));
    // HOME equals f.dir.path during this test, so the folder's path must come out as "~".
    write_text(logs_dir(f.dir.path) / "engine-worker.log",
               "model at " + f.dir.path.string() + "/models/x\n");
    auto report = build_telemetry(*session());
    EXPECT_EQ(report.state, "worker: downloading 25%");
    EXPECT_EQ(report.engine_log, std::vector<std::string>{"model at ~/models/x"});
    EXPECT_GT(report.free_ram_bytes, 0u);  // this machine's own figure
}

// Each context counts its own uptime: two nodes in one process started two
// hours apart report two hours apart.
TEST(TelemetryUptime, CountsFromTheContextsOwnStart) {
    const auto now = std::chrono::steady_clock::now();
    using velnor::testing::cuda_machine;
    using velnor::testing::kGiB;
    using velnor::testing::lending_settings;
    // The start time is handed in, so two hours of uptime need no waiting.
    ContextFixture early(lending_settings(), cuda_machine(8 * kGiB), 32 * kGiB, now - 2h);
    ContextFixture late(lending_settings(), cuda_machine(8 * kGiB), 32 * kGiB, now);
    auto report_of = [](ContextFixture& f) {
        SessionContextInit init;
        init.roles = velnor::node::pool::roles::engine_role_runtime();
        init.ctx = f.ctx;
        return build_telemetry(*make_session_context(std::move(init)));
    };
    const std::uint64_t early_up = report_of(early).uptime_secs;
    const std::uint64_t late_up = report_of(late).uptime_secs;
    EXPECT_GE(early_up, 7200u);
    EXPECT_LT(late_up, 60u);
    // The early context is read first, so time passing between the two reads shrinks the
    // difference; 7190 leaves ten seconds for that below the full 7200.
    EXPECT_GE(early_up - late_up, 7190u);
}

}  // namespace
