/*
 * Turns coordinator text frames into typed messages and worker messages into JSON text. On the way
 * in, the "type" tag selects a variant index, from_json maps that index to a reader, and the
 * reader fills a fresh struct that is moved into the result only after it was read without error.
 * On the way out, the tag is written first and a visitor adds the fields of the held alternative
 * to the same open object. Both directions rely on the tag tables in the header standing in the
 * order of the variant alternatives; nothing is kept between calls.
 */
#include "coordinator/messages.hpp"

#include <utility>

namespace velnor::node::coordinator {

namespace {

using json::ObjectReader;
using json::ReadContext;
using json::ReadStatus;
using Msg = CoordinatorMessage;

// Optional fields are read as defaulted ones holding none: absent or null is
// none either way, and in the array form a trailing optional field may be
// left out, as a trailing defaulted one may.
ReadStatus read_train_shard(const json::Value& c, Msg::TrainShard& out, ReadContext& ctx) {
    // The order of these calls is also the field order of the array form, where no names are
    // present. Swapping layer_start and layer_end here would leave object frames working but
    // exchange the two numbers in array frames.
    return ObjectReader(c, ctx, "struct variant CoordinatorMessage::TrainShard")
        .accept_array_form()
        .required("assignment_id", out.assignment_id)
        .required("layer_start", out.layer_start)
        .required("layer_end", out.layer_end)
        .required("data_url", out.data_url)
        .finish();
}

// The sampling fields must stay last, since an array may only leave out fields at its end.
// ["InferenceStart", "r1", [5, 9], 0, 8, 64] is complete: max_tokens becomes 64 and temperature,
// top_p and top_k hold none.
ReadStatus read_inference_start(const json::Value& c, Msg::InferenceStart& out, ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant CoordinatorMessage::InferenceStart")
        .accept_array_form()
        .required("request_id", out.request_id)
        .required("token_ids", out.token_ids)
        .required("layer_start", out.layer_start)
        .required("layer_end", out.layer_end)
        .required("max_tokens", out.max_tokens)
        .defaulted("temperature", out.temperature)
        .defaulted("top_p", out.top_p)
        .defaulted("top_k", out.top_k)
        .finish();
}

// An array frame may stop after is_last, which leaves the three sampling settings at none. The
// state itself is not read here: hidden_states_ref is kept as plain text.
ReadStatus read_inference_forward(const json::Value& c, Msg::InferenceForward& out,
                                  ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant CoordinatorMessage::InferenceForward")
        .accept_array_form()
        .required("request_id", out.request_id)
        .required("hidden_states_ref", out.hidden_states_ref)
        .required("layer_start", out.layer_start)
        .required("layer_end", out.layer_end)
        .required("is_last", out.is_last)
        .defaulted("temperature", out.temperature)
        .defaulted("top_p", out.top_p)
        .defaulted("top_k", out.top_k)
        .finish();
}

// As temperature is required, the shortest array form carries six fields after the tag, such as
// ["InferenceContinue", "r1", 42, 0, 8, 64, 0.7]. Only top_p and top_k may be left out.
ReadStatus read_inference_continue(const json::Value& c, Msg::InferenceContinue& out,
                                   ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant CoordinatorMessage::InferenceContinue")
        .accept_array_form()
        .required("request_id", out.request_id)
        .required("new_token_id", out.new_token_id)
        .required("layer_start", out.layer_start)
        .required("layer_end", out.layer_end)
        .required("max_tokens", out.max_tokens)
        .required("temperature", out.temperature)
        .defaulted("top_p", out.top_p)
        .defaulted("top_k", out.top_k)
        .finish();
}

ReadStatus read_inference_end(const json::Value& c, Msg::InferenceEnd& out, ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant CoordinatorMessage::InferenceEnd")
        .accept_array_form()
        .required("request_id", out.request_id)
        .finish();
}

// An absent skip_download reads as false and an absent generation as 0, so afterwards a missing
// generation cannot be told from a 0 that was sent.
ReadStatus read_layer_assignment(const json::Value& c, Msg::LayerAssignment& out,
                                 ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant CoordinatorMessage::LayerAssignment")
        .accept_array_form()
        .required("layer_start", out.layer_start)
        .required("layer_end", out.layer_end)
        .defaulted("skip_download", out.skip_download)
        .defaulted("generation", out.generation)
        .finish();
}

// Both values are accepted as any text. The words are not checked against a known set here, so
// whoever uses the message has to handle unexpected ones.
ReadStatus read_switch_role(const json::Value& c, Msg::SwitchRole& out, ReadContext& ctx) {
    return ObjectReader(c, ctx, "struct variant CoordinatorMessage::SwitchRole")
        .accept_array_form()
        .required("role", out.role)
        .required("urgency", out.urgency)
        .finish();
}

ReadStatus read_ping(const json::Value& c, Msg::Ping&, ReadContext& ctx) {
    // No fields: an object's members are all skipped, an array's element is one too many.
    return ObjectReader(c, ctx, "struct variant CoordinatorMessage::Ping")
        .accept_array_form()
        .finish();
}

// Variant is deduced from the second parameter of the reader passed in, so a call site names only
// the function. The reader works on a local struct and `out` is assigned after it succeeded; a
// failed read therefore leaves the caller's previous value in place.
template <class Variant>
ReadStatus read_into(const json::Value& content, Msg& out, ReadContext& ctx,
                     ReadStatus (*read)(const json::Value&, Variant&, ReadContext&)) {
    Variant variant;
    if (ReadStatus st = read(content, variant, ctx); !st)
        return st;
    out.value = std::move(variant);
    return Ok{};
}

// ---- Writing -----------------------------------------------------------------

void put_bytes(json::Writer& w, std::string_view key, std::string_view bytes) {
    w.key(key);
    w.begin_array();
    // Plain char may be signed, so the cast to unsigned char comes first: the byte 0xFF has to
    // become 255, not a widened -1. The two bytes 0x01 0xFF give [1,255], and an empty string
    // gives [].
    for (const char c : bytes)
        w.uint_value(static_cast<unsigned char>(c));
    w.end_array();
}

// An empty vector still writes its key, with [] as the value, which keeps every field present in
// the output.
template <class T>
void put_list(json::Writer& w, std::string_view key, const std::vector<T>& items) {
    w.key(key);
    w.begin_array();
    for (const T& item : items)
        w.put(item);
    w.end_array();
}

// The visitor for encode_worker_message. Each overload writes members only, into an object the
// caller has already opened and will close. It holds the writer by reference, so it must not
// outlive it. std::visit needs an overload for each alternative, so a new message type does not
// compile until one is added here.
struct WriteFields {
    json::Writer& w;

