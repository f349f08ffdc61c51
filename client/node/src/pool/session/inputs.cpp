/*
 * Merges everything a session waits for into one queue. start() spawns a reader task for each
 * source, next() hands out one input at a time, and handled() lets that input's reader fetch
 * another. Readers that take turns therefore have at most one input waiting, and the rest stays in
 * their own channel or socket. Signal readers take no turns, but number their changes instead.
 * stop() ends the readers and returns what a later session still needs.
 */
#include "pool/session/inputs.hpp"

#include <atomic>
#include <cassert>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pool/session/assignment_state.hpp"
#include "runtime/boundary.hpp"
#include "runtime/notify.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

// Shared by the readers and SessionInputs through a shared_ptr, so it lives until the last of them
// lets go.
struct InputsState {
    explicit InputsState(SessionSources s) : sources(std::move(s)) {
        auto [tx, rx] = runtime::make_channel<SessionInput>();
        inbox_tx.emplace(std::move(tx));
        inbox_rx.emplace(std::move(rx));
        // Kept in the state and not in the reader's coroutine, so that stop() can still hand the
        // receiver on after that reader was aborted.
        events.emplace(std::move(sources->events));
        wake_at.store(sources->wake_at.time_since_epoch().count());
    }

    void push(InputSource source, decltype(SessionInput::value) value) {
        inbox_tx->send(SessionInput{source, std::move(value)});
    }
    // Suspends until handled() is called for an input of this source.
    asio::awaitable<void> turn_of(InputSource source) {
        co_await turns[static_cast<std::size_t>(source)].notified();
    }
    Clock::time_point wake() const { return Clock::time_point(Clock::duration(wake_at.load())); }

    std::optional<SessionSources> sources;  // until start()
    std::optional<runtime::ChannelSender<SessionInput>> inbox_tx;
    std::optional<runtime::ChannelReceiver<SessionInput>> inbox_rx;
    std::optional<EventReceiver> events;  // the events reader's while it runs
    // Indexed by the InputSource value; handled() never notifies the slot for signals.
    std::array<runtime::Notify, kInputSources> turns;
    std::atomic<Clock::rep> wake_at{0};
    // One series for settings, power and memory together, so a single number tells which changes a
    // reading covers.
    std::atomic<std::uint64_t> signal_changes{0};
    std::vector<runtime::TaskHandle> readers;
};

}  // namespace detail

namespace {

using State = std::shared_ptr<detail::InputsState>;

// Reports once and ends, so it needs no turn; read_wallet does the same.
asio::awaitable<void> read_shutdown(State st, runtime::CancellationToken token) {
    co_await token.wait();
    st->push(InputSource::shutdown, SessionInput::Shutdown{});
}

asio::awaitable<void> read_wallet(State st, std::shared_ptr<PoolContext> ctx) {
    co_await ctx->wallet_changed.notified();
    st->push(InputSource::wallet, SessionInput::WalletChanged{});
}

template <typename T>
asio::awaitable<void> read_signal(State st, runtime::WatchReceiver<T> rx) {
    for (;;) {
        if (!co_await rx.changed()) {
            st->push(InputSource::signals, SessionInput::SignalsClosed{});
            co_return;
        }
        // Counted before it is queued, so when the session gets this input signal_changes() is at
        // least `change`. In a burst it is already higher, and one reading can then answer for
        // several queued inputs.
        const std::uint64_t change = ++st->signal_changes;
        st->push(InputSource::signals, SessionInput::SignalsChanged{change});
    }
}

asio::awaitable<void> read_outbound(State st, HubReceiver rx) {
    for (;;) {
        auto message = co_await rx.recv();
        const bool last = !message;
        // The end of the channel is passed on as an Outbound without a message, so the session
        // learns of it before this reader stops.
        st->push(InputSource::outbound, SessionInput::Outbound{std::move(message)});
        if (last)
            co_return;
        co_await st->turn_of(InputSource::outbound);
    }
}

asio::awaitable<void> read_events(State st, std::optional<RoleEvent> carried) {
    // The carried event was received before those still in the channel, so it goes first and gets
    // a turn of its own.
    if (carried) {
        st->push(InputSource::events, SessionInput::Event{std::move(carried)});
        co_await st->turn_of(InputSource::events);
    }
    for (;;) {
        auto event = co_await st->events->recv();
        const bool last = !event;
        st->push(InputSource::events, SessionInput::Event{std::move(event)});
        if (last)
            co_return;
        co_await st->turn_of(InputSource::events);
    }
}

asio::awaitable<void> read_hub(State st, net::WebSocket ws) {
    for (;;) {
        auto frame = co_await ws.receive();
        // The stream ends after a close frame or an error: nothing follows.
        const bool last = !frame || frame->kind == net::WsFrameKind::close;
        // A read error travels as an input as well, and so reaches the session in order, after the
        // frames before it.
        st->push(InputSource::hub, SessionInput::HubFrame{std::move(frame)});
        if (last)
            co_return;
        co_await st->turn_of(InputSource::hub);
    }
}

// Ticks once the core's wake-up time has come. That time only ever moves
// later, so a timer set for it fires early at worst, and then sleeps again.
asio::awaitable<void> tick(State st) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Read afresh on each pass because handled() may have moved it while the timer slept.
        const auto at = st->wake();
        if (Clock::now() < at) {
            timer.expires_at(at);
            co_await timer.async_wait(asio::use_awaitable);
            continue;
        }
        st->push(InputSource::ticker, SessionInput::Tick{});
        // Without this wait the loop would queue ticks nonstop, since the wake-up time stays in
        // the past until the session has handled the first one.
        co_await st->turn_of(InputSource::ticker);
    }
}

}  // namespace

