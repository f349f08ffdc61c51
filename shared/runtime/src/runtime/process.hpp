// Child processes on the runtime: started from an argument vector (never
// through a shell), waited for without blocking an event thread, killed when
// their handle goes.
//
//   ProcessOptions o{.program = path, .args = {"--port", "18200"}};
//   o.stdout_to = AppendFile{log_path};
//   o.stderr_to = SameAsStdout{};
//   o.lower_priority = true;
//   auto child = ChildProcess::spawn(std::move(o));      // Result<ChildProcess, IoError>
//   ExitResult end = co_await child->wait_exit();         // Result<ExitStatus, IoError>
//
// Short tools whose output is wanted (nvidia-smi, an engine's device list)
// run with `run_captured`, which always has a time limit: a tool that hangs
// is killed and reported as timed out instead of holding its caller.
//
// On Linux every child gets the parent-death signal SIGKILL before it runs
// its program, so it ends with the node even when the node is killed without
// a chance to stop it. The kernel sends that signal when the *thread* that
// started the child ends: start children from the runtime's event threads
// (which live as long as the runtime), not from short-lived threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::runtime {

using platform::IoError;

// ---- What a child is given ------------------------------------------------------

struct Inherit {};     // the node's own descriptor
struct NullDevice {};  // /dev/null
struct AppendFile {    // opened for appending (created owner-only when missing)
    std::filesystem::path path{};
};
struct SameAsStdout {};  // standard error only: a duplicate of standard output

using StdinSpec = std::variant<NullDevice, Inherit>;
using StdoutSpec = std::variant<NullDevice, Inherit, AppendFile>;
using StderrSpec = std::variant<NullDevice, Inherit, AppendFile, SameAsStdout>;

using EnvPair = std::pair<std::string, std::string>;

struct ProcessOptions {
    // A path, or a bare name looked up in the PATH of the child's
    // environment (the node's PATH unless `env` sets one).
    std::filesystem::path program{};
    std::vector<std::string> args{};  // without the program itself
    // Set on top of the inherited environment, in order; a name given again
    // replaces the earlier value. Nothing is removed.
    std::vector<EnvPair> env{};
    std::optional<std::filesystem::path> cwd{};
    StdinSpec stdin_from = NullDevice{};
    StdoutSpec stdout_to = Inherit{};
    StderrSpec stderr_to = Inherit{};
    // Runs the child below the node's priority (nice +10).
    bool lower_priority = false;
};

// Starts the program to outlive the node: in a session of its own and
// without the parent-death signal. Nothing waits for it or kills it; it
// gives the child's process id. For a node that hands over to its
// replacement and then exits.
Result<int, IoError> spawn_detached(ProcessOptions options);

// ---- How a child ended ----------------------------------------------------------

struct ExitStatus {
    std::optional<int> code{};    // set when the program exited
    std::optional<int> signal{};  // set when a signal ended it
    bool core_dumped = false;

    bool success() const { return code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string display(const ExitStatus& status);

using ExitResult = Result<ExitStatus, IoError>;

// ---- A running child --------------------------------------------------------------

class ChildProcess {
  public:
    // Starts the program. Fails with the system's error when a descriptor
    // cannot be opened, the program is not found or cannot be executed; then
    // nothing is left running.
    static Result<ChildProcess, IoError> spawn(ProcessOptions options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child that has not been waited for is killed and reaped.
    ~ChildProcess();

    int pid() const;

    // Waits until the child has ended and reaps it; later calls give the same
    // status at once. Failures of the wait itself are values; only the
    // cancellation of this wait (for example as the losing branch of `||`)
    // throws operation_aborted, and the child then goes on running.
    boost::asio::awaitable<ExitResult> wait_exit();

    // The status when the child has already ended (reaping it), else nothing.
    std::optional<ExitStatus> try_wait();

    // Sends SIGKILL. Does nothing once the child has been reaped, so a
    // recycled process id is never hit.
    Status<IoError> kill();

  private:
    struct Impl;
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    friend struct ProcessAccess;
    std::unique_ptr<Impl> impl_;
};

// ---- Children whose output the caller reads ------------------------------------

// A long-lived child with its standard output and error on pipes (a server
// that announces itself with a line on its output). The caller owns the read
// ends and must keep reading both until they end: a child that writes into a
// full pipe stops.
struct PipedChild {
    ChildProcess child;
    platform::OwnedFd out;  // read end of the child's standard output
    platform::OwnedFd err;  // read end of its standard error
};

// Starts the program with `options.stdin_from` as its standard input and both
// outputs on pipes (`stdout_to` and `stderr_to` are ignored).
Result<PipedChild, IoError> spawn_piped(ProcessOptions options);

// ---- Short tools ------------------------------------------------------------------

struct CapturedOutput {
    ExitStatus status;
    std::string out;  // standard output, at most kCaptureLimit bytes kept
    std::string err;  // standard error, likewise
};

// Output beyond this is read and dropped: a tool that floods its output must
// not fill the node's memory.
inline constexpr std::size_t kCaptureLimit = 1 << 20;

struct RunFailure {
    enum class Kind { start_failed, timed_out, wait_failed };
    Kind kind = Kind::start_failed;
    IoError error;  // the system's error (timed_out: a TimedOut error)
};

// Runs the program with standard input from /dev/null and both outputs
// captured, waiting at most `limit` for it to exit and close its outputs.
// At the limit the child is killed and reaped. `options.stdout_to` and
// `stderr_to` are ignored.
boost::asio::awaitable<Result<CapturedOutput, RunFailure>> run_captured(
    ProcessOptions options, std::chrono::steady_clock::duration limit);

// The path `program` would run as: a name with a slash is taken as it is;
// a bare name is searched in the folders of `path_var` (empty entries mean
// the current folder), keeping the first executable regular file.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program,
                                                  std::optional<std::string_view> path_var);

}  // namespace velnor::runtime
