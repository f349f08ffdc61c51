#include "runtime/task.hpp"

#include <exception>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "runtime/boundary.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace velnor::runtime {

namespace asio = boost::asio;

namespace detail {

struct TaskState {
    TaskState() : done(make_watch<bool>(false).first) {}

    asio::any_io_executor strand;
    // Touched only on `strand`: a cancellation signal is not thread-safe.
    asio::cancellation_signal signal;
    WatchSender<bool> done;
};

}  // namespace detail

namespace {

constexpr std::string_view kTaskLogTarget = "velnor_node::pool";

// Marks the task ended however its frame goes: return, exception, abort, or
// the runtime dropping the frame at shutdown, even before it first ran (a
// coroutine's parameters live in its frame).
struct MarkDone {
    explicit MarkDone(std::shared_ptr<detail::TaskState> s) : state(std::move(s)) {}
    MarkDone(MarkDone&& other) noexcept : state(std::move(other.state)) {}
    MarkDone(const MarkDone&) = delete;
    MarkDone& operator=(const MarkDone&) = delete;
    MarkDone& operator=(MarkDone&&) = delete;
    ~MarkDone() {
        if (state) {
            state->done.send(true);
        }
    }
    std::shared_ptr<detail::TaskState> state;
};

asio::awaitable<void> run_marked([[maybe_unused]] MarkDone mark, asio::awaitable<void> task) {
    co_await std::move(task);
}

}  // namespace

bool TaskHandle::is_finished() const {
    return state_->done.borrow();
}

void TaskHandle::abort() const {
    auto state = state_;
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> TaskHandle::join() const {
    auto rx = state_->done.subscribe();
    while (!rx.borrow()) {
        // The sender lives as long as the state we hold, so the channel
        // cannot close under us; stop anyway rather than spin if it did.
        if (!co_await rx.changed()) {
            break;
        }
    }
}

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                      std::string_view name) {
    auto state = std::make_shared<detail::TaskState>();
    state->strand = spread_strand(executor);
    // Posted, not co_spawned from here, so the task never starts inline on
    // the caller's thread. The mark rides along from now on: a runtime that
    // shuts down before the task starts still marks it ended.
    asio::post(state->strand, [state, mark = MarkDone(state), task = std::move(task),
                               name = std::string(name)]() mutable {
        // The completion handler keeps the state, and with it the signal
        // whose slot the coroutine is bound to, until after the strand has
        // finished the handler that completes the task: co_spawn still
        // touches the slot after the task's own frame (and the mark in it)
        // is gone, when a task ends without ever suspending.
        auto strand = state->strand;
        auto slot = state->signal.slot();
        asio::co_spawn(strand, run_marked(std::move(mark), std::move(task)),
                       asio::bind_cancellation_slot(
                           slot, [state = std::move(state), strand,
                                  name = std::move(name)](std::exception_ptr error) mutable {
                               if (error && !is_abort(error)) {
                                   LOG_ERROR(kTaskLogTarget, "Task failed", log::kv("task", name),
                                             log::kv("error", describe_exception(error)));
                               }
                               asio::post(strand, [keep = std::move(state)] {});
                           }));
    });
    return TaskHandle(std::move(state));
}

}  // namespace velnor::runtime
