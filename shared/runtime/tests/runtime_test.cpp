// The Runtime itself: building it, run_main, detached tasks, what happens to
// tasks still running at the end, and the blocking pool.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/sysinfo.hpp"
#include "runtime/blocking.hpp"
#include "runtime/boundary.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/notify.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

namespace velnor::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using testing::Countdown;
using testing::run_on_runtime;

Runtime build(std::size_t workers = 4, std::size_t blocking = 2) {
    auto built = Runtime::build({.worker_threads = workers, .blocking_threads = blocking});
    if (!built) {
        ADD_FAILURE() << built.error();
        std::abort();
    }
    return std::move(built).value();
}

// ---- run_main ---------------------------------------------------------------

awaitable<int> forty_two() {
    co_return 42;
}

awaitable<int> fail_inside() {
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    throw std::runtime_error("main failed");
}

// No default constructor: run_main must not need one.
struct Exit {
    explicit Exit(int c) : code(c) {}
    int code;
};

awaitable<Exit> exit_code() {
    co_return Exit(3);
}

awaitable<void> nothing() {
    co_return;
}

TEST(Runtime, RunMainGivesMainsValueOrRethrows) {
    EXPECT_EQ(build().run_main(forty_two()), 42);
    EXPECT_EQ(build().run_main(exit_code()).code, 3);
    build().run_main(nothing());
    EXPECT_THROW(
        {
            try {
                build().run_main(fail_inside());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "main failed");
                throw;
            }
        },
        std::runtime_error);
}

TEST(Runtime, BuildsOneEventThreadPerLogicalProcessorByDefault) {
    auto built = Runtime::build();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->worker_threads(), velnor::sysinfo::logical_cpu_count().value_or(1));
}

// A process pinned to some processors (taskset, a container's cpuset) runs
// no more event threads than it has processors to run them on.
TEST(Runtime, SizesItsEventThreadsFromTheAffinityMask) {
    std::size_t threads = 0;
    bool pinned = false;
    // A thread of its own: the mask set here is the thread's, and the
    // threads the runtime starts inherit it.
    std::thread([&] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (::sched_getaffinity(0, sizeof(mask), &mask) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned = ::sched_setaffinity(0, sizeof(one), &one) == 0;
        if (!pinned)
            return;
        auto built = Runtime::build();
        if (built)
            threads = built->worker_threads();
    }).join();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(threads, 1u);
}

// Each of `n` tasks holds its event thread until all `n` run at once, which
// only happens when the runtime really has `n` threads.
awaitable<void> meet(std::shared_ptr<std::atomic<int>> arrived, int n,
                     std::shared_ptr<std::atomic<int>> met, std::shared_ptr<Countdown> done) {
    arrived->fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (arrived->load() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    if (arrived->load() >= n) {
        met->fetch_add(1);
    }
    done->done();
    co_return;
}

TEST(Runtime, TasksRunInParallelOnTheEventThreads) {
    constexpr int kThreads = 4;
    auto rt = build(kThreads);
    EXPECT_EQ(rt.worker_threads(), static_cast<std::size_t>(kThreads));
    rt.run_main([]() -> awaitable<void> {
        // The main task holds one thread, so kThreads - 1 others meet.
        constexpr int kTasks = kThreads - 1;
        auto arrived = std::make_shared<std::atomic<int>>(0);
        auto met = std::make_shared<std::atomic<int>>(0);
        auto done = std::make_shared<Countdown>(kTasks);
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kTasks; ++i) {
            spawn(ex, meet(arrived, kTasks, met, done));
        }
        co_await done->wait_all();
        EXPECT_EQ(met->load(), kTasks);
    }());
}

awaitable<void> note_thread(std::shared_ptr<std::mutex> mutex,
                            std::shared_ptr<std::vector<std::thread::id>> seen,
                            std::shared_ptr<Countdown> done) {
    {
        std::lock_guard lock(*mutex);
        seen->push_back(std::this_thread::get_id());
    }
    done->done();
    co_return;
}

