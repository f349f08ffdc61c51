/*
 * Starts real system programs such as sh, sleep and env, and checks what the caller gets back:
 * their output, exit status, start errors and lifetime. The test bodies are ordinary blocking
 * code, so each awaitable is handed to run_on_runtime, which drives it to its end and returns its
 * result. Some cases use the one-shot captured run; others hold a ChildProcess handle, where
 * spawning, waiting, killing and dropping are separate steps. The long sleeps stand for a child
 * that will not end by itself during a test. Several checks read /proc, so they need Linux.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace velnor::runtime;
using velnor::runtime::testing::run_on_runtime;

namespace {

using Captured = velnor::Result<CapturedOutput, RunFailure>;

// Blocks the test until the run ends. The default limit turns a stuck child into a failed result
// after ten seconds instead of a hung test.
Captured capture(ProcessOptions o, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return run_on_runtime(run_captured(std::move(o), limit));
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/velnor-process-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
// reaped still exists as a zombie, so true means killed and reaped. Gives false when the limit
// passes first.
bool process_gone(int pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(RunCaptured, ArgumentsReachTheProgramVerbatim) {
    // No shell in between: quotes, variables and separators stay text.
    auto r = capture({.program = "echo", .args = {"a  b", "$HOME", ";", "*", "'q'"}});
    ASSERT_TRUE(r) << velnor::platform::display(r.error().error);
    // echo joins its arguments with one space, so the double space survives only if "a  b" arrived
    // as a single argument.
    EXPECT_EQ(r->out, "a  b $HOME ; * 'q'\n");
    EXPECT_EQ(r->status, (ExitStatus{.code = 0}));
}

TEST(RunCaptured, EnvironmentIsInheritedWithPairsSetOverIt) {
    ::setenv("VELNOR_PROCESS_TEST_INHERITED", "kept", 1);
    ::setenv("VELNOR_PROCESS_TEST_REPLACED", "old", 1);
    auto r = capture(
        {.program = "env",
         .env = {{"VELNOR_PROCESS_TEST_REPLACED", "new"}, {"VELNOR_PROCESS_TEST_ADDED", "a=b"}}});
    ASSERT_TRUE(r);
    // The newlines on both sides make the match cover a whole line, not the tail of another
    // variable's name or value.
    EXPECT_NE(r->out.find("\nVELNOR_PROCESS_TEST_INHERITED=kept\n"), std::string::npos);
    EXPECT_NE(r->out.find("\nVELNOR_PROCESS_TEST_REPLACED=new\n"), std::string::npos);
    // Searched separately because an environment block can carry the same name twice; finding the
    // new pair would not rule out the old one.
    EXPECT_EQ(r->out.find("VELNOR_PROCESS_TEST_REPLACED=old"), std::string::npos);
    EXPECT_NE(r->out.find("\nVELNOR_PROCESS_TEST_ADDED=a=b\n"), std::string::npos);
}

TEST(RunCaptured, BothOutputsAndTheExitCode) {
    auto r = capture({.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}});
    // A non-zero exit is still a completed run: the result holds a value, and the code 3 is found
    // in its status.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(display(r->status), "exit status: 3");
    EXPECT_FALSE(r->status.success());
}

TEST(RunCaptured, HangingToolIsKilledAtTheLimit) {
    const auto start = std::chrono::steady_clock::now();
    auto r = capture({.program = "sleep", .args = {"30"}}, std::chrono::milliseconds(200));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunFailure::Kind::timed_out);
    // Far above the 200 ms limit to allow for a slow machine, yet far below the 30 s sleep, so
    // passing shows the call did not wait for the tool to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RunCaptured, MissingOrNonExecutableProgramFailsToStart) {
    TempDir dir;
    auto r = capture({.program = dir.path / "no-such-tool"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunFailure::Kind::start_failed);
    EXPECT_EQ(velnor::platform::display(r.error().error), "No such file or directory (os error 2)");

    r = capture({.program = "velnor-no-such-tool-anywhere"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.kind, velnor::platform::IoErrorKind::NotFound);

    const fs::path plain = dir.path / "plain";
    // A file created this way has no execute bit, so it exists but cannot be started, unlike the
    // two missing programs above.
    std::ofstream(plain) << "not a program";
    r = capture({.program = plain});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.kind, velnor::platform::IoErrorKind::PermissionDenied);
}

TEST(RunCaptured, ChildGetsNoOtherDescriptorOfTheNode) {
    // A descriptor without close-on-exec, as a library might leave one.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 leaves close-on-exec off on the copy. The high number cannot be confused with the low
    // descriptors ls opens for itself.
    ASSERT_EQ(::dup2(leaked, 100), 100);
    auto r = capture({.program = "ls", .args = {"/proc/self/fd"}});
    ::close(100);
    ::close(leaked);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.find("100"), std::string::npos) << r->out;
}

TEST(ChildProcess, OutputAppendsToOneFileForBothStreams) {
    TempDir dir;
    const fs::path log = dir.path / "tool.log";
    // The second round shows that the log is appended to: truncating on open would leave only one
    // "out" and "err" pair.
    for (int i = 0; i < 2; ++i) {
        ProcessOptions o{.program = "sh", .args = {"-c", "echo out; echo err >&2"}};
        o.stdout_to = AppendFile{log};
        o.stderr_to = SameAsStdout{};
        o.cwd = dir.path;
        auto child = ChildProcess::spawn(std::move(o));
        ASSERT_TRUE(child);
        auto status = run_on_runtime(child->wait_exit());
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
    }
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "out\nerr\nout\nerr\n");
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The caller reads both outputs through their pipes, and the child's
// standard input is what it was given.
TEST(ChildProcess, PipedOutputsReachTheCaller) {
    // Reads until end of file or an error. End of file comes only once every write end of the pipe
    // is closed, so a copy left open in this process would block here.
    auto read_all = [](velnor::platform::OwnedFd& fd) {
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    };
    // The final cat ends at once because the null device gives end of file; with an inherited
    // terminal it would wait for input.
    ProcessOptions o{.program = "sh", .args = {"-c", "echo out; echo err >&2; cat"}};
    auto piped = spawn_piped(std::move(o));  // standard input: the null device
    ASSERT_TRUE(piped);
    // Reading one pipe to its end before the other works because the child writes only a few bytes
    // to standard error, which fit in the pipe's buffer.
    EXPECT_EQ(read_all(piped->out), "out\n");
    EXPECT_EQ(read_all(piped->err), "err\n");
    auto status = run_on_runtime(piped->child.wait_exit());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());

    EXPECT_FALSE(spawn_piped({.program = "/nonexistent/program"}));
}

TEST(ChildProcess, KilledChildReportsItsSignal) {
    auto child = ChildProcess::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->kill());
    auto status = run_on_runtime(child->wait_exit());
    ASSERT_TRUE(status);
    EXPECT_EQ(display(*status), "signal: 9 (SIGKILL)");
    // Reaped: later waits give the same answer, a kill does nothing.
    EXPECT_EQ(run_on_runtime(child->wait_exit()).value(), *status);
    EXPECT_TRUE(child->kill());
}

TEST(ChildProcess, CancelledWaitLeavesTheChildRunning) {
    auto child = ChildProcess::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    const int which = run_on_runtime([&]() -> asio::awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        auto exit = child->wait_exit();
        auto tick = timer.async_wait(asio::use_awaitable);
        // When the timer wins, the || operator cancels the exit wait and lets it finish before
        // giving index 1.
        auto r = co_await (std::move(exit) || std::move(tick));
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(which, 1);
    EXPECT_EQ(child->try_wait(), std::nullopt);
    ASSERT_TRUE(child->kill());
    // A cancelled wait must not use up the exit status: a new wait still gets it.
    EXPECT_TRUE(run_on_runtime(child->wait_exit()));
}

TEST(ChildProcess, DroppingTheHandleEndsTheChild) {
    int pid = -1;
    {
        auto child = ChildProcess::spawn({.program = "sleep", .args = {"30"}});
        ASSERT_TRUE(child);
        // Copied out because the handle is gone by the time the pid is checked.
        pid = child->pid();
    }
    EXPECT_TRUE(process_gone(pid, std::chrono::seconds(2)));
}

TEST(ChildProcess, RunsAtLowerPriority) {
    ProcessOptions o{.program = "sleep", .args = {"30"}};
    o.lower_priority = true;
    auto child = ChildProcess::spawn(std::move(o));
    ASSERT_TRUE(child);
    std::ifstream stat("/proc/" + std::to_string(child->pid()) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name: state is field 3, nice field 19.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i) {
        rest >> field;
    }
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    // Niceness is relative to this process and capped at 19: from 0 the child gets 10, from 12 it
    // gets 19 rather than 22.
    EXPECT_EQ(std::stoi(field), std::min(own + 10, 19));
}

TEST(ChildProcess, EndsWhenTheThreadThatStartedItEnds) {
    // The parent-death signal: a child whose parent goes away without
    // killing it must not outlive it. The kernel ties it to the starting
    // thread, which stands in for the node here.
    std::optional<ChildProcess> child;
    std::thread([&] {
        auto c = ChildProcess::spawn({.program = "sleep", .args = {"30"}});
        if (c) {
            // Moved out so that the handle outlives the thread; otherwise its destructor would end
            // the child and hide whether the thread's end did.
            child.emplace(std::move(*c));
        }
    }).join();
    ASSERT_TRUE(child);
    auto status = run_on_runtime(child->wait_exit());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(FindProgram, SearchesThePathInOrder) {
    TempDir a, b;
    // Both directories hold an executable "tool", so getting the one from `a` proves that the
    // first entry wins.
    for (const auto* dir : {&a, &b}) {
        std::ofstream(dir->path / "tool") << "#!/bin/sh\n";
        fs::permissions(dir->path / "tool", fs::perms::owner_all);
    }
    std::ofstream(a.path / "plain") << "x";
    const std::string path_var = a.path.string() + ":" + b.path.string();
    EXPECT_EQ(find_program("tool", path_var), a.path / "tool");
    EXPECT_EQ(find_program("plain", path_var), std::nullopt);  // not executable
    EXPECT_EQ(find_program("tool", std::nullopt), std::nullopt);
    // A name containing a slash comes back as given, even with no search path.
    EXPECT_EQ(find_program("/x/y", std::nullopt), fs::path("/x/y"));
}
