// The node program's entry: logger, dispatch of the first argument, and the
// run of the chosen mode.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_error.hpp"
#include "base/result.hpp"

namespace velnor::node {

// The general help printed for -h and --help, with its final line end.
std::string general_help();

// The release usage text, without a final line end.
const std::string& release_usage();

// Runs the program with its arguments (the program name already removed).
boost::asio::awaitable<Status<AppError>> async_main(std::vector<std::string> args);

}  // namespace velnor::node
