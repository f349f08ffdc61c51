// The hub session's decisions, without I/O: what the handshake's messages
// mean, and once joined, what each input asks for (the ping schedule, the
// silence limit, telemetry every sixth ping, lending reports, role events,
// orders through the order gate, the end of the session).
//
//   SessionCore core({.ping = 10s, .silence = 60s, .hub_key = key, .node_id = id,
//                     .nonce = nonce}, now);
//   perform(core.on_joined(reading));          // the report right after welcome
//   for (;;) {
//       wait for the next input, or until core.wake_at();
//       perform(core.on_frame(moment, frame));  // or on_tick, on_event, ...
//   }
//
// Nothing here reads a clock, the environment or a build setting: the time
// comes with each input and the limits and the trusted key come with the
// parameters, so a test drives hours of a session in a few steps. The
// coroutine around it (session.hpp) waits, reads and sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "net/websocket.hpp"
#include "pool/session/error.hpp"
#include "pool/session/session_context.hpp"
#include "protocol/to_hub.hpp"
#include "protocol/to_node.hpp"

namespace velnor::node::pool {

// The protocol of the hub's challenges this node answers.
inline constexpr std::uint16_t kSessionProtocol = 2;

// ---- Limits ----------------------------------------------------------------------

// Whole seconds up to 2^64 - 1, as the hub silence limit may be.
using WholeSecs = std::chrono::duration<std::uint64_t>;

inline constexpr WholeSecs kDefaultSilenceLimit{60};

// The hub silence limit given as text (VELNOR_POOL_PONG_SECS): a plain
// unsigned number of seconds, else (also when absent) 60 s.
WholeSecs pong_secs_from(const std::optional<std::string>& value);

// `from` plus `limit`, or the clock's last instant when that does not fit
// (a silence limit of 2^64 - 1 s means "never").
std::chrono::steady_clock::time_point saturating_deadline(
    std::chrono::steady_clock::time_point from, WholeSecs limit);

// ---- The handshake ------------------------------------------------------------------

// A frame read before the session is joined: the message it carries, none
// for a frame without one (ping, pong, binary: read on), or the error that
// ends the handshake ("handshake timed out", "closed during handshake",
// "bad message: {}", or the websocket's own text).
Result<std::optional<protocol::ToNode>, SessionError> read_handshake_frame(
    const Result<net::WsFrame, net::WsError>& frame);

// The challenge's nonce; "expected challenge, got {}" or "hub speaks
// protocol {}, this node {}" otherwise.
Result<std::string, SessionError> read_challenge(const protocol::ToNode& message);

// The hub's answer to the hello: Ok for a welcome, "rejected: {reason}",
// or "expected welcome, got {}".
Status<SessionError> read_join_answer(const protocol::ToNode& message);

// ---- The joined session ----------------------------------------------------------

// A reading of both clocks: the steady one for the session's limits, Unix
// seconds for the orders' expiry.
struct Moment {
    std::chrono::steady_clock::time_point steady;
    std::uint64_t unix_secs = 0;
};

// The node's lending as one reading of the settings, power and memory
// signals, and how many changes of those signals had been seen when it was
// read (a change the reading already covers needs no report of its own).
struct LendingReading {
    std::uint64_t changes = 0;
    protocol::ToHub::Lending report;
};

// What the coroutine does, in the order given.
struct SessionAction {
    // A failed send ends the session with the websocket's error text.
    struct Send {
        protocol::ToHub message;
        bool operator==(const Send&) const = default;
    };
    // A websocket ping; failing, it ends the session with "ping failed".
    struct Ping {
        bool operator==(const Ping&) const = default;
    };
    // The telemetry report; failing, "telemetry send failed".
    struct SendTelemetry {
        bool operator==(const SendTelemetry&) const = default;
    };
    // Lending stopped: the current assignment ends.
    struct StopRole {
        bool operator==(const StopRole&) const = default;
    };
    // An engine state of the running assignment (or of none): the node's
    // engine status takes it when it still shows that generation.
    struct RecordEngineState {
        std::uint64_t generation = 0;
        protocol::EngineState state;
        bool operator==(const RecordEngineState&) const = default;
    };
    // An order that passed the gate.
    struct ApplyOrder {
        protocol::ToNode order;
        bool operator==(const ApplyOrder&) const = default;
    };
    // The session ends: cleanly, or with the error.
    struct End {
        Status<SessionError> outcome;
    };

    std::variant<Send, Ping, SendTelemetry, StopRole, RecordEngineState, ApplyOrder, End> value;
};
using SessionActions = std::vector<SessionAction>;

inline constexpr std::string_view kPingFailed = "ping failed";
inline constexpr std::string_view kTelemetrySendFailed = "telemetry send failed";

struct SessionCoreParams {
    std::chrono::milliseconds ping{10'000};    // websocket ping; telemetry every sixth
    WholeSecs silence = kDefaultSilenceLimit;  // no frame this long ends the session
    std::string hub_key;  // the hub order key trusted: 64 hex digits, or "unset"
    std::string node_id;
    std::string nonce;  // the challenge's: the session every order names
};

class SessionCore {
  public:
    // A session joined at `joined`: the first ping is one interval later.
    SessionCore(SessionCoreParams params, std::chrono::steady_clock::time_point joined);

    // Right after welcome: one lending report, which stops a role taken back
    // from a park when lending is off.
    SessionActions on_joined(const LendingReading& lending);

    // The clock reached wake_at() (or any time: nothing is due before it).
    SessionActions on_tick(std::chrono::steady_clock::time_point now);

    // A frame from the hub. Every frame counts as word from the hub.
    SessionActions on_frame(const Moment& now, const net::WsFrame& frame);
    // The hub's stream ended: cleanly after a close, else a network error.
    SessionActions on_read_error(const net::WsError& error);

    // A role event; `running` is the id of the assignment the session runs.
    SessionActions on_event(RoleEvent event, std::optional<std::uint64_t> running);
    // A message another task queued for the hub.
    SessionActions on_outbound(protocol::ToHub message);
    // Change number `change` of the lending signals, and a reading taken
    // after it was seen.
    SessionActions on_lending_change(std::uint64_t change, const LendingReading& lending);

    SessionActions on_wallet_changed();  // rejoin with the new wallet
    SessionActions on_shutdown();
    SessionActions on_signals_closed();  // a lending signal's sender is gone

    // When on_tick is next due: the next ping or the silence limit. It never
    // moves earlier, so a timer set for it can only fire early, never late.
    std::chrono::steady_clock::time_point wake_at() const;

    // The counter of the last order accepted.
    std::uint64_t last_counter() const { return last_counter_; }

  private:
    SessionActions report_lending(const LendingReading& lending);
    SessionActions gate(const Moment& now, const protocol::ToNode& message);

    SessionCoreParams params_;
    std::chrono::steady_clock::time_point next_ping_;
    std::chrono::steady_clock::time_point last_word_;
    std::uint64_t pings_ = 0;
    std::uint64_t last_counter_ = 0;
    std::uint64_t reported_changes_ = 0;
};

}  // namespace velnor::node::pool
