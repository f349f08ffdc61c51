/*
 * Takes one binary frame of hidden states, has the layer server on loopback compute on it, and
 * turns the answer into the coordinator's reply. forward_hidden_states splits the payload, picks
 * forward or generate from the layer folder, and copies the request's sampling values out of the
 * session table. It tries the framed TCP path first; a failure there, including an error status
 * from the server, leads to the same step being posted over HTTP. Both paths end in forward_reply
 * or token_reply, so the message has the same form whichever transport answered.
 */
#include "coordinator/forwarding.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "coordinator/forwarding_frames.hpp"
#include "coordinator/layer_server_http.hpp"
#include "protocol/json.hpp"

namespace velnor::node::coordinator {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "velnor_node::ws_worker";
// Errors come back as values in a tuple instead of exceptions. The races built with || depend on
// this: they do not count an operation that throws as the winner, so a refused connect would
// otherwise wait for the timer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A fast-path answer header larger than this is no answer of the layer server.
constexpr std::size_t kMaxFastHeaderBytes = 1u << 20;
// A generate answer is a small JSON object.
constexpr std::size_t kMaxGenerateAnswerBytes = 1u << 20;
constexpr std::string_view kLoopback = "127.0.0.1";

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return platform::display(platform::io_error_from_errno(ec.value()));
    return ec.message();
}

struct FastResult {
    FastAnswer answer;
    std::string payload;
};

using FastOutcome = Result<FastResult, std::string>;

// Writes the request frame and reads the answer frame; no time limit here.
asio::awaitable<FastOutcome> fast_exchange(tcp::socket& socket, const std::string& frame,
                                           std::size_t max_payload) {
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), kTuple); ec)
        co_return Err(error_text(ec));
    // async_read completes only when the buffer is full or an error occurs, so a peer that closes
    // early shows up as an error here and not as a short prefix.
    std::array<unsigned char, kFastPrefixBytes> prefix{};
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), kTuple); ec)
        co_return Err(error_text(ec));
    const FastPrefix sizes = read_fast_prefix(prefix);
    // Both sizes come from the peer and are checked before strings of that length are allocated; a
    // 32-bit length could otherwise ask for almost 4 GiB.
    if (sizes.header_bytes > kMaxFastHeaderBytes)
        co_return Err(fmt::format("answer header of {} bytes is over the limit of {} bytes",
                                  sizes.header_bytes, kMaxFastHeaderBytes));
    // The caller passes the size of the states it sent, so 35840 bytes sent allow an answer
    // payload of at most 35840.
    if (sizes.payload_bytes > max_payload)
        co_return Err(fmt::format("answer payload of {} bytes is larger than the {} bytes expected",
                                  sizes.payload_bytes, max_payload));
    std::string header(sizes.header_bytes, '\0');
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kTuple); ec)
        co_return Err(error_text(ec));
    std::string payload(sizes.payload_bytes, '\0');
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(payload), kTuple); ec)
        co_return Err(error_text(ec));
    auto answer = read_fast_answer_header(header);
    if (!answer)
        co_return Err(std::move(answer).error());
    // A status of 400 or more becomes a failure just like a lost connection, so the caller goes on
    // to HTTP. An answer without a status keeps the default 200 and passes.
    if (answer->status >= 400)
        co_return Err(fmt::format("inference server error {}: {}", answer->status, answer->error));
    co_return FastResult{std::move(*answer), std::move(payload)};
}

