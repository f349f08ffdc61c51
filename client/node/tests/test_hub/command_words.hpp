// How the test hub's command lines split into words.
#pragma once

#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace velnor::test_hub {

// The first word of the line and the rest, both without the blanks around.
inline std::pair<std::string_view, std::string_view> split_word(std::string_view line) {
    line = text::trim_ascii(line);
    const auto space = line.find_first_of(" \t");
    if (space == std::string_view::npos)
        return {line, {}};
    return {line.substr(0, space), text::trim_ascii(line.substr(space + 1))};
}

}  // namespace velnor::test_hub
