/*
 * Turns facts about the node and its assignment into start plans, in steps that follow the order
 * in which the facts become known. For a worker, the transport and the missing bytes choose the
 * route, the room on disk chooses the footing, the shard indexes give the tensors to prefetch, and
 * the footing then shapes the engine plan. For a head, the peers are sorted into direct and
 * forwarded workers first, and the command line is completed once the forwarders have their ports.
 */
#include "pool/roles/start_plan.hpp"

#include <cassert>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "pool/p2p/peer_addr.hpp"
#include "pool/roles/role_parts.hpp"
#include "protocol/lending.hpp"

namespace velnor::node::pool::roles {

namespace fs = std::filesystem;

namespace {

bool is_relay(config::PoolTransport transport) {
    return transport == config::PoolTransport::relay;
}

// A peer's `direct` address counts only with the direct transport and a
// private host: a public one, or any under relay, goes over a link.
Result<WorkerReach, std::string> reach_worker(const protocol::RpcPeer& peer,
                                              config::PoolTransport transport, bool direct_links) {
    if (peer.direct && !is_relay(transport) && protocol::is_private_host(*peer.direct)) {
        // An address that passes the private-host test but does not parse is an error, not a
        // reason to fall back to a link.
        auto endpoint = engine::parse_rpc_endpoint(*peer.direct);
        if (!endpoint)
            return Err(std::move(endpoint.error()));
        return DirectRpc{*endpoint};
    }
    // An endpoint address that does not read leaves the link to the hub.
    std::optional<quic::EndpointAddr> target;
    if (direct_links && peer.peer)
        target = p2p::parse_peer_addr(*peer.peer);
    return ForwardedRpc{peer.node_id, std::move(target)};
}

}  // namespace

// Mirror needs both the relay transport and missing bytes. With nothing missing, the disk route
// finds the model already there; with the direct transport, the route is Disk whatever is missing,
// and plan_disk_use then keeps it from fetching.
WorkerStartPlan plan_worker_start(std::uint64_t missing, config::PoolTransport transport,
                                  const fs::path& state_dir) {
    const bool relay = is_relay(transport);
    WorkerStartPlan plan;
    plan.route = missing > 0 && relay ? WorkerRoute::Mirror : WorkerRoute::Disk;
    plan.cache = state_dir / "llama-cache";
    plan.rpc_cache = plan.cache / "rpc";
    plan.makes_room = relay;
    return plan;
}

// Relay with room gives ShareOnDisk; relay without room gives OverLink and gives up the disk. The
// direct transport gives OverLink for either value of room and never gives up the disk, since it
// did not want the model there.
DiskUse plan_disk_use(config::PoolTransport transport, bool room) {
    const bool relay = is_relay(transport);
    return DiskUse{
        .give_up_disk = relay && !room,
        .footing = relay && room ? Footing::ShareOnDisk : Footing::OverLink,
    };
}

std::optional<SharePrefetch> plan_share_prefetch(const protocol::Role::Worker& worker,
                                                 ShardIndexes indexes) {
    if (!worker.layers)
        return std::nullopt;
    // The total comes from the indexes, and the same value goes into both the layer choice and the
    // tensor choice, so the two agree on how many layers the model has.
    const auto layer_total = layer_count(indexes);
    if (!layer_total)
        return std::nullopt;
    SharePrefetch prefetch;
    prefetch.layers = worker_layers(worker.layers->split_bytes, *layer_total,
                                    worker.layers->first_device, worker.layers->devices);
    prefetch.tensors = share_tensor_hashes(prefetch.layers, *layer_total, indexes);
    return prefetch;
}

WorkerEnginePlan plan_worker_engine(const WorkerEngineFacts& facts) {
    const bool relay = is_relay(facts.transport);
    const protocol::Role::Worker& worker = facts.worker;
    WorkerEnginePlan plan;
    plan.host = relay ? std::string(kDefaultRpcHost) : facts.rpc_host;
    plan.port = facts.rpc_port;
    // Built with host_port_text so that an IPv6 host gets its brackets before the port.
    plan.address = host_port_text(plan.host, plan.port);

    engine::WorkerLaunch launch;
    launch.host = plan.host;
    launch.port = plan.port;
    // Each part is rounded down to whole GiB on its own: a limit of 10.5 GiB with 4.75 GiB in RAM
    // logs 5 and 4, not 10 in sum. The subtraction is unsigned, so it relies on ram_bytes being no
    // larger than mem_limit_bytes. A thread count is set only here, when part of the share is in
    // RAM.
    if (worker.ram_bytes > 0) {
        // The share check before this step keeps ram_bytes within the share.
        plan.ram_split =
            RamSplit{(worker.mem_limit_bytes - worker.ram_bytes) >> 30, worker.ram_bytes >> 30};
        launch.device = engine::worker_device(facts.device, true);
        launch.threads = engine::worker_threads(facts.logical_processors);
    } else {
        launch.device = facts.device;
    }

    plan.spawn.generation = facts.generation;
    plan.spawn.role = "worker";
    plan.spawn.program = facts.program;
    plan.spawn.args = engine::rpc_server_args(launch);
    plan.spawn.env = engine::engine_env(facts.transport, {{"LLAMA_CACHE", facts.cache.string()}});
    plan.spawn.log_path = facts.logs_dir / "engine-worker.log";
    // OverLink alone does not mean a full disk: it is also the normal footing of the direct
    // transport, which must not start a fetch.
    plan.fetch_after_serving = facts.footing == Footing::OverLink && relay;
    return plan;
}

// The generation test keeps a move meant for another assignment out: a move stored for generation
// 7 is ignored when generation 8 starts, and the assignment's own head_peer is used.
std::optional<std::string> gate_head_peer(const protocol::Role::Worker& worker,
                                          std::uint64_t generation,
                                          const std::optional<WorkerHead>& moved) {
    if (moved && moved->generation == generation)
        return moved->head_peer;
    return worker.head_peer;
}

Result<HeadStartPlan, std::string> plan_head_start(const HeadEngineFacts& facts) {
    const protocol::Role::Head& head = facts.head;
    std::vector<std::uint8_t> peer_devices = peer_device_counts(head.peers);
    // The sum starts at one for the head's own device, and its 64-bit start value keeps the 8-bit
    // counts from wrapping. Peers with 1 and 2 devices make 4, so split_bytes must have 4 entries.
    const std::uint64_t devices =
        std::accumulate(peer_devices.begin(), peer_devices.end(), std::uint64_t{1});
    if (head.split_bytes.size() != devices)
        return Err(
            fmt::format("split has {} entries for {} devices", head.split_bytes.size(), devices));

    HeadStartPlan plan;
    // The order of the peers is kept, as the device counts and the split follow it too. One
    // unreadable direct address fails the whole plan.
    for (const protocol::RpcPeer& peer : head.peers) {
        auto reach = reach_worker(peer, facts.transport, facts.direct_links);
        if (!reach)
            return Err(std::move(reach.error()));
        plan.workers.push_back(std::move(*reach));
    }
    plan.key_path = facts.state_dir / "head.key";

    engine::HeadLaunch& launch = plan.launch;
    launch.model = facts.model_path;
    launch.alias = facts.model.id;
    launch.host = std::string(kDefaultRpcHost);
    launch.port = facts.head_port;
    launch.api_key_file = plan.key_path;
    launch.device = facts.device;
    launch.peer_devices = std::move(peer_devices);
    launch.split_bytes = head.split_bytes;
    launch.context = facts.model.context;
    launch.parallel = facts.model.parallel;

    plan.spawn.generation = facts.generation;
    plan.spawn.role = "head";
    plan.spawn.program = facts.program;
    plan.spawn.env = engine::engine_env(facts.transport, {});
    plan.spawn.log_path = facts.logs_dir / "engine-head.log";
    plan.base_url = fmt::format("http://127.0.0.1:{}", facts.head_port);
    return plan;
}

std::vector<engine::RpcEndpoint> head_rpc_endpoints(
    std::span<const WorkerReach> workers, std::span<const std::uint16_t> forwarder_ports) {
    std::vector<engine::RpcEndpoint> endpoints;
    std::size_t forwarded = 0;
    for (const WorkerReach& reach : workers) {
        if (const auto* direct = std::get_if<DirectRpc>(&reach)) {
            endpoints.push_back(direct->endpoint);
            continue;
        }
        assert(forwarded < forwarder_ports.size());
        endpoints.push_back(
            engine::RpcEndpoint{protocol::Ipv4Address{127, 0, 0, 1}, forwarder_ports[forwarded++]});
    }
    assert(forwarded == forwarder_ports.size());
    return endpoints;
}

// Works on copies of the launch and the spawn, so the plan stays as it was and can be completed
// again with other ports.
engine::SpawnRequest head_engine_spawn(const HeadStartPlan& plan,
                                       std::span<const std::uint16_t> forwarder_ports) {
    engine::HeadLaunch launch = plan.launch;
    launch.rpc = head_rpc_endpoints(plan.workers, forwarder_ports);
    engine::SpawnRequest spawn = plan.spawn;
    spawn.args = engine::llama_server_args(launch);
    return spawn;
}

}  // namespace velnor::node::pool::roles
