// Engine log lines made fit to leave the machine in a telemetry report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velnor::node::pool::engine {

inline constexpr std::size_t kLogLineMaxChars = 200;

// Drops terminal escape sequences (ESC up to and including the next ASCII
// letter; an ESC without one drops the rest), replaces each occurrence of
// `mask` (when longer than one byte, such as the home folder) with "~", and
// keeps the first 200 characters.
std::string strip_ansi(std::string_view text, std::optional<std::string_view> mask);

}  // namespace velnor::node::pool::engine
