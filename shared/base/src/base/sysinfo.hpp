// Facts about this machine and its processes, read from the system: memory
// totals, the CPU, the operating system's version, the node's own
// executable, and one process by its id (to end an engine an earlier run
// left behind). Every reading is fresh; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::sysinfo {

// ---- Memory -------------------------------------------------------------------

// Total physical memory in bytes.
std::optional<std::uint64_t> total_memory_bytes();
// Memory available to new work without swapping, in bytes.
std::optional<std::uint64_t> available_memory_bytes();

// The value of one "Name:   1234 kB" line of a meminfo text, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view name);

// ---- CPU and system -------------------------------------------------------------

// The brand text of the first CPU ("model name"), as the system writes it.
std::optional<std::string> cpu_brand();
// Physical cores: distinct (package, core) pairs; none when the system does
// not tell.
std::optional<std::uint32_t> physical_core_count();
// Logical processors this process may run on; none when unknown.
std::optional<std::uint32_t> logical_cpu_count();

// The brand of the first CPU in a cpuinfo text.
std::optional<std::string> cpuinfo_brand(std::string_view cpuinfo);
// The distinct (physical id, core id) pairs of a cpuinfo text; none when the
// text has no core ids (some architectures do not write them).
std::optional<std::uint32_t> cpuinfo_physical_cores(std::string_view cpuinfo);

// The operating system's long version: "Linux 12 Debian GNU/Linux" from the
// distribution's os-release file, or "Linux 6.1.0-18-amd64" from the kernel
// when there is none.
std::optional<std::string> os_long_version();
// The same from the texts it is made of (either may be absent).
std::optional<std::string> os_long_version_from(std::optional<std::string_view> os_release,
                                                std::optional<std::string_view> kernel_release);

// The path of the running program's own executable.
std::optional<std::filesystem::path> current_exe();

// ---- Processes ----------------------------------------------------------------------

struct ProcessInfo {
    std::int64_t pid = 0;
    // The executable's file name when the system shows it (it survives a
    // thread renaming itself), else the process's short command name.
    std::string name;
    std::optional<std::filesystem::path> exe;
};

// The process with this id, when one exists (and the id is positive).
std::optional<ProcessInfo> process_info(std::int64_t pid);

enum class KillOutcome {
    killed,      // SIGKILL was delivered
    not_found,   // no such process
    not_target,  // the process is not one `is_target` accepts: left alone
    refused,     // an id that can never be a child of ours: <= 0, or this process
    failed,      // the system refused the signal
};

struct KillReport {
    KillOutcome outcome = KillOutcome::not_found;
    std::optional<ProcessInfo> info;  // what was found, when something was
};

// Ends a process forcibly, but only after `is_target` has accepted what the
// process is. The process is pinned before it is looked at, so a process
// that ends and whose id is reused in between is never signalled.
KillReport kill_process_if(std::int64_t pid,
                           const std::function<bool(const ProcessInfo&)>& is_target);

// A descriptor that names process `pid` (-1 with errno set when the system
// has none), and a signal sent through it: a recycled pid is never hit.
int pidfd_open(int pid);
int pidfd_send_signal(int pidfd, int sig);

}  // namespace velnor::sysinfo
