/*
 * Converts between the JSON of layer training jobs and the structs the worker uses, in memory only
 * and with no state kept between calls. Incoming claims and shards are read leniently: what cannot
 * be used becomes an empty optional or a skipped line, not an error. Outgoing bodies are built
 * with the JSON writer, and packing an adapter is the one step here that reports a failure text.
 */
#include "coordinator/training_formats.hpp"

#include <fmt/format.h>

#include "coordinator/gzip.hpp"
#include "protocol/crypto.hpp"
#include "protocol/json_write.hpp"

namespace velnor::node::coordinator {

// In the array form position decides the member, so these calls must keep their order: ["a", 4, 7,
// 100, 50] means layers 4 to 7 and the 50 examples from 100.
json::ReadStatus from_json(const json::Value& v, LayerAssignment& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct LayerAssignment")
        .accept_array_form()
        .required("assignment_id", out.assignment_id)
        .required("layer_start", out.layer_start)
        .required("layer_end", out.layer_end)
        .required("data_shard_start", out.data_shard_start)
        .required("data_shard_size", out.data_shard_size)
        .finish();
}

json::ReadStatus from_json(const json::Value& v, TrainingExample& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct TrainingExample")
        .accept_array_form()
        .required("instruction", out.instruction)
        .required("response", out.response)
        .finish();
}

std::string shard_route(std::uint64_t start, std::uint64_t size) {
    return fmt::format("/api/v1/layer-training/shard/{}/{}", start, size);
}

std::string claim_body(std::string_view node_id) {
    json::Writer w;
    w.begin_object();
    w.member("node_id", node_id);
    w.end_object();
    return w.take();
}

std::optional<LayerAssignment> read_claim_answer(const json::Value& answer) {
    // An "error" member wins even when an assignment stands beside it.
    if (!answer.is_object() || answer.find("error") != nullptr)
        return std::nullopt;
    const json::Value* assignment = answer.find("assignment");
    if (!assignment)
        return std::nullopt;
    auto job = json::from_value<LayerAssignment>(*assignment);
    if (!job)
        return std::nullopt;
    return std::move(*job);
}

std::vector<TrainingExample> parse_shard_text(std::string_view text) {
    std::vector<TrainingExample> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // For "a\nb" the first pass takes "a" and leaves "b"; the second finds no line feed, takes
        // all of "b" and leaves nothing. Without the npos case, end + 1 would wrap to 0 and the
        // last line would repeat for ever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos)
            continue;
        // Skipped lines leave no trace, so the result can be shorter than the shard size asked
        // for, or empty.
        if (auto example = json::read<TrainingExample>(line))
            out.push_back(std::move(*example));
    }
    return out;
}

std::string training_data_text(const std::vector<TrainingExample>& examples) {
    std::string out;
    for (const TrainingExample& e : examples) {
        json::Writer w;
        w.begin_object();
        w.member("instruction", e.instruction);
        w.member("response", e.response);
        w.end_object();
        out += w.text();
        out += '\n';
    }
    return out;
}

Result<PackedAdapter, std::string> pack_adapter(std::string_view adapter) {
    constexpr int kFastest = 1;
    constexpr std::uint8_t kUnknownOs = 255;
    auto gz = gzip_compress(adapter, kFastest, kUnknownOs);
    if (!gz)
        return Err(std::move(gz.error()));
    // The size is that of the gzip bytes, not of the text: 1000 bytes become 1336 base64
    // characters.
    return PackedAdapter{gz->size(), crypto::base64_encode(*gz)};
}

std::string adapter_submit_body(std::string_view adapter_base64, std::string_view assignment_id,
                                float loss, std::uint64_t steps) {
    json::Writer w;
    w.begin_object();
    w.member("adapter_base64", adapter_base64);
    w.member("assignment_id", assignment_id);
    w.member("compressed", true);
    w.member("loss", static_cast<double>(loss));  // not finite: null
    w.member("steps", steps);
    w.end_object();
    return w.take();
}

}  // namespace velnor::node::coordinator
