// Child processes as the operating system sees them: descriptors for their
// standard streams, starting one from prepared arrays, reaping and killing
// it. Waiting without blocking, captured output and time limits are the
// runtime's (runtime/process.hpp), built on this.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::platform {

// ---- Descriptors for a child ----------------------------------------------------
// All of them are opened close-on-exec: a child gets only what it is handed
// as its standard streams.

enum class NullUse { read, write };

// The null device (/dev/null), opened for reading or for writing.
Result<OwnedFd, IoError> open_null_device(NullUse use);

// `path` opened for appending, created owner-only when missing.
Result<OwnedFd, IoError> open_for_append(const fs::path& path);

struct Pipe {
    OwnedFd read_end;
    OwnedFd write_end;
};

Result<Pipe, IoError> make_pipe();

// A second descriptor for what `fd` names.
Result<OwnedFd, IoError> duplicate(const OwnedFd& fd);

// ---- Starting a child -----------------------------------------------------------

// The node's own environment as NAME=value entries, in the system's order.
std::vector<std::string> environment_entries();

// True when `path` names a regular file this process may execute.
bool is_executable_file(const fs::path& path);

struct ChildLaunch {
    fs::path path;                  // the file to execute, already looked up
    std::vector<std::string> argv;  // the program's name first
    std::vector<std::string> envp;  // the whole environment, NAME=value
    std::optional<fs::path> cwd;    // none: the node's current folder
    // The child's standard input, output and error; an empty one leaves the
    // child the node's own.
    OwnedFd stdin_fd;
    OwnedFd stdout_fd;
    OwnedFd stderr_fd;
    bool stderr_same_as_stdout = false;  // stderr_fd is then ignored
    // Niceness added to the node's own before the program runs.
    int lower_priority_by = 0;
    // SIGKILL for the child when the thread that started it ends (the
    // kernel's parent-death signal is tied to the thread, not the process).
    bool end_with_parent = true;
    // Starts the child in a session of its own (setsid): no terminal's or
    // process group's signals of the node reach it.
    bool new_session = false;
};

struct StartedChild {
    int pid = -1;
    OwnedFd pidfd;  // empty when the kernel has none (before Linux 5.3)
};

// Starts the child and returns once it runs its program, or fails with the
// system's error when a step before the program (the folder, a descriptor,
// the exec itself) failed; then the child has been reaped. The launch's
// descriptors are closed in the node either way.
Result<StartedChild, IoError> start_child(ChildLaunch launch);

// ---- A child's end --------------------------------------------------------------

struct ChildStatus {
    std::optional<int> code;    // set when the program exited
    std::optional<int> signal;  // set when a signal ended it
    bool core_dumped = false;
};

// The child's status when it has ended (reaping it), nothing while it runs.
// A child that is not ours, or was reaped already, is an error.
Result<std::optional<ChildStatus>, IoError> try_reap_child(int pid);

// Waits until the child ends, blocking the calling thread, and reaps it.
Result<ChildStatus, IoError> reap_child(int pid);

// Sends SIGKILL to a child that has not been reaped yet: through its pidfd
// when it has one, else by its id (which an unreaped child still holds).
Status<IoError> kill_child(int pid, const OwnedFd& pidfd);

// The system's name of a signal ("SIGKILL" for 9); none when it has none.
std::optional<std::string> signal_name(int sig);

}  // namespace velnor::platform
