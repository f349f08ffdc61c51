// Merges the pool options, the environment, the state folder's pool.toml and
// the defaults into the configuration pool mode runs with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/config.hpp"
#include "pool/environment.hpp"
#include "pool_options.hpp"

namespace velnor::node::pool {

Result<config::NodeConfig, std::string> resolve_pool_config(const PoolOptions& options,
                                                            const PoolEnvironment& env);

// The dashboard label made from a host name: trailing ".local" removed (as
// often as it ends with it), control characters dropped, cut to 48
// characters; "velnor-node" when nothing is left.
std::string node_name_from_host(std::string_view host);

}  // namespace velnor::node::pool
