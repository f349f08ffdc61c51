// The shared records of a running pool node.
//
// `PoolContext` is what every pool task needs (watchers, hub sessions, role
// tasks, the local API); `SessionContext` is what the hub sessions of one
// run share among themselves and with the role tasks. Both are built once
// by the pool run and shared through std::shared_ptr until shutdown. Fixed
// members are const; every changing member sits behind its own lock (held
// only for short sections that never suspend, never two at once except
// EngineSlot before EngineStatus) or travels on a watch channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/build_settings.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "pool/engine/binaries.hpp"
#include "pool/engine/process.hpp"
#include "pool/engine_status.hpp"
#include "pool/head/head_engine.hpp"
#include "pool/local_api/forwarder_slot.hpp"
#include "pool/power.hpp"
#include "pool/settings.hpp"
#include "pool/updates.hpp"
#include "protocol/assignment.hpp"
#include "protocol/catalog.hpp"
#include "protocol/engine_state.hpp"
#include "protocol/identity.hpp"
#include "protocol/machine.hpp"
#include "protocol/routes.hpp"
#include "protocol/to_hub.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/locked.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace velnor::net {
class HttpClient;
}  // namespace velnor::net
namespace velnor::node::pool::p2p {
struct P2pNode;
}  // namespace velnor::node::pool::p2p
namespace velnor::node::pool::models {
struct ModelStore;
}  // namespace velnor::node::pool::models

