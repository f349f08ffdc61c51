// Linux readings of the machine and its processes: /proc, /sys, uname and
// the os-release file.
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/sysinfo.hpp"
#include "base/text.hpp"

namespace velnor::sysinfo {

namespace fs = std::filesystem;

namespace {

// The cause of a failed read is dropped: callers only choose between using the text, falling back
// to another source and reporting nothing.
std::optional<std::string> read_text(const fs::path& path) {
    auto r = platform::read_file(path);
    if (!r) {
        return std::nullopt;
    }
    // `*r` names an lvalue, so without the move the whole text would be copied into the optional.
    return std::move(*r);
}

// Calls `f(line)` for each line of `text`, without its line feed.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    // "a\n\nb\n" gives three calls: "a", "" and "b". Blank lines inside the text are passed on,
    // which cpuinfo_physical_cores relies on, but no empty call follows the final line feed.
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        f(text.substr(0, nl));
        // This must come before the prefix is removed: npos + 1 wraps to 0, so an unterminated
        // last line would be visited forever.
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
}

// "key<blanks>: value" lines of /proc/cpuinfo and /proc/meminfo.
std::optional<std::pair<std::string_view, std::string_view>> split_colon_line(
    std::string_view line) {
    // The first colon splits the line, so a value may hold colons itself. "core id\t\t: 3" gives
    // "core id" and "3"; both are views into `line`.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{text::trim_ascii(line.substr(0, colon)),
                     text::trim_ascii(line.substr(colon + 1))};
}

// The value of KEY=value in an os-release text, quotes removed.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    // A later line with the same key overwrites an earlier one, so the last one counts.
    std::optional<std::string> found;
    for_each_line(text, [&](std::string_view line) {
        line = text::trim_ascii(line);
        // The size test comes first because it makes `line[key.size()]` a valid index. Requiring
        // '=' right after the key keeps a longer key that merely starts with `key` from matching.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
            line[key.size()] != '=') {
            return;
        }
        std::string_view v = line.substr(key.size() + 1);
        // Only a matching pair of quotes is removed. The size test keeps a lone quote from
        // counting as both ends, where the length `v.size() - 2` would wrap.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        found = std::string(v);
    });
    return found;
}

}  // namespace

int pidfd_open(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    // Built without the call number, this fails just as a kernel without the call does, so
    // kill_process_if needs one fallback for both cases.
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    // With no siginfo given, the kernel fills in the same details as for a plain kill().
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view name) {
    std::optional<std::uint64_t> out;
    for_each_line(meminfo, [&](std::string_view line) {
        // for_each_line cannot be stopped early, so once a value is found the remaining lines are
        // passed over.
        if (out) {
            return;
        }
        auto kv = split_colon_line(line);
        if (!kv || kv->first != name) {
            return;
        }
        std::string_view v = kv->second;
        std::uint64_t unit = 1;
        // "16384 kB" becomes 16384 with a unit of 1024, so 16777216 bytes. A number without the
        // suffix is taken with a unit of 1.
        if (v.size() > 3 && v.substr(v.size() - 3) == " kB") {
            v = text::trim_ascii(v.substr(0, v.size() - 3));
            unit = 1024;
        }
        // Dividing the limit instead of multiplying first keeps the check itself from overflowing.
        // A value that is no number or too large leaves `out` empty.
        if (auto n = text::parse_u64(v); n && *n <= UINT64_MAX / unit) {
            out = *n * unit;
        }
    });
    return out;
}

std::optional<std::uint64_t> total_memory_bytes() {
    auto text = read_text("/proc/meminfo");
    return text ? meminfo_bytes(*text, "MemTotal") : std::nullopt;
}

std::optional<std::uint64_t> available_memory_bytes() {
    auto text = read_text("/proc/meminfo");
    if (!text) {
        return std::nullopt;
    }
    // The fallback is also taken when the line is there but its value cannot be used. MemFree
    // leaves out reclaimable cache, so it is usually the lower figure.
    if (auto v = meminfo_bytes(*text, "MemAvailable")) {
        return v;
    }
    // Kernels before 3.14 have no MemAvailable.
    return meminfo_bytes(*text, "MemFree");
}

