// The records a configuration file (`config.toml`, `pool.toml`) maps to, and
// their defaults. The node program keeps only `NodeConfig`; the `mode`,
// `coordinator` and `synthesis` parts are read so that a bad value in them
// still fails the load, then dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::config {

namespace fs = std::filesystem;

enum class Mode { node, coordinator, both };

enum class PoolTransport { relay, direct };

// The configuration word of each value ("node", "relay", ...).
std::string_view mode_word(Mode mode);
std::string_view pool_transport_word(PoolTransport transport);
// Words match exactly: "Node" or "" give nothing.
std::optional<Mode> mode_from_word(std::string_view word);
std::optional<PoolTransport> pool_transport_from_word(std::string_view word);

// The `pool` table inside `node`. The member initialisers are the defaults.
struct NodePoolConfig {
    bool enabled = false;
    bool lend = true;
    float memory_fraction = 0.5f;  // clamped only when pool mode seeds its settings
    std::optional<bool> pause_on_battery;
    std::optional<bool> pause_on_low_power;
    std::uint16_t local_api_port = 17080;
    std::optional<fs::path> engine_dir;
    PoolTransport transport = PoolTransport::relay;
    std::optional<std::string> advertise_host;
    std::uint16_t rpc_port = 50052;
    std::uint16_t head_port = 18200;
    std::map<std::string, fs::path> model_files;
    std::optional<fs::path> state_dir;
    bool own_sources_only = true;
    std::optional<std::string> wallet;
    std::optional<std::uint64_t> max_disk_gb;
    // The command line's --lend / --no-lend. No file fills it: every load
    // leaves it absent, and only pool option resolution sets it.
    std::optional<bool> lend_override;

    bool operator==(const NodePoolConfig&) const = default;
};

// The `node` table.
struct NodeConfig {
    std::string name = "velnor-node";
    std::string coordinator_url = "http://127.0.0.1:17001";
    // Empty in a plain `NodeConfig{}`; `node_config_default` fills it from
    // the home folder.
    fs::path models_dir;
    std::uint32_t max_concurrent_tasks = 1;
    std::uint64_t poll_interval_ms = 1000;
    std::string hardware_info;
    NodePoolConfig pool;

    bool operator==(const NodeConfig&) const = default;
};

// The `coordinator` table; the node program does not use it.
struct CoordinatorConfig {
    std::uint16_t grpc_port = 17001;
    std::uint16_t http_port = 17000;
    std::string bind_addr = "0.0.0.0";
    std::uint64_t heartbeat_timeout_secs = 30;

    bool operator==(const CoordinatorConfig&) const = default;
};

// One entry of `synthesis.providers`; `name` and `api_key` are required.
struct SynthesisProviderConfig {
    std::string name;
    std::string api_key;
    std::string model;
    std::optional<std::uint32_t> rpm_limit;
    std::optional<std::uint32_t> rpd_limit;

    bool operator==(const SynthesisProviderConfig&) const = default;
};

// The `synthesis` table; the node program does not use it.
struct SynthesisConfig {
    bool enabled = false;
    // 0 when the whole table is missing, but 50 when a present table leaves
    // the key out (see `synthesis_target_per_hour_in_table`).
    std::uint32_t target_per_hour = 0;
    bool enable_refinement = false;
    std::string coordinator_url;
    std::vector<SynthesisProviderConfig> providers;

    bool operator==(const SynthesisConfig&) const = default;
};

inline constexpr std::uint32_t synthesis_target_per_hour_in_table = 50;

// The root of a configuration file.
struct VelnorConfig {
    Mode mode = Mode::node;
    NodeConfig node;
    CoordinatorConfig coordinator;
    SynthesisConfig synthesis;

    bool operator==(const VelnorConfig&) const = default;
};

NodePoolConfig node_pool_config_default();

// Looks the home folder up on every call (the current folder "." when it
// cannot be found), so `models_dir` follows the current user.
NodeConfig node_config_default();
// The same for a given home folder.
NodeConfig node_config_default(const fs::path& home);

// `node_config_default`, the coordinator and synthesis record defaults, mode
// `node`. It does not touch the node id file, so `name` stays "velnor-node".
VelnorConfig velnor_config_default();
VelnorConfig velnor_config_default(const fs::path& home);

}  // namespace velnor::config
