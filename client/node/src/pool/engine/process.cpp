/*
 * Starts an engine process and moves its child object into one supervisor coroutine, which waits
 * for the process to exit or for a token to be cancelled. The handle given to the caller holds
 * that token and two watch channels: one carries the end text, the other carries no news and only
 * closes when the supervisor is gone. At the end the supervisor removes the pid file, then
 * publishes the text, then lets the second channel close, so a waiter for the text can wake before
 * stop_engine returns.
 */
#include "pool/engine/process.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "pool/engine/files.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using ExitSender = runtime::WatchSender<std::optional<std::string>>;

// Removes the pid file when the supervisor ends, also when the runtime
// drops its frame at shutdown (the child is killed then too).
struct PidFileGuard {
    fs::path path;
    // Runs twice on a normal end, by the explicit call and again from the destructor; a file
    // already gone is no error, and the error code keeps a failed removal from throwing.
    void remove() const {
        std::error_code ec;
        fs::remove(path, ec);
    }
    ~PidFileGuard() { remove(); }
};

asio::awaitable<void> watch_engine(runtime::ChildProcess child, fs::path pid_file, ExitSender exit,
                                   runtime::WatchSender<bool> alive, std::string role,
                                   runtime::CancellationToken stop) {
    using namespace asio::experimental::awaitable_operators;
    PidFileGuard guard{std::move(pid_file)};
    (void)alive;  // held until this task ends; its closing tells stop_engine

    auto exited = child.wait_exit();
    auto stopped = stop.wait();
    // Whichever finishes first cancels the other wait. Index 0 means the process ended by itself,
    // index 1 that the token was cancelled.
    auto first = co_await (std::move(exited) || std::move(stopped));
    std::string end;
    if (first.index() == 0) {
        const runtime::ExitResult& r = std::get<0>(first);
        end = r ? fmt::format("{} exited: {}", role, runtime::display(*r))
                : fmt::format("{} wait failed: {}", role, platform::display(r.error()));
        LOG_WARN(kLogTarget, "Engine exited on its own", log::kv("r", end));
    } else {
        (void)child.kill();
        (void)co_await child.wait_exit();
        // The results of the kill and of the wait after it are dropped, so a requested stop gives
        // this text however the process ended.
        end = fmt::format("{} stopped", role);
    }
    // Gone before anyone hears of the end, so a waiter never sees a pid
    // file of an engine that has ended.
    guard.remove();
    exit.send(std::move(end));
}

}  // namespace

struct EngineHandleAccess {
    static EngineHandle make(std::string role, std::uint64_t generation, int pid,
                             runtime::CancellationToken stop,
                             runtime::WatchReceiver<std::optional<std::string>> exit,
                             runtime::WatchReceiver<bool> supervisor) {
        return EngineHandle(std::move(role), generation, pid, std::move(stop), std::move(exit),
                            std::move(supervisor));
    }
    // Empties the handle's token as it takes it, so the destructor finds nothing left to cancel.
    static std::optional<runtime::CancellationToken> take_stop(EngineHandle& h) {
        return std::exchange(h.stop_, std::nullopt);
    }
    static runtime::WatchReceiver<bool> supervisor(const EngineHandle& h) { return h.supervisor_; }
    static runtime::WatchReceiver<std::optional<std::string>> exit(const EngineHandle& h) {
        return h.exit_;
    }
};

EngineHandle::EngineHandle(std::string role, std::uint64_t generation, int pid,
                           runtime::CancellationToken stop,
                           runtime::WatchReceiver<std::optional<std::string>> exit,
                           runtime::WatchReceiver<bool> supervisor)
    : stop_(std::move(stop)),
      role_(std::move(role)),
      generation_(generation),
      pid_(pid),
      exit_(std::move(exit)),
      supervisor_(std::move(supervisor)) {}

// The token is exchanged for nothing, not just moved: a moved-from optional still counts as
// holding a value, and the old handle's destructor would then cancel the token of an engine that
// now belongs to this handle.
EngineHandle::EngineHandle(EngineHandle&& other) noexcept
    : stop_(std::exchange(other.stop_, std::nullopt)),
      role_(std::move(other.role_)),
      generation_(other.generation_),
      pid_(other.pid_),
      exit_(other.exit_),
      supervisor_(other.supervisor_) {}