std::optional<std::string> cpuinfo_brand(std::string_view cpuinfo) {
    std::optional<std::string> out;
    // The text repeats its fields for each processor; the first "model name" is kept and later
    // ones are ignored.
    for_each_line(cpuinfo, [&](std::string_view line) {
        if (out) {
            return;
        }
        if (auto kv = split_colon_line(line); kv && kv->first == "model name") {
            out = std::string(kv->second);
        }
    });
    return out;
}

std::optional<std::uint32_t> cpuinfo_physical_cores(std::string_view cpuinfo) {
    // Hardware threads of one core share the same pair and collapse in the set: blocks (0,0),
    // (0,1), (0,0), (0,1) count as 2 cores. The package belongs to the key because core ids repeat
    // from one package to the next.
    std::set<std::pair<std::string, std::string>> cores;
    // Views into `cpuinfo`, copied only into the set.
    std::string_view package = "0";
    std::optional<std::string_view> core;
    // Ends one processor's block. Both fields are reset so that a block never inherits ids from
    // the one before; a block without a "physical id" counts as package "0", and one without a
    // "core id" adds nothing.
    auto close_block = [&] {
        if (core) {
            cores.emplace(package, *core);
        }
        package = "0";
        core.reset();
    };
    for_each_line(cpuinfo, [&](std::string_view line) {
        if (text::trim_ascii(line).empty()) {
            close_block();
            return;
        }
        if (auto kv = split_colon_line(line)) {
            if (kv->first == "physical id") {
                package = kv->second;
            } else if (kv->first == "core id") {
                core = kv->second;
            }
        }
    });
    // The last block may have no blank line after it. If it had one, `core` is already empty and
    // this call adds nothing.
    close_block();
    // None rather than zero, which sends physical_core_count on to sysfs.
    if (cores.empty()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(cores.size());
}

std::optional<std::string> cpu_brand() {
    auto text = read_text("/proc/cpuinfo");
    return text ? cpuinfo_brand(*text) : std::nullopt;
}

std::optional<std::uint32_t> physical_core_count() {
    if (auto text = read_text("/proc/cpuinfo")) {
        if (auto n = cpuinfo_physical_cores(*text)) {
            return n;
        }
    }
    // Architectures whose cpuinfo names no cores still describe the topology
    // in sysfs.
    std::set<std::pair<std::string, std::string>> cores;
    // With an error code, a directory that cannot be opened gives an empty loop instead of an
    // exception, and the function then returns none.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
        const std::string name = entry.path().filename().string();
        // The directory also holds entries such as "cpufreq" and "cpuidle"; only "cpu" followed by
        // a number is a processor.
        if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0 ||
            !text::parse_u64(std::string_view(name).substr(3))) {
            continue;
        }
        // These files end in a line feed, hence the trimming below. A processor without a readable
        // core_id is skipped, while a missing package id counts as "0", as in
        // cpuinfo_physical_cores.
        auto core = read_text(entry.path() / "topology" / "core_id");
        auto package = read_text(entry.path() / "topology" / "physical_package_id");
        if (core) {
            cores.emplace(package ? std::string(text::trim_ascii(*package)) : "0",
                          std::string(text::trim_ascii(*core)));
        }
    }
    if (cores.empty()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(cores.size());
}

std::optional<std::uint32_t> logical_cpu_count() {
    // The process's affinity mask, not the machine's processors: a process
    // pinned to four cores of sixteen has four to run on.
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's mask does not fit in `set`; the count then comes from the
    // standard library, which returns 0 when it does not know.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<std::uint32_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) {
        return std::nullopt;
    }
    return n;
}

std::optional<std::string> os_long_version_from(std::optional<std::string_view> os_release,
                                                std::optional<std::string_view> kernel_release) {
    // A NAME is required here: a text with only a VERSION_ID falls through to the kernel release.
    // NAME without a version gives "Linux " and the name alone.
    if (os_release) {
        auto name = os_release_value(*os_release, "NAME");
        auto version = os_release_value(*os_release, "VERSION_ID");
        if (name && !name->empty()) {
            if (version && !version->empty()) {
                return fmt::format("Linux {} {}", *version, *name);
            }
            return fmt::format("Linux {}", *name);
        }
    }
    if (kernel_release && !kernel_release->empty()) {
        return fmt::format("Linux {}", *kernel_release);
    }
    return std::nullopt;
}

