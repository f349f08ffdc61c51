// Reads a configuration file into a `VelnorConfig`: `config.toml` for the node
// program without arguments, `pool.toml` of the state folder for pool mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/config.hpp"
#include "config/node_error.hpp"

namespace velnor::config {

// What the loader takes from the machine it runs on; tests pass their own.
struct HostFacts {
    std::optional<std::filesystem::path> home;  // the home folder, when it can be found
    std::optional<std::string> host_name;       // the host name, when the system gives one
};

HostFacts system_host_facts();

// Reads the file at `path` (the text is used unchanged in error texts), maps
// it, turns pool mode on when `force_pool` is set, expands a leading tilde in
// `models_dir`, `engine_dir`, `state_dir` and the `model_files` values, and
// with pool mode off replaces `name` with the node id. Errors are always
// `NodeError::Config`: "Failed to read {}: {}" or "Failed to parse config: {}".
Result<VelnorConfig, NodeError> load_config_file(std::string_view path, bool force_pool,
                                                 const HostFacts& host);
Result<VelnorConfig, NodeError> load_config_file(std::string_view path, bool force_pool);

// `load_config_file` with pool mode as the file says.
Result<VelnorConfig, NodeError> load_config(std::string_view path);

// `load_config_file` with pool mode forced on; the node id file is not used.
Result<VelnorConfig, NodeError> load_pool_toml(std::string_view path);

// "~" alone and "~/..." are taken relative to the home folder; anything else
// ("~\x", "~user", "a/~/b"), or any path when the home folder is unknown,
// comes back unchanged.
std::filesystem::path expand_tilde(const std::filesystem::path& path,
                                   const std::optional<std::filesystem::path>& home);
std::filesystem::path expand_tilde(const std::filesystem::path& path);

}  // namespace velnor::config
