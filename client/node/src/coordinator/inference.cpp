/*
 * Carries coordinator messages to the local layer server and turns its answers into replies.
 * start_or_continue_inference picks the handler by the message's variant alternative. A start or a
 * continue goes through embed, which POSTs a JSON body and pairs a ForwardResult message with a
 * binary hidden-state frame. The handlers share the sessions table, which maps a request id to its
 * sampling values: a start overwrites the entry, later messages merge into it and an end erases
 * it. A failed embed is logged here and yields an empty reply, so the caller gets no error to
 * handle.
 */
#include "coordinator/inference.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "coordinator/forwarding_frames.hpp"
#include "coordinator/layer_server_http.hpp"
#include "protocol/json.hpp"

namespace velnor::node::coordinator {

namespace asio = boost::asio;

namespace {

// The same log target as in layer_serving.cpp, so the lines of both files filter together.
constexpr std::string_view kLog = "velnor_node::ws_worker";

using Msg = CoordinatorMessage;

std::string layers_text(std::uint64_t first, std::uint64_t last) {
    return fmt::format("{}-{}", first, last);
}

// A JSON body of the layer server: members in alphabetical order, compact.
LayerServerPost json_post(const LayerServerLink& link, json::Value body) {
    LayerServerPost post;
    post.url = link.http_url();
    post.headers = {{"Content-Type", "application/json"}};
    post.body = json::to_text(body, json::WriteOptions{json::Style::compact, true});
    post.limit = link.timings.http_limit;
    // This has to be set: the field defaults to 0, and with that limit the first non-empty piece
    // of an answer would be refused.
    post.max_body_bytes = link.max_hidden_state_bytes;
    return post;
}

// Sends an embed request and turns its answer into the hidden states for the
// coordinator; the error text when it failed.
asio::awaitable<Result<HandlerReply, std::string>> embed(const LayerServerLink& link,
                                                         const std::string& request_id,
                                                         json::Value body) {
    auto answer = co_await post_to_layer_server(link.client, json_post(link, std::move(body)));
    if (!answer) {
        // With no answer at all the text gains the hint about a server that is not running. When
        // the head had arrived the server is clearly up, so the transfer's own text goes out
        // unchanged.
        if (!answer.error().answered)
            co_return Err(fmt::format("Inference server unreachable: {}. Is it running?",
                                      answer.error().text));
        co_return Err(std::move(answer.error().text));
    }
    // The body is raw bytes, so the tensor's shape travels separately in a header and is passed on
    // in the ForwardResult message. The request id goes into both the message and the frame.
    std::vector<std::uint64_t> shape = shape_from_header(answer->header("X-Shape"));
    co_return HandlerReply{HandlerReply::MessageAndBytes{
        WorkerMessage{WorkerMessage::ForwardResult{request_id, {}, std::move(shape)}},
        make_hidden_state_frame(request_id, answer->body)}};
}

// Each sampling value the message carries replaces the stored one.
void merge(SamplingParams& into, const std::optional<float>& temperature,
           const std::optional<float>& top_p, const std::optional<std::uint32_t>& top_k) {
    // An absent value leaves the stored one alone. With 0.7 and 0.9 stored as temperature and
    // top_p, a message carrying just temperature 0.2 leaves 0.2 and 0.9.
    if (temperature)
        into.temperature = temperature;
    if (top_p)
        into.top_p = top_p;
    if (top_k)
        into.top_k = top_k;
}

asio::awaitable<HandlerReply> start(const Msg::InferenceStart& m, InferenceSessions& sessions,
                                    const LayerServerLink& link) {
    sessions.write([&](auto& table) {
        // Assigns the whole entry instead of merging, so a reused request id inherits nothing: a
        // value missing from this message ends up unset.
        table[m.request_id] = SamplingParams{m.temperature, m.top_p, m.top_k};
    });
    LOG_INFO(kLog, "Inference start: embed + forward", log::kv("request_id", m.request_id),
             log::kv("layers", layers_text(m.layer_start, m.layer_end)),
             log::kv("tokens", m.token_ids.size()));
    json::Value body = json::Value::object();
    body.set("mode", "embed");
    body.set("request_id", m.request_id);
    json::Value ids = json::Value::array();
    for (const std::uint32_t id : m.token_ids)
        ids.push_back(id);
    body.set("token_ids", std::move(ids));
    auto reply = co_await embed(link, m.request_id, std::move(body));
    if (!reply) {
        LOG_ERROR(kLog, fmt::format("Embed+forward failed: {}", reply.error()),
                  log::kv("request_id", m.request_id));
        // The sampling entry stored above stays in the table; it is the InferenceEnd handler that
        // erases it.
        co_return HandlerReply{};
    }
    // std::get throws on another alternative; this holds because embed builds a MessageAndBytes
    // whenever it succeeds. The reference points into reply, so it must not be used after the move
    // below.
    const auto& sent = std::get<HandlerReply::MessageAndBytes>(reply->value);
    // The frame's length without the request id part, so the logged figure counts bytes, not
    // tensor elements.
    LOG_INFO(kLog, "Forward complete, sending hidden states", log::kv("request_id", m.request_id),
             log::kv("hidden_size", sent.bytes.size() - kRequestIdBytes));
    co_return std::move(*reply);
}

asio::awaitable<HandlerReply> step(const Msg::InferenceContinue& m, InferenceSessions& sessions,
                                   const LayerServerLink& link) {
    sessions.write([&](auto& table) {
        // operator[] creates an empty entry for an unknown request id, so a continue without an
        // earlier start still stores the values it carries.
        SamplingParams& entry = table[m.request_id];
        merge(entry, m.temperature, m.top_p, m.top_k);
    });
    LOG_INFO(kLog, "Inference continue: single-token embed + forward",
             log::kv("request_id", m.request_id), log::kv("new_token_id", m.new_token_id),
             log::kv("layers", layers_text(m.layer_start, m.layer_end)));
    json::Value body = json::Value::object();
    body.set("mode", "embed_step");
    body.set("request_id", m.request_id);
    // One number under "token_id", where the "embed" mode of a start sends an array under
    // "token_ids".
    body.set("token_id", m.new_token_id);
    auto reply = co_await embed(link, m.request_id, std::move(body));
    if (!reply) {
        LOG_ERROR(kLog, fmt::format("embed_step failed: {}", reply.error()),
                  log::kv("request_id", m.request_id));
        co_return HandlerReply{};
    }
    co_return std::move(*reply);
}

// Needs no layer server call and is therefore a plain function. Sampling values are merged just
// for the last step; for other steps the table is not touched and gains no entry.
HandlerReply announce(const Msg::InferenceForward& m, InferenceSessions& sessions) {
    if (m.is_last) {
        sessions.write(
            [&](auto& table) { merge(table[m.request_id], m.temperature, m.top_p, m.top_k); });
    }
    LOG_INFO(kLog, "Inference forward received", log::kv("request_id", m.request_id),
             log::kv("layers", layers_text(m.layer_start, m.layer_end)),
             log::kv("last", m.is_last));
    return HandlerReply{};
}

asio::awaitable<HandlerReply> end(const Msg::InferenceEnd& m, InferenceSessions& sessions,
                                  const LayerServerLink& link) {
    // Erased before the POST, so the entry is gone even if the layer server is slow or
    // unreachable.
    sessions.write([&](auto& table) { table.erase(m.request_id); });
    json::Value body = json::Value::object();
    body.set("mode", "clear_cache");
    body.set("request_id", m.request_id);
    // Whatever the layer server answers, the request is over here.
    (void)co_await post_to_layer_server(link.client, json_post(link, std::move(body)));
    co_return HandlerReply{};
}

}  // namespace

// The message is taken by value because the handlers hold references into it across their waits;
// it lives in this coroutine's frame until they finish. The sessions and the link are references,
// so the caller must keep both alive until the awaitable completes.
asio::awaitable<HandlerReply> start_or_continue_inference(CoordinatorMessage message,
                                                          std::string /*layer_folder*/,
                                                          InferenceSessions& sessions,
                                                          const LayerServerLink& link) {
    if (auto* m = std::get_if<Msg::InferenceStart>(&message.value))
        co_return co_await start(*m, sessions, link);
    if (auto* m = std::get_if<Msg::InferenceContinue>(&message.value))
        co_return co_await step(*m, sessions, link);
    if (auto* m = std::get_if<Msg::InferenceForward>(&message.value))
        co_return announce(*m, sessions);
    if (auto* m = std::get_if<Msg::InferenceEnd>(&message.value))
        co_return co_await end(*m, sessions, link);
    if (std::holds_alternative<Msg::Ping>(message.value))
        co_return HandlerReply{HandlerReply::Message{WorkerMessage{WorkerMessage::Pong{}}}};
    // TrainShard and SwitchRole ask nothing of this node; a layer assignment
    // never comes here.
    co_return HandlerReply{};
}

}  // namespace velnor::node::coordinator
