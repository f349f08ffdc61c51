// One engine process from start to end: started with its log file and pid
// file, watched by a supervisor task that alone owns the child, stopped on
// request, and how it ended told to whoever waits.
//
//   auto engine = co_await spawn_engine(request);        // Result<EngineHandle, std::string>
//   std::string end = co_await wait_engine_exit(*engine); // "worker exited: exit status: 1"
//   co_await stop_engine(std::move(*engine));
//
// Dropping an EngineHandle stops its engine, exactly like stop_engine but
// without waiting and without the "Engine stopped" line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/engine/binaries.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/process.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool::engine {

// An engine log above this many bytes is moved aside when the engine starts.
inline constexpr std::uint64_t kEngineLogLimit = 20'971'520;

class EngineHandle {
  public:
    EngineHandle(EngineHandle&& other) noexcept;
    EngineHandle& operator=(EngineHandle&& other) noexcept;
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;
    ~EngineHandle();  // stops the engine

    const std::string& role() const { return role_; }
    std::uint64_t generation() const { return generation_; }
    int pid() const { return pid_; }
    // The end text once the engine has ended, else nothing.
    std::optional<std::string> end_text() const { return exit_.borrow(); }

  private:
    friend struct EngineHandleAccess;
    EngineHandle(std::string role, std::uint64_t generation, int pid,
                 runtime::CancellationToken stop,
                 runtime::WatchReceiver<std::optional<std::string>> exit,
                 runtime::WatchReceiver<bool> supervisor);

    std::optional<runtime::CancellationToken> stop_;  // nothing once moved from
    std::string role_;
    std::uint64_t generation_ = 0;
    int pid_ = -1;
    runtime::WatchReceiver<std::optional<std::string>> exit_;
    // Closes when the supervisor task has finished.
    runtime::WatchReceiver<bool> supervisor_;
};

struct SpawnRequest {
    std::uint64_t generation = 0;
    std::string role;  // "head" or "worker"
    EngineProgram program;
    std::vector<std::string> args;
    std::vector<runtime::EnvPair> env;  // set over the node's environment
    std::filesystem::path log_path;     // engine-head.log or engine-worker.log in the logs folder
};

// Checks the program's pin again (a binary replaced since start-up is
// refused), rotates the log, starts the program at lower priority with its
// output appended to the log, writes the pid file and starts the
// supervisor. Errors: the pin's refusal text or the system's error text.
boost::asio::awaitable<Result<EngineHandle, std::string>> spawn_engine(SpawnRequest request);

// Stops the engine and returns once the process has ended and the
// supervisor has finished; then logs "Engine stopped".
boost::asio::awaitable<void> stop_engine(EngineHandle handle);

// The end text: "{role} exited: {status}", "{role} wait failed: {error}",
// "{role} stopped", or "supervisor gone" when the supervisor vanished
// without one (the runtime shut down).
boost::asio::awaitable<std::string> wait_engine_exit(const EngineHandle& handle);

}  // namespace velnor::node::pool::engine
