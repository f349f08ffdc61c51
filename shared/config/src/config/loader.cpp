/*
 * Loads a configuration in a fixed order: read the file, check that it is UTF-8, map the TOML,
 * force pool mode if asked, expand tildes, then settle the node name. A failed read or mapping
 * returns at once as a config error, before the node id is touched. The shorter overloads supply
 * the host facts and the pool flag, and all end in the same function.
 */
#include "config/loader.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "config/node_id.hpp"
#include "config/toml_mapping.hpp"

namespace velnor::config {

namespace fs = std::filesystem;

namespace {

fs::path path_from_utf8(std::string_view s) {
    // Going through u8string makes the path take the bytes as UTF-8, even where the native narrow
    // encoding is another.
    return fs::path(std::u8string(s.begin(), s.end()));
}

Result<std::string, platform::IoError> read_utf8_file(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) {
        return bytes;
    }
    if (!text::is_valid_utf8(*bytes)) {
        return Err(platform::io_error(platform::IoErrorKind::InvalidData,
                                      "stream did not contain valid UTF-8"));
    }
    return bytes;
}

void expand_tildes(NodeConfig& node, const std::optional<fs::path>& home) {
    node.models_dir = expand_tilde(node.models_dir, home);
    if (node.pool.engine_dir) {
        node.pool.engine_dir = expand_tilde(*node.pool.engine_dir, home);
    }
    if (node.pool.state_dir) {
        node.pool.state_dir = expand_tilde(*node.pool.state_dir, home);
    }
    for (auto& [key, value] : node.pool.model_files) {
        value = expand_tilde(value, home);
    }
}

}  // namespace

HostFacts system_host_facts() {
    return HostFacts{platform::home_dir(), platform::host_name()};
}

Result<VelnorConfig, NodeError> load_config_file(std::string_view path, bool force_pool,
                                                 const HostFacts& host) {
    auto text = read_utf8_file(path_from_utf8(path));
    if (!text) {
        return Err(NodeError::config(
            fmt::format("Failed to read {}: {}", path, platform::display(text.error()))));
    }
    // The "." fallback serves the mapping and the node id only. Tilde expansion gets the
    // unreplaced host.home, so with an unknown home "~/x" stays as written and does not become
    // "./x".
    const fs::path home_or_current = host.home.value_or(fs::path("."));
    auto mapped = velnor_config_from_toml(*text, home_or_current);
    if (!mapped) {
        return Err(NodeError::config(fmt::format("Failed to parse config: {}", mapped.error())));
    }
    VelnorConfig config = std::move(mapped).value();
    // Must come before the check of enabled below, which decides whether the node id replaces the
    // name.
    if (force_pool) {
        config.node.pool.enabled = true;
    }
    expand_tildes(config.node, host.home);
    if (!config.node.pool.enabled) {
        config.node.name = load_or_create_node_id(home_or_current, host.host_name);
    }
    return config;
}

Result<VelnorConfig, NodeError> load_config_file(std::string_view path, bool force_pool) {
    return load_config_file(path, force_pool, system_host_facts());
}

Result<VelnorConfig, NodeError> load_config(std::string_view path) {
    return load_config_file(path, false);
}

Result<VelnorConfig, NodeError> load_pool_toml(std::string_view path) {
    return load_config_file(path, true);
}

fs::path expand_tilde(const fs::path& path, const std::optional<fs::path>& home) {
    if (!home) {
        return path;
    }
    const fs::path::string_type& s = path.native();
    if (s.size() == 1 && s[0] == '~') {
        return *home;
    }
    if (s.size() >= 2 && s[0] == '~' && s[1] == '/') {
        // Both characters are cut off, since joining with "/models", an absolute path, would
        // discard the home folder. With home /home/u, "~/models" becomes /home/u/models.
        return *home / fs::path(s.substr(2));
    }
    return path;
}

fs::path expand_tilde(const fs::path& path) {
    return expand_tilde(path, platform::home_dir());
}

}  // namespace velnor::config
