// The error that ends the node program: printed as "Error: " and its
// diagnostic form, exit status 1.
#pragma once

#include <string>
#include <variant>

#include "base/platform.hpp"
#include "config/node_error.hpp"

namespace velnor::node {

struct AppError {
    // A text (command line, pool options, pool configuration, release tool,
    // ctl), a configuration or coordinator error, or a system error.
    std::variant<std::string, config::NodeError, platform::IoError> value;

    AppError(std::string text) : value(std::move(text)) {}  // NOLINT: implicit by design
    AppError(config::NodeError e) : value(std::move(e)) {}  // NOLINT
    AppError(platform::IoError e) : value(std::move(e)) {}  // NOLINT
};

// Texts in double quotes with backslash escapes, `Config("...")` for a
// configuration error, `Os { ... }` / `Custom { ... }` for system errors.
std::string diagnostic(const AppError& error);

}  // namespace velnor::node
