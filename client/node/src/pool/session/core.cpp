/*
 * Decides what a hub session does, as lists of actions that the caller performs in order. The
 * handshake functions are stateless: each turns a frame or message into a value or the error that
 * ends the attempt. Once joined, SessionCore keeps the session's memory: when the hub last spoke,
 * when the next ping is due, the last accepted order counter and the newest lending change
 * reported. Frames run through on_frame and the order gate before they can become an ApplyOrder,
 * and each way a session can finish becomes an End action.
 */
#include "pool/session/core.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "pool/session/assignment_state.hpp"
#include "pool/session/order_gate.hpp"
#include "protocol/signed_order.hpp"

namespace velnor::node::pool {

using protocol::ToHub;
using protocol::ToNode;

namespace {

SessionActions one(SessionAction action) {
    SessionActions actions;
    actions.push_back(std::move(action));
    return actions;
}

SessionActions end_cleanly() {
    return one({SessionAction::End{Ok{}}});
}

SessionActions end_with(SessionErrorKind kind, std::string text) {
    return one({SessionAction::End{Err(SessionError{kind, std::move(text)})}});
}

}  // namespace

// ---- Limits ----------------------------------------------------------------------

WholeSecs pong_secs_from(const std::optional<std::string>& value) {
    if (!value)
        return kDefaultSilenceLimit;
    // Text that does not parse is treated like an absent value, so a mistyped limit gives the
    // default and not an error.
    if (auto secs = text::parse_u64(*value))
        return WholeSecs(*secs);
    return kDefaultSilenceLimit;
}

std::chrono::steady_clock::time_point saturating_deadline(
    std::chrono::steady_clock::time_point from, WholeSecs limit) {
    using Clock = std::chrono::steady_clock;
    const auto room = Clock::time_point::max() - from;  // never negative for a real `from`
    // Rounding the room down to whole seconds, together with the >= below, keeps the final
    // addition from overflowing. It also bounds the limit before the cast to a signed count: 2^64
    // - 1 s never reaches that cast.
    const auto room_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
    if (room_secs < 0 || limit.count() >= static_cast<std::uint64_t>(room_secs))
        return Clock::time_point::max();
    return from + std::chrono::seconds(static_cast<std::int64_t>(limit.count()));
}

// ---- The handshake ------------------------------------------------------------------

Result<std::optional<ToNode>, SessionError> read_handshake_frame(
    const Result<net::WsFrame, net::WsError>& frame) {
    if (!frame) {
        // A timeout gets its own kind, silence; the other read failures count as network errors.
        switch (frame.error().kind) {
            case net::WsErrorKind::timeout:
                return Err(SessionError{SessionErrorKind::silence, "handshake timed out"});
            case net::WsErrorKind::closed:
                return Err(SessionError{SessionErrorKind::network, "closed during handshake"});
            default:
                return Err(SessionError{SessionErrorKind::network, frame.error().text});
        }
    }
    if (frame->kind == net::WsFrameKind::close)
        return Err(SessionError{SessionErrorKind::network, "closed during handshake"});
    // An empty optional is a success without a message, which the caller must tell apart from an
    // error: it means read the next frame.
    if (frame->kind != net::WsFrameKind::text)
        return std::optional<ToNode>();
    auto parsed = protocol::read_to_node(frame->data);
    if (!parsed)
        return Err(
            SessionError{SessionErrorKind::protocol, "bad message: " + parsed.error().text()});
    return std::optional<ToNode>(std::move(*parsed));
}

Result<std::string, SessionError> read_challenge(const ToNode& message) {
    const auto* challenge = std::get_if<ToNode::Challenge>(&message.value);
    if (challenge == nullptr)
        return Err(SessionError{SessionErrorKind::protocol,
                                "expected challenge, got " + protocol::debug_text(message)});
    // The match is exact, so a newer protocol is refused just as an older one is, and the nonce is
    // handed out only for a challenge this node can answer.
    if (challenge->protocol != kSessionProtocol)
        return Err(SessionError{SessionErrorKind::protocol,
                                fmt::format("hub speaks protocol {}, this node {}",
                                            challenge->protocol, kSessionProtocol)});
    return challenge->nonce;
}

Status<SessionError> read_join_answer(const ToNode& message) {
    // Reject is tested before the welcome check so that the hub's own reason is kept; otherwise it
    // would be reported as an unexpected message.
    if (const auto* reject = std::get_if<ToNode::Reject>(&message.value))
        return Err(SessionError{SessionErrorKind::rejected, "rejected: " + reject->reason});
    if (!std::holds_alternative<ToNode::Welcome>(message.value))
        return Err(SessionError{SessionErrorKind::protocol,
                                "expected welcome, got " + protocol::debug_text(message)});
    return Ok{};
}

// ---- The joined session ----------------------------------------------------------

SessionCore::SessionCore(SessionCoreParams params, std::chrono::steady_clock::time_point joined)
    : params_(std::move(params)), next_ping_(joined + params_.ping), last_word_(joined) {}

SessionActions SessionCore::on_joined(const LendingReading& lending) {
    return report_lending(lending);
}

SessionActions SessionCore::report_lending(const LendingReading& lending) {
    // Remembers how far this reading reaches, so that on_lending_change can drop changes it
    // already covers. The first report after joining passes here too, and max keeps an older
    // reading from lowering the mark.
    reported_changes_ = std::max(reported_changes_, lending.changes);
    SessionActions actions;
    // StopRole goes in before the report, so the role is told to stop before the hub hears that
    // lending is off.
    if (!lending.report.lending)
        actions.push_back({SessionAction::StopRole{}});
    if (lending.report.paused)
        LOG_INFO(kSessionLogTarget, "Lending paused by the power source",
                 log::kv("reason", *lending.report.paused));
    actions.push_back({SessionAction::Send{ToHub{lending.report}}});
    return actions;
}

SessionActions SessionCore::on_tick(std::chrono::steady_clock::time_point now) {
    // Silence is checked before the ping: a tick that is late for both ends the session without
    // sending anything more. The limit itself already counts, so with 60 s a tick exactly 60 s
    // after the last frame ends it.
    if (now >= saturating_deadline(last_word_, params_.silence))
        return end_with(SessionErrorKind::silence,
                        fmt::format("no word from the hub in {} s", params_.silence.count()));
    SessionActions actions;
    // One ping per tick: after a long stall the ticks that are still due
    // follow at once, each with its own ping.
    if (now >= next_ping_) {
        // Steps from the planned time, not from `now`, so the schedule does not drift. Joined at 0
        // s with a 10 s interval and stalled until 35 s, three ticks send the pings due at 10, 20
        // and 30 s, and the next is due at 40 s.
        next_ping_ += params_.ping;
        actions.push_back({SessionAction::Ping{}});
        // The count is read before it goes up, so telemetry goes with the first ping, then the
        // seventh and the thirteenth: 10, 70 and 130 s after joining at the default interval.
        if (pings_ % 6 == 0)
            actions.push_back({SessionAction::SendTelemetry{}});
        ++pings_;
    }
    return actions;
}

SessionActions SessionCore::on_frame(const Moment& now, const net::WsFrame& frame) {
    // Done before the frame is looked at, so pongs and unreadable text also put off the silence
    // limit. max keeps the time from going back, which wake_at() relies on to never move earlier.
    last_word_ = std::max(last_word_, now.steady);
    if (frame.kind == net::WsFrameKind::close)
        return end_cleanly();
    if (frame.kind != net::WsFrameKind::text)
        return {};
    auto parsed = protocol::read_to_node(frame.data);
    // Unlike in the handshake, a message that does not parse is skipped here and the session goes
    // on.
    if (!parsed)
        return {};
    return gate(now, *parsed);
}

SessionActions SessionCore::gate(const Moment& now, const ToNode& message) {
    // The gate keeps nothing itself: it judges the message against this snapshot of key, node,
    // session nonce, last counter and time.
    const OrderGateState state{params_.hub_key, params_.node_id, params_.nonce, last_counter_,
                               now.unix_secs};
    auto decision = gate_hub_message(message, state);
    // Unsigned and refused orders are only logged: the session goes on and the counter stays where
    // it was. A rejection ends the session with the hub's reason.
    if (std::holds_alternative<GateDecision::Unsigned>(decision.value)) {
        LOG_WARN(kSessionLogTarget, "Refused an unsigned order");
    } else if (auto* refused = std::get_if<GateDecision::Refused>(&decision.value)) {
        LOG_WARN(kSessionLogTarget, "Refused an order from the hub connection",
                 log::kv("error", protocol::display(refused->error)));
    } else if (auto* rejected = std::get_if<GateDecision::Rejected>(&decision.value)) {
        return end_with(SessionErrorKind::rejected, "rejected: " + rejected->reason);
    } else if (auto* accepted = std::get_if<GateDecision::Accepted>(&decision.value)) {
        // Moves on only for an accepted order, before the next message is gated, so the next
        // snapshot already holds this counter.
        last_counter_ = accepted->order.counter;
        return one({SessionAction::ApplyOrder{std::move(accepted->order.order)}});
    }
    return {};
}

SessionActions SessionCore::on_read_error(const net::WsError& error) {
    if (error.kind == net::WsErrorKind::closed)
        return end_cleanly();
    return end_with(SessionErrorKind::network, error.text);
}

SessionActions SessionCore::on_event(RoleEvent event, std::optional<std::uint64_t> running) {
    if (auto* engine = std::get_if<RoleEvent::Engine>(&event.value)) {
        // Only the running assignment's own events change the record: a
        // replaced role's late event may share its successor's generation.
        // Events of no assignment (a prefetch's progress) go by generation.
        const bool own = engine->assignment == 0 || engine->assignment == running;
        // With assignment 7 running, an event of 7 or of 0 is recorded and sent, while one of 6 is
        // only sent. With nothing running, only 0 is recorded.
        SessionActions actions;
        if (own)
            actions.push_back(
                {SessionAction::RecordEngineState{engine->generation, engine->state}});
        actions.push_back({SessionAction::Send{
            ToHub{ToHub::Engine{engine->generation, std::move(engine->state)}}}});
        return actions;
    }
    return one({SessionAction::Send{ToHub{std::get<RoleEvent::Stats>(std::move(event.value))}}});
}

SessionActions SessionCore::on_outbound(ToHub message) {
    return one({SessionAction::Send{std::move(message)}});
}

SessionActions SessionCore::on_lending_change(std::uint64_t change, const LendingReading& lending) {
    // Changes that came together make one report: the reading of the first
    // already holds the others.
    if (change <= reported_changes_)
        return {};
    return report_lending(lending);
}

SessionActions SessionCore::on_wallet_changed() {
    LOG_INFO(kSessionLogTarget, "Rejoining the hub with a new wallet");
    return end_cleanly();
}

SessionActions SessionCore::on_shutdown() {
    return end_cleanly();
}

SessionActions SessionCore::on_signals_closed() {
    return end_cleanly();
}

// Must be asked again after each input, since a frame can push the silence limit back and a ping
// moves the next one on.
std::chrono::steady_clock::time_point SessionCore::wake_at() const {
    return std::min(next_ping_, saturating_deadline(last_word_, params_.silence));
}

}  // namespace velnor::node::pool
