/*
 * Asks the hub for an update lease until one is granted, a long silence lets the node go on, or
 * the node shuts down; then lets the head engine drain. Requests go out one at a time through the
 * session in UpdateState, and answers come back through the lease watch that publish_update_lease
 * feeds. The choices sit in decide_turn and drain_over, which take times as arguments and touch no
 * shared state; the coroutines do the waiting and pass them the clock from TurnTimings.
 */
#include "pool/updates/update_turn.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "base/unix_time.hpp"
#include "pool/updates/update_lease.hpp"
#include "protocol/identity.hpp"
#include "runtime/race.hpp"

namespace velnor::node::pool {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Queues the request on the current session and waits for the hub's
// answer. The shutdown token is not watched here: the wait is bounded.
asio::awaitable<LeaseAnswer> ask_for_lease(UpdateState& updates, const std::string& version,
                                           runtime::WatchReceiver<bool>& answers,
                                           std::chrono::milliseconds answer_wait) {
    using namespace asio::experimental::awaitable_operators;
    // Fetched anew for each request, so a session that opened during the pause is used for the
    // next one.
    auto sender = updates.hub_sender.get();
    if (!sender)
        co_return LeaseAnswer::none;
    // Only answers from here on count. Marked before the request goes out:
    // marked after, a quick answer could be taken for an old one and lost.
    (void)answers.borrow_and_update();
    if (!sender->send(protocol::ToHub{protocol::ToHub::UpdateLease{version}}))
        co_return LeaseAnswer::none;
    asio::steady_timer timer(co_await asio::this_coro::executor, answer_wait);
    auto first = co_await (answers.changed() || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer. A false from changed() counts as silence too, so a value left from
    // earlier is not read as an answer.
    if (first.index() == 1 || !std::get<0>(first))
        co_return LeaseAnswer::none;
    co_return answers.borrow() ? LeaseAnswer::granted : LeaseAnswer::refused;
}

// Until the running head engine has no request in flight, it is gone, or
// the limit has passed.
asio::awaitable<void> drain_head(const TurnNode& node, const TurnTimings& timings) {
    // Fixed once for the whole drain, so requests that keep coming in cannot extend it.
    const Clock::time_point deadline = timings.now() + timings.drain_limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Read again on each pass, so an engine that was dropped or replaced meanwhile is noticed;
        // the shared pointer keeps it alive while its requests are counted.
        const std::shared_ptr<HeadEngine> head = node.head->get();
        const std::optional<std::uint64_t> in_flight =
            head ? std::optional<std::uint64_t>(head_requests_in_flight(*head)) : std::nullopt;
        if (drain_over(in_flight, timings.now(), deadline))
            co_return;
        timer.expires_after(timings.drain_step);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

TurnDecision decide_turn(LeaseAnswer answer, Clock::time_point day_start, Clock::time_point now,
                         std::chrono::milliseconds give_up) {
    switch (answer) {
        case LeaseAnswer::granted:
            return {TurnStep::take_lease, day_start};
        case LeaseAnswer::refused:
            return {TurnStep::pause, now};
        case LeaseAnswer::none:
            break;
    }
    // With a give_up of 24 hours: silence from hour 0, then a refusal at hour 20 moves day_start
    // to 20, and further silence ends the wait at hour 44, not 24.
    if (now - day_start >= give_up)
        return {TurnStep::go_on_without_lease, day_start};
    return {TurnStep::pause, day_start};
}

bool drain_over(std::optional<std::uint64_t> in_flight, Clock::time_point now,
                Clock::time_point deadline) {
    return !in_flight || *in_flight == 0 || now >= deadline;
}

std::chrono::milliseconds node_jitter(std::chrono::milliseconds base, std::uint64_t spread_secs) {
    const std::uint64_t s = spread_secs == 0 ? 1 : spread_secs;
    // The first 16 hex digits of a fresh nonce; 0 should they not read.
    std::uint64_t r = 0;
    const std::string nonce = protocol::random_nonce_hex();
    for (std::size_t i = 0; i < 16 && i < nonce.size(); ++i) {
        const int digit = text::hex_value(nonce[i]);
        if (digit < 0) {
            r = 0;
            break;
        }
        // Sixteen hex digits of four bits fill the 64 bits exactly, so no digit is shifted out.
        r = r * 16 + static_cast<std::uint64_t>(digit);
    }
    // With a spread of 120, r % 240 is 0 to 239 and the offset -120 to 119; a base of 600 s then
    // gives 480 to 719 s. The casts come before the subtraction because an unsigned result would
    // wrap below zero.
    const std::int64_t offset_secs =
        static_cast<std::int64_t>(r % (2 * s)) - static_cast<std::int64_t>(s);
    const std::chrono::milliseconds result = base + std::chrono::seconds(offset_secs);
    return result < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : result;
}

asio::awaitable<Result<Ok, std::string>> wait_update_turn(TurnNode node, std::string version,
                                                          runtime::CancellationToken shutdown,
                                                          TurnTimings timings) {
    Clock::time_point day_start = timings.now();
    // Subscribed before the first request goes out, so its answer has a receiver.
    runtime::WatchReceiver<bool> answers = node.updates->lease.subscribe();
    for (;;) {
        if (shutdown.is_cancelled())
            co_return Err(std::string(turn_shutting_down));
        const LeaseAnswer answer =
            co_await ask_for_lease(*node.updates, version, answers, timings.answer_wait);
        const TurnDecision decision =
            decide_turn(answer, day_start, timings.now(), timings.give_up);
        // Carried into the next round, as decide_turn keeps nothing itself.
        day_start = decision.day_start;
        if (decision.step == TurnStep::take_lease) {
            // Written before the drain, ahead of the restart that the record is meant to outlast.
            write_update_lease(node.state_dir, version, unix_now());
            break;
        }
        if (decision.step == TurnStep::go_on_without_lease)
            break;
        if (!co_await runtime::sleep_for(timings.pause(), shutdown))
            co_return Err(std::string(turn_shutting_down));
    }
    co_await drain_head(node, timings);
    co_return Ok{};
}

}  // namespace velnor::node::pool