// The fast path on the loopback port: connect within its limit, then the
// exchange within its own.
asio::awaitable<FastOutcome> fast_path(const LayerServerLink& link, const std::string& frame,
                                       std::size_t max_payload) {
    auto ex = co_await asio::this_coro::executor;
    const std::string address = fmt::format("{}:{}", kLoopback, link.ports.fast_port);
    tcp::socket socket(ex);
    const tcp::endpoint endpoint(asio::ip::make_address_v4(kLoopback), link.ports.fast_port);
    {
        asio::steady_timer limit(ex, link.timings.fast_connect_limit);
        // Whichever finishes first decides the index, 0 for the connect and 1 for the timer. The
        // other is cancelled, and the race resumes once both have ended.
        auto connected =
            co_await (socket.async_connect(endpoint, kTuple) || limit.async_wait(kTuple));
        if (connected.index() == 1)
            co_return Err(fmt::format("TCP connect to {} timed out", address));
        if (auto [ec] = std::get<0>(connected); ec)
            co_return Err(fmt::format("TCP connect to {} failed: {}", address, error_text(ec)));
    }
    asio::steady_timer limit(ex, link.timings.fast_exchange_limit);
    // fast_exchange works on references to this coroutine's socket and the caller's frame; they
    // stay valid because the race also waits for the cancelled side to end. A timeout may leave
    // the stream in the middle of a frame, so the socket serves one request and is closed on
    // return.
    auto done = co_await (fast_exchange(socket, frame, max_payload) || limit.async_wait(kTuple));
    if (done.index() == 1)
        co_return Err(
            fmt::format("no answer within {} ms", link.timings.fast_exchange_limit.count()));
    co_return std::move(std::get<0>(done));
}

// Pairs the result message with a binary frame that carries the same request id. The states are
// copied into the frame, so hidden_states may point into an answer that ends with the caller.
HandlerReply forward_reply(const std::string& request_id, std::vector<std::uint64_t> shape,
                           std::string_view hidden_states) {
    return HandlerReply{HandlerReply::MessageAndBytes{
        WorkerMessage{WorkerMessage::ForwardResult{request_id, {}, std::move(shape)}},
        make_hidden_state_frame(request_id, hidden_states)}};
}

HandlerReply token_reply(const std::string& request_id, std::uint32_t token,
                         std::string_view transport) {
    const bool eos = is_eos(token);
    LOG_INFO(kLog, "Token generated", log::kv("request_id", request_id), log::kv("token_id", token),
             log::kv("eos", eos), log::kv("transport", transport));
    return HandlerReply{HandlerReply::Message{
        WorkerMessage{WorkerMessage::TokenGenerated{request_id, token, eos}}}};
}

// Posts the step with the values of the fast path's JSON header as X- headers, the sampling ones
// only for generate. Failures give an empty reply, since no further transport is left to try.
asio::awaitable<HandlerReply> http_path(const LayerServerLink& link, const std::string& request_id,
                                        std::string_view hidden_states, bool generate,
                                        std::uint64_t positions,
                                        const std::optional<SamplingParams>& sampling) {
    LayerServerPost post;
    post.url = link.http_url();
    post.headers = {
        {"X-Mode", generate ? "generate" : "forward"},
        {"X-Shape", fmt::format("[1,{},{}]", positions, kHiddenSize)},
        {"X-Request-Id", request_id},
        {"Content-Type", "application/octet-stream"},
    };
    if (generate && sampling)
        add_sampling_headers(post.headers, *sampling);
    post.body = std::string(hidden_states);
    post.limit = link.timings.http_limit;
    // A forward answer carries the states themselves and gets the link's limit, 256 MiB unless
    // changed.
    post.max_body_bytes = generate ? kMaxGenerateAnswerBytes : link.max_hidden_state_bytes;
    auto answer = co_await post_to_layer_server(link.client, std::move(post));
    // With no answer at all, both modes report the same thing. Failures after an answer began are
    // logged per mode below, before *answer is used.
    if (!answer && !answer.error().answered) {
        LOG_ERROR(kLog, fmt::format("Inference server unreachable: {}", answer.error().text));
        co_return HandlerReply{};
    }
    if (!generate) {
        if (!answer) {
            LOG_ERROR(kLog, fmt::format("Bad forward response: {}", answer.error().text));
            co_return HandlerReply{};
        }
        LOG_INFO(kLog, "Forward complete", log::kv("request_id", request_id),
                 log::kv("hidden_size", answer->body.size()), log::kv("transport", "http"));
        co_return forward_reply(request_id, shape_from_header(answer->header("X-Shape")),
                                answer->body);
    }
    if (!answer) {
        LOG_ERROR(kLog, fmt::format("Bad generate response: {}", answer.error().text));
        co_return HandlerReply{};
    }
    auto body = json::parse(answer->body);
    if (!body) {
        LOG_ERROR(kLog, fmt::format("Bad generate response: {}", body.error().text()));
        co_return HandlerReply{};
    }
    // Checked before token_id, so an object holding both counts as an error. The member's presence
    // is enough; its value only goes to the log.
    if (const json::Value* error = body->find("error")) {
        LOG_ERROR(kLog, fmt::format("Generate error: {}", json::to_text(*error)));
        co_return HandlerReply{};
    }
    const json::Value* token = body->find("token_id");
    if (token == nullptr || token->kind() != json::Kind::unsigned_integer)
        co_return HandlerReply{};
    co_return token_reply(request_id, static_cast<std::uint32_t>(token->as_u64()), "http");
}

}  // namespace

