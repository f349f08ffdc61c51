// Feeds arbitrary text to the configuration reader (the nesting scan, TOML,
// then the mapping onto the records): it must give a configuration or an
// error text, never crash. A text the nesting scan lets through must also
// parse into a tree no deeper than the scan promises, so a scan that lost
// its place in a string or comment shows up here even where the stack would
// have held.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "base/toml_nesting.hpp"
#include "config/toml_mapping.hpp"

namespace {

// The deepest level of tables and arrays, the root table being level 0;
// counted with a stack of our own, not by recursing.
std::size_t tree_depth(const toml::table& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const toml::node*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, level);
        if (const toml::table* t = node->as_table()) {
            for (const auto& [key, value] : *t)
                pending.emplace_back(&value, level + 1);
        } else if (const toml::array* a = node->as_array()) {
            for (const toml::node& element : *a)
                pending.emplace_back(&element, level + 1);
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = velnor::config::velnor_config_from_toml(text, "/home/fuzz");
    (void)config;
    if (velnor::toml_nesting::fault(text))
        return 0;
    try {
        const toml::table root = toml::parse(text);
        // A header part that names an earlier array of tables stands for two
        // levels; nothing else can go beyond the count.
        if (tree_depth(root) > 2 * velnor::toml_nesting::kMaxDepth)
            std::abort();
    } catch (const toml::parse_error&) {
    }
    return 0;
}
