// Where a serving copy's layers fall: the layer count of a model from its
// shard indexes, the layers a worker's devices hold under the copy's split,
// the tensors of those layers, whether a worker's share fits this node, and
// how many devices each of a head's workers brings.
//
// Layers are numbered 0 to n-1 for the model's blocks ("blk.N..." tensors);
// n itself stands for the output tensors (names beginning "output"), so a
// plan ranges over 0 to n inclusive.
//
// Pure functions over values in memory: nothing here blocks or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "pool/seed/shard_index.hpp"
#include "protocol/assignment.hpp"

namespace velnor::node::pool::roles {

// The shard indexes of a model's files, each with the address it came from.
using ShardIndexes = std::span<const std::pair<std::string, seed::ShardIndex>>;

// One more than the highest layer of any tensor of the indexes (wrapping in
// 32 bits); none when no tensor belongs to a layer, and then the caller
// fetches the whole model.
std::optional<std::uint32_t> layer_count(ShardIndexes indexes);

// The layers 0 to n (n: the output layer) that fall on devices
// [first_device, first_device + devices) of the split, ascending. Empty for
// an empty split.
std::vector<std::uint32_t> worker_layers(std::span<const std::uint64_t> split_bytes,
                                         std::uint32_t n, std::uint32_t first_device,
                                         std::uint32_t devices);

// The tensor hashes of the entries whose layer is in `layers` (ascending),
// output tensors included when `output_layer` is; in the order of the
// indexes and their entries, duplicates kept. An entry whose hash does not
// read as hexadecimal is left out.
std::vector<std::uint64_t> share_tensor_hashes(std::span<const std::uint32_t> layers,
                                               std::uint32_t output_layer, ShardIndexes indexes);

// Whether a worker's share (`mem_limit_bytes` in all, `ram_bytes` of it in
// system RAM) fits the node's lending budget and RAM budget. The errors, in
// the order tested: "RAM part {} B exceeds share {} B", "GPU part {} B
// exceeds local budget {} B", "RAM part {} B exceeds local RAM budget {} B".
Status<std::string> check_worker_parts(std::uint64_t mem_limit_bytes, std::uint64_t ram_bytes,
                                       std::uint64_t budget_bytes, std::uint64_t ram_budget_bytes);

// Each peer's device count in order, 0 read as 1.
std::vector<std::uint8_t> peer_device_counts(std::span<const protocol::RpcPeer> peers);

}  // namespace velnor::node::pool::roles
