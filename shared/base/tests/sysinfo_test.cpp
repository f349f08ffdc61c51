/*
 * Checks the system information helpers in two ways: parsers get fixed text with known answers,
 * and the live calls are compared with facts about this machine and process. The kill test goes
 * from ids that must be refused to a forked child, which is first spared, then killed and reaped.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/sysinfo.hpp"

using namespace velnor::sysinfo;

TEST(Meminfo, ReadsNamedLineInBytes) {
    const std::string text =
        "MemTotal:       32791460 kB\n"
        "MemFree:         1000000 kB\n"
        "MemAvailable:   20000000 kB\n"
        "HugePages_Total:       0\n";
    // The kB figure is multiplied by 1024; a line without a unit is accepted too.
    EXPECT_EQ(meminfo_bytes(text, "MemTotal"), 32791460ull * 1024);
    EXPECT_EQ(meminfo_bytes(text, "MemAvailable"), 20000000ull * 1024);
    EXPECT_EQ(meminfo_bytes(text, "HugePages_Total"), 0u);
    EXPECT_EQ(meminfo_bytes(text, "Mem"), std::nullopt);  // whole names only
    EXPECT_EQ(meminfo_bytes("MemTotal: lots kB\n", "MemTotal"), std::nullopt);
    // 2^64 - 1 still fits in 64 bits, but 1024 times that does not, so the result is nothing
    // rather than a wrapped number.
    EXPECT_EQ(meminfo_bytes("MemTotal: 18446744073709551615 kB\n", "MemTotal"), std::nullopt);
}

TEST(Meminfo, ThisMachineHasSomeMemory) {
    auto total = total_memory_bytes();
    auto avail = available_memory_bytes();
    ASSERT_TRUE(total);
    ASSERT_TRUE(avail);
    // A floor of 64 MiB, low enough for small machines but enough to expose a value left in kB on
    // many of them.
    EXPECT_GT(*total, 64ull << 20);
    EXPECT_LE(*avail, *total);
}

TEST(Cpuinfo, BrandAndPhysicalCores) {
    // Two packages, two cores each, with hyper-threads: 4 physical cores.
    std::string text;
    // Pairs of package and core id. Each pair occurs twice, so distinct pairs give 4, while core
    // ids alone would give 2 and processor entries 8.
    const char* blocks[][2] = {{"0", "0"}, {"0", "1"}, {"0", "0"}, {"0", "1"},
                               {"1", "0"}, {"1", "1"}, {"1", "0"}, {"1", "1"}};
    for (auto& b : blocks) {
        text += "processor\t: 0\nmodel name\t: Example CPU @ 3.0GHz\nphysical id\t: ";
        text += b[0];
        text += "\ncore id\t\t: ";
        text += b[1];
        text += "\n\n";
    }
    EXPECT_EQ(cpuinfo_brand(text), "Example CPU @ 3.0GHz");
    EXPECT_EQ(cpuinfo_physical_cores(text), 4u);
    // An architecture that writes neither brand nor cores.
    EXPECT_EQ(cpuinfo_brand("processor : 0\nBogoMIPS : 50.00\n"), std::nullopt);
    EXPECT_EQ(cpuinfo_physical_cores("processor : 0\nBogoMIPS : 50.00\n"), std::nullopt);
}

TEST(OsVersion, FromOsReleaseOrKernel) {
    const std::string debian =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nID=debian\n";
    // The version comes before the name, and PRETTY_NAME is not used. Without a NAME the kernel
    // release stands in; a missing VERSION_ID is simply left out.
    EXPECT_EQ(os_long_version_from(debian, "6.1.0-18-amd64"), "Linux 12 Debian GNU/Linux");
    EXPECT_EQ(os_long_version_from("NAME=Arch\n", std::nullopt), "Linux Arch");
    EXPECT_EQ(os_long_version_from(std::nullopt, "6.1.0"), "Linux 6.1.0");
    EXPECT_EQ(os_long_version_from("ID=x\n", "6.1.0"), "Linux 6.1.0");
    EXPECT_EQ(os_long_version_from(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_TRUE(os_long_version());
}

TEST(Processes, OwnProcessIsFoundByItsExecutable) {
    auto self = process_info(::getpid());
    auto exe = current_exe();
    ASSERT_TRUE(self);
    ASSERT_TRUE(exe);
    EXPECT_EQ(self->exe, exe);
    EXPECT_EQ(self->name, exe->filename().string());
    EXPECT_EQ(process_info(0), std::nullopt);
    EXPECT_EQ(process_info(-1), std::nullopt);
}

TEST(Processes, KillOnlyWhatTheCallerAccepts) {
    // Ids that must never reach the system's kill.
    auto yes = [](const ProcessInfo&) { return true; };
    // To the system's kill, 0 means the caller's own group, -1 every process it may signal, and
    // other negatives a group. 4294967295 would become -1 if cut to 32 bits, so the check must
    // come before any narrowing.
    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-4242},
                             std::int64_t{::getpid()}, std::int64_t{4294967295}}) {
        EXPECT_EQ(kill_process_if(pid, yes).outcome, KillOutcome::refused) << pid;
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child just waits for a signal. Should pause return, _exit ends it without running the
    // rest of the tests in a second process.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    auto report = kill_process_if(child, [](const ProcessInfo&) { return false; });
    EXPECT_EQ(report.outcome, KillOutcome::not_target);
    ASSERT_TRUE(report.info);
    EXPECT_EQ(report.info->pid, child);
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not changed state.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "a refused target must be left alone";

    report = kill_process_if(child, [](const ProcessInfo& p) { return !p.name.empty(); });
    EXPECT_EQ(report.outcome, KillOutcome::killed);
    // A killed child keeps its process id until its parent waits for it, so this call also clears
    // the way for the last check.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // The id now names no process, so even a caller that accepts everything gets not_found.
    EXPECT_EQ(kill_process_if(child, yes).outcome, KillOutcome::not_found);
}