EngineHandle& EngineHandle::operator=(EngineHandle&& other) noexcept {
    if (this != &other) {
        // The engine held so far is told to stop before its token is overwritten; nothing here
        // waits for its end.
        if (stop_) {
            stop_->cancel();
        }
        stop_ = std::exchange(other.stop_, std::nullopt);
        role_ = std::move(other.role_);
        generation_ = other.generation_;
        pid_ = other.pid_;
        exit_ = other.exit_;
        supervisor_ = other.supervisor_;
    }
    return *this;
}

EngineHandle::~EngineHandle() {
    if (stop_) {
        stop_->cancel();
    }
}

asio::awaitable<Result<EngineHandle, std::string>> spawn_engine(SpawnRequest request) {
    // Only a program with a pin is checked, through run_blocking to keep the work off this
    // coroutine's executor. A refusal returns before the log is rotated or a process started.
    if (request.program.pin) {
        auto check = [program = request.program] { return check_engine_pin(program); };
        Status<std::string> pinned = co_await runtime::run_blocking(check);
        if (!pinned) {
            co_return Err(std::move(pinned).error());
        }
    }

    // Comes before the spawn, which has the child append to this path. A log of 25,000,000 bytes
    // is above the limit of 20,971,520 and moves aside, so the engine begins a new one.
    rotate_engine_log(request.log_path, kEngineLogLimit);

    runtime::ProcessOptions options;
    options.program = request.program.path;
    options.args = std::move(request.args);
    options.env = std::move(request.env);
    options.stdin_from = runtime::NullDevice{};
    options.stdout_to = runtime::AppendFile{request.log_path};
    options.stderr_to = runtime::SameAsStdout{};
    options.lower_priority = true;
    auto child = runtime::ChildProcess::spawn(std::move(options));
    if (!child) {
        co_return Err(platform::display(child.error()));
    }
    const int pid = child->pid();
    LOG_INFO(kLogTarget, "Engine started", log::kv("generation", request.generation),
             log::kv("role", request.role), log::kv("pid", pid),
             log::kv("program", request.program.path.string()));

    // A failed write is ignored: the engine runs on, but kill_leftover_engines then has no pid
    // file to find it by in a later run.
    const fs::path pid_file = pid_file_for(request.log_path);
    (void)platform::write_file(pid_file, std::to_string(pid));

    auto [exit_tx, exit_rx] = runtime::make_watch<std::optional<std::string>>(std::nullopt);
    auto [alive_tx, alive_rx] = runtime::make_watch<bool>(true);
    runtime::CancellationToken stop;
    auto ex = co_await asio::this_coro::executor;
    runtime::spawn(ex,
                   watch_engine(std::move(*child), pid_file, std::move(exit_tx),
                                std::move(alive_tx), request.role, stop),
                   "engine supervisor");
    co_return EngineHandleAccess::make(std::move(request.role), request.generation, pid,
                                       std::move(stop), std::move(exit_rx), std::move(alive_rx));
}

asio::awaitable<void> stop_engine(EngineHandle handle) {
    if (auto stop = EngineHandleAccess::take_stop(handle)) {
        stop->cancel();
    }
    runtime::WatchReceiver<bool> supervisor = EngineHandleAccess::supervisor(handle);
    // Nothing is ever sent on this channel, so the loop ends only when the supervisor's frame, and
    // the sender in it, is destroyed.
    while (co_await supervisor.changed()) {
    }
    LOG_INFO(kLogTarget, "Engine stopped", log::kv("generation", handle.generation()),
             log::kv("role", handle.role()));
}

asio::awaitable<std::string> wait_engine_exit(const EngineHandle& handle) {
    runtime::WatchReceiver<std::optional<std::string>> exit = EngineHandleAccess::exit(handle);
    for (;;) {
        if (auto end = exit.borrow_and_update()) {
            co_return *end;
        }
        // The text may have been sent just before the channel closed, so it is read once more
        // before giving up.
        if (!co_await exit.changed()) {
            if (auto end = exit.borrow()) {
                co_return *end;
            }
            co_return std::string("supervisor gone");
        }
    }
}

}  // namespace velnor::node::pool::engine
