// The shared records of a running pool node and the rules that turn them
// into lending decisions.
//
// `PoolContext` is what every pool task needs (local API, updater, watchers,
// link tasks, hub sessions, role tasks); `SessionContext` is what the hub
// sessions of one run share among themselves and with the role tasks. Both
// are built once by the pool run and shared through std::shared_ptr until
// shutdown. Fixed members are const; every changing member sits behind its
// own lock (held only for short sections that never suspend, never two at
// once except EngineSlot before EngineStatus) or travels on a watch channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "pool/channel.hpp"
#include "pool/engine/binaries.hpp"
#include "pool/engine/process.hpp"
#include "pool/settings.hpp"
#include "pool/task.hpp"
#include "protocol/assignment.hpp"
#include "protocol/catalog.hpp"
#include "protocol/engine_state.hpp"
#include "protocol/identity.hpp"
#include "protocol/json_write.hpp"
#include "protocol/machine.hpp"
#include "protocol/routes.hpp"
#include "protocol/to_hub.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/notify.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool {

inline constexpr std::string_view kPoolLogTarget = "velnor_node::pool";

// ---- A value under its own lock ------------------------------------------------

// `read` takes the lock shared when M is a read-write lock; `write` takes it
// exclusively. The function must not suspend or take another of these locks.
template <typename T, typename M = std::mutex>
class Locked {
  public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    template <typename F>
    auto read(F&& f) const {
        if constexpr (std::is_same_v<M, std::shared_mutex>) {
            std::shared_lock lock(mutex_);
            return std::forward<F>(f)(static_cast<const T&>(value_));
        } else {
            std::lock_guard lock(mutex_);
            return std::forward<F>(f)(static_cast<const T&>(value_));
        }
    }

    template <typename F>
    auto write(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    T get() const {
        return read([](const T& v) { return v; });
    }
    void set(T value) {
        write([&value](T& v) { v = std::move(value); });
    }
    // The value, leaving a default one in its place.
    T take() {
        return write([](T& v) { return std::exchange(v, T{}); });
    }

  private:
    mutable M mutex_;
    T value_{};
};

template <typename T>
using RwLocked = Locked<T, std::shared_mutex>;

// ---- Records ------------------------------------------------------------------

// The power signals, as the power watcher publishes them.
struct PowerState {
    bool on_battery = false;  // the machine runs from its battery
    bool low_power = false;   // the system's battery saver is on

    bool operator==(const PowerState&) const = default;
};

// The node's engine as the status document and the hub reports show it.
struct EngineStatus {
    bool connected = false;  // a hub session has joined and is open
    std::optional<std::uint64_t> generation;
    std::optional<std::string> role;  // "head" or "worker"
    std::optional<std::string> model_id;
    std::optional<protocol::EngineState> state;

    bool operator==(const EngineStatus&) const = default;
};

// {"connected":…,"generation":…,"role":…,"model_id":…,"state":{…}} in this
// order; absent members are left out.
void to_json(json::Writer& w, const EngineStatus& status);

// The running head engine. Its other members (address, API key, link meters,
// answer limit) come with the head role start; what is here is what the
// update turn and the head proxy already need.
struct HeadEngine {
    std::uint64_t generation = 0;
    std::atomic<std::uint64_t> requests_total{0};
    std::atomic<std::uint32_t> requests_active{0};
};

// A head route and when it was fetched, for the local API's chat route.
struct CachedRoute {
    protocol::Route route;
    std::chrono::steady_clock::time_point fetched;
};

// Limits of the shared client for hub requests (route, credits, balance).
// The HTTP client itself keeps no state between requests.
struct WebClient {
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::milliseconds timeout{10'000};
};

// Concurrent API requests forwarded to a remote head.
inline constexpr std::size_t kRemoteSlots = 4;

// Placeholders for what the local API's chat route keeps (the 4-permit
// semaphore of remote requests and the async mutex over the cached forwarder
// to a remote head). They come with the local API and the links.
struct RemoteSlots {};
struct ForwarderCache {};

// The hub session's outbound queue as other tasks see it.
using HubSender = ChannelSender<protocol::ToHub>;
using HubReceiver = ChannelReceiver<protocol::ToHub>;

// The updater's shared state. Only `hub_sender`, `pending_build` and the
// lease channel exist so far; the update status itself comes with the
// updater.
struct UpdateState {
    UpdateState();

