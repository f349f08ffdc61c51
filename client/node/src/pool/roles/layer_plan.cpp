/*
 * Turns a model's shard indexes and a copy's split into the tensor hashes that one worker needs.
 * The steps chain: layer_count yields n, worker_layers maps a range of devices to layer numbers up
 * to n, and share_tensor_hashes picks the index entries of those layers, with n as the output
 * layer. The layer list must stay ascending between the last two, because membership is tested by
 * binary search. The share check and the device counts stand apart from that chain. No state is
 * kept between calls.
 */
#include "pool/roles/layer_plan.hpp"

#include <algorithm>
#include <string_view>

#include "pool/seed/gguf.hpp"
#include "pool/seed/tensor_hash.hpp"

namespace velnor::node::pool::roles {

namespace {

// A shard index's hash as hexadecimal of any length up to 2^64 - 1, with one
// optional plus sign: wider than the 16-digit hash name, since leading zeros
// are fine here.
std::optional<std::uint64_t> read_entry_hash(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // Reached by an empty text and by a lone plus sign alike.
    if (text.empty())
        return std::nullopt;
    // Zeros are cut so that padding does not count towards the length: "+000ff" is passed on as
    // "ff". A text of zeros alone has nothing left to pass on and is the value 0.
    const std::size_t significant = text.find_first_not_of('0');
    if (significant == std::string_view::npos)
        return 0;
    return seed::parse_tensor_hash(text.substr(significant));
}

// A layer number decides alone when the name has one; the "output" prefix counts only for names
// without. A tensor with neither is never taken, whichever layers are asked for.
bool entry_taken(std::string_view name, std::span<const std::uint32_t> layers, bool output_taken) {
    if (const auto layer = seed::layer_of_tensor(name))
        return std::binary_search(layers.begin(), layers.end(), *layer);
    return output_taken && name.starts_with("output");
}

}  // namespace

std::optional<std::uint32_t> layer_count(ShardIndexes indexes) {
    std::optional<std::uint32_t> highest;
    for (const auto& [url, index] : indexes) {
        for (const seed::ShardEntry& entry : index.tensors) {
            // The optional keeps "highest layer is 0", which gives a count of 1, apart from "no
            // layer seen", which gives none.
            if (const auto layer = seed::layer_of_tensor(entry.t))
                highest = std::max(highest.value_or(0), *layer);
        }
    }
    if (!highest)
        return std::nullopt;
    return static_cast<std::uint32_t>(*highest + 1U);
}

std::vector<std::uint32_t> worker_layers(std::span<const std::uint64_t> split_bytes,
                                         std::uint32_t n, std::uint32_t first_device,
                                         std::uint32_t devices) {
    const protocol::WorkerLayers place{
        .split_bytes = {split_bytes.begin(), split_bytes.end()},
        .first_device = first_device,
        .devices = devices,
    };
    std::vector<std::uint32_t> layers;
    // Positions go no higher than n, which has 32 bits, so the narrowing loses nothing. Their
    // order is kept for the binary searches in share_tensor_hashes.
    for (const std::uint64_t position : protocol::worker_positions(place, n))
        layers.push_back(static_cast<std::uint32_t>(position));
    return layers;
}

std::vector<std::uint64_t> share_tensor_hashes(std::span<const std::uint32_t> layers,
                                               std::uint32_t output_layer, ShardIndexes indexes) {
    // Settled once for the whole call, since it depends on the layers and not on the entry.
    const bool output_taken = std::binary_search(layers.begin(), layers.end(), output_layer);
    std::vector<std::uint64_t> hashes;
    for (const auto& [url, index] : indexes) {
        for (const seed::ShardEntry& entry : index.tensors) {
            if (!entry_taken(entry.t, layers, output_taken))
                continue;
            if (const auto hash = read_entry_hash(entry.h))
                hashes.push_back(*hash);
        }
    }
    return hashes;
}

Status<std::string> check_worker_parts(std::uint64_t mem_limit_bytes, std::uint64_t ram_bytes,
                                       std::uint64_t budget_bytes, std::uint64_t ram_budget_bytes) {
    // Only the two sizes are filled in; the other fields keep their defaults.
    protocol::Role::Worker share;
    share.mem_limit_bytes = mem_limit_bytes;
    share.ram_bytes = ram_bytes;
    return protocol::check_worker_share(share, budget_bytes, ram_budget_bytes);
}

std::vector<std::uint8_t> peer_device_counts(std::span<const protocol::RpcPeer> peers) {
    std::vector<std::uint8_t> counts;
    counts.reserve(peers.size());
    for (const protocol::RpcPeer& peer : peers)
        counts.push_back(peer.devices == 0 ? std::uint8_t{1} : peer.devices);
    return counts;
}

}  // namespace velnor::node::pool::roles
