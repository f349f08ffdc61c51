// What pool mode reads from the process besides its arguments: the
// environment variables that change how it runs, and the host name. Read
// once when it starts: nothing below reads the environment itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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
};

PoolEnvironment read_pool_environment();

}  // namespace velnor::node::pool
