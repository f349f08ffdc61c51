// Linux child processes: fork and execve, a pidfd watched by the io_context
// for the exit, and pipes read through Asio for captured output.
//
// Why fork+execve and not posix_spawn: the child must ask for its
// parent-death signal (prctl) before it runs its program, which posix_spawn
// cannot do. Everything between fork and execve is async-signal-safe: the
// argument and environment arrays are built before the fork.
#include "runtime/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;  // NOLINT: the process environment, read to build the child's

#include "base/sysinfo.hpp"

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

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

IoError last_error() {
    return platform::io_error_from_errno(errno);
}

ExitStatus status_from_wait(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    }
    return s;
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

Result<Fd, IoError> open_fd(const fs::path& path, int flags, mode_t mode = 0) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd) {
        return Err(last_error());
    }
    return fd;
}

// The child's environment: the node's, with the given pairs set over it.
std::vector<std::string> child_environment(const std::vector<EnvPair>& pairs) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const auto& [name, value] : pairs) {
        const std::string prefix = name + "=";
        std::string entry = prefix + value;
        bool replaced = false;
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

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=') {
            found = entry.substr(name.size() + 1);
        }
    }
    return found;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

// Descriptors the child gets as 0, 1 and 2; -1 keeps the node's own.
struct ChildFds {
    Fd in, out, err;
    bool err_same_as_out = false;
};

Result<ChildFds, IoError> open_child_fds(const ProcessOptions& o) {
    ChildFds fds;
    if (std::holds_alternative<NullDevice>(o.stdin_from)) {
        auto fd = open_fd("/dev/null", O_RDONLY);
        if (!fd) {
            return Err(fd.error());
        }
        fds.in = std::move(*fd);
    }
    auto open_output = [](const auto& spec) -> Result<Fd, IoError> {
        using S = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<S, NullDevice>) {
            return open_fd("/dev/null", O_WRONLY);
        } else if constexpr (std::is_same_v<S, AppendFile>) {
            return open_fd(spec.path, O_WRONLY | O_APPEND | O_CREAT, 0600);
        } else {
            return Fd{};
        }
    };
    {
        auto fd = std::visit(open_output, o.stdout_to);
        if (!fd) {
            return Err(fd.error());
        }
        fds.out = std::move(*fd);
    }
    if (std::holds_alternative<SameAsStdout>(o.stderr_to)) {
        fds.err_same_as_out = true;
    } else {
        auto fd = std::visit(
            [&](const auto& spec) -> Result<Fd, IoError> {
                using S = std::decay_t<decltype(spec)>;
                if constexpr (std::is_same_v<S, SameAsStdout>) {
                    return Fd{};
                } else {
                    return open_output(spec);
                }
            },
            o.stderr_to);
        if (!fd) {
            return Err(fd.error());
        }
        fds.err = std::move(*fd);
    }
    return fds;
}

// Tells the parent why the child could not run its program, and ends it.
[[noreturn]] void report_and_exit(int report_fd) {
    const int err = errno;
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Runs in the child between fork and execve: async-signal-safe calls only.
[[noreturn]] void exec_child(pid_t parent, int src_in, int src_out, int src_err, int report_fd,
                             const char* cwd, bool lower_priority, const char* path,
                             char* const* argv, char* const* envp) {
    // Ends the child when the node goes, however it goes. If the node ended
    // before the request took effect, the signal will never come: leave.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        report_and_exit(report_fd);
    }
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // The program must start with default signal handling, whatever the
    // node blocks or ignores (an ignored SIGPIPE would survive the exec).
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    // Move sources out of 0..2 first so that the dup2 calls below cannot
    // overwrite a source that is still needed.
    int src[3] = {src_in, src_out, src_err};
    for (int& s : src) {
        if (s >= 0 && s < 3) {
            s = ::fcntl(s, F_DUPFD_CLOEXEC, 3);
            if (s < 0) {
                report_and_exit(report_fd);
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (src[i] >= 0 && ::dup2(src[i], i) < 0) {
            report_and_exit(report_fd);
        }
    }
    // Nothing else of the node's (sockets, the node lock) may reach the
    // program: mark every other descriptor close-on-exec. Kernels before
    // 5.11 refuse the call; then only our own close-on-exec flags apply.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (cwd != nullptr && ::chdir(cwd) != 0) {
        report_and_exit(report_fd);
    }
    if (lower_priority) {
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0) {
            ::setpriority(PRIO_PROCESS, 0, current + kLowerPriorityStep);
        }
    }
    ::execve(path, argv, envp);
    report_and_exit(report_fd);
}

struct Spawned {
    pid_t pid = -1;
    Fd pidfd;
    Fd out_pipe;  // read ends, when captured
    Fd err_pipe;
};