// New tasks go to the loops in turn, so every event thread gets work; a
// task started beside another runs on that one's loop.
TEST(Runtime, NewTasksAreSpreadOverTheLoopsAndBesideStaysOnOne) {
    static constexpr int kThreads = 4;
    auto rt = build(kThreads);
    rt.run_main([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto mutex = std::make_shared<std::mutex>();
        auto spread = std::make_shared<std::vector<std::thread::id>>();
        auto spread_done = std::make_shared<Countdown>(2 * kThreads);
        for (int i = 0; i < 2 * kThreads; ++i) {
            spawn(ex, note_thread(mutex, spread, spread_done));
        }
        co_await spread_done->wait_all();
        std::sort(spread->begin(), spread->end());
        EXPECT_EQ(std::unique(spread->begin(), spread->end()) - spread->begin(), kThreads);

        auto beside = std::make_shared<std::vector<std::thread::id>>();
        auto beside_done = std::make_shared<Countdown>(3);
        for (int i = 0; i < 3; ++i) {
            spawn_beside(ex, note_thread(mutex, beside, beside_done));
        }
        co_await beside_done->wait_all();
        for (const std::thread::id id : *beside) {
            EXPECT_EQ(id, std::this_thread::get_id());
        }
    }());
}

// Sets a flag when the frame holding it is destroyed.
struct FrameProbe {
    explicit FrameProbe(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
    FrameProbe(const FrameProbe&) = delete;
    ~FrameProbe() { flag->store(true); }
    std::shared_ptr<std::atomic<bool>> flag;
};

awaitable<void> park_on_own_token(std::shared_ptr<std::atomic<bool>> dropped) {
    FrameProbe probe(dropped);
    // Only this frame holds the token: a reference cycle between the frame
    // and the token's waiter list that shutdown must still break.
    CancellationToken token;
    co_await token.wait();
}

awaitable<void> park_on_timer(std::shared_ptr<std::atomic<bool>> dropped) {
    FrameProbe probe(dropped);
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(use_awaitable);
}

awaitable<void> park_on_notify(std::shared_ptr<std::atomic<bool>> dropped, Notify notify) {
    FrameProbe probe(dropped);
    co_await notify.notified();
}

awaitable<void> park_on_watch(std::shared_ptr<std::atomic<bool>> dropped, WatchReceiver<int> rx) {
    FrameProbe probe(dropped);
    (void)co_await rx.changed();
}

TEST(Runtime, TasksStillRunningAreDroppedWhenMainReturns) {
    std::vector<std::shared_ptr<std::atomic<bool>>> dropped;
    for (int i = 0; i < 4; ++i) {
        dropped.push_back(std::make_shared<std::atomic<bool>>(false));
    }
    // Outlive the runtime, so only its shutdown can release the waiters.
    Notify notify;
    auto [tx, rx] = make_watch(0);

    auto rt = build();
    rt.spawn(park_on_own_token(dropped[0]), "own token");
    rt.spawn(park_on_timer(dropped[1]), "timer");
    rt.spawn(park_on_notify(dropped[2], notify), "notify");
    rt.spawn(park_on_watch(dropped[3], rx), "watch");
    EXPECT_EQ(rt.run_main([]() -> awaitable<int> {
        // Give the tasks time to park.
        co_await sleep_for(20ms, CancellationToken());
        co_return 7;
    }()),
              7);
    for (std::size_t i = 0; i < dropped.size(); ++i) {
        EXPECT_TRUE(dropped[i]->load()) << "task " << i << " not dropped";
    }

    // The primitives stay usable after their waiters were dropped.
    notify.notify();
    tx.send(1);
    EXPECT_TRUE(rx.has_changed());

    // A task spawned after shutdown is dropped unstarted.
    auto late = std::make_shared<std::atomic<bool>>(false);
    rt.spawn(park_on_timer(late));
    EXPECT_FALSE(late->load());
}

awaitable<void> park_on_timer_of(std::shared_ptr<std::atomic<bool>> dropped,
                                 asio::any_io_executor other_loop,
                                 std::shared_ptr<Countdown> parking) {
    FrameProbe probe(dropped);
    asio::steady_timer timer(other_loop, 1h);
    // The wait is queued before this handler ends, and a loop stops only
    // between handlers.
    parking->done();
    co_await timer.async_wait(use_awaitable);
}

// The loops hold each other's timers and strands: a task parked on a timer
// of another loop, on each side, is dropped at shutdown without touching a
// loop already freed (the sanitizers see to that).
TEST(Runtime, TasksWaitingOnAnotherLoopAreDroppedAtShutdown) {
    auto first = std::make_shared<std::atomic<bool>>(false);
    auto second = std::make_shared<std::atomic<bool>>(false);
    auto rt = build(2);
    auto parking = std::make_shared<Countdown>(2);
    {
        // Not kept past the runtime: an executor must not outlive its loop.
        const asio::any_io_executor a = rt.make_executor();
        const asio::any_io_executor b = rt.make_executor();
        ASSERT_NE(&asio::query(a, asio::execution::context),
                  &asio::query(b, asio::execution::context));
        spawn_beside(a, park_on_timer_of(first, b, parking), "on b's timer");
        spawn_beside(b, park_on_timer_of(second, a, parking), "on a's timer");
    }
    rt.run_main([](std::shared_ptr<Countdown> parked) -> awaitable<void> {
        co_await parked->wait_all();
    }(parking));
    EXPECT_TRUE(first->load());
    EXPECT_TRUE(second->load());
}

// ---- spawn ------------------------------------------------------------------

class LogCapture {
  public:
    LogCapture() {
        log::init(
            log::Config{.filter_spec = "", .colour = false, .sink = [this](std::string_view line) {
                            std::lock_guard lock(mutex_);
                            text_ += line;
                        }});
    }
    ~LogCapture() { log::init(log::Config{}); }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    std::mutex mutex_;
    std::string text_;
};

awaitable<void> throw_after_yield(std::shared_ptr<Countdown> done) {
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    done->done();
    throw std::runtime_error("disk on fire");
}

TEST(Runtime, FailedTaskIsLoggedAndTheRestGoesOn) {
    LogCapture capture;
    auto rt = build();
    int result = rt.run_main([]() -> awaitable<int> {
        auto done = std::make_shared<Countdown>(1);
        spawn(co_await asio::this_coro::executor, throw_after_yield(done), "fire alarm");
        co_await done->wait_all();
        // Let its end be logged before main ends.
        co_await sleep_for(20ms, CancellationToken());
        co_return 1;
    }());
    EXPECT_EQ(result, 1);
    std::string logged = capture.text();
    EXPECT_NE(logged.find("Task failed"), std::string::npos) << logged;
    EXPECT_NE(logged.find("fire alarm"), std::string::npos) << logged;
    EXPECT_NE(logged.find("disk on fire"), std::string::npos) << logged;
}

// ---- caught_at_boundary -------------------------------------------------------

awaitable<int> aborted_wait() {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return 0;
}

TEST(Runtime, CaughtAtBoundaryLogsWhatItTurnsIntoAValue) {
    LogCapture capture;
    auto rt = build();
    rt.run_main([]() -> awaitable<void> {
        auto adding = run_blocking([] { return 2; });
        EXPECT_EQ(co_await caught_at_boundary("t::fine", "adding", std::move(adding)), 2);

        auto reading = run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
        EXPECT_EQ(co_await caught_at_boundary("t::disk", "reading the disk", std::move(reading)),
                  std::nullopt);

        auto writing = run_blocking([] { throw std::runtime_error("disk full"); });
        EXPECT_FALSE(
            co_await caught_at_boundary("t::disk", "writing the disk", std::move(writing)));

        auto stopped = aborted_wait();
        EXPECT_EQ(co_await caught_at_boundary("t::stop", "waiting", std::move(stopped)),
                  std::nullopt);
    }());
    const std::string logged = capture.text();
    std::vector<std::string> warnings;
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Failed at a task boundary") != std::string::npos)
            warnings.push_back(line);
    }
    // One warning per exception, with its target, what was being done and
    // its text; the aborted wait is a stop, not a failure.
    ASSERT_EQ(warnings.size(), 2u) << logged;
    for (const auto& [line, doing, error] :
         {std::tuple{warnings[0], "reading the disk", "disk on fire"},
          std::tuple{warnings[1], "writing the disk", "disk full"}}) {
        EXPECT_NE(line.find("WARN"), std::string::npos) << line;
        EXPECT_NE(line.find("t::disk"), std::string::npos) << line;
        EXPECT_NE(line.find(doing), std::string::npos) << line;
        EXPECT_NE(line.find(error), std::string::npos) << line;
    }
    EXPECT_EQ(logged.find("t::fine"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("t::stop"), std::string::npos) << logged;
}

// ---- run_blocking -----------------------------------------------------------

TEST(Runtime, RunBlockingRunsOffTheEventThreadsAndResumesOnThem) {
    auto rt = build();
    asio::io_context* io = &rt.io_context();
    rt.run_main([](asio::io_context* io) -> awaitable<void> {
        const auto caller = std::this_thread::get_id();
        EXPECT_TRUE(io->get_executor().running_in_this_thread());

        auto where = co_await run_blocking([io] {
            return std::make_pair(std::this_thread::get_id(),
                                  io->get_executor().running_in_this_thread());
        });
        EXPECT_NE(where.first, caller);
        EXPECT_FALSE(where.second) << "blocking job ran on an event thread";
        EXPECT_TRUE(io->get_executor().running_in_this_thread());

        // Move-only results, void jobs, and exceptions.
        auto boxed = co_await run_blocking([] { return std::make_unique<int>(5); });
        EXPECT_EQ(*boxed, 5);
        int side = 0;
        co_await run_blocking([&side] { side = 9; });
        EXPECT_EQ(side, 9);
        bool threw = false;
        try {
            co_await run_blocking([]() -> int { throw std::invalid_argument("bad block"); });
        } catch (const std::invalid_argument& e) {
            threw = std::string(e.what()) == "bad block";
        }
        EXPECT_TRUE(threw);
        EXPECT_TRUE(io->get_executor().running_in_this_thread());
    }(io));
}

TEST(Runtime, CancelledRunBlockingReturnsWithoutWaitingForTheJob) {
    auto rt = build();
    rt.run_main([]() -> awaitable<void> {
        auto release = std::make_shared<std::promise<void>>();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        CancellationToken token;
        std::thread canceller([token] {
            std::this_thread::sleep_for(5ms);
            token.cancel();
        });
        auto job = [gate = release->get_future().share(), finished] {
            gate.wait();
            finished->store(true);
            return 1;
        };
        auto r = co_await with_cancel(token, run_blocking(job));
        canceller.join();
        EXPECT_EQ(r, std::nullopt);
        EXPECT_FALSE(finished->load());
        release->set_value();  // shutdown waits for the job
    }());
}

// Jobs that hold their thread until `open` is set; counts those running.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    int most = 0;