SessionInputs::SessionInputs(SessionSources sources)
    : state_(std::make_shared<detail::InputsState>(std::move(sources))) {}

// Can run only once: the sources are moved out and the optional is cleared.
void SessionInputs::start(const asio::any_io_executor& executor) {
    assert(state_->sources);
    SessionSources s = std::move(*state_->sources);
    state_->sources.reset();
    auto& readers = state_->readers;
    readers.push_back(
        runtime::spawn_task(executor, read_shutdown(state_, s.shutdown), "session shutdown"));
    readers.push_back(runtime::spawn_task(executor, read_wallet(state_, s.ctx), "session wallet"));
    readers.push_back(runtime::spawn_task(
        executor, read_signal(state_, s.ctx->settings.subscribe()), "session settings"));
    readers.push_back(runtime::spawn_task(executor, read_signal(state_, s.ctx->power.subscribe()),
                                          "session power"));
    readers.push_back(runtime::spawn_task(
        executor, read_signal(state_, s.ctx->memory_pressure.subscribe()), "session memory"));
    readers.push_back(runtime::spawn_task(executor, read_outbound(state_, std::move(s.outbound)),
                                          "session outbound"));
    readers.push_back(
        runtime::spawn_task(executor, read_events(state_, std::move(s.carried)), "session events"));
    readers.push_back(runtime::spawn_task(executor, read_hub(state_, s.ws), "session frames"));
    readers.push_back(runtime::spawn_task(executor, tick(state_), "session ticker"));
}

asio::awaitable<SessionInput> SessionInputs::next() {
    // The state holds a sender, so the queue never ends while we wait.
    auto input = co_await state_->inbox_rx->recv();
    assert(input);
    co_return std::move(*input);
}

// Must follow each input from next(): a reader that takes turns stays suspended until then, and
// its source falls silent.
void SessionInputs::handled(const SessionInput& input, Clock::time_point wake_at) {
    // Stored before the notify, so the ticker wakes to the new time and does not tick again for
    // the old one.
    state_->wake_at.store(wake_at.time_since_epoch().count());
    if (input.source != InputSource::signals)
        state_->turns[static_cast<std::size_t>(input.source)].notify();
}

// Taken before the signals are read, the count covers only changes that the reading holds. Taken
// after, it could include a newer change, whose report on_lending_change would then drop.
std::uint64_t SessionInputs::signal_changes() const {
    return state_->signal_changes.load();
}

asio::awaitable<Unhandled> SessionInputs::stop() {
    // All readers are aborted before the first join, so they wind down side by side and not one
    // after another.
    for (const auto& reader : state_->readers)
        reader.abort();
    // The joins must come before the code below: the events reader uses the receiver that is moved
    // out there, and a live reader could still add to the queue being drained.
    for (const auto& reader : state_->readers) {
        auto joining = reader.join();
        co_await runtime::caught_at_boundary(kSessionLogTarget, "waiting for an input reader",
                                             std::move(joining));
    }
    state_->readers.clear();
    Unhandled left{std::move(*state_->events), std::nullopt, false};
    // An event in the queue has already left its channel and would be lost without this. Since
    // events take turns there is at most one, so a single optional holds it. The wallet notice is
    // used up too, hence the flag.
    while (auto input = state_->inbox_rx->try_recv()) {
        if (auto* event = std::get_if<SessionInput::Event>(&input->value); event && event->event)
            left.event = std::move(event->event);
        else if (std::holds_alternative<SessionInput::WalletChanged>(input->value))
            left.wallet_changed = true;
    }
    co_return left;
}

}  // namespace velnor::node::pool
