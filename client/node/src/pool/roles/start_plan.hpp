// The choices of the worker and head starts, made from what the node knows
// at each point of the start: where a worker's share comes from and where
// its engine then finds it, what the engines' command lines hold, and how
// a head reaches each worker. The coroutines in worker_role.cpp and
// head_role.cpp gather the facts, ask here and carry out the answer; a
// choice that needs a fact learnt midway (the room on disk, the shard
// indexes, the forwarders' ports) is a planning step of its own.
//
// Pure functions over values in memory: nothing here blocks, waits or logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "pool/engine/command_line.hpp"
#include "pool/engine/process.hpp"
#include "pool/quic/endpoint.hpp"
#include "pool/roles/layer_plan.hpp"
#include "pool/session/session_context.hpp"
#include "protocol/assignment.hpp"
#include "protocol/catalog.hpp"

namespace velnor::node::pool::roles {

// ---- Worker -------------------------------------------------------------------

// How the share's tensors are first sought.
enum class WorkerRoute {
    Mirror,  // only this worker's tensors, by the model's signed shard indexes
    Disk,    // the whole model in the model store
};

// Where the engine finds the share's tensors once it runs.
enum class Footing {
    ShareOnDisk,  // the model or the share's tensors are on this disk
    OverLink,     // the head sends every tensor over the RPC protocol
};

struct WorkerStartPlan {
    // Mirror falls back to Disk when the shard indexes do not come.
    WorkerRoute route = WorkerRoute::Disk;
    std::filesystem::path cache;      // the engine's LLAMA_CACHE
    std::filesystem::path rpc_cache;  // its RPC tensor cache
    // Only the relay transport puts the model on this disk: the direct
    // transport's engines take every tensor from the head.
    bool makes_room = false;

    bool operator==(const WorkerStartPlan&) const = default;
};

// `missing`: the bytes of the model neither on disk nor linkable.
WorkerStartPlan plan_worker_start(std::uint64_t missing, config::PoolTransport transport,
                                  const std::filesystem::path& state_dir);

// What a route does once the room on disk is known.
struct DiskUse {
    // The model stays off this disk: the hub hears that the node would take
    // it with the room, and the other models go.
    bool give_up_disk = false;
    // ShareOnDisk: the route fetches (the share's tensors or the whole
    // model); OverLink: nothing is fetched.
    Footing footing = Footing::OverLink;

    bool operator==(const DiskUse&) const = default;
};

// `room`: whether the model fits the disk; true when no room was sought.
DiskUse plan_disk_use(config::PoolTransport transport, bool room);

// This worker's layers and their tensors, fetched from the mirror before the
// engine starts.
struct SharePrefetch {
    std::vector<std::uint32_t> layers;
    std::vector<std::uint64_t> tensors;  // hashes, in the indexes' order

    bool operator==(const SharePrefetch&) const = default;
};

// None when the role has no place in the split or no tensor of the indexes
// belongs to a layer: the engine then starts at once and its tensors come
// from the mirror as they are asked for.
std::optional<SharePrefetch> plan_share_prefetch(const protocol::Role::Worker& worker,
                                                 ShardIndexes indexes);

// What the worker engine's start knows.
struct WorkerEngineFacts {
    protocol::Role::Worker worker;
    std::uint64_t generation = 0;
    config::PoolTransport transport = config::PoolTransport::relay;
    std::string rpc_host;  // the session's, as the hub session last set it
    std::uint16_t rpc_port = 0;
    std::string device;  // the engine device name, e.g. "CUDA0"
    std::optional<std::uint32_t> logical_processors;
    Footing footing = Footing::OverLink;
    std::filesystem::path cache;
    std::filesystem::path logs_dir;
    engine::EngineProgram program;
};

// A share held partly in system RAM, in whole GiB, for the log.
struct RamSplit {
    std::uint64_t gpu_gib = 0;
    std::uint64_t ram_gib = 0;

    bool operator==(const RamSplit&) const = default;
};

struct WorkerEnginePlan {
    std::string host;
    std::uint16_t port = 0;
    std::string address;                // host and port, as the readiness wait dials it
    std::optional<RamSplit> ram_split;  // none: the share is all on the GPU
    engine::SpawnRequest spawn;
    // A relayed worker whose disk had no room fetches the model once the
    // copy serves, for its next start.
    bool fetch_after_serving = false;
};

WorkerEnginePlan plan_worker_engine(const WorkerEngineFacts& facts);

// The head the direct-link gate lets in: a head moved by the hub for this
// generation wins over the assignment's, even when it has none.
std::optional<std::string> gate_head_peer(const protocol::Role::Worker& worker,
                                          std::uint64_t generation,
                                          const std::optional<WorkerHead>& moved);

// ---- Head ---------------------------------------------------------------------

// A worker's RPC engine dialled directly on its private address.
struct DirectRpc {
    engine::RpcEndpoint endpoint;

    bool operator==(const DirectRpc&) const = default;
};

// A worker reached through a loopback forwarder that carries each
// connection over a link; with a direct target the link tries QUIC before
// the hub.
struct ForwardedRpc {
    std::string node_id;
    std::optional<quic::EndpointAddr> direct_target;

    bool operator==(const ForwardedRpc&) const = default;
};

using WorkerReach = std::variant<DirectRpc, ForwardedRpc>;

// What the head engine's start knows once the model is on disk.
struct HeadEngineFacts {
    protocol::Role::Head head;
    protocol::ModelSpec model;
    std::uint64_t generation = 0;
    std::filesystem::path model_path;  // the model's first local file
    config::PoolTransport transport = config::PoolTransport::relay;
    bool direct_links = false;  // the node has a direct-link endpoint
    std::string device;
    std::uint16_t head_port = 0;
    std::filesystem::path state_dir;
    std::filesystem::path logs_dir;
    engine::EngineProgram program;
};

struct HeadStartPlan {
    std::vector<WorkerReach> workers;  // in peer order
    std::filesystem::path key_path;
    // Every setting of the command line but `rpc`, and the engine's spawn but
    // its arguments: both wait for the forwarders' ports (head_engine_spawn).
    engine::HeadLaunch launch;
    engine::SpawnRequest spawn;
    std::string base_url;
};

// Errors: "split has {} entries for {} devices", or a worker's direct
// address that is not an IP address with a port.
Result<HeadStartPlan, std::string> plan_head_start(const HeadEngineFacts& facts);

// The RPC endpoints in peer order: the direct ones as planned, each
// forwarded one on 127.0.0.1 at its forwarder's port (`forwarder_ports` in
// the order of the forwarded workers).
std::vector<engine::RpcEndpoint> head_rpc_endpoints(std::span<const WorkerReach> workers,
                                                    std::span<const std::uint16_t> forwarder_ports);

// The planned spawn with the command line complete.
engine::SpawnRequest head_engine_spawn(const HeadStartPlan& plan,
                                       std::span<const std::uint16_t> forwarder_ports);

}  // namespace velnor::node::pool::roles
