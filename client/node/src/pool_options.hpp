// The options of `velnor-node pool` and its usage text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velnor::node {

struct PoolOptions {
    std::optional<std::string> hub;
    std::optional<std::string> name;
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::filesystem::path> engine_dir;
    std::optional<std::string> wallet;
    std::optional<std::uint16_t> api_port;
    bool help = false;
    std::optional<bool> lend;
    std::optional<bool> pause_on_battery;
    std::optional<bool> pause_on_low_power;

    bool operator==(const PoolOptions&) const = default;
};

// The pool usage text, without a final line end.
const std::string& pool_usage();

// Reads the arguments after `pool`. The first bad argument ends the parse
// with its error text.
Result<PoolOptions, std::string> parse_pool_options(const std::vector<std::string>& args);

// The on/off words of the command line: "on", "yes", "true", "1" and "off",
// "no", "false", "0", exact and lower-case.
std::optional<bool> parse_on_off_word(std::string_view word);

}  // namespace velnor::node
