/*
 * Runs hub sessions one after another until shutdown. Each connects, answers the hub's challenge
 * with a hello and, once joined, feeds one input at a time to a SessionCore, whose actions are
 * performed in order before the next input is taken. The event channel and a role left running
 * pass from session to session through the shared slot, and an unhandled event through the carry.
 * After a join the end sequence stops the readers first, because they hold the event receiver that
 * has to go back into the slot.
 */
#include "pool/session/session.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/unix_time.hpp"
#include "net/websocket.hpp"
#include "pool/dispatch/hub_offers.hpp"
#include "pool/session/hello.hpp"
#include "pool/session/inputs.hpp"
#include "pool/session/order_gate.hpp"
#include "pool/session/telemetry.hpp"
#include "protocol/to_hub.hpp"
#include "protocol/to_node.hpp"
#include "runtime/boundary.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool {

namespace asio = boost::asio;
using protocol::ToHub;
using protocol::ToNode;

namespace {

SessionError network_error(std::string text) {
    return SessionError{SessionErrorKind::network, std::move(text)};
}

asio::awaitable<Status<SessionError>> send_hub_message(const net::WebSocket& ws,
                                                       const ToHub& message) {
    std::string text;
    // A starting capacity, not a limit: longer messages make the text grow.
    text.reserve(128);
    protocol::write_to_hub(message, text);
    auto sent = co_await ws.send_text(std::move(text));
    if (!sent)
        co_return Err(network_error(std::move(sent.error().text)));
    co_return Ok{};
}

asio::awaitable<Result<ToNode, SessionError>> recv_handshake_message(
    const net::WebSocket& ws, runtime::CancellationToken shutdown,
    std::chrono::milliseconds limit) {
    // A frame can yield an error, a message or nothing, and nothing means reading on. The limit
    // applies to each receive anew, not to the whole wait.
    for (;;) {
        auto read = read_handshake_frame(co_await ws.receive(shutdown, limit));
        if (!read)
            co_return Err(std::move(read.error()));
        if (*read)
            co_return std::move(**read);
    }
}

Moment moment_now() {
    return Moment{std::chrono::steady_clock::now(), velnor::unix_now()};
}

// What a session leaves to the next: a role event it took but never handled.
struct SessionCarry {
    std::optional<RoleEvent> event;
};

// ---- The joined session -------------------------------------------------------------

struct Session {
    std::shared_ptr<SessionContext> sctx;
    // Empty until the connection stands; the code that dereferences it runs after that.
    std::optional<net::WebSocket> ws;
    std::string nonce;
    // Its event sender is set right after the join, before the loop handles any order, and a
    // prefetch order dereferences it without a check.
    AssignmentSession assignment;