    // The sender of the current hub session: set by each session after
    // welcome, cleared when it ends, so nothing is queued while no session
    // is joined.
    Locked<std::optional<HubSender>> hub_sender;
    // A new build to start at shutdown: set by the updater, taken once.
    Locked<std::optional<std::filesystem::path>> pending_build;
    // The hub's answers to the updater's lease requests.
    runtime::WatchSender<bool> lease;
};

// ---- PoolContext -------------------------------------------------------------------

// What the pool run has gathered by the time it builds the context.
struct PoolContextInit {
    protocol::Machine machine;
    std::string name;
    std::string hub_url;  // trailing slashes are removed by the context
    std::filesystem::path state_dir;
    protocol::SigningKey identity;
    // The three channels, each already holding its start-up value.
    runtime::WatchSender<Settings> settings;
    runtime::WatchSender<PowerState> power;
    runtime::WatchSender<bool> memory_pressure;
    runtime::CancellationToken shutdown;
    std::optional<std::string> wallet;  // already checked
    std::uint64_t start_free_ram = 0;   // available memory at start, bytes
    DiskPctLimitSetter set_disk_pct_limit = {};
};

struct PoolContext {
    explicit PoolContext(PoolContextInit init);
    PoolContext(const PoolContext&) = delete;
    PoolContext& operator=(const PoolContext&) = delete;

    const protocol::Machine machine;
    const std::string node_id;  // 64 lower-case hex digits
    const std::string name;
    const std::string hub_url;  // without trailing slashes
    const std::filesystem::path state_dir;

    // Written by the local API's settings route; the sender side of the
    // channel, from which readers subscribe.
    SharedSettings settings;
    // Written by the power and memory watchers only.
    const runtime::WatchSender<PowerState> power;
    const runtime::WatchSender<bool> memory_pressure;

    RemoteSlots remote_slots;
    const WebClient web_client;
    const runtime::CancellationToken shutdown;
    UpdateState updates;
    const protocol::SigningKey identity;

    RwLocked<std::optional<std::string>> wallet;
    // Held by set_wallet across the file write and the store, so that two
    // changes at once leave the file and `wallet` naming the same id.
    std::mutex wallet_save;
    // Raised after every set_wallet; keeps one permit when nobody waits.
    const runtime::Notify wallet_changed;
    const std::uint64_t start_free_ram;

