// The process's asynchronous runtime: an event loop (io_context) per logical
// processor, each run by a thread of its own, plus one pool for blocking
// work shared by all of them.
//
//   auto built = Runtime::build();
//   if (!built) { print "Failed building the Runtime" and built.error(); }
//   int code = built->run_main(async_main(args));
//
// Every task runs on a strand of its own, on one of the loops: its code
// never runs on two threads at once, while different tasks run in parallel.
// New tasks are spread over the loops in turn; what must stay with a
// connection (the pumps of a link, the streams of a QUIC connection) is
// started beside it, on its loop, so that a message crosses no thread on
// its way through the node. That is also what makes
// the awaitable operators (`a || b`) safe here, since their branches and
// their cancellation run on the strand of the task that awaits them. Start
// tasks with `spawn`, not with a bare co_spawn on the io_context (a co_spawn
// on the task's own executor is fine: it shares the task's strand).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/result.hpp"

namespace boost::asio {
class io_context;
}

namespace velnor::runtime {

struct RuntimeOptions {
    std::size_t worker_threads = 0;    // event threads; 0: one per logical processor
    std::size_t blocking_threads = 0;  // blocking pool's cap; 0: kDefaultBlockingThreads
    // How long an idle blocking thread waits for work before it ends; 0:
    // kBlockingIdleExit.
    std::chrono::milliseconds blocking_idle_exit{0};
};

class Runtime {
  public:
    // Starts the threads. Fails with the system's error text when the
    // io_context or a thread cannot be created.
    static Result<Runtime, std::string> build(RuntimeOptions options = {});

    Runtime(Runtime&&) noexcept;
    Runtime& operator=(Runtime&&) noexcept;
    ~Runtime();  // shuts down, as shutdown() does

    // Runs `main` as a task, blocks the calling thread until it completes,
    // then shuts the runtime down and returns main's value (or rethrows the
    // exception that escaped it). Call once, from a thread of your own.
    template <typename T>
    T run_main(boost::asio::awaitable<T> main);

    // Starts a detached task. An exception escaping it is logged; it does not
    // end the process. After shutdown the task is dropped unstarted.
    void spawn(boost::asio::awaitable<void> task, std::string_view name = "task");

    // A new strand of the next loop in turn: the executor of one task.
    boost::asio::any_io_executor make_executor();

    // The first loop (for tests that need an io_context of the runtime).
    boost::asio::io_context& io_context();
    std::size_t worker_threads() const;

    // Stops the event threads, raises the blocking pool's stop token and
    // waits for running blocking jobs, and drops every task still running
    // (their frames are destroyed). Idempotent; must not be called from a
    // thread of the runtime.
    void shutdown();

  private:
    struct Impl;
    explicit Runtime(std::unique_ptr<Impl> impl);

    template <typename T>
    static boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> main,
                                                    std::optional<T>* out) {
        out->emplace(co_await std::move(main));
    }
    // Spawns `main` and blocks until it has completed; rethrows nothing.
    std::exception_ptr block_on(boost::asio::awaitable<void> main);

    std::unique_ptr<Impl> impl_;
};

// Starts a detached task on a new strand of the runtime's next loop in turn
// (`executor` names the runtime; an executor of another io_context gets a
// new strand of that one); for tasks that start other tasks (`co_await
// this_coro::executor`). Exceptions are logged as with Runtime::spawn.
void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
           std::string_view name = "task");

// The same on a new strand of `executor`'s own loop: for a task that works
// with the sockets and strands of that loop.
void spawn_beside(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                  std::string_view name = "task");

// A new strand directly over `executor`'s io_context, not over the caller's
// strand: a strand of a strand would serialise the new task with its parent.
boost::asio::any_io_executor fresh_strand(const boost::asio::any_io_executor& executor);

// A new strand of the next loop in turn of the runtime `executor` belongs
// to; `fresh_strand` for an io_context no runtime built.
boost::asio::any_io_executor spread_strand(const boost::asio::any_io_executor& executor);

// The text of an exception a task ended with, for its log line.
std::string describe_exception(const std::exception_ptr& error);

template <typename T>
T Runtime::run_main(boost::asio::awaitable<T> main) {
    if constexpr (std::is_void_v<T>) {
        if (auto error = block_on(std::move(main))) {
            std::rethrow_exception(error);
        }
    } else {
        std::optional<T> value;
        if (auto error = block_on(keep_result(std::move(main), &value))) {
            std::rethrow_exception(error);
        }
        return std::move(*value);
    }
}

}  // namespace velnor::runtime
