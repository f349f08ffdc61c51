// The hub session's core over a simulated clock: the ping schedule and
// telemetry, the silence limit, lending reports, role events, orders through
// the gate, the handshake's messages and the back-off between sessions. Each
// table step gives the time and the input, and the actions expected.
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "fixtures/test_hub_key.hpp"
#include "pool/session/backoff.hpp"
#include "pool/session/core.hpp"
#include "pool_fixtures.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "protocol/to_hub.hpp"
#include "protocol/to_node.hpp"

namespace {

namespace net = velnor::net;
using namespace std::chrono_literals;
using namespace velnor::node::pool;
using velnor::Result;
using velnor::protocol::ToHub;
using velnor::protocol::ToNode;
using velnor::testing::LogCapture;
using Clock = std::chrono::steady_clock;

// Any instant will do: the core never reads the clock.
const Clock::time_point kT0 = Clock::time_point{} + 1000h;
// Wall-clock seconds, handed in with each frame apart from the steady instant. signed_order uses
// this same value as its default expiry, so a step handled at kUnixNow + 299 is exactly 299 s past
// the expiry of its order.
constexpr std::uint64_t kUnixNow = 1'800'000'000;
// Stands both in the core's parameters and in the body of every order signed_order builds, so the
// node check passes and a refusal in these tests comes from whatever the step changes.
constexpr std::string_view kNode =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// The session nonce the core is given. signed_order writes it as the order's "session"; a step
// that puts "other" there instead is refused as meant for another session.
constexpr std::string_view kNonce = "6a1f0c2e9b8d4f7a3c5e1d0b2a496877";
// The largest 64-bit count, 18446744073709551615 s. It cannot be added to a steady clock instant,
// so the deadline saturates and a core given this limit takes any length of silence.
constexpr WholeSecs kNever{std::numeric_limits<std::uint64_t>::max()};

// Defaults suit tests that don't look at timing. The hub key is a parameter so that a test can
// hand the core a key other than the one that signs its orders.
SessionCoreParams params(std::chrono::milliseconds ping = 10s, WholeSecs silence = WholeSecs(60),
                         std::string_view hub_key = velnor::testing::kTestHubKeyHex) {
    return SessionCoreParams{.ping = ping,
                             .silence = silence,
                             .hub_key = std::string(hub_key),
                             .node_id = std::string(kNode),
                             .nonce = std::string(kNonce)};
}

std::string kind_name(SessionErrorKind kind) {
    switch (kind) {
        case SessionErrorKind::network:
            return "network";
        case SessionErrorKind::silence:
            return "silence";
        case SessionErrorKind::protocol:
            return "protocol";
        case SessionErrorKind::rejected:
            return "rejected";
        case SessionErrorKind::internal:
            return "internal";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch, a
    // compiler can still warn when a new kind is left out.
    return "?";
}

// Puts the kind before the text, so a text that itself begins with the kind's word shows it twice:
// a hub's reject with reason "go away" reads "rejected: rejected: go away".
std::string error_text(const SessionError& e) {
    return kind_name(e.kind) + ": " + e.text;
}

// One line per action: "ping", "telemetry", "stop role", "send lending",
// "record 7", "apply release", "end", "end silence: no word ...".
std::vector<std::string> describe(const SessionActions& actions) {
    std::vector<std::string> out;
    // Keeps the order of the actions, since the tests compare whole lists and so also check what
    // comes first, such as "stop role" before "send lending". An action with no branch here adds
    // no line, so a new kind of action needs one to be seen by the tests.
    for (const auto& action : actions) {
        const auto& a = action.value;
        if (const auto* send = std::get_if<SessionAction::Send>(&a))
            out.push_back("send " + std::string(velnor::protocol::type_word(send->message)));
        else if (std::holds_alternative<SessionAction::Ping>(a))
            out.emplace_back("ping");
        else if (std::holds_alternative<SessionAction::SendTelemetry>(a))
            out.emplace_back("telemetry");
        else if (std::holds_alternative<SessionAction::StopRole>(a))
            out.emplace_back("stop role");
        else if (const auto* record = std::get_if<SessionAction::RecordEngineState>(&a))
            out.push_back(fmt::format("record {}", record->generation));
        else if (const auto* order = std::get_if<SessionAction::ApplyOrder>(&a))
            out.push_back("apply " + std::string(velnor::protocol::tag_word(order->order)));
        else if (const auto* end = std::get_if<SessionAction::End>(&a))
            out.push_back(end->outcome ? "end" : "end " + error_text(end->outcome.error()));
    }
    return out;
}

using Lines = std::vector<std::string>;

net::WsFrame frame(net::WsFrameKind kind, std::string data = {}) {
    return net::WsFrame{kind, std::move(data), 0};
}

net::WsFrame text_frame(std::string data) {
    return frame(net::WsFrameKind::text, std::move(data));
}

// ---- Limits ----------------------------------------------------------------------

TEST(SessionLimits, PongSecsFromItsText) {
    // One leading plus and then decimal digits up to 2^64 - 1 are taken as they stand, zero
    // included. Anything else gives 60: a unit, a minus sign, a leading space, an empty text, a
    // lone plus, no value at all, or 18446744073709551616, which is one too many for 64 bits.
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {"+90", 90},        {"90", 90},
        {"0", 0},           {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"90s", 60},        {"-5", 60},
        {"", 60},           {"+", 60},
        {" 90", 60},        {"18446744073709551616", 60},
        {std::nullopt, 60},
    };
    for (const auto& [value, secs] : cases) {
        EXPECT_EQ(pong_secs_from(value).count(), secs) << value.value_or("<unset>");
    }
}

TEST(SessionLimits, DeadlineSaturates) {
    const auto now = Clock::now();
    EXPECT_EQ(saturating_deadline(now, WholeSecs(60)), now + 60s);
    EXPECT_EQ(saturating_deadline(now, WholeSecs(0)), now);
    EXPECT_EQ(saturating_deadline(now, kNever), Clock::time_point::max());
    // This count fits a signed 64-bit number of seconds but not the clock's finer ticks, so the
    // limit has to be checked before the conversion; a check on the number of seconds alone would
    // let it wrap.
    EXPECT_EQ(saturating_deadline(now, WholeSecs(std::numeric_limits<std::int64_t>::max())),
              Clock::time_point::max());
}

// ---- Pings, telemetry, silence --------------------------------------------------------

// Ticks and frames at given times: a ping every interval from one interval
// after welcome, telemetry after pings 0, 6 and 12, and the silence limit
// counted from the last frame of any kind.
TEST(SessionCore, PingsOnScheduleAndEndsAfterTheSilenceLimit) {
    struct Step {
        std::chrono::milliseconds at;
        std::string input;  // "tick" or "pong"
        Lines expected;
    };
    // The first ping falls due at 10 s and the next ones at 20, 30 and 40 s. The pong at 21 s
    // moves the silence limit to 21 + 25 = 46 s, so 45.999 s still does nothing and 46 s ends the
    // session. The pings sent at 30 and 40 s don't move it: only what comes from the hub counts.
    const std::vector<Step> steps = {
        {9'999ms, "tick", {}},
        {10'000ms, "tick", {"ping", "telemetry"}},
        {10'500ms, "tick", {}},
        {20'000ms, "tick", {"ping"}},
        {21'000ms, "pong", {}},
        // Without the pong the limit would have come at 25 s.
        {30'000ms, "tick", {"ping"}},
        {40'000ms, "tick", {"ping"}},
        {45'999ms, "tick", {}},
        {46'000ms, "tick", {"end silence: no word from the hub in 25 s"}},
    };
    // The instant given here starts both schedules: the first ping is due one interval after it,
    // and silence is counted from it until a first frame arrives.
    SessionCore core(params(10s, WholeSecs(25)), kT0);
    EXPECT_EQ(core.wake_at(), kT0 + 10s);
    for (const auto& step : steps) {
        SCOPED_TRACE(fmt::format("{} at {} ms", step.input, step.at.count()));
        const auto now = kT0 + step.at;
        // Taken before the input so that the check below can compare. As long as the wake-up time
        // never moves earlier, a caller still asleep until the old value cannot wake too late for
        // the new one.
        const auto before = core.wake_at();
        SessionActions actions =
            step.input == "tick" ? core.on_tick(now)
                                 : core.on_frame({now, kUnixNow}, frame(net::WsFrameKind::pong));
        EXPECT_EQ(describe(actions), step.expected);
        EXPECT_GE(core.wake_at(), before) << "the wake-up time moved earlier";
    }
}

TEST(SessionCore, TelemetryFollowsPingsZeroSixAndTwelve) {
    // No frame arrives in this test, and the last ping falls at 190 s, so a finite limit such as
    // the default 60 s would end the session long before the fourth telemetry.
    SessionCore core(params(10s, kNever), kT0);
    std::vector<int> with_telemetry;
    for (int ping = 0; ping < 19; ++ping) {
        // The test ticks exactly when the core asks to be woken: ping 0 at 10 s, ping 1 at 20 s,
        // up to ping 18 at 190 s. A schedule that drifted would show in the next line's
        // comparison.
        const auto at = core.wake_at();
        EXPECT_EQ(at, kT0 + 10s * (ping + 1));
        const Lines lines = describe(core.on_tick(at));
        // An assertion rather than an expectation, because front() on an empty list is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "ping");
        if (lines.size() == 2 && lines[1] == "telemetry")
            with_telemetry.push_back(ping);
    }
    EXPECT_EQ(with_telemetry, (std::vector<int>{0, 6, 12, 18}));
}

TEST(SessionCore, ASilenceLimitOfTwoToTheSixtyFourMinusOneSecondsNeverEnds) {
    SessionCore core(params(10s, kNever), kT0);
    // A century without a word: still pinging.
    const auto later = kT0 + std::chrono::hours(24 * 365 * 100);
    // Some 315 million pings are overdue by now, yet a single tick sends just one and moves the
    // schedule on by one interval, from 10 s to 20 s.
    EXPECT_EQ(describe(core.on_tick(later)), (Lines{"ping", "telemetry"}));
    EXPECT_EQ(core.wake_at(), kT0 + 20s) << "the next ping is due at once";
}

TEST(SessionCore, TicksMissedInAStallEachPingInTurn) {
    SessionCore core(params(10s, kNever), kT0);
    const auto now = kT0 + 35s;
    // At 35 s the pings of 10, 20 and 30 s are all overdue. Each tick at the same instant sends
    // one of them, the fourth finds nothing due, and the next ping stays on the original grid at
    // 40 s instead of moving to 45 s. Only the first carries telemetry, being ping 0.
    EXPECT_EQ(describe(core.on_tick(now)), (Lines{"ping", "telemetry"}));
    EXPECT_EQ(describe(core.on_tick(now)), (Lines{"ping"}));
    EXPECT_EQ(describe(core.on_tick(now)), (Lines{"ping"}));
    EXPECT_EQ(describe(core.on_tick(now)), Lines{});
    EXPECT_EQ(core.wake_at(), kT0 + 40s);
}

// ---- The end of a session ----------------------------------------------------------

TEST(SessionCore, EndsCleanlyOrWithTheNetworkError) {
    struct Case {
        std::string what;
        std::function<SessionActions(SessionCore&)> input;
        Lines expected;
    };
    // An end without an error and one with an error are told apart by the outcome: shutdown, a new
    // wallet, closed signals, a close frame and an orderly closed stream all give a plain "end",
    // while a broken stream carries its text as a network error. The last three inputs leave the
    // session running and call for no action.
    const std::vector<Case> cases = {
        {"shutdown", [](SessionCore& c) { return c.on_shutdown(); }, {"end"}},
        {"wallet change", [](SessionCore& c) { return c.on_wallet_changed(); }, {"end"}},
        {"a lending signal gone", [](SessionCore& c) { return c.on_signals_closed(); }, {"end"}},
        {"close frame",
         [](SessionCore& c) {
             return c.on_frame({kT0, kUnixNow}, frame(net::WsFrameKind::close));
         },
         {"end"}},
        {"stream closed",
         [](SessionCore& c) {
             return c.on_read_error({net::WsErrorKind::closed, "closed"});
         },
         {"end"}},
        {"stream cut",
         [](SessionCore& c) {
             return c.on_read_error({net::WsErrorKind::io, "connection reset by peer"});
         },
         {"end network: connection reset by peer"}},
        {"ping frame",
         [](SessionCore& c) {
             return c.on_frame({kT0, kUnixNow}, frame(net::WsFrameKind::ping));
         },
         {}},
        {"binary frame",
         [](SessionCore& c) {
             return c.on_frame({kT0, kUnixNow}, frame(net::WsFrameKind::binary, "x"));
         },
         {}},
        {"unreadable text",
         [](SessionCore& c) {
             // Once the session runs, text that cannot be parsed is dropped. The same text during
             // the handshake is a protocol error.
             return c.on_frame({kT0, kUnixNow}, text_frame("garbage"));
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        SessionCore core(params(), kT0);
        EXPECT_EQ(describe(c.input(core)), c.expected);
        // The wallet change returns the same plain "end" as a shutdown, so only this log line
        // tells the two apart.
        EXPECT_EQ(logs.matching({"Rejoining the hub with a new wallet"}).size(),
                  c.what == "wallet change" ? 1u : 0u);
    }
}

// ---- Lending reports ----------------------------------------------------------------

LendingReading reading(std::uint64_t changes, bool lending,
                       std::optional<std::string> paused = std::nullopt) {
    // The budget follows the lending flag, 4096 bytes or 0, so reports with lending on and off
    // differ in more than the flag when the sent message is compared as a whole.
    LendingReading r;
    r.changes = changes;
    r.report.lending = lending;
    r.report.budget_bytes = lending ? 4096 : 0;
    r.report.paused = std::move(paused);
    r.report.ram_budget_bytes = 1024;
    return r;
}

TEST(SessionCore, ReportsLendingAfterWelcomeAndOnceForChangesThatCameTogether) {
    LogCapture logs;
    SessionCore core(params(), kT0);
    // Right after welcome, always; lending off stops a role taken back from
    // a park.
    EXPECT_EQ(describe(core.on_joined(reading(0, false))), (Lines{"stop role", "send lending"}));

    // The number of the change being handled and the count inside the reading are separate: the
    // reading is taken later and may already include changes whose own turn has not yet come.
    struct Step {
        std::uint64_t change;
        LendingReading reading;  // taken when the change is handled
        Lines expected;
    };
    // Change 1 is handled with a reading that already counts 3, so its report covers changes 2 and
    // 3, which then send nothing. Change 4 is beyond that count and is reported again, as are 5
    // and 6. When lending goes off at change 6, the role is stopped before the report goes out.
    const std::vector<Step> steps = {
        // Three changes came together: the first one's reading holds all.
        {1, reading(3, true), {"send lending"}},
        {2, reading(3, true), {}},
        {3, reading(3, true), {}},
        // Every later change is reported, also one that changes nothing.
        {4, reading(4, true), {"send lending"}},
        {5, reading(5, true), {"send lending"}},
        {6, reading(6, false, "on_battery"), {"stop role", "send lending"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(fmt::format("change {}", step.change));
        const auto actions = core.on_lending_change(step.change, step.reading);
        EXPECT_EQ(describe(actions), step.expected);
        // The report is the last action, also when "stop role" comes before it, so back() finds it
        // in both cases. The check for an empty list is needed for changes 2 and 3, which return
        // no action.
        if (!actions.empty()) {
            const auto& sent = std::get<SessionAction::Send>(actions.back().value).message;
            EXPECT_EQ(sent, ToHub{step.reading.report});
        }
    }
    // Lending was also off at the join, but that reading gave no reason for a pause, so only
    // change 6 leaves this line.
    EXPECT_EQ(logs.matching({"INFO velnor_node::pool::session: Lending paused by the power source "
                             "reason=on_battery"})
                  .size(),
              1u);
}

// ---- Role events and outbound messages ---------------------------------------------------

TEST(SessionCore, RoleEventsChangeTheRecordOnlyForTheRunningAssignment) {
    const velnor::protocol::EngineState ready{velnor::protocol::EngineState::Ready{}};
    struct Case {
        std::string what;
        std::uint64_t assignment;              // of the event; 0: of none
        std::optional<std::uint64_t> running;  // the session's
        Lines expected;
    };
    // The hub hears of every event here, but the session's record changes only if the event's
    // assignment is the running one or is 0. Assignment 3 while 4 runs is a late word from a
    // replaced role; recording it would overwrite the state of the role that took its place. With
    // nothing running, 3 matches nothing and is not recorded either.
    const std::vector<Case> cases = {
        {"the running assignment's", 4, 4, {"record 7", "send engine"}},
        {"a replaced assignment's", 3, 4, {"send engine"}},
        {"of no assignment (a prefetch)", 0, 4, {"record 7", "send engine"}},
        {"with nothing running", 3, std::nullopt, {"send engine"}},
        {"of none, nothing running", 0, std::nullopt, {"record 7", "send engine"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionCore core(params(), kT0);
        const auto actions =
            core.on_event(RoleEvent{RoleEvent::Engine{7, ready, c.assignment}}, c.running);
        EXPECT_EQ(describe(actions), c.expected);
        // The message holds the generation, 7, and the state. The assignment number only decides
        // about the record and is not sent to the hub.
        EXPECT_EQ(std::get<SessionAction::Send>(actions.back().value).message,
                  (ToHub{ToHub::Engine{7, ready}}));
    }
    // Statistics and ready-made outbound messages pass straight through as a single send, with no
    // change to the record, even while an assignment is running.
    SessionCore core(params(), kT0);
    ToHub::Stats stats;
    stats.generation = 7;
    stats.requests_total = 3;
    EXPECT_EQ(describe(core.on_event(RoleEvent{stats}, 4)), (Lines{"send stats"}));
    const ToHub disk{ToHub::DiskShort{}};
    EXPECT_EQ(describe(core.on_outbound(disk)), (Lines{"send disk_short"}));
}

// ---- Orders --------------------------------------------------------------------------

velnor::protocol::SigningKey key_from_seed(std::string_view seed_hex) {
    // Expectations are used here because gtest's fatal assertions return void and so cannot stand
    // in a function that returns a value.
    const auto seed = velnor::crypto::hex_decode(seed_hex);
    EXPECT_TRUE(seed);
    auto key = velnor::protocol::signing_key_from_bytes(*seed);
    EXPECT_TRUE(key);
    return *key;
}

std::string signed_order(const velnor::protocol::SigningKey& key, std::uint64_t counter,
                         std::string_view order, std::uint64_t expires = kUnixNow,
                         std::string_view session = kNonce, bool corrupt = false) {
    // The order is pasted in as raw JSON, not as a quoted string, and the doubled braces are fmt's
    // way of writing single ones. The signature is made over this finished text, so every field in
    // it, counter and expiry included, is covered.
    const std::string body =
        fmt::format(R"({{"node_id":"{}","session":"{}","counter":{},"expires":{},"order":{}}})",
                    kNode, session, counter, expires, order);
    return velnor::testing::signed_envelope(key, body, corrupt);
}

// One session's orders in a row: the counter each accepted order leaves
// behind is the floor of the next.
TEST(SessionCore, OrdersPassTheGateInTurn) {
    // This key belongs to the public key that params() hands the core by default. The other one is
    // freshly generated, so its signatures are well formed but come from a signer the core was not
    // given.
    const auto hub = key_from_seed(velnor::testing::kTestHubSeedHex);
    const auto other = velnor::protocol::generate_signing_key();
    constexpr std::string_view kRelease = R"({"type":"release","generation":5})";
    constexpr std::string_view kRefused =
        "WARN velnor_node::pool::session: Refused an order from the hub connection error=";
    struct Step {
        std::string what;
        std::string text;
        std::uint64_t unix_secs;
        Lines expected;
        std::string log;  // the log line it leaves, "" for none
        std::uint64_t last_counter;
    };
    // A refused order does not use up its counter. Counter 6 is refused for another key, a bad
    // signature and another session, and is then accepted at 299 s past its expiry; 7 is refused
    // as expired and as a signed reject, and then accepted for the lease answer. Counters may
    // jump, as from 1 to 5, but 4 is then a replay. A challenge or welcome this late is ignored
    // without a log line.
    const std::vector<Step> steps = {
        {"bare order",
         std::string(kRelease),
         kUnixNow,
         {},
         "WARN velnor_node::pool::session: Refused an unsigned order",
         0},
        {"signed release", signed_order(hub, 1, kRelease), kUnixNow, {"apply release"}, "", 1},
        {"replayed",
         signed_order(hub, 1, kRelease),
         kUnixNow,
         {},
         std::string(kRefused) + "the order is replayed",
         1},
        {"a jump ahead", signed_order(hub, 5, kRelease), kUnixNow, {"apply release"}, "", 5},
        {"an older counter",
         signed_order(hub, 4, kRelease),
         kUnixNow,
         {},
         std::string(kRefused) + "the order is replayed",
         5},
        {"another key",
         signed_order(other, 6, kRelease),
         kUnixNow,
         {},
         std::string(kRefused) + "the order's signature does not verify",
         5},
        {"bad signature",
         signed_order(hub, 6, kRelease, kUnixNow, kNonce, true),
         kUnixNow,
         {},
         std::string(kRefused) + "the order's signature does not verify",
         5},
        {"another session",
         signed_order(hub, 6, kRelease, kUnixNow, "other"),
         kUnixNow,
         {},
         std::string(kRefused) + "the order is for another node or session",
         5},
        // Expiry goes by the time given with the frame.
        {"299 s past its expiry",
         signed_order(hub, 6, kRelease),
         kUnixNow + 299,
         {"apply release"},
         "",
         6},
        {"301 s past its expiry",
         signed_order(hub, 7, kRelease),
         kUnixNow + 301,
         {},
         std::string(kRefused) + "the order has expired",
         6},
        {"signed reject",
         signed_order(hub, 7, R"({"type":"reject","reason":"x"})"),
         kUnixNow,
         {},
         std::string(kRefused) + "the order is malformed: not an order",
         6},
        {"a lease answer",
         signed_order(hub, 7, R"({"type":"update_lease","granted":true,"retry_secs":0})"),
         kUnixNow,
         {"apply update_lease"},
         "",
         7},
        {"challenge", R"({"type":"challenge","protocol":2,"nonce":"n"})", kUnixNow, {}, "", 7},
        {"welcome", R"({"type":"welcome","node_id":"x"})", kUnixNow, {}, "", 7},
        {"unsigned reject",
         R"({"type":"reject","reason":"go away"})",
         kUnixNow,
         {"end rejected: rejected: go away"},
         "",
         7},
    };
    // One core takes all the steps, so they depend on their order: a step added in between must
    // use a counter above the last accepted one, and accepting it raises the floor for the steps
    // after it.
    SessionCore core(params(), kT0);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // A new capture for each step, so that the count of lines below covers this step alone.
        LogCapture logs;
        EXPECT_EQ(describe(core.on_frame({kT0, step.unix_secs}, text_frame(step.text))),
                  step.expected);
        EXPECT_EQ(core.last_counter(), step.last_counter);
        const auto lines = logs.lines();
        if (step.log.empty()) {
            // front() is safe to name here because gtest evaluates the streamed message only when
            // the expectation fails, which means there is at least one line.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            // Cuts off whatever the logger writes before the level and compares the rest to its
            // end, so extra text after the expected message would fail too.
            EXPECT_EQ(lines[0].substr(lines[0].find("WARN")), step.log + "\n");
        }
    }
}

TEST(SessionCore, TrustsOnlyTheKeyItWasGiven) {
    const auto hub = key_from_seed(velnor::testing::kTestHubSeedHex);
    const std::string order = signed_order(hub, 1, R"({"type":"release","generation":5})");
    const auto other = velnor::protocol::node_id_hex(velnor::protocol::generate_signing_key());
    // The order is the same and correctly signed each time; only the key the core holds changes. A
    // different key and a text that is no key at all are refused with the same words as a bad
    // signature.
    const std::pair<std::string, Lines> cases[] = {
        {std::string(velnor::testing::kTestHubKeyHex), {"apply release"}},
        {other, {}},
        // A build without a hub key refuses every order.
        {"unset", {}},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        LogCapture logs;
        SessionCore core(params(10s, WholeSecs(60), key), kT0);
        EXPECT_EQ(describe(core.on_frame({kT0, kUnixNow}, text_frame(order))), expected);
        EXPECT_EQ(logs.matching({"Refused an order from the hub connection error=the order's "
                                 "signature does not verify"})
                      .size(),
                  expected.empty() ? 1u : 0u);
    }
}

// ---- The handshake ----------------------------------------------------------------------

std::string outcome_of(const Result<std::optional<ToNode>, SessionError>& r) {
    // Three results are possible: an error that ends the handshake, a message to act on, or an
    // empty optional, which means the frame carried nothing for the handshake and the next one
    // should be read.
    if (!r)
        return error_text(r.error());
    return *r ? "message " + std::string(velnor::protocol::tag_word(**r)) : "read on";
}

TEST(SessionHandshake, FramesBeforeTheSessionIsJoined) {
    using net::WsErrorKind;
    using net::WsFrameKind;
    struct Case {
        Result<net::WsFrame, net::WsError> frame;
        std::string expected;
    };
    // Failed reads go through the same function as frames. A close frame and a closed stream, both
    // clean ends for a joined session, are network errors here because no session exists yet. A
    // time-out is reported as silence, with a fixed text in place of the transport's own.
    const std::vector<Case> cases = {
        {text_frame(R"({"type":"challenge","protocol":2,"nonce":"n"})"), "message challenge"},
        {frame(WsFrameKind::ping), "read on"},
        {frame(WsFrameKind::pong), "read on"},
        {frame(WsFrameKind::binary, "x"), "read on"},
        {frame(WsFrameKind::close), "network: closed during handshake"},
        {velnor::Err(net::WsError{WsErrorKind::timeout, "timed out after 10 s"}),
         "silence: handshake timed out"},
        {velnor::Err(net::WsError{WsErrorKind::closed, "closed"}),
         "network: closed during handshake"},
        {velnor::Err(net::WsError{WsErrorKind::io, "connection reset by peer"}),
         "network: connection reset by peer"},
        {velnor::Err(net::WsError{WsErrorKind::cancelled, "cancelled"}), "network: cancelled"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome_of(read_handshake_frame(c.frame)), c.expected) << c.expected;
    const auto bad = read_handshake_frame(text_frame("garbage"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, SessionErrorKind::protocol);
    // Searching backwards from position 0 can only match at the very start, so this tests the
    // prefix. The rest of the text gives the parser's reason and is left open.
    EXPECT_EQ(bad.error().text.rfind("bad message: ", 0), 0u) << bad.error().text;
}

ToNode parse(std::string_view text) {
    auto m = velnor::protocol::read_to_node(text);
    EXPECT_TRUE(m) << text;
    // The default message lets the calling test go on after the failed expectation above instead
    // of dereferencing an empty result.
    return m ? *m : ToNode{};
}

TEST(SessionHandshake, ChallengeAndAnswer) {
    const auto challenge =
        read_challenge(parse(R"({"type":"challenge","protocol":2,"nonce":"n1"})"));
    ASSERT_TRUE(challenge);
    EXPECT_EQ(*challenge, "n1");
    // Well formed except for the version: the nonce is not handed out unless the hub speaks the
    // node's own protocol, 2.
    const auto old = read_challenge(parse(R"({"type":"challenge","protocol":1,"nonce":"n1"})"));
    ASSERT_FALSE(old);
    EXPECT_EQ(error_text(old.error()), "protocol: hub speaks protocol 1, this node 2");
    const auto early = read_challenge(parse(R"({"type":"welcome","node_id":"x"})"));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, SessionErrorKind::protocol);
    EXPECT_EQ(early.error().text.rfind("expected challenge, got ", 0), 0u) << early.error().text;

    // A welcome is the only answer that lets the join succeed. A reject is given its own kind of
    // error, while a second challenge is a breach of the protocol.
    EXPECT_TRUE(read_join_answer(parse(R"({"type":"welcome","node_id":"x"})")));
    const auto rejected = read_join_answer(parse(R"({"type":"reject","reason":"unknown node"})"));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(error_text(rejected.error()), "rejected: rejected: unknown node");
    const auto other = read_join_answer(parse(R"({"type":"challenge","protocol":2,"nonce":"n"})"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, SessionErrorKind::protocol);
    EXPECT_EQ(other.error().text.rfind("expected welcome, got ", 0), 0u) << other.error().text;
}

// ---- Back-off between sessions --------------------------------------------------------------

TEST(SessionRetry, DoublesToThirtySecondsAndStartsAgainAfterACleanEndOrALongHold) {
    struct Step {
        bool failed;
        std::chrono::milliseconds held;
        std::chrono::seconds wait;
    };
    // The wait doubles from 1 s to 16 s and is then capped, 30 s in place of 32 s. A hold of
    // 60,000 ms starts again at 1 s although the session failed, while 59,999 ms is cut to 59
    // whole seconds and the doubling goes on from 2 s to 4 s.
    const std::vector<Step> steps = {
        {true, 0ms, 1s},
        {true, 300ms, 2s},
        {true, 0ms, 4s},
        {true, 0ms, 8s},
        {true, 0ms, 16s},
        {true, 0ms, 30s},
        {true, 0ms, 30s},
        // Held longer than 59 whole seconds: counts as a good session.
        {true, 60'000ms, 1s},
        {true, 0ms, 2s},
        // 59.999 s is 59 whole seconds: not long enough.
        {true, 59'999ms, 4s},
        // A clean end starts again; the wait after it is then doubled.
        {false, 0ms, 1s},
        {true, 0ms, 2s},
    };
    // A single object lives through all the steps, as each wait depends on the ones before it.
    SessionRetry retry;
    int n = 0;
    for (const auto& step : steps)
        EXPECT_EQ(retry.after_session(step.failed, step.held), step.wait) << "session " << ++n;
}

TEST(SessionRetry, JitterComesFromTheSubSecondPartOfTheClock) {
    using std::chrono::system_clock;
    const auto epoch = system_clock::time_point{};
    const auto at = epoch + 5s + std::chrono::nanoseconds(123'456'789);
    // The sub-second nanoseconds modulo the span in milliseconds.
    EXPECT_EQ(with_jitter_at(2s, at), 2s + 789ms);
    EXPECT_EQ(with_jitter_at(2s, at, 100ms), 2s + 89ms);
    EXPECT_EQ(with_jitter_at(2s, at, 0ms), 2s);
    EXPECT_EQ(with_jitter_at(2s, epoch + 5s), 2s);
    // An instant before the epoch gets no jitter, even though this one has a half-second part.
    EXPECT_EQ(with_jitter_at(2s, epoch - 1500ms), 2s);
    // With the real clock the amount is unknown, but the default span keeps it between 0 and 999
    // ms, so the wait is never shortened and stays below 2 s.
    for (int i = 0; i < 50; ++i) {
        const auto d = with_jitter_at(1s, system_clock::now());
        EXPECT_GE(d, 1s);
        EXPECT_LT(d, 2s);
    }
}

}  // namespace
