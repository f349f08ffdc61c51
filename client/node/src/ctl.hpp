// `velnor-node ctl`: drives a running node through its local API.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace velnor::node {

// The ctl usage text, without a final line end.
const std::string& ctl_usage();

// Runs one ctl command with the arguments after `ctl`.
Result<Ok, std::string> run_ctl(const std::vector<std::string>& args);

}  // namespace velnor::node