    PoolContext& ctx() const { return *sctx->ctx; }
};

void handle_order(Session& s, const asio::any_io_executor& ex, ToNode order) {
    if (auto* assign = std::get_if<ToNode::Assign>(&order.value)) {
        apply_assignment(ex, s.sctx, s.assignment, std::move(assign->assignment));
    } else if (auto* release = std::get_if<ToNode::Release>(&order.value)) {
        // A release counts only for the generation that runs: one for generation 4 that arrives
        // while 5 runs changes nothing.
        if (s.assignment.current && s.assignment.current->generation == release->generation)
            stop_current(*s.sctx, s.assignment);
    } else if (auto* lease = std::get_if<ToNode::UpdateLease>(&order.value)) {
        publish_update_lease(s.ctx().updates, lease->granted);
    } else if (auto* offered = std::get_if<ToNode::Link>(&order.value)) {
        // Not waited for: a link lives as long as the traffic it carries.
        runtime::spawn_task(
            ex, dispatch::accept_hub_link(std::move(offered->offer), offer_serving(s.sctx)),
            "hub link");
    } else if (auto* prefetch = std::get_if<ToNode::Prefetch>(&order.value)) {
        s.sctx->roles.prefetch(ex, s.sctx, prefetch->generation, prefetch->model,
                               std::move(prefetch->layers), *s.assignment.events);
    }
}

// Does what the core asked, in order; the end of the session when an
// action ends it (or fails).
asio::awaitable<std::optional<Status<SessionError>>> perform(Session& s,
                                                             const asio::any_io_executor& ex,
                                                             SessionActions actions) {
    // The first action that fails or ends the session returns at once, and the actions after it
    // are not performed.
    for (auto& action : actions) {
        auto& a = action.value;
        if (auto* send = std::get_if<SessionAction::Send>(&a)) {
            if (auto sent = co_await send_hub_message(*s.ws, send->message); !sent)
                co_return std::move(sent);
        } else if (std::holds_alternative<SessionAction::Ping>(a)) {
            if (!co_await s.ws->ping())
                co_return Err(network_error(std::string(kPingFailed)));
        } else if (std::holds_alternative<SessionAction::SendTelemetry>(a)) {
            // Built when the action is performed, so it follows whatever the earlier actions of
            // the same list have changed.
            const ToHub telemetry{build_telemetry(*s.sctx)};
            if (!co_await send_hub_message(*s.ws, telemetry))
                co_return Err(network_error(std::string(kTelemetrySendFailed)));
        } else if (std::holds_alternative<SessionAction::StopRole>(a)) {
            stop_current(*s.sctx, s.assignment);
        } else if (auto* record = std::get_if<SessionAction::RecordEngineState>(&a)) {
            s.ctx().engine.write([&](EngineStatus& st) {
                // A state for a generation that the status no longer shows is dropped, so a late
                // record cannot overwrite its successor's.
                if (st.generation == record->generation)
                    st.state = std::move(record->state);
            });
        } else if (auto* order = std::get_if<SessionAction::ApplyOrder>(&a)) {
            handle_order(s, ex, std::move(order->order));
        } else if (auto* end = std::get_if<SessionAction::End>(&a)) {
            // The outcome may be a success: a value returned from here ends the session either
            // way.
            co_return std::move(end->outcome);
        }
    }
    // No value means that all actions are done and the session goes on.
    co_return std::nullopt;
}

LendingReading read_lending_now(const Session& s, const SessionInputs& inputs) {
    // The count first: the reading then holds at least the changes counted.
    LendingReading reading;
    // If a third change lands between the two calls, the reading says 2 but already holds it. The
    // other way round it could say 3 without holding it.
    reading.changes = inputs.signal_changes();
    reading.report = read_lending(*s.sctx);
    return reading;
}

// The core's answer to one input.
SessionActions feed(Session& s, SessionCore& core, const SessionInputs& inputs,
                    SessionInput& input) {
    // Messages and events are moved out of the input, but its source and the kind of value it
    // holds stay as they were, so it can still be passed to handled() afterwards.
    auto& v = input.value;
    if (std::holds_alternative<SessionInput::Shutdown>(v))
        return core.on_shutdown();
    if (std::holds_alternative<SessionInput::WalletChanged>(v))
        return core.on_wallet_changed();
    if (std::holds_alternative<SessionInput::Tick>(v))
        return core.on_tick(std::chrono::steady_clock::now());
    if (auto* change = std::get_if<SessionInput::SignalsChanged>(&v))
        return core.on_lending_change(change->change, read_lending_now(s, inputs));
    if (std::holds_alternative<SessionInput::SignalsClosed>(v))
        return core.on_signals_closed();
    // Without a message every sender is gone, which asks nothing of the core and does not end the
    // session.
    if (auto* out = std::get_if<SessionInput::Outbound>(&v))
        return out->message ? core.on_outbound(std::move(*out->message)) : SessionActions{};
    if (auto* event = std::get_if<SessionInput::Event>(&v)) {
        if (!event->event)
            return {};
        // The id, not the generation, goes to the core, since a replaced role and its successor
        // can share a generation. It stays empty when no role runs.
        std::optional<std::uint64_t> running;
        if (s.assignment.current)
            running = s.assignment.current->id;
        return core.on_event(std::move(*event->event), running);
    }
    auto& frame = std::get<SessionInput::HubFrame>(v).frame;
    if (!frame)
        return core.on_read_error(frame.error());
    return core.on_frame(moment_now(), *frame);
}

asio::awaitable<Status<SessionError>> session_loop(Session& s, SessionCore& core,
                                                   SessionInputs& inputs) {
    auto ex = co_await asio::this_coro::executor;
    // The readers start before the first lending reading, so a change that comes while the join
    // report is being sent can be queued meanwhile.
    inputs.start(ex);
    // Lending rules hold for a role taken back from a park as well: one
    // report right after welcome, which stops it when lending is off.
    // The actions are named before the co_await: see the g++ 12 trap in
    // runtime/race.hpp.
    SessionActions joined = core.on_joined(read_lending_now(s, inputs));
    if (auto end = co_await perform(s, ex, std::move(joined)))
        co_return std::move(*end);
    for (;;) {
        SessionInput input = co_await inputs.next();
        SessionActions actions = feed(s, core, inputs, input);
        if (auto end = co_await perform(s, ex, std::move(actions)))
            co_return std::move(*end);
        // Comes after the actions, sends included, so the source of this input does not read ahead
        // of a slow connection. The wake-up time is asked for only now because feeding the input
        // may have moved it. An input that ends the session does not get here.
        inputs.handled(input, core.wake_at());
    }
}

// ---- One session ------------------------------------------------------------------

asio::awaitable<Status<SessionError>> run_hub_session(std::shared_ptr<SessionContext> sctx,
                                                      runtime::CancellationToken shutdown,
                                                      const SessionOptions& options,
                                                      SessionCarry& carry) {
    // The options and the carry are references into the frame of run_session_loop, which awaits
    // this session and so outlives it.
    const SessionTiming& timing = options.timing;
    Session s;
    s.sctx = sctx;
    const std::string ws_url = hub_ws_url(s.ctx().hub_url);
    net::WsOptions ws_options;
    ws_options.close_timeout = timing.close;
    // From here to the join answer, a failure returns before anything is taken from the slot or
    // the carry, so the next attempt still finds the parked role, the channel and the event.
    auto connected = co_await net::ws_connect(ws_url, shutdown, ws_options);
    if (!connected)
        co_return Err(network_error(fmt::format("connect {}: {}", ws_url, connected.error().text)));
    s.ws = std::move(*connected);

    auto challenge = co_await recv_handshake_message(*s.ws, shutdown, timing.handshake);
    if (!challenge)
        co_return Err(std::move(challenge.error()));
    auto nonce = read_challenge(*challenge);
    if (!nonce)
        co_return Err(std::move(nonce.error()));
    s.nonce = std::move(*nonce);

    ToHub::Hello hello = co_await build_hello(*sctx, s.nonce);
    // Copied before the hello is moved away, so that the log line tells what the hub was sent even
    // if the settings change meanwhile.
    const bool lending_sent = hello.lending;
    const auto paused_sent = hello.paused;
    const ToHub hello_message{std::move(hello)};
    if (auto sent = co_await send_hub_message(*s.ws, hello_message); !sent)
        co_return sent;

    auto answer = co_await recv_handshake_message(*s.ws, shutdown, timing.handshake);
    if (!answer)
        co_return Err(std::move(answer.error()));
    if (auto joined = read_join_answer(*answer); !joined)
        co_return joined;
    LOG_INFO(kSessionLogTarget, "Joined pool", log::kv("hub", s.ctx().hub_url),
             log::kv("direct", sctx->transport == config::PoolTransport::direct),
             log::kv("lending", lending_sent),
             log::kv("paused", paused_sent ? *paused_sent : std::string("no")));

    // Joined: from here on the end sequence always runs.
    s.ctx().engine.write([](EngineStatus& st) { st.connected = true; });
    // Taken out and emptied in one write, so the channel has one owner. Events queued since the
    // last session are still in it; a first session finds none and makes its own.
    auto events =
        sctx->slot.write([](EngineSlot& slot) { return std::exchange(slot.events, std::nullopt); });
    if (!events)
        events = make_event_channel();
    s.assignment.events = events->sender;
    // A parked role becomes this session's own. With the slot emptied, stop_parked_role finds
    // nothing to stop.
    s.assignment.current =
        sctx->slot.write([](EngineSlot& slot) { return std::exchange(slot.parked, std::nullopt); });
    auto [out_tx, out_rx] = runtime::make_channel<ToHub>();
    // The sender is set before the two reports below, so that what they send has a channel to wait
    // in until the loop reads it.
    set_hub_sender(s.ctx().updates, out_tx);
    report_update_check(s.ctx().updates);
    report_disk_short(*sctx);

    const SessionCoreParams params{.ping = timing.ping,
                                   .silence = timing.silence,
                                   .hub_key = options.hub_order_key,
                                   .node_id = s.ctx().node_id,
                                   .nonce = s.nonce};
    SessionCore core(params, std::chrono::steady_clock::now());
    // The receiver moves into the inputs and comes back only through stop(). The carried event is
    // taken out of the carry as it is handed over, so it is not given out twice.
    SessionInputs inputs(SessionSources{.shutdown = shutdown,
                                        .ctx = sctx->ctx,
                                        .ws = *s.ws,
                                        .outbound = std::move(out_rx),
                                        .events = std::move(events->receiver),
                                        .carried = std::exchange(carry.event, std::nullopt),
                                        .wake_at = core.wake_at()});
    Status<SessionError> outcome = Ok{};
    // An exception becomes an outcome here, so that the cleanup below runs as after an ordinary
    // end. That cleanup stands outside the handler, where co_await is not allowed.
    try {
        outcome = co_await session_loop(s, core, inputs);
    } catch (const std::exception& e) {
        outcome = Err(SessionError{SessionErrorKind::internal, e.what()});
    }
    Unhandled left = co_await inputs.stop();
    carry.event = std::move(left.event);
    // The change was taken from its source but not acted on, so it is raised again.
    if (left.wallet_changed)
        s.ctx().wallet_changed.notify();

    clear_hub_sender(s.ctx().updates);
    bool parked = false;
    if (s.assignment.current) {
        // On shutdown the role is cancelled and joins the tasks waited for below. After any other
        // end it is parked, so its engine can keep running until the next session takes it back.
        if (shutdown.is_cancelled()) {
            s.assignment.current->cancel.cancel();
            s.assignment.stopping.push_back(std::move(s.assignment.current->task));
        } else {
            // Read before the role is moved into the slot. Together with the id it tells the
            // watchdog which parked role it is to watch.
            const auto generation = s.assignment.current->generation;
            const auto id = park_role(*sctx, std::move(*s.assignment.current));
            parked = true;
            auto ex = co_await asio::this_coro::executor;
            runtime::spawn_task(
                ex, engine_session_watchdog(sctx, id, generation, timing.parked_role_limit),
                "parked role watchdog");
        }
        // Moving out of the optional leaves it engaged, so it is emptied explicitly.
        s.assignment.current.reset();
    }
    // Both ends go back together, so events a parked role sends between sessions queue up for the
    // next one.
    sctx->slot.write([&](EngineSlot& slot) {
        slot.events = EventChannel{*s.assignment.events, std::move(left.events)};
    });
    for (auto& handle : s.assignment.stopping) {
        auto joining = handle.join();
        // A failure while waiting for one role is caught here, so the others are still waited for.
        co_await runtime::caught_at_boundary(kSessionLogTarget, "waiting for a stopping role",
                                             std::move(joining));
    }
    // A parked role still has its engine, so only the connection flag is cleared; with no role
    // left the whole status is reset.
    if (parked)
        s.ctx().engine.write([](EngineStatus& st) { st.connected = false; });
    else
        s.ctx().engine.set(EngineStatus{});
    // Closed last, after the stopping roles have ended. The outcome was settled before the
    // cleanup.
    co_await s.ws->close();
    co_return outcome;
}

}  // namespace

