// Child processes on the runtime: the platform layer starts, reaps and kills
// them; here the exit is awaited (on the pidfd, watched by the io_context, or
// by polling) and captured output is read through Asio.
#include "runtime/process.hpp"

#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/platform_process.hpp"

namespace velnor::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// How much lower than the node an engine runs when asked to.
constexpr int kLowerPriorityStep = 10;
// How long a killed tool may take to be reaped before the reaping is left
// to a background thread.
constexpr auto kReapAfterKillLimit = std::chrono::seconds(5);
// Poll period when the kernel has no pidfd (before Linux 5.3).
constexpr auto kExitPollPeriod = std::chrono::milliseconds(20);

using platform::OwnedFd;

ExitStatus exit_status_of(const platform::ChildStatus& s) {
    return ExitStatus{.code = s.code, .signal = s.signal, .core_dumped = s.core_dumped};
}

// The child's environment: the node's, with the given pairs set over it.
std::vector<std::string> child_environment(const std::vector<EnvPair>& pairs) {
    // Later pairs win, because each one is applied to the list the earlier pairs have already
    // changed.
    std::vector<std::string> env = platform::environment_entries();
    for (const auto& [name, value] : pairs) {
        // The "=" belongs to the prefix so that only whole names match: "PATH=" does not hit an
        // entry such as "PATH_EXTRA=x".
        const std::string prefix = name + "=";
        std::string entry = prefix + value;
        bool replaced = false;
        // The loop does not stop at the first hit. If the inherited list holds a name twice, both
        // entries get the new value, so it does not matter which one the child reads. That is also
        // why entry is copied here and moved only when it is appended.
        for (auto& existing : env) {
            if (existing.compare(0, prefix.size(), prefix) == 0) {
                existing = entry;
                replaced = true;
            }
        }
        if (!replaced) {
            env.push_back(std::move(entry));
        }
    }
    return env;
}

// Gives the last entry for the name, or nullopt when there is none. An entry "PATH=" yields an
// empty string, which find_program treats differently from a missing variable.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& entry : env) {
        // The strict size comparison keeps entry[name.size()] inside the string.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=') {
            found = entry.substr(name.size() + 1);
        }
    }
    return found;
}

// What the child gets as standard input, output and error.
Status<IoError> open_child_fds(const ProcessOptions& o, platform::ChildLaunch& launch) {
    // Inherit leaves stdin_fd as it was constructed; an unset descriptor in launch stands for the
    // node's own.
    if (std::holds_alternative<NullDevice>(o.stdin_from)) {
        auto fd = platform::open_null_device(platform::NullUse::read);
        if (!fd) {
            return Err(fd.error());
        }
        launch.stdin_fd = std::move(*fd);
    }
    // Inherit falls through to the last branch and gives an empty OwnedFd, which is not an error.
    auto open_output = [](const auto& spec) -> Result<OwnedFd, IoError> {
        using S = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<S, NullDevice>) {
            return platform::open_null_device(platform::NullUse::write);
        } else if constexpr (std::is_same_v<S, AppendFile>) {
            return platform::open_for_append(spec.path);
        } else {
            return OwnedFd{};
        }
    };
    {
        auto fd = std::visit(open_output, o.stdout_to);
        if (!fd) {
            return Err(fd.error());
        }
        launch.stdout_fd = std::move(*fd);
    }
    // Sharing is passed on as a flag instead of opening the file a second time, so the platform
    // layer can duplicate whatever standard output turned out to be.
    if (std::holds_alternative<SameAsStdout>(o.stderr_to)) {
        launch.stderr_same_as_stdout = true;
    } else {
        auto fd = std::visit(
            [&](const auto& spec) -> Result<OwnedFd, IoError> {
                using S = std::decay_t<decltype(spec)>;
                // No value gets here at run time, since the test above already took SameAsStdout;
                // std::visit still needs an answer for each alternative.
                if constexpr (std::is_same_v<S, SameAsStdout>) {
                    return OwnedFd{};
                } else {
                    return open_output(spec);
                }
            },
            o.stderr_to);
        if (!fd) {
            return Err(fd.error());
        }
        launch.stderr_fd = std::move(*fd);
    }
    return Ok{};
}

