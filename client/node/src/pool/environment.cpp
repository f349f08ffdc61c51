/*
 * Copies the process's environment variables and host name into one plain structure. Values stay
 * as the text found, without parsing or range checks, so whoever uses a field must handle
 * malformed text; an unset variable leaves its field empty.
 */
#include "pool/environment.hpp"

#include "base/build_settings.hpp"
#include "base/platform.hpp"

namespace velnor::node::pool {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    if (auto value = platform::env_text(name)) {
        return std::filesystem::path(*value);
    }
    return std::nullopt;
}

}  // namespace

PoolEnvironment read_pool_environment() {
    PoolEnvironment env;
    env.hub = platform::env_text("VELNOR_HUB");
    env.state_dir = platform::env_text("VELNOR_STATE_DIR");
    env.wallet = platform::env_text("VELNOR_WALLET");
    env.host_name = platform::host_name();
    // Only presence counts here, so a value of "0" also makes this true.
    env.restarted = platform::env_is_set("VELNOR_RESTARTED");
    env.pong_secs = platform::env_text("VELNOR_POOL_PONG_SECS");
    env.catalog = platform::env_text("VELNOR_CATALOG");
    env.fake_power_file = env_path("VELNOR_FAKE_POWER_FILE");
    env.fake_memory_file = env_path("VELNOR_FAKE_MEMORY_FILE");
    env.reverify_days = platform::env_text("VELNOR_MODEL_REVERIFY_DAYS");
    env.path = platform::env_text("PATH");
    env.update_first_secs = platform::env_text("VELNOR_UPDATE_FIRST_SECS");
    env.supervised = platform::env_text("VELNOR_SUPERVISED");
    // In a build without test hooks these three fields stay empty even when the variables are set,
    // so the environment cannot switch test behaviour on.
    if (build::test_hooks()) {
        env.test_release_mirror = platform::env_text("VELNOR_TEST_RELEASE_MIRROR");
        env.test_mark_good_tick_ms = platform::env_text("VELNOR_TEST_MARK_GOOD_TICK_MS");
        env.test_disk_free_bytes = platform::env_text("VELNOR_TEST_DISK_FREE_BYTES");
    }
    return env;
}

}  // namespace velnor::node::pool
