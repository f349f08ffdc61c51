// Linux child processes: fork and execve, pidfds, waitpid.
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

#include "base/platform_process.hpp"
#include "base/sysinfo.hpp"

extern char** environ;  // NOLINT: the process environment, read to build the child's

namespace velnor::platform {

namespace {

IoError last_error() {
    return io_error_from_errno(errno);
}

Result<OwnedFd, IoError> open_fd(const fs::path& path, int flags, mode_t mode = 0) {
    OwnedFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd) {
        return Err(last_error());
    }
    return fd;
}

ChildStatus status_from_wait(int status) {
    ChildStatus s;
    if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    }
    return s;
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

}  // namespace

Result<OwnedFd, IoError> open_null_device(NullUse use) {
    return open_fd("/dev/null", use == NullUse::read ? O_RDONLY : O_WRONLY);
}

Result<OwnedFd, IoError> open_for_append(const fs::path& path) {
    return open_fd(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
}

Result<Pipe, IoError> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        return Err(last_error());
    }
    return Pipe{OwnedFd(p[0]), OwnedFd(p[1])};
}

Result<OwnedFd, IoError> duplicate(const OwnedFd& fd) {
    OwnedFd dup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup) {
        return Err(last_error());
    }
    return dup;
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    return env;
}

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

namespace {

// Why fork+execve and not posix_spawn: the child must ask for its
// parent-death signal (prctl) before it runs its program, which posix_spawn
// cannot do. Everything between fork and execve is async-signal-safe: the
// argument and environment arrays are built before the fork.

// Tells the parent why the child could not run its program, and ends it.
[[noreturn]] void report_and_exit(int report_fd) {
    const int err = errno;
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// What the child needs between fork and execve, all of it ready before the
// fork.
struct ExecPlan {
    pid_t parent = -1;
    bool end_with_parent = true;
    bool new_session = false;
    int src_in = -1, src_out = -1, src_err = -1;  // -1 keeps the node's own
    int report_fd = -1;
    const char* cwd = nullptr;
    int lower_priority_by = 0;
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
};

// Runs in the child between fork and execve: async-signal-safe calls only.
[[noreturn]] void exec_child(const ExecPlan& plan) {
    const int report_fd = plan.report_fd;
    if (plan.end_with_parent) {
        // Ends the child when the node goes, however it goes. If the node
        // ended before the request took effect, the signal will never come:
        // leave.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            report_and_exit(report_fd);
        }
        if (::getppid() != plan.parent) {
            ::_exit(127);
        }
    }
    if (plan.new_session && ::setsid() < 0) {
        report_and_exit(report_fd);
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
    int src[3] = {plan.src_in, plan.src_out, plan.src_err};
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
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
        report_and_exit(report_fd);
    }
    if (plan.lower_priority_by != 0) {
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0) {
            ::setpriority(PRIO_PROCESS, 0, current + plan.lower_priority_by);
        }
    }
    ::execve(plan.path, plan.argv, plan.envp);
    report_and_exit(report_fd);
}

}  // namespace

Result<StartedChild, IoError> start_child(ChildLaunch launch) {
    std::vector<char*> argv = pointers_to(launch.argv);
    std::vector<char*> envp = pointers_to(launch.envp);

    auto report = make_pipe();
    if (!report) {
        return Err(report.error());
    }

    ExecPlan plan;
    plan.parent = ::getpid();
    plan.end_with_parent = launch.end_with_parent;
    plan.new_session = launch.new_session;
    plan.src_in = launch.stdin_fd.get();
    plan.src_out = launch.stdout_fd.get();
    plan.src_err = launch.stderr_same_as_stdout ? launch.stdout_fd.get() : launch.stderr_fd.get();
    plan.report_fd = report->write_end.get();
    plan.cwd = launch.cwd ? launch.cwd->c_str() : nullptr;
    plan.lower_priority_by = launch.lower_priority_by;
    plan.path = launch.path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();

    const pid_t pid = ::fork();
    if (pid < 0) {
        return Err(last_error());
    }
    if (pid == 0) {
        exec_child(plan);
    }
    report->write_end.reset();
    launch.stdin_fd.reset();
    launch.stdout_fd.reset();
    launch.stderr_fd.reset();

    // The report pipe closes on a successful exec; an errno arrives on a
    // failed one.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report->read_end.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        (void)reap_child(pid);
        return Err(io_error_from_errno(child_errno));
    }
    return StartedChild{pid, OwnedFd(sysinfo::pidfd_open(pid))};
}

Result<std::optional<ChildStatus>, IoError> try_reap_child(int pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return Err(last_error());
    }
    if (r == 0) {
        return std::optional<ChildStatus>{};
    }
    return std::optional<ChildStatus>{status_from_wait(status)};
}

Result<ChildStatus, IoError> reap_child(int pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return Err(last_error());
    }
    return status_from_wait(status);
}

Status<IoError> kill_child(int pid, const OwnedFd& pidfd) {
    if (pidfd) {
        if (sysinfo::pidfd_send_signal(pidfd.get(), SIGKILL) == 0) {
            return Ok{};
        }
        if (errno != ENOSYS) {
            return Err(last_error());
        }
    }
    if (::kill(pid, SIGKILL) != 0) {
        return Err(last_error());
    }
    return Ok{};
}

std::optional<std::string> signal_name(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    if (abbrev == nullptr) {
        return std::nullopt;
    }
    return std::string("SIG") + abbrev;
}

}  // namespace velnor::platform
