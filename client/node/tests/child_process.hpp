// Runs a program for a test: captures its output, sets its environment,
// sends it signals, and waits with a limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velnor::testing {

struct ChildResult {
    int exit_code = -1;   // valid when exited
    int term_signal = 0;  // set when ended by a signal
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ChildOptions {
    // Variables to set (a value) or remove (nullopt) on top of the test's own
    // environment.
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path cwd;
    std::chrono::milliseconds timeout{20000};
};

class Child {
  public:
    Child(const std::filesystem::path& program, const std::vector<std::string>& args,
          const ChildOptions& options = {});
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    void signal(int sig);
    int pid() const { return pid_; }
    // Waits until the child has a handler installed for `sig` (it shows in
    // /proc/<pid>/status), so a signal sent afterwards is not lost.
    bool wait_signal_caught(int sig, std::chrono::milliseconds limit);
    // Waits until the output so far contains `text` (or the child ends or
    // the limit passes). Returns whether it was seen.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
    // The standard output read so far.
    const std::string& output() const { return result_.out; }
    ChildResult wait();

  private:
    void pump(int timeout_ms);
    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    ChildResult result_;
    bool done_ = false;
};

// Runs to the end and returns what happened.
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const ChildOptions& options = {});

// build/bin, from VELNOR_BIN_DIR set by the test registration.
std::filesystem::path bin_dir();

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace velnor::testing