Result<Spawned, IoError> start_process(const ProcessOptions& o, bool capture) {
    std::vector<std::string> env = child_environment(o.env);
    std::optional<fs::path> path;
    if (o.program.native().find('/') != std::string::npos) {
        path = o.program;
    } else {
        const auto path_var = env_value(env, "PATH");
        path = find_program(o.program,
                            path_var ? std::optional<std::string_view>(*path_var) : std::nullopt);
    }
    if (!path) {
        return Err(platform::io_error_from_errno(ENOENT));
    }

    std::vector<std::string> argv_text;
    argv_text.reserve(o.args.size() + 1);
    argv_text.push_back(o.program.native());
    argv_text.insert(argv_text.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv = pointers_to(argv_text);
    std::vector<char*> envp = pointers_to(env);
    const std::string path_text = path->native();
    const std::string cwd_text = o.cwd ? o.cwd->native() : std::string();

    ChildFds fds;
    Fd out_read, err_read;
    if (capture) {
        auto null_in = open_fd("/dev/null", O_RDONLY);
        if (!null_in) {
            return Err(null_in.error());
        }
        fds.in = std::move(*null_in);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            return Err(last_error());
        }
        out_read = Fd(p[0]);
        fds.out = Fd(p[1]);
        if (::pipe2(p, O_CLOEXEC) != 0) {
            return Err(last_error());
        }
        err_read = Fd(p[0]);
        fds.err = Fd(p[1]);
    } else {
        auto opened = open_child_fds(o);
        if (!opened) {
            return Err(opened.error());
        }
        fds = std::move(*opened);
    }
    const int err_src = fds.err_same_as_out ? fds.out.get() : fds.err.get();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return Err(last_error());
    }
    Fd report_read(report[0]);
    Fd report_write(report[1]);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return Err(last_error());
    }
    if (pid == 0) {
        exec_child(parent, fds.in.get(), fds.out.get(), err_src, report_write.get(),
                   o.cwd ? cwd_text.c_str() : nullptr, o.lower_priority, path_text.c_str(),
                   argv.data(), envp.data());
    }
    report_write.reset();
    fds = ChildFds{};

    // The report pipe closes on a successful exec; an errno arrives on a
    // failed one.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        return Err(platform::io_error_from_errno(child_errno));
    }

    Spawned s;
    s.pid = pid;
    s.pidfd = Fd(sysinfo::pidfd_open(pid));
    s.out_pipe = std::move(out_read);
    s.err_pipe = std::move(err_read);
    return s;
}

}  // namespace

std::string display(const ExitStatus& status) {
    if (status.code) {
        return fmt::format("exit status: {}", *status.code);
    }
    if (status.signal) {
        const char* abbrev = ::sigabbrev_np(*status.signal);
        std::string text = abbrev != nullptr
                               ? fmt::format("signal: {} (SIG{})", *status.signal, abbrev)
                               : fmt::format("signal: {}", *status.signal);
        if (status.core_dumped) {
            text += " (core dumped)";
        }
        return text;
    }
    return "unknown exit status";
}

struct ChildProcess::Impl {
    pid_t pid = -1;
    Fd pidfd;
    std::optional<ExitStatus> reaped;

    // Reaps without waiting. A wait that fails (the child was reaped behind
    // our back) is an error.
    Result<std::optional<ExitStatus>, IoError> poll() {
        if (reaped) {
            return reaped;
        }
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            return Err(last_error());
        }
        if (r == 0) {
            return std::optional<ExitStatus>{};
        }
        reaped = status_from_wait(status);
        pidfd.reset();
        return reaped;
    }
};

struct ProcessAccess {
    static ChildProcess make(Spawned& s) {
        auto impl = std::make_unique<ChildProcess::Impl>();
        impl->pid = s.pid;
        impl->pidfd = std::move(s.pidfd);
        return ChildProcess(std::move(impl));
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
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
    if (done && *done) {
        return;
    }
    // A killed process can take a while to go (a driver tearing down GPU
    // state); reap it in the background rather than block this thread.
    std::thread([pid = impl_->pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

Result<ChildProcess, IoError> ChildProcess::spawn(ProcessOptions options) {
    auto started = start_process(options, false);
    if (!started) {
        return Err(started.error());
    }
    return ProcessAccess::make(*started);
}

int ChildProcess::pid() const {
    return impl_ ? impl_->pid : -1;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
    auto r = impl_->poll();
    return r ? *r : std::nullopt;
}

Status<IoError> ChildProcess::kill() {
    if (!impl_ || impl_->reaped) {
        return Ok{};
    }
    if (impl_->pidfd) {
        if (sysinfo::pidfd_send_signal(impl_->pidfd.get(), SIGKILL) == 0) {
            return Ok{};
        }
        if (errno != ENOSYS) {
            return Err(last_error());
        }
    }
    // Not yet reaped, so the id is still this child's (a zombie at worst).
    if (::kill(impl_->pid, SIGKILL) != 0) {
        return Err(last_error());
    }
    return Ok{};
}

asio::awaitable<ExitResult> ChildProcess::wait_exit() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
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
            const int dup = ::fcntl(impl_->pidfd.get(), F_DUPFD_CLOEXEC, 0);
            if (dup < 0) {
                co_return Err(last_error());
            }
            asio::posix::stream_descriptor watch(ex, dup);
            co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::use_awaitable);
        } else {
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
    std::string_view rest = *path_var;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
        if (is_executable_file(candidate)) {
            return candidate;
        }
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
        if (ec == asio::error::operation_aborted) {
            throw boost::system::system_error(ec);
        }
        const std::size_t keep = std::min(n, kCaptureLimit - std::min(kCaptureLimit, out.size()));
        out.append(buf, keep);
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
    auto [o, e] = co_await (read_pipe(out) && read_pipe(err));
    ExitResult status = co_await child.wait_exit();
    co_return Captured{std::move(status), std::move(o), std::move(e)};
}

}  // namespace

asio::awaitable<Result<CapturedOutput, RunFailure>> run_captured(
    ProcessOptions options, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto started = start_process(options, true);
    if (!started) {
        co_return Err(RunFailure{RunFailure::Kind::start_failed, started.error()});
    }
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, started->out_pipe.release());
    asio::posix::stream_descriptor err(ex, started->err_pipe.release());
    ChildProcess child = ProcessAccess::make(*started);

    asio::steady_timer deadline(ex, limit);
    auto work = collect(child, out, err);
    auto timeout = deadline.async_wait(asio::use_awaitable);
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
    co_await (std::move(reap) || std::move(reap_timeout));
    co_return Err(RunFailure{
        RunFailure::Kind::timed_out,
        platform::io_error(platform::IoErrorKind::TimedOut, "the program did not finish in time")});
}

}  // namespace velnor::runtime
