#include "pool/resolve_config.hpp"

#include <filesystem>
#include <system_error>

#include "base/build_settings.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "config/loader.hpp"
#include "config/node_error.hpp"
#include "pool/node/state_dir.hpp"
#include "pool/node/wallet.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kDefaultCoordinatorUrl = "http://127.0.0.1:17001";
constexpr std::string_view kDefaultName = "velnor-node";
constexpr std::size_t kMaxNameChars = 48;

bool non_empty(const std::optional<std::string>& v) {
    return v && !v->empty();
}
}  // namespace

std::string node_name_from_host(std::string_view host) {
    std::string_view h = host;
    while (h.ends_with(".local"))
        h.remove_suffix(6);
    std::string kept;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const auto c = static_cast<unsigned char>(h[i]);
        if (c < 0x20 || c == 0x7F)
            continue;
        // C1 controls arrive as the two bytes C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < h.size() && static_cast<unsigned char>(h[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        kept.push_back(h[i]);
    }
    std::string name(text::utf8_prefix(kept, kMaxNameChars));
    if (name.empty())
        return std::string(kDefaultName);
    return name;
}

Result<config::NodeConfig, std::string> resolve_pool_config(const PoolOptions& options,
                                                            const PoolEnvironment& env) {
    // 1. The state folder.
    fs::path state_dir;
    if (options.state_dir) {
        state_dir = *options.state_dir;
    } else if (non_empty(env.state_dir)) {
        state_dir = *env.state_dir;
    } else {
        state_dir = default_state_dir();
    }

    // 2. The base: pool.toml when it is a file, else the defaults. A first
    // start without pool.toml does not lend until told to.
    config::NodeConfig cfg;
    const fs::path pool_toml = state_dir / "pool.toml";
    std::error_code ec;
    if (fs::is_regular_file(pool_toml, ec)) {
        auto loaded = config::load_pool_toml(pool_toml.string());
        if (!loaded)
            return Err(config::fmt_node_error(loaded.error()));
        cfg = std::move(loaded->node);
    } else {
        cfg = config::node_config_default();
        cfg.pool.lend = false;
    }

    // 3. The command line's lending choice.
    if (options.lend) {
        cfg.pool.lend = *options.lend;
        cfg.pool.lend_override = *options.lend;
    }

    // 4. The hub address.
    if (options.hub) {
        cfg.coordinator_url = *options.hub;
    } else if (non_empty(env.hub)) {
        cfg.coordinator_url = *env.hub;
    } else if (cfg.coordinator_url == kDefaultCoordinatorUrl) {
        cfg.coordinator_url = std::string(build::default_hub_url());
    }

    // 5. Pool mode on, in the resolved state folder.
    cfg.pool.enabled = true;
    cfg.pool.state_dir = state_dir;

    // 6. The node name.
    if (options.name) {
        cfg.name = *options.name;
    } else if (cfg.name == kDefaultName) {
        cfg.name = node_name_from_host(env.host_name.value_or(""));
    }

    // 7. Engine folder and local API port.
    if (options.engine_dir)
        cfg.pool.engine_dir = *options.engine_dir;
    if (options.api_port)
        cfg.pool.local_api_port = *options.api_port;

    // 8. The wallet: option (even empty), then VELNOR_WALLET, then pool.toml.
    std::optional<std::string> wallet;
    if (options.wallet) {
        wallet = options.wallet;
    } else if (env.wallet && !text::trim(*env.wallet).empty()) {
        wallet = env.wallet;
    } else {
        wallet = cfg.pool.wallet;
    }
    if (wallet) {
        auto id = check_wallet_id(*wallet);
        if (!id)
            return Err(std::move(id).error());
        cfg.pool.wallet = std::move(*id);
    }

    // 9. The pause choices.
    if (options.pause_on_low_power)
        cfg.pool.pause_on_low_power = options.pause_on_low_power;
    if (options.pause_on_battery)
        cfg.pool.pause_on_battery = options.pause_on_battery;

    return cfg;
}

}  // namespace velnor::node::pool
