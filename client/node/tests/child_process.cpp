/*
 * Starts a program with its standard output and error on pipes, collects both while waiting and
 * records how the program ended. The constructor spawns the child and fixes its deadline, and the
 * waiting methods move output into the result through one shared polling step. That step marks a
 * finished stream with a descriptor of -1, which ends the final wait once both streams are closed.
 * The final wait then reaps the child, after which its process id is no longer signalled.
 * Temporary folders and the program folder for tests are handled here too.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace velnor::testing {

namespace fs = std::filesystem;

Child::Child(const fs::path& program, const std::vector<std::string>& args,
             const ChildOptions& options) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of spawned programs. A stray copy of a write end
    // would hold back end of file on the reading side.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Build argv and envp before forking: only async-signal-safe calls after.
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        // Only the first equals sign splits an entry: A=b=c gives the name A and the value b=c.
        const auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) {
        if (v) {
            env[k] = *v;
        } else {
            env.erase(k);
        }
    }
    std::vector<std::string> envp_s;
    for (const auto& [k, v] : env)
        envp_s.push_back(k + "=" + v);
    // These pointers lead into the strings of argv_s and envp_s, so neither vector may change
    // before the spawn.
    std::vector<char*> argv, envp;
    for (auto& s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envp_s)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string cwd = options.cwd.string();

    // posix_spawn, not fork: forking a sanitizer-built test process copies
    // its huge shadow mappings and costs a large part of a second per child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The folder change comes before the program is loaded, so a relative program path is resolved
    // from options.cwd. The error is the return value, not errno.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // The limit runs from the spawn, not from wait(): with the default 20 s, 15 s spent in
    // wait_for_output leave wait() 5 s.
    deadline_ = std::chrono::steady_clock::now() + options.timeout;
}

Child::~Child() {
    // A child that wait() has not reaped is killed and reaped here, so no test leaves a process or
    // a zombie behind.
    if (!done_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (err_fd_ >= 0)
        ::close(err_fd_);
}

void Child::signal(int sig) {
    // Once reaped, the process id may belong to another process.
    if (!done_)
        ::kill(pid_, sig);
}

void Child::pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n <= 0)
        return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // A hang-up can arrive without readable data; the read then returns 0 and closes this
        // stream. poll ignores descriptors of -1.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0)
            continue;
        const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        std::string& sink = i == 0 ? result_.out : result_.err;
        int& fd = i == 0 ? out_fd_ : err_fd_;
        if (r > 0) {
            sink.append(buf, static_cast<std::size_t>(r));
        } else {
            ::close(fd);
            fd = -1;
        }
    }
}

bool Child::wait_signal_caught(int sig, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string path = "/proc/" + std::to_string(pid_) + "/status";
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SigCgt:", 0) == 0) {
                const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                // Signal n is bit n-1 of the hexadecimal mask: SIGTERM, 15, is 0x4000.
                if (mask & (1ull << (sig - 1)))
                    return true;
            }
        }
        // Draining the pipes here also keeps a talkative child from blocking before it installs
        // its handler.
        pump(10);
    }
    return false;
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (result_.out.find(text) != std::string::npos)
            return true;
        if (out_fd_ < 0 && err_fd_ < 0)
            break;
        pump(20);
    }
    // The last pump may have brought the text just as the limit passed.
    return result_.out.find(text) != std::string::npos;
}

ChildResult Child::wait() {
    // Both streams are read to their end before reaping, since a child blocked on a full pipe
    // would never exit.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        if (std::chrono::steady_clock::now() > deadline_) {
            result_.timed_out = true;
            ::kill(pid_, SIGKILL);
            break;
        }
        pump(50);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    done_ = true;
    if (WIFEXITED(status))
        result_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result_.term_signal = WTERMSIG(status);
    return result_;
}

ChildResult run_child(const fs::path& program, const std::vector<std::string>& args,
                      const ChildOptions& options) {
    Child c(program, args, options);
    return c.wait();
}

fs::path bin_dir() {
    const char* d = std::getenv("VELNOR_BIN_DIR");
    if (d == nullptr)
        throw std::runtime_error("VELNOR_BIN_DIR is not set");
    return fs::path(d);
}

TempDir::TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() /
           ("velnor-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path);
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace velnor::testing