    void operator()(const WorkerMessage::Register& m) const {
        w.member("node_name", m.node_name);
        w.member("hardware_info", m.hardware_info);
        put_list(w, "models", m.models);
        w.member("ram_mb", m.ram_mb);
        w.member("has_gpu", m.has_gpu);
        // The key is written before the branch because both outcomes need a value after it: the
        // pair (0, 27) becomes [0,27], a missing range becomes null.
        w.key("layer_range");
        if (m.layer_range) {
            w.begin_array();
            w.uint_value(m.layer_range->first);
            w.uint_value(m.layer_range->second);
            w.end_array();
        } else {
            w.null_value();
        }
        w.member("client_version", m.client_version);
        w.member("os", m.os);
    }
    void operator()(const WorkerMessage::Heartbeat& m) const {
        w.member("active_tasks", m.active_tasks);
        w.member("current_role", m.current_role);
        w.member("gpu_memory_used_mb", m.gpu_memory_used_mb);
    }
    void operator()(const WorkerMessage::ShardComplete& m) const {
        w.member("assignment_id", m.assignment_id);
        w.member("loss", m.loss);  // the writer puts null for a float that is not finite
        w.member("steps", m.steps);
        // One integer per byte makes this field large: a byte takes up to four characters with its
        // comma, so 1 MB of adapter data can become about 4 MB of text.
        put_bytes(w, "adapter_data", m.adapter_data);
    }
    void operator()(const WorkerMessage::ForwardResult& m) const {
        w.member("request_id", m.request_id);
        put_bytes(w, "hidden_states", m.hidden_states);
        put_list(w, "shape", m.shape);
    }
    void operator()(const WorkerMessage::TokenGenerated& m) const {
        w.member("request_id", m.request_id);
        w.member("token_id", m.token_id);
        w.member("is_eos", m.is_eos);
    }
    void operator()(const WorkerMessage::StateUpdate& m) const {
        w.member("state", m.state);
        w.member("detail", m.detail);
    }
    // Adds nothing, so the whole message is {"type":"Pong"}. The empty overload is still needed
    // for the visit to compile.
    void operator()(const WorkerMessage::Pong&) const {}
};

}  // namespace

ReadStatus from_json(const json::Value& v, CoordinatorMessage& out, ReadContext& ctx) {
    static constexpr json::TagSpec spec{"type", coordinator_message_tags,
                                        "internally tagged enum CoordinatorMessage",
                                        /*array_form=*/true};
    auto tagged = json::read_tagged(v, ctx, spec);
    // A failure to find the tag or its content is returned before `out` is touched.
    if (!tagged)
        return Err(std::move(tagged).error());
    const json::Value& c = tagged->content;
    // The number is the position in coordinator_message_tags, so "SwitchRole" arrives as 6.
    // Inserting or moving a tag means renumbering these cases along with the variant. Nothing
    // checks the match at compile time, as the static_assert in the header compares only the
    // sizes.
    switch (tagged->variant) {
        case 0:
            return read_into(c, out, ctx, read_train_shard);
        case 1:
            return read_into(c, out, ctx, read_inference_start);
        case 2:
            return read_into(c, out, ctx, read_inference_forward);
        case 3:
            return read_into(c, out, ctx, read_inference_continue);
        case 4:
            return read_into(c, out, ctx, read_inference_end);
        case 5:
            return read_into(c, out, ctx, read_layer_assignment);
        case 6:
            return read_into(c, out, ctx, read_switch_role);
        // Stands for index 7, the last tag. A tag added later needs its own case above this one,
        // or its messages would be read as Ping.
        default:
            return read_into(c, out, ctx, read_ping);
    }
}

Result<CoordinatorMessage, json::Error> decode_coordinator_message(std::string_view text) {
    return json::read<CoordinatorMessage>(text);
}

std::string encode_worker_message(const WorkerMessage& message) {
    json::Writer w;
    w.begin_object();
    // The variant index selects the tag, so a TokenGenerated, index 4, is written as
    // "TokenGenerated". This has to come before the visit to keep "type" the first member.
    w.member("type", worker_message_tags[message.value.index()]);
    std::visit(WriteFields{w}, message.value);
    w.end_object();
    return w.take();
}

Result<std::vector<std::uint64_t>, json::Error> read_size_list(std::string_view text) {
    return json::read<std::vector<std::uint64_t>>(text);
}

}  // namespace velnor::node::coordinator