namespace velnor::node::pool {

inline constexpr std::string_view kPoolLogTarget = "velnor_node::pool";

// ---- PoolContext -------------------------------------------------------------------

// The limits of the node's HTTP requests to the hub (the route lookup).
struct HubRequestLimits {
    std::chrono::milliseconds connect{5'000};
    std::chrono::milliseconds whole{10'000};  // connecting, sending and the whole answer
};

// A route the hub gave, and the monotonic instant at which it was stored.
struct CachedRoute {
    protocol::Route route;
    std::chrono::steady_clock::time_point stored;
};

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
    // When pool mode started: the telemetry's uptime counts from here.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    HubRequestLimits hub_requests = {};
    // How long completions wait for a head's answer.
    AnswerLimits answer_limits = {};
    // The running program's version text, as the update status shows it.
    std::string version = std::string(build::version_text());
    // The HTTP clients of the run, kept by the context so that their
    // connections end with it. None: a new one with the settings of
    // head::make_engine_http_client and local_api::make_remote_http_client.
    std::shared_ptr<net::HttpClient> engine_http = {};
    std::shared_ptr<net::HttpClient> remote_http = {};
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

    const runtime::CancellationToken shutdown;
    UpdateState updates;
    const protocol::SigningKey identity;

    runtime::RwLocked<std::optional<std::string>> wallet;
    // Held by set_wallet across the file write and the store, so that two
    // changes at once leave the file and `wallet` naming the same id.
    std::mutex wallet_save;
    // Raised after every set_wallet; keeps one permit when nobody waits.
    const runtime::Notify wallet_changed;
    const std::uint64_t start_free_ram;
    const std::chrono::steady_clock::time_point started;

    runtime::RwLocked<EngineStatus> engine;
    // The running head engine; empty while no head engine is ready.
    runtime::RwLocked<std::shared_ptr<HeadEngine>> head;

    const HubRequestLimits hub_requests;
    // Given to the head engine this node starts, and applied to completions
    // it forwards to a remote head.
    const AnswerLimits answer_limits;
    // The last route of each privacy class (see pool/route.hpp), empty at
    // the start.
    runtime::Locked<std::optional<CachedRoute>> route_cache;
    runtime::Locked<std::optional<CachedRoute>> trusted_route_cache;

    // The model store, for those that only read it (the status document's
    // disk report); set by the pool run once the store is open, before the
    // local API starts.
    runtime::Locked<std::shared_ptr<const models::ModelStore>> model_store;
    // "remote slots": completions of the local API forwarded to a remote
    // head, each holding a permit until its answer has been relayed.
    const runtime::AsyncSemaphore remote_slots{local_api::remote_slot_count};
    // The loopback forwarder those completions go through; empty at start.
    local_api::LocalForwarderSlot local_forwarder;
    // To the head engine this node starts (the head role hands it to the
    // engine's record), and to the loopback forwarder.
    const std::shared_ptr<net::HttpClient> engine_http;
    const std::shared_ptr<net::HttpClient> remote_http;
};

std::shared_ptr<PoolContext> make_pool_context(PoolContextInit init);

// A new reference to the running head engine, or none while none is ready.
std::shared_ptr<HeadEngine> current_head(const PoolContext& ctx);
// Empties the ordinary route slot, then the trusted one, so that the next
// lookup of either class asks the hub.
void clear_cached_routes(PoolContext& ctx);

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

using EventSender = runtime::ChannelSender<RoleEvent>;
using EventReceiver = runtime::ChannelReceiver<RoleEvent>;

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
    runtime::TaskHandle task;           // the handle_assignment task
    std::uint64_t generation = 0;
    std::uint64_t id = 0;  // unique within the run; tags the role's events
};

// What survives from one hub session to the next.
struct EngineSlot {
    std::optional<RunningAssignment> parked;
    std::optional<EventChannel> events;
    std::uint64_t next_id =
        0;  // raised at every park and every assignment start; ids unique within the run
};

namespace models {
struct ModelStore;
}
namespace seed {
struct SeedContext;
class PathLocks;
}  // namespace seed

// The running worker role's seeding context, kept with the generation of the
// assignment that built it: a link offered for that generation seeds the
// tensors it announces with it. Empty until a worker role builds one.
struct SeedingSlot {
    std::uint64_t generation = 0;
    std::shared_ptr<const seed::SeedContext> seeder;
};

// The running worker's head as last applied.
struct WorkerHead {
    std::uint64_t generation = 0;
    std::optional<std::string> head_peer;
};

// The prefetch in progress.
struct PrefetchTask {
    std::string model_id;
    runtime::TaskHandle task;
};

inline constexpr std::string_view kDefaultRpcHost = "127.0.0.1";

// A forwarder the head runs for one of its workers: the loopback address
// its engine dials, and the task carrying each connection to the worker.
struct RoleForwarder {
    std::string address;  // "127.0.0.1:<port>"
    runtime::TaskHandle task;
};

// A role that stands: its engine, running and ready. A head also holds its
// forwarders (aborted when the role ends) and the engine record it
// publishes for the local API and the metrics poller.
struct RunningRole {
    engine::EngineHandle engine;
    std::vector<RoleForwarder> forwarders;
    std::shared_ptr<HeadEngine> head;
};

// Where the signed shard indexes of the model files are found, and the key
// that signs them; from the build's settings unless a test says otherwise.
struct ShardIndexSource {
    std::string mirror_prefix;    // "https://<mirror host>/models/"
    std::string release_key_hex;  // 64 hex digits, or "unset"
};
ShardIndexSource build_shard_index_source();

// The clocks of the role tasks; shortened only by tests.
struct RoleTimes {
    // How long a worker serving from its share waits before it fetches the
    // whole model to disk.
    std::chrono::seconds fetch_after_serving{600};
    // While a head engine loads, Starting is sent again after every such
    // interval in which its links carried traffic.
    std::chrono::seconds head_starting_interval{60};
    // The head engine's metrics are read every `metrics_period`, each read
    // given `metrics_request_limit`; when none has been answered for
    // `head_silence_limit`, the engine counts as not answering.
    std::chrono::milliseconds metrics_period{5'000};
    std::chrono::milliseconds metrics_request_limit{3'000};
    std::chrono::milliseconds head_silence_limit{60'000};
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
    std::uint16_t rpc_port = 50052;
    std::uint16_t head_port = 18200;
    config::PoolTransport transport = config::PoolTransport::relay;
    // Direct links: only with the relay transport and a bound endpoint.
    std::shared_ptr<p2p::P2pNode> direct;
    RoleStarter start_role;  // empty: no_role_runtime()
    ShardIndexSource shard_source = build_shard_index_source();
    RoleTimes role_times = {};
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
    runtime::Locked<std::string> rpc_host{std::string(kDefaultRpcHost)};
    runtime::Locked<EngineSlot> slot;
    runtime::Locked<std::optional<WorkerHead>>
        worker_head;  // none until the first worker assignment
    runtime::Locked<std::optional<PrefetchTask>> prefetch;
    // Filled by the worker role's start; read by link acceptance.
    runtime::Locked<SeedingSlot> seeding;
    const std::uint16_t rpc_port;  // the local engine RPC server, on 127.0.0.1
    const std::uint16_t head_port;
    const config::PoolTransport transport;
    const std::shared_ptr<p2p::P2pNode> direct;  // null: links go through the hub
    const RoleStarter start_role;
    const ShardIndexSource shard_source;
    const RoleTimes role_times;
    // The locks of the tensor files that the worker role, its links and the
    // prefetch write: one table for all of them.
    const std::shared_ptr<seed::PathLocks> path_locks;
};

std::shared_ptr<SessionContext> make_session_context(SessionContextInit init);

}  // namespace velnor::node::pool
