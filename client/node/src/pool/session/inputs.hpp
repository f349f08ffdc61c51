// The inputs of a joined hub session as one queue, so that its loop waits on
// one thing and starts no task per message.
//
// A reader task per source (the shutdown token, the wallet, the lending
// signals, the outbound queue, the role events, the hub's frames, and a
// ticker for the core's wake-up time) runs for the whole session and puts
// what it reads on the queue. Each reader but the lending signals' has at
// most one input queued and reads on only once the session has handled it:
// the queue stays short, the hub's frames keep the websocket's own limit,
// and the sources take turns in the order their inputs came, so none is
// favoured. The lending signals need no turn: a watch keeps only its last
// value, and the session reports once for changes that came together.
//
//   SessionInputs inputs(std::move(sources));
//   inputs.start(executor);
//   for (;;) {
//       SessionInput input = co_await inputs.next();
//       ... handle it ...
//       inputs.handled(input, core.wake_at());
//   }
//   Unhandled left = co_await inputs.stop();
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/websocket.hpp"
#include "pool/session/session_context.hpp"
#include "protocol/to_hub.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool {

namespace detail {
struct InputsState;
}

enum class InputSource : std::uint8_t {
    shutdown,
    wallet,
    ticker,
    signals,  // settings, power and memory pressure
    outbound,
    events,
    hub,
};
inline constexpr std::size_t kInputSources = 7;

struct SessionInput {
    struct Shutdown {};
    struct WalletChanged {};
    struct Tick {};  // the core's wake-up time has come
    struct SignalsChanged {
        std::uint64_t change = 0;  // numbers the changes seen: 1, 2, ...
    };
    struct SignalsClosed {};
    struct Outbound {
        std::optional<protocol::ToHub> message;  // none: every sender is gone
    };
    struct Event {
        std::optional<RoleEvent> event;  // none: every sender is gone
    };
    struct HubFrame {
        Result<net::WsFrame, net::WsError> frame;
    };

    InputSource source = InputSource::shutdown;
    std::variant<Shutdown, WalletChanged, Tick, SignalsChanged, SignalsClosed, Outbound, Event,
                 HubFrame>
        value;
};

// What the session reads from.
struct SessionSources {
    runtime::CancellationToken shutdown;
    std::shared_ptr<PoolContext> ctx;  // the wallet and the lending signals
    net::WebSocket ws;
    HubReceiver outbound;
    EventReceiver events;
    // An event an earlier session took from `events` and never handled: it
    // comes first.
    std::optional<RoleEvent> carried;
    std::chrono::steady_clock::time_point wake_at;  // the first tick
};

// What the readers took from their sources and the session never handled.
struct Unhandled {
    EventReceiver events;            // the session's, handed back
    std::optional<RoleEvent> event;  // to be handled by the next session first
    bool wallet_changed = false;     // a wallet change the next session must see
};

class SessionInputs {
  public:
    explicit SessionInputs(SessionSources sources);
    SessionInputs(const SessionInputs&) = delete;
    SessionInputs& operator=(const SessionInputs&) = delete;

    // Starts the readers, each on a strand of its own.
    void start(const boost::asio::any_io_executor& executor);

    // The next input, in the order they came.
    boost::asio::awaitable<SessionInput> next();

    // The session is done with `input`: its reader may read on. The ticker
    // next ticks at `wake_at`.
    void handled(const SessionInput& input, std::chrono::steady_clock::time_point wake_at);

    // How many lending signal changes the readers have seen so far.
    std::uint64_t signal_changes() const;

    // Stops the readers and waits for them; what they left.
    boost::asio::awaitable<Unhandled> stop();

  private:
    // Shared with the readers, so that none outlives what it uses.
    std::shared_ptr<detail::InputsState> state_;
};

}  // namespace velnor::node::pool
