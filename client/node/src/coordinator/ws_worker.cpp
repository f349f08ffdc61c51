/*
 * Keeps a node attached to the coordinator: run_ws_worker starts one session after another until
 * shutdown and then stops the layer server. A session connects, sends Register and then a first
 * state, and from there runs a single loop that sends due Pongs and reads frames in between. A
 * layer assignment goes to handle_layer_assignment, other decoded text to
 * start_or_continue_inference, and binary frames to forward_hidden_states. Handlers are awaited
 * inside the loop, so frames are served one at a time in order of arrival. The sessions all work
 * on the same WsWorkerShared, so its state carries over a reconnect.
 */
#include "coordinator/ws_worker.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "coordinator/forwarding.hpp"
#include "coordinator/inference.hpp"
#include "net/websocket.hpp"
#include "runtime/race.hpp"

namespace velnor::node::coordinator {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "velnor_node::ws_worker";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Picks the state sent right after Register. run_ws_worker sets the ready flag for CPU nodes
// before the first session, so "connecting" is what a GPU node says while its flag is still false.
WorkerMessage::StateUpdate first_state(bool ready, bool has_gpu) {
    if (!ready)
        return {"connecting", "Waiting for layer assignment from coordinator"};
    if (has_gpu)
        return {"ready", "GPU node \xe2\x80\x94 waiting for layer assignment"};
    return {"ready", "CPU node \xe2\x80\x94 training/synthesis only"};
}

asio::awaitable<Status<std::string>> send_message(const net::WebSocket& ws,
                                                  const WorkerMessage& message) {
    auto sent = co_await ws.send_text(encode_worker_message(message));
    if (!sent)
        co_return Err(std::move(sent.error().text));
    co_return Ok{};
}

// For a message with bytes the text frame goes first and the binary frame follows only if it was
// sent, so the bytes never arrive without their message. A reply holding neither alternative sends
// nothing and counts as success.
asio::awaitable<Status<std::string>> send_reply(const net::WebSocket& ws, HandlerReply reply) {
    if (auto* m = std::get_if<HandlerReply::Message>(&reply.value))
        co_return co_await send_message(ws, m->message);
    if (auto* mb = std::get_if<HandlerReply::MessageAndBytes>(&reply.value)) {
        if (auto sent = co_await send_message(ws, mb->message); !sent)
            co_return sent;
        auto sent = co_await ws.send_binary(std::move(mb->bytes));
        if (!sent)
            co_return Err(std::move(sent.error().text));
    }
    co_return Ok{};
}

// Computed anew for each inference frame, because the layer range lives in the shared state and
// can differ from one frame to the next.
std::string current_layer_folder(const WsWorkerConfig& config, WsWorkerShared& shared) {
    return layer_folder(config.model_folder, shared.layer_range.get());
}

LayerServerLink link_of(const WsWorkerConfig& config, const WsWorkerShared& shared) {
    return LayerServerLink{shared.local_inference_http_client, config.ports, config.timings,
                           config.max_message_bytes};
}

// The configured address may be written in websocket or HTTP form; layer serving gets the HTTP
// form either way.
LayerServingConfig serving_of(const WsWorkerConfig& config) {
    return LayerServingConfig{config.model_folder, coordinator_http_base(config.coordinator_url),
                              config.ports, config.timings, config.scripts};
}

}  // namespace

std::string ws_address(std::string_view coordinator_url) {
    std::string url(coordinator_url);
    replace_all(url, "https://", "wss://");
    replace_all(url, "http://", "ws://");
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url + "/ws";
}

std::string coordinator_http_base(std::string_view coordinator_url) {
    std::string url(coordinator_url);
    replace_all(url, "wss://", "https://");
    replace_all(url, "ws://", "http://");
    // Only the websocket's own path segment: a host such as ws.example.com stays.
    constexpr std::string_view suffix = "/ws";
    const std::size_t scheme_end = url.find("://");
    const std::size_t host = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const std::size_t path = url.find('/', host);
    if (path != std::string::npos && url.size() - path >= suffix.size() &&
        url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0)
        url.resize(url.size() - suffix.size());
    return url;
}

