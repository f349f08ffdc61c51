// Reads a configuration text into a `VelnorConfig`. The TOML reader stays
// inside the .cpp file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/config.hpp"

namespace velnor::config {

// Parses `toml_text` and maps it by field name. Keys that no field names are
// ignored at every level; a missing key takes its default (`models_dir` under
// `home`). The error is toml_nesting::fault's text for a text nested too
// deep, the TOML reader's text for a syntax error, or one of
// "missing field `{}`", "unknown variant `{}`, expected {}",
// "invalid type: {}, expected {}" and "invalid value: {}, expected {}",
// followed by where it happened (key path, line and column when known).
Result<VelnorConfig, std::string> velnor_config_from_toml(std::string_view toml_text,
                                                          const std::filesystem::path& home);

}  // namespace velnor::config
