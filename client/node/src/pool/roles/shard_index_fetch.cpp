#include "pool/roles/shard_index_fetch.hpp"

namespace velnor::node::pool::roles {

boost::asio::awaitable<std::optional<std::vector<ShardedFile>>> fetch_shard_index(
    protocol::ModelSpec, ShardIndexSource) {
    co_return std::nullopt;
}

}  // namespace velnor::node::pool::roles
