// `velnor-node release`: the release tool.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace velnor::node::pool {

// Runs one release command with the arguments after `release`. A missing or
// unknown command gives the release usage text as the error.
Result<Ok, std::string> run_release_command(const std::vector<std::string>& args);

}  // namespace velnor::node::pool
