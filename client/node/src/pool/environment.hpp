// What pool mode reads from the process besides its arguments: the
// environment variables that change how it runs, and the host name. Read
// once when it starts: nothing below reads the environment itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velnor::node::pool {

struct PoolEnvironment {
    std::optional<std::string> hub;        // VELNOR_HUB
    std::optional<std::string> state_dir;  // VELNOR_STATE_DIR
    std::optional<std::string> wallet;     // VELNOR_WALLET
    std::optional<std::string> host_name;  // the computer's DNS host name
    // VELNOR_RESTARTED: set (to anything) by a node that starts its
    // replacement; the new node then waits for the old one's lock.
    bool restarted = false;
    // VELNOR_POOL_PONG_SECS: the hub silence limit in seconds.
    std::optional<std::string> pong_secs;
    // VELNOR_CATALOG: a catalog file that replaces the built-in one.
    std::optional<std::string> catalog;
    // VELNOR_FAKE_POWER_FILE / VELNOR_FAKE_MEMORY_FILE: files whose text
    // replaces the power and memory readings (tests and demonstrations).
    std::optional<std::filesystem::path> fake_power_file;
    std::optional<std::filesystem::path> fake_memory_file;
    // VELNOR_MODEL_REVERIFY_DAYS: how long a verified model file is trusted
    // without hashing it again.
    std::optional<std::string> reverify_days;
    // PATH, searched for the engines when no folder is configured.
    std::optional<std::string> path;
    // VELNOR_UPDATE_FIRST_SECS: seconds before a packaged install's first
    // update check.
    std::optional<std::string> update_first_secs;
    // VELNOR_SUPERVISED: "1" when a supervisor starts the node again after it
    // exits (a restart into a new build then only swaps the executable).
    std::optional<std::string> supervised;
    // The program's own arguments after its name, which a node started into
    // a new build gets again. Set by the program's entry.
    std::vector<std::string> arguments;
    // Test builds only (base/build_settings.hpp, test_hooks()):
    // VELNOR_TEST_RELEASE_MIRROR moves the release mirror, and
    // VELNOR_TEST_MARK_GOOD_TICK_MS shortens the mark-good tick, and
    // VELNOR_TEST_DISK_FREE_BYTES is the free space every disk reports (at
    // most its size), so that what a test downloads does not hang on how
    // full the machine's disk is.
    std::optional<std::string> test_release_mirror;
    std::optional<std::string> test_mark_good_tick_ms;
    std::optional<std::string> test_disk_free_bytes;
};

PoolEnvironment read_pool_environment();

}  // namespace velnor::node::pool