    RwLocked<EngineStatus> engine;
    RwLocked<std::shared_ptr<HeadEngine>> head;
    Locked<std::optional<CachedRoute>> route_cache;
    Locked<std::optional<CachedRoute>> trusted_route_cache;
    ForwarderCache forwarders;
};

std::shared_ptr<PoolContext> make_pool_context(PoolContextInit init);

// ---- Lending decisions ------------------------------------------------------------

inline constexpr std::string_view kPausedMemoryPressure = "memory_pressure";
inline constexpr std::string_view kPausedOnBattery = "on_battery";
inline constexpr std::string_view kPausedLowPower = "low_power";

// Why lending is paused: nothing while lending is off; else memory pressure
// before battery before low power, each battery rule only when its setting
// asks for it.
std::optional<std::string_view> pause_reason_for(const Settings& settings, bool memory_pressure,
                                                 const PowerState& power);
std::optional<std::string_view> pause_reason(const PoolContext& ctx);

// The `lending` setting is on and nothing pauses it.
bool lending_active(const PoolContext& ctx);
// The accelerator budget at the `memory_fraction` setting, whether or not
// the node lends or is paused.
std::uint64_t lending_budget_bytes(const PoolContext& ctx);
// The same, but 0 while lending is off or paused.
std::uint64_t effective_budget_bytes(const PoolContext& ctx);
// The RAM lent beside the GPU now (see the rule in settings.hpp), from one
// snapshot of the settings.
std::uint64_t ram_budget_bytes(const PoolContext& ctx);

// ---- Head engine and routes -----------------------------------------------------------

// The running head engine; none until a head role is ready.
std::shared_ptr<HeadEngine> current_head(const PoolContext& ctx);
std::uint32_t head_requests_in_flight(const HeadEngine& head);
// Empties both cached routes, so the next chat request asks the hub again.
void clear_cached_routes(PoolContext& ctx);

// ---- Wallet --------------------------------------------------------------------------

// `wallet` in the state folder: the id and a line feed.
std::filesystem::path wallet_path(const std::filesystem::path& state_dir);

// Checks the text, saves the id to the wallet file (atomically, owner-only),
// stores it and raises `wallet_changed`, also when the id is the one already
// stored. Errors: the check's text, or the file system's text (nothing
// changed then).
Result<std::string, std::string> set_wallet(PoolContext& ctx, std::string_view text);

// The saved wallet id: none when the file is missing or unreadable, or holds
// something that is not a wallet id (logged as a warning).
std::optional<std::string> read_saved_wallet(const std::filesystem::path& state_dir);

// ---- Messages to the hub through the current session ------------------------------------

// Publishes the sender of a session that has just joined (dropping any
// earlier one) / clears it when the session ends.
void set_hub_sender(UpdateState& updates, HubSender sender);
void clear_hub_sender(UpdateState& updates);
// True while a session is joined.
bool has_hub_sender(const UpdateState& updates);
// Queues the message on the current session's channel. False when no session
// is joined (or it has just ended): the message is dropped.
bool send_to_hub(UpdateState& updates, protocol::ToHub message);

// The updater's parts the session calls. Until the updater exists no check is
// ever recorded, so report_update_check queues nothing.
void report_update_check(UpdateState& updates);
// Passes a lease answer to the updater (wakes it also for an equal value).
void publish_update_lease(UpdateState& updates, bool granted);

// The pending new build, taken out (none the second time).
std::optional<std::filesystem::path> take_pending_build(UpdateState& updates);

// ---- Small shared routines --------------------------------------------------------------

// The first 12 characters of an id, for log fields.
std::string short_id(std::string_view id);

// Whole seconds since 1970 from the system clock; 0 when it reads earlier.
std::uint64_t unix_now();
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point at);

// The host ready to be followed by ":" and a port: an IPv6 literal gets its
// brackets ("fe80::1" -> "[fe80::1]"); anything else is kept.
std::string host_for_address(std::string_view host);

// ---- SessionContext -------------------------------------------------------------------------

// What role tasks, the prefetch task and the metrics poller tell the session.
struct RoleEvent {
    struct Engine {
        std::uint64_t generation = 0;
        protocol::EngineState state;
        // The assignment (RunningAssignment::id) the event belongs to, so that
        // a replaced role's late event is never taken for its successor's
        // when both share a generation; 0 for events of no assignment.
        std::uint64_t assignment = 0;
        bool operator==(const Engine&) const = default;
    };
    using Stats = protocol::ToHub::Stats;

