// Shared by the tests of the layer plan and the role start plans: signed
// shard indexes built in memory from tensor names and hash texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pool/seed/shard_index.hpp"

namespace velnor::node::pool::roles::testing {

// One index per inner list, entries (name, hash text).
using Entries = std::vector<std::pair<std::string, std::string>>;

inline std::vector<std::pair<std::string, seed::ShardIndex>> indexes(
    const std::vector<Entries>& files) {
    std::vector<std::pair<std::string, seed::ShardIndex>> out;
    for (std::size_t f = 0; f < files.size(); ++f) {
        seed::ShardIndex index;
        index.file = "m-" + std::to_string(f) + ".gguf";
        std::uint64_t offset = 64;
        for (const auto& [name, hash] : files[f]) {
            index.tensors.push_back({.h = hash, .o = offset, .n = 32, .s = "", .t = name});
            offset += 32;
        }
        index.bytes = offset;
        out.emplace_back("http://mirror/" + index.file, std::move(index));
    }
    return out;
}

}  // namespace velnor::node::pool::roles::testing