std::optional<std::string> os_long_version() {
    std::optional<std::string> release = read_text("/etc/os-release");
    // The second path is tried only when the first cannot be read, not when the first lacks a
    // NAME.
    if (!release) {
        release = read_text("/usr/lib/os-release");
    }
    std::optional<std::string> kernel;
    struct utsname u {};
    if (::uname(&u) == 0) {
        kernel = std::string(u.release);
    }
    // The views point into the local strings, which outlive the call; the result owns its own
    // text.
    return os_long_version_from(release ? std::optional<std::string_view>(*release) : std::nullopt,
                                kernel ? std::optional<std::string_view>(*kernel) : std::nullopt);
}

std::optional<fs::path> current_exe() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) {
        return std::nullopt;
    }
    return p;
}

std::optional<ProcessInfo> process_info(std::int64_t pid) {
    // An id above INT_MAX cannot be a pid_t, so it is turned away before a path is built from it.
    if (pid <= 0 || pid > INT_MAX) {
        return std::nullopt;
    }
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    // Reading this file doubles as the test that the process exists.
    auto comm = read_text(dir / "comm");
    if (!comm) {
        return std::nullopt;
    }
    ProcessInfo info;
    info.pid = pid;
    info.name = std::string(text::trim_ascii(*comm));
    std::error_code ec;
    // The link cannot be read for kernel threads or, without the needed rights, for other users'
    // processes. The short command name then stays, which the kernel cuts to 15 characters, and
    // `exe` stays empty.
    fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (!ec && !exe.empty()) {
        // A file replaced or removed after the start shows with this suffix.
        std::string text = exe.string();
        constexpr std::string_view kDeleted = " (deleted)";
        // "/opt/app/node (deleted)" becomes "/opt/app/node" with the name "node", so a process
        // still matches by name after its file was replaced by an update.
        if (text.size() > kDeleted.size() &&
            text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
            text.resize(text.size() - kDeleted.size());
        }
        info.exe = fs::path(text);
        info.name = info.exe->filename().string();
    }
    return info;
}

KillReport kill_process_if(std::int64_t pid,
                           const std::function<bool(const ProcessInfo&)>& is_target) {
    // kill(0) signals our own group and kill(-1) every process we may
    // signal: an id from a file must never reach the system as either.
    if (pid <= 0 || pid > INT_MAX || pid == ::getpid()) {
        return {KillOutcome::refused, std::nullopt};
    }
    // The process is pinned before process_info reads it; the other order would let the id change
    // hands in between. Only ESRCH settles the matter here: any other failure, such as a kernel
    // without the call, goes on with a plain kill().
    const int pidfd = pidfd_open(static_cast<pid_t>(pid));
    if (pidfd < 0 && errno == ESRCH) {
        return {KillOutcome::not_found, std::nullopt};
    }
    KillReport report;
    report.info = process_info(pid);
    // The process can end between the pinning and this look, which is reported like an id that
    // never existed.
    if (!report.info) {
        report.outcome = KillOutcome::not_found;
    } else if (!is_target(*report.info)) {
        report.outcome = KillOutcome::not_target;
    } else {
        // With a pidfd the signal reaches the process that was looked at,
        // or nobody; without one (old kernels) the window is the moment
        // since the look.
        const int r = pidfd >= 0 ? pidfd_send_signal(pidfd, SIGKILL)
                                 : ::kill(static_cast<pid_t>(pid), SIGKILL);
        // Success means the signal was sent, not that the process has already gone; nothing here
        // waits for its end.
        if (r == 0) {
            report.outcome = KillOutcome::killed;
        } else {
            // `errno` is read before the descriptor is closed, since close() may overwrite it. A
            // process that ended after it was accepted is reported as not found, yet `info` still
            // tells what it was.
            report.outcome = errno == ESRCH ? KillOutcome::not_found : KillOutcome::failed;
        }
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    return report;
}

}  // namespace velnor::sysinfo
