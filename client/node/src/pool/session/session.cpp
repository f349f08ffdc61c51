#include "pool/session/session.hpp"

#include <exception>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/build_settings.hpp"
#include "base/log.hpp"
#include "net/local_address.hpp"
#include "net/websocket.hpp"
#include "pool/host.hpp"
#include "pool/models/disk_budget.hpp"
#include "pool/models/report.hpp"
#include "pool/prefetch.hpp"
#include "pool/session/assignment_state.hpp"
#include "pool/session/order_gate.hpp"
#include "pool/telemetry.hpp"
#include "protocol/identity.hpp"
#include "protocol/lending.hpp"
#include "protocol/to_hub.hpp"
#include "protocol/to_node.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"

namespace velnor::node::pool {

namespace asio = boost::asio;
using protocol::ToHub;
using protocol::ToNode;

namespace {

constexpr std::uint16_t kProtocol = 2;

boost::asio::awaitable<Status<std::string>> send_hub_message(const net::WebSocket& ws,
                                                             const ToHub& message) {
    std::string text;
    text.reserve(128);
    protocol::write_to_hub(message, text);
    auto sent = co_await ws.send_text(std::move(text));
    if (!sent)
        co_return Err(sent.error().text);
    co_return Ok{};
}

boost::asio::awaitable<Result<ToNode, std::string>> recv_handshake_message(
    const net::WebSocket& ws, runtime::CancellationToken shutdown,
    std::chrono::milliseconds limit) {
    for (;;) {
        auto frame = co_await ws.receive(shutdown, limit);
        if (!frame) {
            switch (frame.error().kind) {
                case net::WsErrorKind::timeout:
                    co_return Err(std::string("handshake timed out"));
                case net::WsErrorKind::closed:
                    co_return Err(std::string("closed during handshake"));
                default:
                    co_return Err(frame.error().text);
            }
        }
        if (frame->kind == net::WsFrameKind::close)
            co_return Err(std::string("closed during handshake"));
        if (frame->kind != net::WsFrameKind::text)
            continue;
        auto parsed = protocol::read_to_node(frame->data);
        if (!parsed)
            co_return Err("bad message: " + parsed.error().text());
        co_return std::move(*parsed);
    }
}

// ---- The loop's branches ----------------------------------------------------------

struct Shutdown {};
struct WalletChanged {};
struct PingTick {};
struct Silence {};
struct WatchChange {
    bool closed = false;
};
struct Outbound {
    std::optional<ToHub> message;
};
struct Event {
    std::optional<RoleEvent> event;
};
struct HubFrame {
    Result<net::WsFrame, net::WsError> frame;
};
using Branch = std::variant<Shutdown, WalletChanged, PingTick, Silence, WatchChange, Outbound,
                            Event, HubFrame>;

asio::awaitable<Branch> on_shutdown(runtime::CancellationToken token) {
    co_await token.wait();
    co_return Shutdown{};
}
asio::awaitable<Branch> on_wallet(const PoolContext* ctx) {
    co_await ctx->wallet_changed.notified();
    co_return WalletChanged{};
}
asio::awaitable<Branch> on_timer(std::chrono::steady_clock::time_point at, Branch result) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
    co_return result;
}
template <typename T>
asio::awaitable<Branch> on_watch(runtime::WatchReceiver<T>* rx) {
    auto changed = co_await rx->changed();
    const bool closed = !changed;
    co_return WatchChange{closed};
}
asio::awaitable<Branch> on_outbound(HubReceiver* rx) {
    auto message = co_await rx->recv();
    co_return Outbound{std::move(message)};
}
asio::awaitable<Branch> on_event(EventReceiver* rx) {
    auto event = co_await rx->recv();
    co_return Event{std::move(event)};
}
asio::awaitable<Branch> on_frame(const net::WebSocket* ws) {
    auto frame = co_await ws->receive();
    co_return HubFrame{std::move(frame)};
}

// The first branch to finish; the others are cancelled. They start in a
// random order so that none is favoured when several are ready.
asio::awaitable<Branch> first_of(std::vector<asio::awaitable<Branch>> branches,
                                 std::minstd_rand& rng) {
    std::shuffle(branches.begin(), branches.end(), rng);
    auto ex = co_await asio::this_coro::executor;
    using Op =
        decltype(asio::co_spawn(ex, std::declval<asio::awaitable<Branch>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(branches.size());
    for (auto& b : branches)
        ops.push_back(asio::co_spawn(ex, std::move(b), asio::deferred));
    auto [order, errors, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    const auto winner = order.at(0);
    if (errors.at(winner))
        std::rethrow_exception(errors.at(winner));
    co_return std::move(results.at(winner));
}

// ---- The session ------------------------------------------------------------------

struct Session {
    std::shared_ptr<SessionContext> sctx;
    runtime::CancellationToken shutdown;
    SessionTiming timing;
    std::optional<net::WebSocket> ws;
    std::string nonce;
    bool require_signed = false;
    std::uint64_t last_counter = 0;
    AssignmentSession assignment;
    std::optional<EventReceiver> events_rx;

    PoolContext& ctx() const { return *sctx->ctx; }
};

bool node_lends(const Session& s) {
    return lending_active(s.ctx()) && s.sctx->engines.has_value();
}

std::optional<std::string> pause_text(const PoolContext& ctx) {
    if (auto reason = pause_reason(ctx))
        return std::string(*reason);
    return std::nullopt;
}

// The address this machine uses towards the hub; the loopback address when
// it cannot be found.
asio::awaitable<std::string> address_towards_hub(const std::string& hub_url) {
    auto url = net::parse_ws_url(hub_ws_url(hub_url));
    if (url) {
        auto local = co_await net::local_address_towards(url->host, url->port);
        if (local)
            co_return std::move(*local);
    }
    co_return std::string(kDefaultRpcHost);
}

asio::awaitable<ToHub::Hello> build_hello(Session& s) {
    ToHub::Hello hello;
    hello.protocol = kProtocol;
    hello.node_id = s.ctx().node_id;
    hello.sig = protocol::sign_hello(s.ctx().identity, s.nonce);
    hello.name = s.ctx().name;
    hello.version = std::string(build::version_text());
    hello.host = s.ctx().machine;
    hello.budget_bytes = effective_budget_bytes(s.ctx());
    hello.lending = node_lends(s);
    if (s.sctx->transport == config::PoolTransport::direct) {
        // Plain statements around the co_await: g++ 12 mishandles one inside
        // a conditional expression.
        std::string host;
        if (s.sctx->advertise_host)
            host = *s.sctx->advertise_host;
        else
            host = co_await address_towards_hub(s.ctx().hub_url);
        if (protocol::is_private_host(host)) {
            s.sctx->rpc_host.set(host);
            hello.direct = protocol::DirectEndpoint{host, s.sctx->rpc_port};
        } else {
            LOG_WARN(kSessionLogTarget, "Direct RPC needs a private network address; using links",
                     log::kv("host", host));
            s.sctx->rpc_host.set(std::string(kDefaultRpcHost));
        }
    } else {
        s.sctx->rpc_host.set(std::string(kDefaultRpcHost));
    }
    struct StoreFacts {
        std::vector<std::string> cached;
        std::optional<std::uint64_t> disk_free;
    };
    StoreFacts facts;
    if (s.sctx->store) {
        auto gather = [store = s.sctx->store, &catalog = s.sctx->catalog] {
            return StoreFacts{models::models_on_disk(*store, catalog),
                              models::disk_space_of(*store)};
        };
        facts = co_await runtime::run_blocking(gather);
    }
    hello.cached_models = std::move(facts.cached);
    hello.paused = pause_text(s.ctx());
    hello.ram_budget_bytes = ram_budget_bytes(s.ctx());
    hello.running = running_for_hello(*s.sctx);
    hello.wallet = s.ctx().wallet.get();
    const ProbeTools tools{};
    hello.caps = co_await probe_hardware(facts.disk_free, s.ctx().start_free_ram, tools);
    co_return hello;
}

// The lending report; it may stop the current assignment.
asio::awaitable<Status<std::string>> report_lending(Session& s) {
    const bool lending = node_lends(s);
    const auto reason = pause_text(s.ctx());
    if (!lending)
        stop_current(*s.sctx, s.assignment);
    if (reason)
        LOG_INFO(kSessionLogTarget, "Lending paused by the power source",
                 log::kv("reason", *reason));
    ToHub::Lending report;
    report.lending = lending;
    report.budget_bytes = effective_budget_bytes(s.ctx());
    report.paused = reason;
    report.ram_budget_bytes = ram_budget_bytes(s.ctx());
    const ToHub message{std::move(report)};
    co_return co_await send_hub_message(*s.ws, message);
}

asio::awaitable<Status<std::string>> handle_role_event(Session& s, RoleEvent event) {
    if (auto* engine = std::get_if<RoleEvent::Engine>(&event.value)) {
        // Only the running assignment's own events change the record: a
        // replaced role's late event may share its successor's generation.
        // Events of no assignment (a prefetch's progress) go by generation.
        const bool own = engine->assignment == 0 ||
                         (s.assignment.current && engine->assignment == s.assignment.current->id);
        s.ctx().engine.write([&](EngineStatus& st) {
            if (own && st.generation == engine->generation)
                st.state = engine->state;
        });
        const ToHub message{ToHub::Engine{engine->generation, engine->state}};
        co_return co_await send_hub_message(*s.ws, message);
    }
    const ToHub message{std::get<RoleEvent::Stats>(std::move(event.value))};
    co_return co_await send_hub_message(*s.ws, message);
}

void handle_order(Session& s, const asio::any_io_executor& ex, ToNode order) {
    if (auto* assign = std::get_if<ToNode::Assign>(&order.value)) {
        apply_assignment(ex, s.sctx, s.assignment, std::move(assign->assignment));
    } else if (auto* release = std::get_if<ToNode::Release>(&order.value)) {
        if (s.assignment.current && s.assignment.current->generation == release->generation)
            stop_current(*s.sctx, s.assignment);
    } else if (auto* lease = std::get_if<ToNode::UpdateLease>(&order.value)) {
        publish_update_lease(s.ctx().updates, lease->granted);
    } else if (std::holds_alternative<ToNode::Link>(order.value)) {
        // Links through the hub come with the link subsystem.
        LOG_DEBUG(kSessionLogTarget, "Link offer ignored: no link support in this build");
    } else if (auto* prefetch = std::get_if<ToNode::Prefetch>(&order.value)) {
        begin_prefetch(ex, s.sctx, prefetch->generation, prefetch->model,
                       std::move(prefetch->layers), *s.assignment.events);
    }
}

// Returns an end reason when the message ends the session.
std::optional<Status<std::string>> dispatch(Session& s, const asio::any_io_executor& ex,
                                            const ToNode& message) {
    if (!s.require_signed)
        return std::nullopt;
    const std::string key(build::hub_order_key());
    OrderGateState gate{key, s.ctx().node_id, s.nonce, s.last_counter, unix_now()};
    auto decision = gate_hub_message(message, gate);
    if (std::holds_alternative<GateDecision::Unsigned>(decision.value)) {
        LOG_WARN(kSessionLogTarget, "Refused an unsigned order");
    } else if (auto* refused = std::get_if<GateDecision::Refused>(&decision.value)) {
        LOG_WARN(kSessionLogTarget, "Refused an order from the hub connection",
                 log::kv("error", protocol::display(refused->error)));
    } else if (auto* rejected = std::get_if<GateDecision::Rejected>(&decision.value)) {
        return Status<std::string>(Err("rejected: " + rejected->reason));
    } else if (auto* accepted = std::get_if<GateDecision::Accepted>(&decision.value)) {
        s.last_counter = accepted->order.counter;
        handle_order(s, ex, std::move(accepted->order.order));
    }
    return std::nullopt;
}

asio::awaitable<Status<std::string>> session_loop(Session& s) {
    auto ex = co_await asio::this_coro::executor;
    std::minstd_rand rng(std::random_device{}());
    auto settings_rx = s.ctx().settings.subscribe();
    auto power_rx = s.ctx().power.subscribe();
    auto pressure_rx = s.ctx().memory_pressure.subscribe();
    auto [out_tx, out_rx] = make_channel<ToHub>();
    auto next_ping = std::chrono::steady_clock::now() + s.timing.ping;
    std::uint64_t ping_count = 0;
    auto last_message_at = std::chrono::steady_clock::now();
    set_hub_sender(s.ctx().updates, out_tx);
    report_update_check(s.ctx().updates);
    report_disk_short(*s.sctx);

    // Lending rules hold for a role taken back from a park as well: one
    // report right after welcome, which stops it when lending is off.
    if (auto sent = co_await report_lending(s); !sent)
        co_return sent;

    bool outbound_open = true;
    bool events_open = true;
    for (;;) {
        const auto limit = pong_secs();
        std::vector<asio::awaitable<Branch>> branches;
        branches.push_back(on_shutdown(s.shutdown));
        branches.push_back(on_wallet(s.sctx->ctx.get()));
        branches.push_back(on_timer(next_ping, PingTick{}));
        branches.push_back(on_timer(saturating_deadline(last_message_at, limit), Silence{}));
        branches.push_back(on_watch(&settings_rx));
        branches.push_back(on_watch(&power_rx));
        branches.push_back(on_watch(&pressure_rx));
        if (outbound_open)
            branches.push_back(on_outbound(&out_rx));
        if (events_open)
            branches.push_back(on_event(&*s.events_rx));
        branches.push_back(on_frame(&*s.ws));
        Branch next = co_await first_of(std::move(branches), rng);

        if (std::holds_alternative<Shutdown>(next))
            co_return Ok{};
        if (std::holds_alternative<WalletChanged>(next)) {
            LOG_INFO(kSessionLogTarget, "Rejoining the hub with a new wallet");
            co_return Ok{};
        }
        if (std::holds_alternative<PingTick>(next)) {
            next_ping += s.timing.ping;
            if (!co_await s.ws->ping())
                co_return Err(std::string("ping failed"));
            if (ping_count % 6 == 0) {
                const ToHub telemetry{build_telemetry(*s.sctx)};
                auto sent = co_await send_hub_message(*s.ws, telemetry);
                if (!sent)
                    co_return Err(std::string("telemetry send failed"));
            }
            ++ping_count;
            continue;
        }
        if (std::holds_alternative<Silence>(next))
            co_return Err(fmt::format("no word from the hub in {} s", limit.count()));
        if (auto* change = std::get_if<WatchChange>(&next)) {
            if (change->closed)
                co_return Ok{};
            // Changes that came together make one report.
            settings_rx.borrow_and_update();
            power_rx.borrow_and_update();
            pressure_rx.borrow_and_update();
            if (auto sent = co_await report_lending(s); !sent)
                co_return sent;
            continue;
        }
        if (auto* out = std::get_if<Outbound>(&next)) {
            if (!out->message) {
                outbound_open = false;
                continue;
            }
            if (auto sent = co_await send_hub_message(*s.ws, *out->message); !sent)
                co_return sent;
            continue;
        }
        if (auto* event = std::get_if<Event>(&next)) {
            if (!event->event) {
                events_open = false;
                continue;
            }
            if (auto sent = co_await handle_role_event(s, std::move(*event->event)); !sent)
                co_return sent;
            continue;
        }
        auto& frame = std::get<HubFrame>(next).frame;
        if (!frame) {
            if (frame.error().kind == net::WsErrorKind::closed)
                co_return Ok{};
            co_return Err(frame.error().text);
        }
        last_message_at = std::chrono::steady_clock::now();
        if (frame->kind == net::WsFrameKind::close)
            co_return Ok{};
        if (frame->kind != net::WsFrameKind::text)
            continue;
        auto parsed = protocol::read_to_node(frame->data);
        if (!parsed)
            continue;
        if (auto end = dispatch(s, ex, *parsed))
            co_return std::move(*end);
    }
}

}  // namespace

asio::awaitable<Status<std::string>> run_hub_session(std::shared_ptr<SessionContext> sctx,
                                                     runtime::CancellationToken shutdown,
                                                     SessionTiming timing) {
    Session s;
    s.sctx = sctx;
    s.shutdown = shutdown;
    s.timing = timing;
    const std::string ws_url = hub_ws_url(s.ctx().hub_url);
    const net::WsOptions options{};
    auto connected = co_await net::ws_connect(ws_url, shutdown, options);
    if (!connected)
        co_return Err(fmt::format("connect {}: {}", ws_url, connected.error().text));
    s.ws = std::move(*connected);

    auto challenge_msg = co_await recv_handshake_message(*s.ws, shutdown, timing.handshake);
    if (!challenge_msg)
        co_return Err(std::move(challenge_msg.error()));
    const auto* challenge = std::get_if<ToNode::Challenge>(&challenge_msg->value);
    if (challenge == nullptr)
        co_return Err("expected challenge, got " + protocol::debug_text(*challenge_msg));
    if (challenge->protocol != kProtocol)
        co_return Err(
            fmt::format("hub speaks protocol {}, this node {}", challenge->protocol, kProtocol));
    s.nonce = challenge->nonce;
    s.require_signed = true;
    s.last_counter = 0;

    ToHub::Hello hello = co_await build_hello(s);
    const bool lending_sent = hello.lending;
    const auto paused_sent = hello.paused;
    const ToHub hello_message{std::move(hello)};
    if (auto sent = co_await send_hub_message(*s.ws, hello_message); !sent)
        co_return sent;

    auto answer = co_await recv_handshake_message(*s.ws, shutdown, timing.handshake);
    if (!answer)
        co_return Err(std::move(answer.error()));
    if (const auto* reject = std::get_if<ToNode::Reject>(&answer->value))
        co_return Err("rejected: " + reject->reason);
    if (!std::holds_alternative<ToNode::Welcome>(answer->value))
        co_return Err("expected welcome, got " + protocol::debug_text(*answer));
    LOG_INFO(kSessionLogTarget, "Joined pool", log::kv("hub", s.ctx().hub_url),
             log::kv("direct", sctx->transport == config::PoolTransport::direct),
             log::kv("lending", lending_sent),
             log::kv("paused", paused_sent ? *paused_sent : std::string("no")));

    // Joined: from here on the end sequence always runs.
    s.ctx().engine.write([](EngineStatus& st) { st.connected = true; });
    auto events =
        sctx->slot.write([](EngineSlot& slot) { return std::exchange(slot.events, std::nullopt); });
    if (!events)
        events = make_event_channel();
    s.assignment.events = events->sender;
    s.events_rx.emplace(std::move(events->receiver));
    s.assignment.current =
        sctx->slot.write([](EngineSlot& slot) { return std::exchange(slot.parked, std::nullopt); });

    Status<std::string> outcome = Ok{};
    try {
        outcome = co_await session_loop(s);
    } catch (const std::exception& e) {
        outcome = Err(std::string(e.what()));
    }

    clear_hub_sender(s.ctx().updates);
    bool parked = false;
    if (s.assignment.current) {
        if (shutdown.is_cancelled()) {
            s.assignment.current->cancel.cancel();
            s.assignment.stopping.push_back(std::move(s.assignment.current->task));
        } else {
            const auto generation = s.assignment.current->generation;
            const auto id = park_role(*sctx, std::move(*s.assignment.current));
            parked = true;
            auto ex = co_await asio::this_coro::executor;
            spawn_task(ex, engine_session_watchdog(sctx, id, generation, timing.parked_role_limit),
                       "parked role watchdog");
        }
        s.assignment.current.reset();
    }
    sctx->slot.write([&](EngineSlot& slot) {
        slot.events = EventChannel{*s.assignment.events, std::move(*s.events_rx)};
    });
    for (auto& handle : s.assignment.stopping) {
        try {
            co_await handle.join();
        } catch (const std::exception&) {
        }
    }
    if (parked)
        s.ctx().engine.write([](EngineStatus& st) { st.connected = false; });
    else
        s.ctx().engine.set(EngineStatus{});
    co_await s.ws->close();
    co_return outcome;
}

asio::awaitable<void> stop_parked_role(SessionContext& sctx) {
    auto parked =
        sctx.slot.write([](EngineSlot& slot) { return std::exchange(slot.parked, std::nullopt); });
    if (!parked)
        co_return;
    parked->cancel.cancel();
    try {
        co_await parked->task.join();
    } catch (const std::exception&) {
    }
    sctx.ctx->engine.set(EngineStatus{});
}

// Runs hub sessions one after another until shutdown.
asio::awaitable<void> run_session_loop(std::shared_ptr<SessionContext> sctx,
                                       runtime::CancellationToken shutdown, SessionBackoff rules,
                                       SessionTiming timing) {
    auto backoff = rules.first;
    for (;;) {
        if (shutdown.is_cancelled())
            break;
        const auto started = std::chrono::steady_clock::now();
        auto outcome = co_await run_hub_session(sctx, shutdown, timing);
        const auto held = std::chrono::steady_clock::now() - started;
        backoff = backoff_after_session(backoff, !outcome, held, rules);
        if (!outcome) {
            LOG_WARN(kSessionLogTarget, "Pool session ended", log::kv("error", outcome.error()),
                     log::kv("retry_secs",
                             std::chrono::duration_cast<std::chrono::seconds>(backoff).count()),
                     log::kv("held_secs",
                             std::chrono::duration_cast<std::chrono::seconds>(held).count()));
        }
        sctx->ctx->engine.write([](EngineStatus& s) { s.connected = false; });
        const auto wait = with_jitter(backoff);
        if (!co_await runtime::sleep_for(wait, shutdown))
            break;
        backoff = doubled_backoff(backoff, rules);
    }
}

}  // namespace velnor::node::pool