// Carries a started child from start_process to its caller. Nothing in it kills or reaps pid, so
// the caller must either wrap it through ProcessAccess or let the child go on purpose, as
// spawn_detached does.
struct Spawned {
    int pid = -1;
    OwnedFd pidfd;
    OwnedFd out_pipe;  // read ends, when captured
    OwnedFd err_pipe;
};

// as_given follows stdout_to and stderr_to; the other two replace both with pipes. captured also
// forces standard input to the null device, while piped respects stdin_from.
enum class Outputs { as_given, captured, piped };

Result<Spawned, IoError> start_process(const ProcessOptions& o, Outputs outputs,
                                       bool detached = false) {
    platform::ChildLaunch launch;
    // Built before the program lookup, because a bare name is searched in the PATH the child will
    // have, including one set through o.env.
    launch.envp = child_environment(o.env);
    std::optional<fs::path> path;
    if (o.program.native().find('/') != std::string::npos) {
        path = o.program;
    } else {
        const auto path_var = env_value(launch.envp, "PATH");
        path = find_program(o.program,
                            path_var ? std::optional<std::string_view>(*path_var) : std::nullopt);
    }
    if (!path) {
        return Err(platform::io_error_from_errno(ENOENT));
    }
    launch.path = std::move(*path);
    launch.argv.reserve(o.args.size() + 1);
    // The child sees its name as the caller wrote it, not the path that was found: "nvidia-smi"
    // found as /usr/bin/nvidia-smi still gets "nvidia-smi" as argv[0].
    launch.argv.push_back(o.program.native());
    launch.argv.insert(launch.argv.end(), o.args.begin(), o.args.end());
    launch.cwd = o.cwd;
    launch.lower_priority_by = o.lower_priority ? kLowerPriorityStep : 0;
    if (detached) {
        launch.end_with_parent = false;
        launch.new_session = true;
    }

    Spawned s;
    if (outputs != Outputs::as_given) {
        // Captured tools never read input; a piped child gets what it asks for.
        if (outputs == Outputs::captured || std::holds_alternative<NullDevice>(o.stdin_from)) {
            auto null_in = platform::open_null_device(platform::NullUse::read);
            if (!null_in) {
                return Err(null_in.error());
            }
            launch.stdin_fd = std::move(*null_in);
        }
        auto out = platform::make_pipe();
        if (!out) {
            return Err(out.error());
        }
        s.out_pipe = std::move(out->read_end);
        // The write end moves into launch and leaves this function with it. A copy kept open in
        // the node would stop read_pipe from ever seeing the end of the output.
        launch.stdout_fd = std::move(out->write_end);
        auto err = platform::make_pipe();
        if (!err) {
            return Err(err.error());
        }
        s.err_pipe = std::move(err->read_end);
        launch.stderr_fd = std::move(err->write_end);
    } else if (auto opened = open_child_fds(o, launch); !opened) {
        return Err(opened.error());
    }

    auto started = platform::start_child(std::move(launch));
    if (!started) {
        return Err(started.error());
    }
    s.pid = started->pid;
    s.pidfd = std::move(started->pidfd);
    return s;
}

}  // namespace

std::string display(const ExitStatus& status) {
    // A status with neither code nor signal, such as a default-constructed one, falls through to
    // the last line.
    if (status.code) {
        return fmt::format("exit status: {}", *status.code);
    }
    if (status.signal) {
        const auto name = platform::signal_name(*status.signal);
        std::string text = name ? fmt::format("signal: {} ({})", *status.signal, *name)
                                : fmt::format("signal: {}", *status.signal);
        if (status.core_dumped) {
            text += " (core dumped)";
        }
        return text;
    }
    return "unknown exit status";
}

// State behind a handle. Once reaped is set, pid may belong to another process, so code that
// signals or waits must check reaped first.
struct ChildProcess::Impl {
    int pid = -1;
    OwnedFd pidfd;
    std::optional<ExitStatus> reaped;

