// The records and wire formats of layer training jobs: the job record, the
// training examples of a data shard (JSON lines), the data file the
// training script reads, the four routes under "/api/v1/layer-training/",
// and the packing of an adapter for upload (gzip, then base64).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "protocol/json_map.hpp"
#include "protocol/json_value.hpp"

namespace velnor::node::coordinator {

// One claimed training job. Read from an object with all five members or an
// array of the five values in this order.
struct LayerAssignment {
    std::string assignment_id;
    std::uint64_t layer_start = 0;
    std::uint64_t layer_end = 0;
    std::uint64_t data_shard_start = 0;
    std::uint64_t data_shard_size = 0;

    bool operator==(const LayerAssignment&) const = default;
};
json::ReadStatus from_json(const json::Value& v, LayerAssignment& out, json::ReadContext& ctx);

// One prompt and the answer to learn: an object with both members or an
// array of the two texts.
struct TrainingExample {
    std::string instruction;
    std::string response;

    bool operator==(const TrainingExample&) const = default;
};
json::ReadStatus from_json(const json::Value& v, TrainingExample& out, json::ReadContext& ctx);

inline constexpr std::string_view kClaimRoute = "/api/v1/layer-training/claim";
inline constexpr std::string_view kTokenizerRoute = "/api/v1/layer-training/tokenizer";
inline constexpr std::string_view kAdapterSubmitRoute = "/api/v1/layer-training/submit";
// "/api/v1/layer-training/shard/{start}/{size}".
std::string shard_route(std::uint64_t start, std::uint64_t size);

std::string claim_body(std::string_view node_id);
// The job of a claim answer: none when the answer has an "error" member, or
// its "assignment" is missing or no readable job record.
std::optional<LayerAssignment> read_claim_answer(const json::Value& answer);

// The examples of a shard's text, in order: blank lines and lines that are
// no example are skipped; a carriage return before a line feed is dropped.
std::vector<TrainingExample> parse_shard_text(std::string_view text);

// One compact {"instruction":...,"response":...} line per example.
std::string training_data_text(const std::vector<TrainingExample>& examples);

// The adapter's bytes gzipped at level 1 (operating-system byte 255), then
// base64 with padding on one line. The error is the compressor's text.
struct PackedAdapter {
    std::size_t compressed_size = 0;  // gzip bytes
    std::string base64;
};
Result<PackedAdapter, std::string> pack_adapter(std::string_view adapter);

// The submit body, members in this order: "adapter_base64", "assignment_id",
// "compressed" (true), "loss" (the f64 widening of the f32; null when not
// finite), "steps".
std::string adapter_submit_body(std::string_view adapter_base64, std::string_view assignment_id,
                                float loss, std::uint64_t steps);

}  // namespace velnor::node::coordinator
