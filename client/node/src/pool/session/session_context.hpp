// What the hub sessions of one run share among themselves and with the role
// tasks. Built once by the pool run and shared through std::shared_ptr until
// shutdown; fixed members are const, every changing one sits behind its own
// lock (see node/context.hpp for the order of locks).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "pool/dispatch/hub_offers.hpp"
#include "pool/engine/binaries.hpp"
#include "pool/node/context.hpp"
#include "pool/seed/path_locks.hpp"
#include "pool/seed/seeding_slot.hpp"
#include "pool/seed/shard_index_source.hpp"
#include "pool/session/role_events.hpp"
#include "pool/session/role_port.hpp"
#include "protocol/assignment.hpp"
#include "protocol/catalog.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/locked.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool::p2p {
struct P2pNode;
}  // namespace velnor::node::pool::p2p
namespace velnor::node::pool::models {
struct ModelStore;
}  // namespace velnor::node::pool::models

namespace velnor::node::pool {

inline constexpr std::string_view kDefaultRpcHost = "127.0.0.1";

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
    // The engine roles; both functions must be set.
    RoleRuntime roles;
    seed::ShardIndexSource shard_source = seed::build_shard_index_source();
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
    runtime::Locked<seed::SeedingSlot> seeding;
    const std::uint16_t rpc_port;  // the local engine RPC server, on 127.0.0.1
    const std::uint16_t head_port;
    const config::PoolTransport transport;
    const std::shared_ptr<p2p::P2pNode> direct;  // null: links go through the hub
    const RoleRuntime roles;
    const seed::ShardIndexSource shard_source;
    const RoleTimes role_times;
    // The locks of the tensor files that the worker role, its links and the
    // prefetch write: one table for all of them.
    const std::shared_ptr<seed::PathLocks> path_locks;
};

std::shared_ptr<SessionContext> make_session_context(SessionContextInit init);

// What serving the hub's link offers needs of the session context; shares
// its ownership.
dispatch::OfferServing offer_serving(const std::shared_ptr<SessionContext>& sctx);

}  // namespace velnor::node::pool
