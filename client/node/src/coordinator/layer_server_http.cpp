/*
 * Runs one blocking HTTP POST on the blocking pool while a coroutine waits for it.
 * post_to_layer_server checks the header values, packs the request into a PostJob and awaits it;
 * the job feeds the answer through Collect and maps the way the transfer ended to an answer or a
 * failure. An atomic stop flag is shared by the job and the waiting coroutine, so either a runtime
 * shutdown or the loss of the waiter can end the transfer.
 */
#include "coordinator/layer_server_http.hpp"

#include <atomic>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::coordinator {

namespace {

// Idle connections kept for the layer server, and when keep-alive probes start.
constexpr std::size_t kIdleConnections = 32;
constexpr std::chrono::seconds kKeepaliveIdle{120};

struct Collect final : net::HttpRelayHandler {
    std::size_t max_body = 0;
    LayerServerAnswer answer;
    bool too_large = false;

    bool on_head(unsigned status, std::vector<net::HttpHeader> headers) override {
        answer.status = status;
        answer.headers = std::move(headers);
        return true;
    }
    bool on_body(std::string_view piece) override {
        // Checked before appending, so the stored body stays within the limit. With a limit of 10
        // and 8 bytes held, a piece of 2 fits and a piece of 3 ends the transfer.
        if (answer.body.size() + piece.size() > max_body) {
            too_large = true;
            return false;
        }
        answer.body.append(piece);
        return true;
    }
};

using Outcome = Result<LayerServerAnswer, LayerServerFailure>;

// Runs on the blocking pool; cheap to copy.
struct PostJob {
    std::shared_ptr<net::HttpClient> client;
    std::shared_ptr<const net::HttpRelayRequest> request;
    std::shared_ptr<std::atomic<bool>> stop;
    std::size_t max_body = 0;

    Outcome operator()(std::stop_token stopping) const {
        // Copies the shared pointer, so the flag outlives the callback. If the stop was requested
        // earlier, the callback runs right here and the relay starts with the flag raised.
        std::stop_callback on_shutdown(stopping, [s = stop] { s->store(true); });
        Collect collect;
        collect.max_body = max_body;
        const net::HttpRelayEnd end = net::http_relay(*client, *request, collect, *stop);
        switch (end.kind) {
            case net::HttpRelayEnd::Kind::Completed:
                return std::move(collect.answer);
            // Among the handler's methods just on_body can return false, so the head has been
            // received and the failure counts as answered.
            case net::HttpRelayEnd::Kind::Refused:
                return Err(LayerServerFailure{
                    true, fmt::format("the answer's body is larger than {} bytes", max_body)});
            case net::HttpRelayEnd::Kind::Stopped:
                return Err(LayerServerFailure{end.answered, "the request was stopped"});
            case net::HttpRelayEnd::Kind::Failed:
                break;
        }
        return Err(
            LayerServerFailure{end.answered, end.answered ? end.error.detail : end.error.text()});
    }
};

// Raises the transfer's stop flag when the waiting task goes away.
struct StopOnDrop {
    // Shared with the job, because the transfer may still be running on its thread when the waiter
    // is destroyed.
    std::shared_ptr<std::atomic<bool>> stop;
    ~StopOnDrop() { stop->store(true); }
};

}  // namespace

std::shared_ptr<net::HttpClient> make_local_inference_http_client() {
    net::HttpClientSettings settings;
    settings.max_idle_connections = kIdleConnections;
    settings.tcp_keepalive_idle = kKeepaliveIdle;
    return std::make_shared<net::HttpClient>(settings);
}

// The view points into this answer's own header storage and is valid only while that stays
// unchanged and alive.
std::optional<std::string_view> LayerServerAnswer::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::to_lower_ascii(h.name) == text::to_lower_ascii(name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

bool is_plain_header_value(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // Line breaks and other control bytes fail, as do bytes of non-ASCII text such as 0xC3. An
        // empty value passes.
        if (b != '\t' && (b < 0x20 || b > 0x7e))
            return false;
    }
    return true;
}

boost::asio::awaitable<Outcome> post_to_layer_server(std::shared_ptr<net::HttpClient> client,
                                                     LayerServerPost post) {
    for (const auto& h : post.headers) {
        if (!is_plain_header_value(h.value))
            co_return Err(LayerServerFailure{
                false, fmt::format("builder error: invalid value of header {}", h.name)});
    }
    auto request = std::make_shared<net::HttpRelayRequest>();
    request->method = "POST";
    request->url = std::move(post.url);
    request->headers = std::move(post.headers);
    request->body = std::move(post.body);
    request->timeout = post.limit;
    PostJob job{std::move(client), std::move(request), std::make_shared<std::atomic<bool>>(false),
                post.max_body_bytes};
    // Lives in the coroutine frame, so it fires when a waiting coroutine is destroyed. It also
    // fires after a normal end, when the transfer is over and the flag has no more effect.
    StopOnDrop guard{job.stop};
    co_return co_await runtime::run_blocking(job);
}

}  // namespace velnor::node::coordinator
