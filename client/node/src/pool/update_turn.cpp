/*
 * Waits for a node's turn to update: asks the hub for a lease until one is granted or the hub has
 * been silent too long, then lets the running head engine finish its requests. Requests leave
 * through the current session's sender, and answers come back through a watch channel subscribed
 * once before the first request. A refusal leads to a pause and a new request, while silence
 * counts towards a limit that ends the wait in success without a lease. Shutdown is noticed before
 * a request and during a pause, but not during the drain.
 */
#include "pool/update_turn.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "base/unix_time.hpp"
#include "pool/context.hpp"
#include "pool/update_lease.hpp"
#include "protocol/identity.hpp"
#include "runtime/race.hpp"

namespace velnor::node::pool {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// What one request brought.
enum class LeaseAnswer { granted, refused, none };

// Queues the request on the current session and waits for the hub's
// answer. The shutdown token is not watched here: the wait is bounded.
asio::awaitable<LeaseAnswer> ask_for_lease(PoolContext& ctx, const std::string& version,
                                           runtime::WatchReceiver<bool>& answers,
                                           std::chrono::milliseconds answer_wait) {
    using namespace asio::experimental::awaitable_operators;
    auto sender = ctx.updates.hub_sender.get();
    if (!sender || !sender->send(protocol::ToHub{protocol::ToHub::UpdateLease{version}}))
        co_return LeaseAnswer::none;
    // Only an answer after this request counts.
    (void)answers.borrow_and_update();
    asio::steady_timer timer(co_await asio::this_coro::executor, answer_wait);
    // Index 1 means that the timer finished first. A failed `changed()` counts as no answer too,
    // so the value is read only after a real change.
    auto first = co_await (answers.changed() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1 || !std::get<0>(first))
        co_return LeaseAnswer::none;
    co_return answers.borrow() ? LeaseAnswer::granted : LeaseAnswer::refused;
}

// Until the running head engine has no request in flight, it is gone, or
// the limit has passed.
asio::awaitable<void> drain_head(const PoolContext& ctx, const TurnTimings& timings) {
    const Clock::time_point deadline = timings.now() + timings.drain_limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Looked up anew each round, so a replaced engine is the one whose requests count. The
        // limit is tested between steps only: with a limit of 10 s and steps of 3 s the drain ends
        // at about 12 s.
        const std::shared_ptr<HeadEngine> head = current_head(ctx);
        if (!head || head_requests_in_flight(*head) == 0 || timings.now() >= deadline)
            co_return;
        timer.expires_after(timings.drain_step);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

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
        r = r * 16 + static_cast<std::uint64_t>(digit);
    }
    // The offset runs from -s to s - 1 seconds. With a spread of 10 and r = 37, 37 % 20 = 17 gives
    // +7 s; r = 0 gives -10 s, which turns a base of 5 s into zero below.
    const std::int64_t offset_secs =
        static_cast<std::int64_t>(r % (2 * s)) - static_cast<std::int64_t>(s);
    const std::chrono::milliseconds result = base + std::chrono::seconds(offset_secs);
    return result < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : result;
}

asio::awaitable<Result<Ok, std::string>> wait_update_turn(std::shared_ptr<PoolContext> ctx,
                                                          std::string version,
                                                          runtime::CancellationToken shutdown,
                                                          TurnTimings timings) {
    Clock::time_point day_start = timings.now();
    runtime::WatchReceiver<bool> answers = ctx->updates.lease.subscribe();
    for (;;) {
        if (shutdown.is_cancelled())
            co_return Err(std::string(turn_shutting_down));
        const LeaseAnswer answer =
            co_await ask_for_lease(*ctx, version, answers, timings.answer_wait);
        if (answer == LeaseAnswer::granted) {
            write_update_lease(ctx->state_dir, version, unix_now());
            break;
        }
        // A refusal shows that the hub answers, so the give-up period starts again. Only an
        // unbroken run without answers that lasts `give_up` gets past this loop without a lease.
        if (answer == LeaseAnswer::refused)
            day_start = timings.now();
        else if (timings.now() - day_start >= timings.give_up)
            break;
        if (!co_await runtime::sleep_for(timings.pause(), shutdown))
            co_return Err(std::string(turn_shutting_down));
    }
    // Reached with a lease and after giving up alike.
    co_await drain_head(*ctx, timings);
    co_return Ok{};
}

}  // namespace velnor::node::pool