asio::awaitable<void> stop_parked_role(SessionContext& sctx) {
    // Taking the role out first keeps a session from picking it up while it stops.
    auto parked =
        sctx.slot.write([](EngineSlot& slot) { return std::exchange(slot.parked, std::nullopt); });
    if (!parked)
        co_return;
    // Cancelled before the join, which would otherwise wait for a role that nobody told to end.
    // The status is reset only once the task is over.
    parked->cancel.cancel();
    auto joining = parked->task.join();
    co_await runtime::caught_at_boundary(kSessionLogTarget, "waiting for the parked role",
                                         std::move(joining));
    sctx.ctx->engine.set(EngineStatus{});
}

asio::awaitable<void> run_session_loop(std::shared_ptr<SessionContext> sctx,
                                       runtime::CancellationToken shutdown,
                                       SessionOptions options) {
    // The retry state and the carry live outside the loop, so the backoff and an unhandled event
    // last from one session to the next.
    SessionRetry retry(options.backoff);
    SessionCarry carry;
    for (;;) {
        if (shutdown.is_cancelled())
            break;
        const auto started = std::chrono::steady_clock::now();
        auto outcome = co_await run_hub_session(sctx, shutdown, options, carry);
        const auto held = std::chrono::steady_clock::now() - started;
        // The time held includes connecting and the handshake, since the clock starts before the
        // session does.
        const auto wait = retry.after_session(!outcome, held);
        if (!outcome) {
            LOG_WARN(kSessionLogTarget, "Pool session ended",
                     log::kv("error", outcome.error().text),
                     log::kv("retry_secs",
                             std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                     log::kv("held_secs",
                             std::chrono::duration_cast<std::chrono::seconds>(held).count()));
        }
        sctx->ctx->engine.write([](EngineStatus& st) { st.connected = false; });
        const auto jittered =
            with_jitter_at(wait, std::chrono::system_clock::now(), options.backoff.jitter);
        // The wait follows a session that ended well, too. A false result means that shutdown cut
        // the sleep short, and no further session is started.
        if (!co_await runtime::sleep_for(jittered, shutdown))
            break;
    }
}

}  // namespace velnor::node::pool
