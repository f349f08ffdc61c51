// A handle to a task that someone must be able to stop or wait for: an
// assignment's task, a prefetch, a metrics poller.
//
//   TaskHandle task = spawn_task(executor, handle_assignment(...), "assignment");
//   task.abort();            // ends it at its next suspension point
//   co_await task.join();    // returns once it has ended, however it ended
//
// The task runs on a strand of its own, as every task of the runtime does.
// Dropping the handle neither stops nor detaches anything: the task runs on.
// An exception escaping the task is logged, as for runtime::spawn.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velnor::runtime {

namespace detail {
struct TaskState;
}

class TaskHandle {
  public:
    // True once the task has ended (returned, thrown, aborted or dropped by
    // the runtime's shutdown).
    bool is_finished() const;

    // Asks the task to end: its current or next wait ends with
    // operation_aborted. Safe from any thread, also after it has ended.
    void abort() const;

    // Waits until the task has ended. Throws operation_aborted when this
    // wait itself is cancelled.
    boost::asio::awaitable<void> join() const;

  private:
    friend TaskHandle spawn_task(const boost::asio::any_io_executor& executor,
                                 boost::asio::awaitable<void> task, std::string_view name);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a new strand of the runtime's next loop in turn, as
// `spawn` does.
TaskHandle spawn_task(const boost::asio::any_io_executor& executor,
                      boost::asio::awaitable<void> task, std::string_view name = "task");

}  // namespace velnor::runtime