    // Reaps without waiting. A wait that fails (the child was reaped behind
    // our back) is an error.
    Result<std::optional<ExitStatus>, IoError> poll() {
        if (reaped) {
            return reaped;
        }
        auto ended = platform::try_reap_child(pid);
        if (!ended) {
            return Err(ended.error());
        }
        // Three outcomes are kept apart: an error, an empty optional for a child that is still
        // running, and a status.
        if (!*ended) {
            return std::optional<ExitStatus>{};
        }
        // The status is stored because the system hands it out only once; later polls answer from
        // here without touching pid.
        reaped = exit_status_of(**ended);
        pidfd.reset();
        return reaped;
    }
};

// The friend through which spawn_piped and run_captured, which are not members, reach the private
// constructor. It takes only pid and pidfd, so the pipe ends stay in s for the caller.
struct ProcessAccess {
    static ChildProcess make(Spawned& s) {
        auto impl = std::make_unique<ChildProcess::Impl>();
        impl->pid = s.pid;
        impl->pidfd = std::move(s.pidfd);
        return ChildProcess(std::move(impl));
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete. The moved-from handle has a null impl_, so its
// destructor does nothing.
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // Without this test, self-assignment would move the child into old and kill it.
    if (this != &other) {
        ChildProcess old(std::move(*this));  // kills what this held
        impl_ = std::move(other.impl_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (!impl_ || impl_->reaped) {
        return;
    }
    (void)kill();
    auto done = impl_->poll();
    // Only a status in hand ends the work here. The thread below captures the bare pid, since
    // impl_ goes away with this object.
    if (done && *done) {
        return;
    }
    // A killed process can take a while to go (a driver tearing down GPU
    // state); reap it in the background rather than block this thread.
    std::thread([pid = impl_->pid] { (void)platform::reap_child(pid); }).detach();
}

Result<ChildProcess, IoError> ChildProcess::spawn(ProcessOptions options) {
    auto started = start_process(options, Outputs::as_given);
    if (!started) {
        return Err(started.error());
    }
    return ProcessAccess::make(*started);
}

Result<PipedChild, IoError> spawn_piped(ProcessOptions options) {
    auto started = start_process(options, Outputs::piped);
    if (!started) {
        return Err(started.error());
    }
    OwnedFd out = std::move(started->out_pipe);
    OwnedFd err = std::move(started->err_pipe);
    return PipedChild{ProcessAccess::make(*started), std::move(out), std::move(err)};
}

Result<int, IoError> spawn_detached(ProcessOptions options) {
    auto started = start_process(options, Outputs::as_given, true);
    if (!started) {
        return Err(started.error());
    }
    // No ChildProcess is made, because its destructor would kill the child.
    return started->pid;
}

int ChildProcess::pid() const {
    return impl_ ? impl_->pid : -1;
}

// A failed wait also gives nullopt, so an empty result does not prove that the child is still
// running. The handle must not have been moved from.
std::optional<ExitStatus> ChildProcess::try_wait() {
    auto r = impl_->poll();
    return r ? *r : std::nullopt;
}

// Sending the signal does not reap: the status still has to be collected by wait_exit, try_wait or
// the destructor.
Status<IoError> ChildProcess::kill() {
    if (!impl_ || impl_->reaped) {
        return Ok{};
    }
    // Not yet reaped, so the id is still this child's (a zombie at worst).
    return platform::kill_child(impl_->pid, impl_->pidfd);
}

asio::awaitable<ExitResult> ChildProcess::wait_exit() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // Polling comes first, so a child that has already ended is reported without suspending.
        // The waits below only say when to look again; the status itself comes from here.
        auto polled = impl_->poll();
        if (!polled) {
            co_return Err(polled.error());
        }
        if (*polled) {
            co_return **polled;
        }
        if (impl_->pidfd) {
            // The pidfd turns readable when the process ends. A duplicate,
            // so that the descriptor object may close it when this wait is
            // cancelled.
            auto dup = platform::duplicate(impl_->pidfd);
            if (!dup) {
                co_return Err(dup.error());
            }
            asio::posix::stream_descriptor watch(ex, dup->release());
            co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::use_awaitable);
        } else {
            // An exit just after a poll is noticed about 20 ms later.
            asio::steady_timer timer(ex, kExitPollPeriod);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

std::optional<fs::path> find_program(const fs::path& program,
                                     std::optional<std::string_view> path_var) {
    if (program.empty()) {
        return std::nullopt;
    }
    if (program.native().find('/') != std::string::npos) {
        return program;
    }
    if (!path_var) {
        return std::nullopt;
    }
    // With "/usr/bin::/opt" and the program "tool", this tries /usr/bin/tool, ./tool and /opt/tool
    // in that order.
    std::string_view rest = *path_var;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
        if (platform::is_executable_file(candidate)) {
            return candidate;
        }
        // Must come before remove_prefix: npos + 1 wraps to 0, so the last folder would be tried
        // again without end.
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
}

namespace {

// Reads a pipe to its end; keeps at most kCaptureLimit bytes. A read error
// ends the output like an end of file would.
asio::awaitable<std::string> read_pipe(asio::posix::stream_descriptor& pipe) {
    std::string out;
    char buf[8192];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await pipe.async_read_some(
            asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        // Cancellation must not look like the end of the output, so it is thrown on while other
        // errors end the loop below.
        if (ec == asio::error::operation_aborted) {
            throw boost::system::system_error(ec);
        }
        // With 1,044,480 bytes held, 4,096 remain below the limit, so a read of 8,192 keeps 4,096
        // and later reads keep 0. Reading goes on regardless, so the child does not block on a
        // full pipe. The inner min keeps the unsigned subtraction from wrapping.
        const std::size_t keep = std::min(n, kCaptureLimit - std::min(kCaptureLimit, out.size()));
        out.append(buf, keep);
        // Tested after the append, so bytes that arrive together with an error are kept.
        if (ec) {
            co_return out;
        }
    }
}

struct Captured {
    ExitResult status;
    std::string out;
    std::string err;
};

asio::awaitable<Captured> collect(ChildProcess& child, asio::posix::stream_descriptor& out,
                                  asio::posix::stream_descriptor& err) {
    using namespace asio::experimental::awaitable_operators;
    // Both pipes are read at the same time: draining one first could leave the child stuck writing
    // to the other. This ends only when each process holding a write end has closed it, including
    // any the child started itself.
    auto [o, e] = co_await (read_pipe(out) && read_pipe(err));
    ExitResult status = co_await child.wait_exit();
    co_return Captured{std::move(status), std::move(o), std::move(e)};
}

}  // namespace

asio::awaitable<Result<CapturedOutput, RunFailure>> run_captured(
    ProcessOptions options, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto started = start_process(options, Outputs::captured);
    if (!started) {
        co_return Err(RunFailure{RunFailure::Kind::start_failed, started.error()});
    }
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, started->out_pipe.release());
    asio::posix::stream_descriptor err(ex, started->err_pipe.release());
    // Owns the child from here on, so leaving this coroutine early, for example through
    // cancellation, kills it in the destructor.
    ChildProcess child = ProcessAccess::make(*started);

    asio::steady_timer deadline(ex, limit);
    auto work = collect(child, out, err);
    auto timeout = deadline.async_wait(asio::use_awaitable);
    // Index 0 is the work, 1 the deadline. A failed wait is a value inside Captured, so it ends
    // the race at once and is reported as wait_failed.
    auto outcome = co_await (std::move(work) || std::move(timeout));
    if (outcome.index() == 0) {
        Captured& c = std::get<0>(outcome);
        if (!c.status) {
            co_return Err(RunFailure{RunFailure::Kind::wait_failed, c.status.error()});
        }
        co_return CapturedOutput{*c.status, std::move(c.out), std::move(c.err)};
    }

    (void)child.kill();
    asio::steady_timer reap_limit(ex, kReapAfterKillLimit);
    auto reap = child.wait_exit();
    auto reap_timeout = reap_limit.async_wait(asio::use_awaitable);
    // The winner does not matter, as the result is timed_out either way. If the child is not
    // reaped within the 5 seconds, its destructor passes it to a background thread. With a limit
    // of 2 seconds the caller thus waits about 7 at most.
    co_await (std::move(reap) || std::move(reap_timeout));
    co_return Err(RunFailure{
        RunFailure::Kind::timed_out,
        platform::io_error(platform::IoErrorKind::TimedOut, "the program did not finish in time")});
}

}  // namespace velnor::runtime
