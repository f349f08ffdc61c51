// The whole pool run started and stopped many times in one process, the
// stop landing at a different point of the start-up each time: the lock,
// the probes, the store, the first session's connect, the wait between
// sessions. Run under the sanitizers, this shows that no task outlives
// what it uses when a run ends early.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child_process.hpp"
#include "engine_test_support.hpp"
#include "pool/run.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::node::AppError;
using velnor::node::pool::PoolEnvironment;
using velnor::node::pool::PoolRunTiming;
using velnor::node::pool::run_pool_node;

asio::awaitable<void> cancel_after(std::chrono::microseconds delay,
                                   velnor::runtime::CancellationToken token) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    token.cancel();
}

TEST(PoolRunCycles, StopsCleanlyWhereverTheStopLands) {
    velnor::testing::TempDir dir;
    velnor::testing::LogCapture quiet;
    velnor::config::NodeConfig cfg;
    cfg.name = "cycle-node";
    // Nothing listens there: every session fails at once and waits.
    cfg.coordinator_url = "http://127.0.0.1:" + std::to_string(velnor::testing::free_port());
    cfg.pool.enabled = true;
    cfg.pool.state_dir = dir.path / "state";
    cfg.pool.engine_dir = dir.path / "no-engines";
    cfg.pool.local_api_port = velnor::testing::free_port();
    PoolEnvironment env;
    env.fake_power_file = dir.path / "power";
    env.fake_memory_file = dir.path / "memory";
    PoolRunTiming timing;
    timing.backoff = {5ms, 10ms, 59s};

    constexpr int kCycles = 200;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        auto built = velnor::runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 2});
        ASSERT_TRUE(built) << built.error();
        velnor::runtime::CancellationToken shutdown;
        // From at once to a few tens of milliseconds, in 250 µs steps.
        const auto delay = std::chrono::microseconds((cycle % 120) * 250);
        built->spawn(cancel_after(delay, shutdown), "stop");
        auto result = built->run_main(run_pool_node(cfg, env, shutdown, timing));
        ASSERT_TRUE(result) << "cycle " << cycle << ": "
                            << velnor::node::diagnostic(result.error());
    }
}

}  // namespace
