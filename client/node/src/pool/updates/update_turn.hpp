// The update turn: before a new version restarts the node (its own, or the
// tray app's, which stops the node too), the node takes turns with the rest
// of the pool through an update lease that the hub grants, and lets the
// requests its head engine is serving finish.
//
// A request goes out at once and again after every pause. A grant ends the
// wait (and is written to update-lease.json); a refusal pauses and starts
// the day over; silence (no session, a closed one, no answer in time) pauses
// and lets the day run on, so a node cut off from the hub still updates
// after a day. Then the head engine drains, for at most half an hour.
//
//   auto turn = co_await wait_update_turn(ctx, "0.1.40", ctx->shutdown);
//   if (!turn) ...   // "shutting down"
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/head/head_engine.hpp"
#include "pool/updates/updates.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/locked.hpp"

namespace velnor::node::pool {

// What the update turn uses of the node; shares the ownership of the record
// that holds them.
struct TurnNode {
    std::shared_ptr<UpdateState> updates;
    std::shared_ptr<const runtime::RwLocked<std::shared_ptr<HeadEngine>>> head;
    std::filesystem::path state_dir;
};

inline constexpr std::string_view turn_shutting_down = "shutting down";

// A random time from `base` minus `spread` up to `base` plus `spread` minus
// one second, in whole seconds from the system's random source, fresh on
// every call; a spread of 0 counts as 1, and the result stops at zero.
std::chrono::milliseconds node_jitter(std::chrono::milliseconds base, std::uint64_t spread_secs);

// What one lease request brought: the hub's grant or refusal, or nothing
// (no session, a closed one, no answer in time).
enum class LeaseAnswer { granted, refused, none };

// What the turn does after an answer.
enum class TurnStep {
    take_lease,           // write the lease down, then drain
    pause,                // wait, then ask again
    go_on_without_lease,  // a day of silence: drain and update all the same
};

struct TurnDecision {
    TurnStep step;
    // The start of the day the give-up counts from: a refusal starts it over.
    std::chrono::steady_clock::time_point day_start;
};

// The turn's policy: a grant ends the wait; a refusal pauses and starts the
// day over; silence pauses until `give_up` has passed since the day began.
TurnDecision decide_turn(LeaseAnswer answer, std::chrono::steady_clock::time_point day_start,
                         std::chrono::steady_clock::time_point now,
                         std::chrono::milliseconds give_up);

// Whether the drain of the head engine is over: the engine is gone
// (`in_flight` empty), idle, or the deadline has come.
bool drain_over(std::optional<std::uint64_t> in_flight, std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::time_point deadline);

// The real times; tests shorten them.
struct TurnTimings {
    // How long an answer to one request is waited for.
    std::chrono::milliseconds answer_wait{60'000};
    // The pause after a refusal or silence: 120 to 179 s.
    std::function<std::chrono::milliseconds()> pause = [] {
        return node_jitter(std::chrono::seconds(150), 30);
    };
    // Without a refusal for this long the turn goes on without a lease.
    std::chrono::milliseconds give_up{86'400'000};
    std::chrono::milliseconds drain_limit{1'800'000};
    std::chrono::milliseconds drain_step{2'000};
    // The clock of the day and the drain limit (the waits run on the real one).
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// Takes the turn for `version`. Fails only with turn_shutting_down: when
// `shutdown` is cancelled before a request or during a pause (the wait for
// an answer and the drain do not watch it, so a grant that arrives still
// leads to success).
boost::asio::awaitable<Result<Ok, std::string>> wait_update_turn(
    TurnNode node, std::string version, runtime::CancellationToken shutdown,
    TurnTimings timings = {});

}  // namespace velnor::node::pool
