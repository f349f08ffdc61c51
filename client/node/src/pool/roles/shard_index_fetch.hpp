// The signed shard indexes of a whole model from the model mirror: all of
// the model's files or nothing, for a worker that fetches only its share.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pool/seed/shard_index.hpp"
#include "pool/session/session_context.hpp"
#include "protocol/catalog.hpp"

namespace velnor::node::pool::roles {

// A model file's mirror URL and its verified index.
using ShardedFile = std::pair<std::string, seed::ShardIndex>;

// One index per model file, in the model's file order, each fetched from
// "<mirror url>.shards.json", checked against "<mirror url>.shards.json.sig"
// with the release key and against the file's name and size. Nothing when
// any file has no mirror URL, a document is missing, a signature fails or an
// index names another file; only the last two are logged. A model without
// files gives an empty list.
boost::asio::awaitable<std::optional<std::vector<ShardedFile>>> fetch_shard_index(
    protocol::ModelSpec model, seed::ShardIndexSource source);

}  // namespace velnor::node::pool::roles
