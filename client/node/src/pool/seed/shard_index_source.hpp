#pragma once

#include <string>

namespace velnor::node::pool::seed {

// Where the signed shard indexes of the model files are found, and the key
// that signs them; from the build's settings unless a test says otherwise.
struct ShardIndexSource {
    std::string mirror_prefix;    // "https://<mirror host>/models/"
    std::string release_key_hex;  // 64 hex digits, or "unset"
};
ShardIndexSource build_shard_index_source();

}  // namespace velnor::node::pool::seed