    // Told of each job that starts, for a task that waits for them.
    Notify arrived;

    void pass() {
        std::unique_lock lock(mutex);
        ++running;
        most = std::max(most, running);
        arrived.notify();
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        --running;
    }
    int now_running() {
        std::lock_guard lock(mutex);
        return running;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Waits without holding the event thread: tasks of this loop must run.
awaitable<void> running_reaches(Gate& gate, int n) {
    while (gate.now_running() < n) {
        co_await gate.arrived.notified();
    }
}

awaitable<bool> threads_become(asio::io_context* io, std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
        if (detail::blocking_pool_threads(*io) == n) {
            co_return true;
        }
        co_await testing::sleep(10ms);
    }
    co_return false;
}

TEST(Runtime, BlockingPoolGrowsWithTheWorkUpToItsCapAndShrinksWhenIdle) {
    auto built =
        Runtime::build({.worker_threads = 2, .blocking_threads = 3, .blocking_idle_exit = 100ms});
    ASSERT_TRUE(built);
    asio::io_context* io = &built->io_context();
    built->run_main([](asio::io_context* io) -> awaitable<void> {
        // No thread before the first job.
        EXPECT_EQ(detail::blocking_pool_threads(*io), 0u);
        // Jobs one after another share one thread.
        for (int i = 0; i < 5; ++i) {
            co_await run_blocking([] {});
        }
        EXPECT_EQ(detail::blocking_pool_threads(*io), 1u);

        // Four jobs that hold their threads: three run at once, the fourth
        // waits for a free thread instead of a fourth one.
        auto gate = std::make_shared<Gate>();
        Countdown finished(4);
        // Lambdas with captures that own something are named before they go
        // to run_blocking: g++ 12 destroys a temporary one twice.
        auto hold = [](std::shared_ptr<Gate> g, Countdown& f) -> awaitable<void> {
            auto pass = [g] { g->pass(); };
            co_await run_blocking(pass);
            f.done();
        };
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 4; ++i) {
            runtime::spawn(ex, hold(gate, finished));
        }
        co_await running_reaches(*gate, 3);
        EXPECT_EQ(detail::blocking_pool_threads(*io), 3u);
        gate->release();
        co_await finished.wait_all();
        EXPECT_EQ(gate->most, 3);
        EXPECT_LE(detail::blocking_pool_threads(*io), 3u);

        // Idle threads end; a later job starts one again.
        EXPECT_TRUE(co_await threads_become(io, 0));
        EXPECT_EQ(co_await run_blocking([] { return 7; }), 7);
        EXPECT_EQ(detail::blocking_pool_threads(*io), 1u);
    }(io));
}