asio::awaitable<Status<std::string>> ws_worker_session(const WsWorkerConfig& config,
                                                       WsWorkerShared& shared,
                                                       runtime::CancellationToken shutdown) {
    const std::string url = ws_address(config.coordinator_url);
    LOG_INFO(kLog, "Connecting WebSocket...", log::kv("url", url));
    net::WsOptions options;
    options.max_message_bytes = config.max_message_bytes;
    options.write_timeout = config.write_limit;
    auto connected = co_await net::ws_connect(url, shutdown, options);
    if (!connected)
        co_return Err(std::move(connected.error().text));
    const net::WebSocket ws = std::move(*connected);

    const WorkerMessage hello{WorkerMessage::Register{config.node_name,
                                                      config.hardware_info,
                                                      {},
                                                      kRegisterRamMb,
                                                      config.has_gpu,
                                                      std::nullopt,
                                                      std::string(kClientVersion),
                                                      std::string(platform::kOsName)}};
    // Register must be the first frame, with the state behind it. A failed send ends the session
    // with the error's text, which run_ws_worker logs before it reconnects.
    if (auto sent = co_await send_message(ws, hello); !sent)
        co_return sent;
    const WorkerMessage state{first_state(shared.ready.load(), config.has_gpu)};
    if (auto sent = co_await send_message(ws, state); !sent)
        co_return sent;
    LOG_INFO(kLog, "WebSocket connected and registered");

    const LayerServerLink link = link_of(config, shared);
    const LayerServingConfig serving = serving_of(config);
    // Layer reports are let go when they cannot be sent: the session finds
    // out on its own next send or read.
    SendReport report = [&ws](WorkerMessage message) -> asio::awaitable<void> {
        (void)co_await ws.send_text(encode_worker_message(message));
    };

    const WorkerMessage pong{WorkerMessage::Pong{}};
    // The first Pong is due at once; ticks missed while a handler ran come
    // one after another as soon as the loop waits again.
    Clock::time_point next_pong = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (next_pong <= now) {
            // Counts on from the planned tick, not from the current time, so the rhythm does not
            // drift. With a keepalive of 30 s, a tick due at 30 s and a handler that returns at 95
            // s, the Pongs for 30, 60 and 90 go out in a row and the next is due at 120.
            next_pong += config.timings.keepalive;
            if (auto sent = co_await send_message(ws, pong); !sent)
                co_return sent;
            // Reads the clock again before waiting, so the wait below starts only when no Pong is
            // overdue and its length is above zero.
            continue;
        }
        // The client's own timed receive races its frame queue safely: a
        // frame that arrives as the wait ends stays queued for the next one.
        const auto until_pong = std::chrono::ceil<std::chrono::milliseconds>(next_pong - now);
        auto frame = co_await ws.receive(shutdown, until_pong);
        if (!frame) {
            // A timeout only means that the next Pong is due. The other kinds end the session as a
            // success, even a read error, which is why that one is logged here: the caller gets no
            // text for it. Only a failed connect or send is returned as an error.
            switch (frame.error().kind) {
                case net::WsErrorKind::timeout:
                    continue;
                case net::WsErrorKind::cancelled:
                case net::WsErrorKind::closed:
                    co_return Ok{};
                default:
                    LOG_ERROR(kLog, fmt::format("WS error: {}", frame.error().text));
                    co_return Ok{};
            }
        }
        switch (frame->kind) {
            case net::WsFrameKind::text: {
                auto message = decode_coordinator_message(frame->data);
                // One undecodable message costs only itself: the break leaves the switch, and the
                // session goes on with the next frame.
                if (!message) {
                    LOG_WARN(kLog,
                             fmt::format("Bad coordinator message: {}", message.error().text()));
                    break;
                }
                // The assignment is used in place inside `message`, which must therefore stay
                // unmoved until the handler is done. Only the inference path below moves the
                // message away.
                if (auto* assignment =
                        std::get_if<CoordinatorMessage::LayerAssignment>(&message->value)) {
                    co_await handle_layer_assignment(*assignment, shared, serving, report);
                    break;
                }
                HandlerReply reply = co_await start_or_continue_inference(
                    std::move(*message), current_layer_folder(config, shared),
                    shared.inference_sessions, link);
                if (auto sent = co_await send_reply(ws, std::move(reply)); !sent)
                    co_return sent;
                break;
            }
            case net::WsFrameKind::binary: {
                HandlerReply reply = co_await forward_hidden_states(
                    std::move(frame->data), current_layer_folder(config, shared),
                    shared.inference_sessions, link);
                if (auto sent = co_await send_reply(ws, std::move(reply)); !sent)
                    co_return sent;
                break;
            }
            case net::WsFrameKind::close:
                co_return Ok{};
            case net::WsFrameKind::ping:  // the client has answered it with the same payload
            case net::WsFrameKind::pong:
                break;
        }
    }
}

// `config` is taken by value and `shared` as an owning pointer, so both live in this coroutine's
// frame while the sessions hold references to them.
asio::awaitable<void> run_ws_worker(WsWorkerConfig config, std::shared_ptr<WsWorkerShared> shared,
                                    runtime::CancellationToken shutdown) {
    if (!config.has_gpu) {
        // Must come before the first session, which reads the flag to choose the state it reports.
        shared->ready.store(true);
        LOG_INFO(kLog, "CPU node \xe2\x80\x94 training/synthesis only, no inference layers needed");
    }
    for (;;) {
        // The result has two layers: the outer one is empty when shutdown cut the session short,
        // the inner one is the session's own status.
        auto ended =
            co_await runtime::with_cancel(shutdown, ws_worker_session(config, *shared, shutdown));
        if (!ended) {
            LOG_INFO(kLog, "WS worker shutting down");
            break;
        }
        if (*ended)
            LOG_INFO(kLog, "WS connection closed cleanly");
        else
            LOG_WARN(kLog, fmt::format("WS connection error: {}", ended->error()));
        // A session can notice the shutdown itself and return success, which passes the check
        // above. Testing the token here avoids announcing a reconnect that will not happen.
        if (shutdown.is_cancelled())
            break;
        LOG_INFO(kLog, fmt::format("Reconnecting in {}s...",
                                   std::chrono::duration_cast<std::chrono::seconds>(
                                       config.timings.reconnect_pause)
                                       .count()));
        // A false result means that shutdown came during the pause. Every way out of the loop is a
        // break, so the layer server is stopped in each case.
        if (!co_await runtime::sleep_for(config.timings.reconnect_pause, shutdown)) {
            LOG_INFO(kLog, "WS worker shutting down");
            break;
        }
    }
    // The layer server ends with the worker: it must not keep the ports.
    co_await stop_layer_server(*shared, config.timings.server_stop_limit);
}

}  // namespace velnor::node::coordinator
