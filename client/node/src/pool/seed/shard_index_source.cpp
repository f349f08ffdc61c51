/*
 * Fills a source record from the build's settings: the mirror address with "/models/" appended,
 * and the release key as it stands.
 */
#include "pool/seed/shard_index_source.hpp"

#include "base/build_settings.hpp"

namespace velnor::node::pool::seed {

ShardIndexSource build_shard_index_source() {
    return ShardIndexSource{
        .mirror_prefix = std::string(build::model_mirror()) + "/models/",
        .release_key_hex = std::string(build::release_key()),
    };
}

}  // namespace velnor::node::pool::seed