// A job that takes the pool's stop token hears the shutdown before the
// runtime waits for it; one that does not is waited for to its end.
TEST(Runtime, ShutdownRaisesTheBlockingStopTokenBeforeWaitingForTheJobs) {
    auto heard = std::make_shared<std::atomic<bool>>(false);
    auto plain_done = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<int>>(0);
    auto rt = build(2, 4);
    rt.run_main([](std::shared_ptr<std::atomic<bool>> heard,
                   std::shared_ptr<std::atomic<bool>> plain_done,
                   std::shared_ptr<std::atomic<int>> started) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        runtime::spawn(ex,
                       [](std::shared_ptr<std::atomic<bool>> heard,
                          std::shared_ptr<std::atomic<int>> started) -> awaitable<void> {
                           auto wait_for_stop = [heard, started](std::stop_token stopping) {
                               std::mutex m;
                               std::condition_variable_any cv;
                               std::unique_lock lock(m);
                               started->fetch_add(1);
                               // Long past any test's patience unless the token comes.
                               cv.wait_for(lock, stopping, 60s, [] { return false; });
                               heard->store(stopping.stop_requested());
                           };
                           co_await run_blocking(wait_for_stop);
                       }(heard, started));
        runtime::spawn(ex,
                       [](std::shared_ptr<std::atomic<bool>> done,
                          std::shared_ptr<std::atomic<int>> started) -> awaitable<void> {
                           auto finish = [done, started] {
                               started->fetch_add(1);
                               std::this_thread::sleep_for(200ms);
                               done->store(true);
                           };
                           co_await run_blocking(finish);
                       }(plain_done, started));
        while (started->load() < 2) {
            co_await testing::sleep(1ms);
        }
    }(heard, plain_done, started));
    EXPECT_TRUE(heard->load());
    EXPECT_TRUE(plain_done->load());
}

}  // namespace
}  // namespace velnor::runtime