std::string LayerServerLink::http_url() const {
    return fmt::format("http://{}:{}", kLoopback, ports.http_port);
}

// payload is taken by value so that it lives in the coroutine's frame: hidden_states is a view
// into it and is used across the awaits below. sessions and link are references and must outlive
// the returned awaitable.
asio::awaitable<HandlerReply> forward_hidden_states(std::string payload, std::string layer_folder,
                                                    InferenceSessions& sessions,
                                                    const LayerServerLink& link) {
    auto frame = split_hidden_state_frame(payload);
    if (!frame)
        co_return HandlerReply{};
    const std::string& request_id = frame->request_id;
    const std::string_view hidden_states = frame->hidden_states;
    LOG_INFO(kLog, "Received hidden states for forward pass", log::kv("request_id", request_id),
             log::kv("size", hidden_states.size()));

    const auto [first, last] = parse_layer_range(layer_folder);
    // A folder ending in 14_28 gives generate, one ending in 0_14 gives forward. A folder that
    // names no range parses as (0, 28) and therefore also generates.
    const bool generate = last >= kLastLayer;
    const std::string_view mode = generate ? "generate" : "forward";
    // 35840 bytes at 7168 per position are 5 positions, sent as shape [1,5,3584].
    const std::uint64_t positions = hidden_states.size() / kBytesPerPosition;
    // The values are copied out inside the callback, so nothing refers to the table while the step
    // waits on the network. A request without a session still runs.
    const std::optional<SamplingParams> sampling =
        sessions.read([&](const auto& table) -> std::optional<SamplingParams> {
            auto it = table.find(request_id);
            if (it == table.end())
                return std::nullopt;
            return it->second;
        });
    LOG_INFO(kLog, "Running forward pass", log::kv("request_id", request_id), log::kv("mode", mode),
             log::kv("layers", fmt::format("{}-{}", first, last)));

    const std::string header =
        fast_request_header(mode, request_id, positions, sampling.value_or(SamplingParams{}));
    auto request = fast_request_frame(header, hidden_states);
    // Stands as the failure when no frame could be built, so the fallback below has a reason to
    // log.
    FastOutcome fast = Err(std::string("request too large for the fast path"));
    if (request)
        fast = co_await fast_path(link, *request, hidden_states.size());
    if (fast) {
        if (generate) {
            // The server did answer, so a missing token ends the step here instead of running it
            // again over HTTP.
            if (!fast->answer.next_token) {
                LOG_ERROR(kLog, "TCP generate: missing next_token in response",
                          log::kv("request_id", request_id));
                co_return HandlerReply{};
            }
            co_return token_reply(request_id, *fast->answer.next_token, "tcp");
        }
        LOG_INFO(kLog, "Forward complete", log::kv("request_id", request_id),
                 log::kv("hidden_size", fast->payload.size()), log::kv("transport", "tcp"));
        co_return forward_reply(request_id, std::move(fast->answer.shape), fast->payload);
    }
    LOG_WARN(kLog, fmt::format("TCP forward failed ({}), falling back to HTTP", fast.error()),
             log::kv("request_id", request_id));
    co_return co_await http_path(link, request_id, hidden_states, generate, positions, sampling);
}

}  // namespace velnor::node::coordinator