    std::variant<Engine, Stats> value;
    bool operator==(const RoleEvent&) const = default;
};

using EventSender = ChannelSender<RoleEvent>;
using EventReceiver = ChannelReceiver<RoleEvent>;

// Both ends of the session event channel; the slot keeps them between
// sessions so that events sent meanwhile reach the next session.
struct EventChannel {
    EventSender sender;
    EventReceiver receiver;
};
EventChannel make_event_channel();

// The assignment a session runs (or that is parked between sessions).
struct RunningAssignment {
    protocol::Assignment assignment;
    runtime::CancellationToken cancel;  // its own, not a child of shutdown
    TaskHandle task;                    // the handle_assignment task
    std::uint64_t generation = 0;
    std::uint64_t id = 0;  // unique within the run; tags the role's events
};

// What survives from one hub session to the next.
struct EngineSlot {
    std::optional<RunningAssignment> parked;
    std::optional<EventChannel> events;
    std::uint64_t next_id = 0;  // raised at every park
};

namespace models {
struct ModelStore;
}

// Placeholders of services that come with later subsystems: the worker's
// tensor index and the direct-link service. They are declared only; the
// SessionContext members that hold them stay empty until then.
struct WorkerIndex;
struct DirectLinks;

// The running worker role's tensor index, by generation.
struct WorkerIndexSlot {
    std::uint64_t generation = 0;
    std::shared_ptr<WorkerIndex> index;
};

// The running worker's head as last applied.
struct WorkerHead {
    std::uint64_t generation = 0;
    std::optional<std::string> head_peer;
};

// The prefetch in progress.
struct PrefetchTask {
    std::string model_id;
    TaskHandle task;
};

inline constexpr std::string_view kDefaultRpcHost = "127.0.0.1";

// A role that stands: its engine, the head's record for the local API (heads
// only) and the tasks that carry its links.
struct RunningRole {
    engine::EngineHandle engine;
    std::shared_ptr<HeadEngine> head;
    std::vector<TaskHandle> forwarders;
};

struct SessionContext;

// Turns an assignment into a running role (the engine started and ready),
// or gives the text of why it could not. It watches `cancel` while it
// waits. A starter must not capture anything its coroutine uses after the
// first suspension: the std::function that holds it may go first, so what
// the coroutine needs travels in its parameters.
using RoleStarter = std::function<boost::asio::awaitable<Result<RunningRole, std::string>>(
    std::shared_ptr<SessionContext> sctx, protocol::Assignment assignment,
    runtime::CancellationToken cancel, EventSender events, std::uint64_t generation)>;

// The role start of this build: the engines' roles are not part of it yet,
// so every start fails with this text.
inline constexpr std::string_view kNoRoleRuntime = "this build cannot run engine roles yet";
RoleStarter no_role_runtime();

struct SessionContextInit {
    std::optional<engine::EngineBinaries> engines;
    std::optional<std::string> device;
    std::optional<std::string> advertise_host;
    std::shared_ptr<PoolContext> ctx;
    std::vector<protocol::ModelSpec> catalog;
    std::shared_ptr<models::ModelStore> store;  // none: no model on disk
    std::shared_ptr<DirectLinks> direct;        // none: no direct links
    std::uint16_t rpc_port = 50052;
    std::uint16_t head_port = 18200;
    config::PoolTransport transport = config::PoolTransport::relay;
    RoleStarter start_role;  // empty: no_role_runtime()
};

struct SessionContext {
    explicit SessionContext(SessionContextInit init);
    SessionContext(const SessionContext&) = delete;
    SessionContext& operator=(const SessionContext&) = delete;

    const std::optional<engine::EngineBinaries> engines;
    const std::optional<std::string> device;
    const std::optional<std::string> advertise_host;
    const std::shared_ptr<PoolContext> ctx;
    const std::vector<protocol::ModelSpec> catalog;
    const std::shared_ptr<models::ModelStore> store;
    Locked<std::string> rpc_host{std::string(kDefaultRpcHost)};
    Locked<WorkerIndexSlot> worker_index;
    const std::shared_ptr<DirectLinks> direct;
    Locked<EngineSlot> slot;
    Locked<std::optional<WorkerHead>> worker_head;  // none until the first worker assignment
    Locked<std::optional<PrefetchTask>> prefetch;
    const std::uint16_t rpc_port;
    const std::uint16_t head_port;
    const config::PoolTransport transport;
    const RoleStarter start_role;
};

std::shared_ptr<SessionContext> make_session_context(SessionContextInit init);

}  // namespace velnor::node::pool
