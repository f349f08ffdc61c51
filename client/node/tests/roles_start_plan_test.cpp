// The role starts' choices as tables of facts and the plans they give: the
// worker's route and footing, the prefetch of its layers, its engine's
// command line and environment, the head its direct-link gate lets in, and
// the head's reach to each worker with its engine's settings.
#include "pool/roles/start_plan.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "pool/p2p/peer_addr.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "roles_plan_support.hpp"

namespace velnor::node::pool::roles {
namespace {

namespace fs = std::filesystem;
using config::PoolTransport;
using engine::EnvPair;
using engine::RpcEndpoint;
using protocol::Ipv4Address;
using protocol::RpcPeer;
using testing::Entries;
using testing::indexes;

// The 1ULL makes the shift and the products below 64 bits wide: a figure such as 10 * kGiB + 5
// does not fit in 32.
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr PoolTransport kRelay = PoolTransport::relay;
constexpr PoolTransport kDirect = PoolTransport::direct;

// Used in failure messages alone. It tests for relay and calls everything else direct, so a
// further transport would need its own name here.
const char* transport_name(PoolTransport transport) {
    return transport == kRelay ? "relay" : "direct";
}

// The byte counts 0, 1 and the largest 64-bit value show that the route turns on whether bytes are
// missing, not on how many. The transport alone sets makes_room: the three relay rows expect it
// even with nothing missing, the three direct rows never do.
TEST(RolesStartPlan, WorkerRouteByMissingBytesAndTransport) {
    const struct {
        std::uint64_t missing;
        PoolTransport transport;
        WorkerRoute route;
        bool makes_room;
    } cases[] = {
        // Only a relayed worker without the whole model asks the mirror.
        {0, kRelay, WorkerRoute::Disk, true},
        {1, kRelay, WorkerRoute::Mirror, true},
        {~0ULL, kRelay, WorkerRoute::Mirror, true},
        // The direct transport's engines take every tensor from the head.
        {0, kDirect, WorkerRoute::Disk, false},
        {1, kDirect, WorkerRoute::Disk, false},
        {~0ULL, kDirect, WorkerRoute::Disk, false},
    };
    const fs::path state_dir = "/state";
    for (const auto& c : cases) {
        // The plan is compared as a whole, so each row also pins the two cache paths, which depend
        // on the state directory and on neither of the row's facts.
        const WorkerStartPlan want{
            .route = c.route,
            .cache = "/state/llama-cache",
            .rpc_cache = "/state/llama-cache/rpc",
            .makes_room = c.makes_room,
        };
        EXPECT_EQ(plan_worker_start(c.missing, c.transport, state_dir), want)
            << c.missing << " " << transport_name(c.transport);
    }
}

// All four pairs of transport and room are listed. Only relay with room puts the share on disk,
// and only relay without room gives the disk up; the direct rows expect the same result for both
// values of room.
TEST(RolesStartPlan, DiskUseByRoom) {
    const struct {
        PoolTransport transport;
        bool room;
        DiskUse want;
    } cases[] = {
        {kRelay, true, {.give_up_disk = false, .footing = Footing::ShareOnDisk}},
        {kRelay, false, {.give_up_disk = true, .footing = Footing::OverLink}},
        // No room is sought with the direct transport: nothing to give up,
        // and still nothing on disk.
        {kDirect, true, {.give_up_disk = false, .footing = Footing::OverLink}},
        {kDirect, false, {.give_up_disk = false, .footing = Footing::OverLink}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan_disk_use(c.transport, c.room), c.want)
            << transport_name(c.transport) << " room " << c.room;
}

// Each entry pairs a tensor's name with its hash in hex, so "b3" in a table turns up as 0xb3 in
// the wanted prefetch. Half of the five positions is 2.5: 0, 1 and 2 lie below it, 3 and 4 above.
// Position 4 brings both output tensors, c0 and c1, while a0 of the token embedding is in no
// wanted prefetch.
TEST(RolesStartPlan, SharePrefetchOfTheWorkersLayers) {
    // Four blocks and the output: five positions, 0 to 2 on device 0 and 3
    // and 4 (the output) on device 1 of an even split.
    const std::vector<Entries> four_blocks{
        {{"token_embd.weight", "a0"}, {"blk.0.x", "b0"}, {"blk.1.x", "b1"}, {"blk.2.x", "b2"}},
        {{"blk.3.x", "b3"}, {"output_norm.weight", "c0"}, {"output.weight", "c1"}},
    };
    // These names carry no block number, so there are no layers to place. The wanted result is no
    // prefetch at all, although the worker has its place in the split.
    const std::vector<Entries> no_blocks{{{"token_embd.weight", "a0"}, {"output.weight", "c1"}}};
    // This place and the next share one split and differ in the middle value alone, 1 against 0,
    // which picks the device whose positions the worker gets.
    const protocol::WorkerLayers second_of_two{{8 * kGiB, 8 * kGiB}, 1, 1};
    const protocol::WorkerLayers first_of_two{{8 * kGiB, 8 * kGiB}, 0, 1};
    const protocol::WorkerLayers no_split{{}, 0, 1};
    // Nothing to plan from is not the same as a plan with nothing in it. The empty split wants a
    // SharePrefetch without positions or hashes, and comparing optionals keeps the two apart.
    const std::optional<SharePrefetch> none;
    const struct {
        const char* what;
        std::optional<protocol::WorkerLayers> layers;
        // One Entries per model file. The four-block model is cut in two, with the tensors of
        // device 0 in the first file and those of device 1 in the second.
        std::vector<Entries> files;
        std::optional<SharePrefetch> want;
    } cases[] = {
        {"no place in the split", std::nullopt, four_blocks, none},
        {"no layer tensors in the indexes", second_of_two, no_blocks, none},
        {"no indexes", second_of_two, {}, none},
        {"the worker's end with the output", second_of_two, four_blocks,
         SharePrefetch{{3, 4}, {0xb3, 0xc0, 0xc1}}},
        {"the first device's blocks", first_of_two, four_blocks,
         SharePrefetch{{0, 1, 2}, {0xb0, 0xb1, 0xb2}}},
        // An empty split places nothing: a prefetch of nothing.
        {"empty split", no_split, four_blocks, SharePrefetch{}},
    };
    for (const auto& c : cases) {
        protocol::Role::Worker worker;
        // The limit is smaller than the worker's 8 GiB entry in the split, yet the wanted
        // positions are those of the even split: the limit does not shrink them.
        worker.mem_limit_bytes = 4 * kGiB;
        worker.layers = c.layers;
        const auto files = indexes(c.files);
        EXPECT_EQ(plan_share_prefetch(worker, files), c.want) << c.what;
    }
}

// Each row gives the session's facts first and then the whole engine start they must lead to. Rows
// differ from their neighbours in few facts, so a failing row points at the rule its text names.
TEST(RolesStartPlan, WorkerEngine) {
    const engine::EngineProgram program{"/engines/rpc-server", "ab12"};
    const struct {
        const char* what;
        PoolTransport transport;
        std::string rpc_host;
        // The RAM bytes are a part of the memory limit, not an addition to it. With a limit of 10
        // GiB + 5 and RAM of 3 GiB + 1, the GPU is left with 7 GiB + 4.
        std::uint64_t mem_limit_bytes, ram_bytes;
        // Half of the processors become threads, with one as the least: 16 gives 8, 4 gives 2, and
        // 1 would halve to 0 but gives 1, as does an unknown count. Without a RAM part no "-t" is
        // wanted, even with 16 processors.
        std::optional<std::uint32_t> logical_processors;
        Footing footing;
        // What the plan gives.
        std::string host, address;
        // GPU part and RAM part in whole GiB, each rounded down by itself, so they need not add up
        // to the limit. A limit of 2 GiB with 1 byte of RAM leaves just under 2 GiB for the GPU
        // and reads {1, 0}. It is empty when the share has no RAM part.
        std::optional<RamSplit> ram_split;
        // The order counts, since the lists are compared element by element. A RAM part changes
        // two places: the device becomes "CUDA0,CPU" and "-t" with its number goes at the end.
        std::vector<std::string> args;
        // GGML_RPC_NO_RDMA belongs to the relay rows alone; the direct rows want only the cache
        // directory. The order of the pairs is compared too.
        std::vector<EnvPair> env;
        // True needs both the relay and Footing::OverLink. The direct rows have that footing as
        // well and still want false.
        bool fetch_after_serving;
    } cases[] = {
        {"relay binds the loopback whatever the session's host",
         kRelay,
         "192.168.1.7",
         8 * kGiB,
         0,
         16,
         Footing::ShareOnDisk,
         "127.0.0.1",
         "127.0.0.1:50052",
         std::nullopt,
         {"-H", "127.0.0.1", "-p", "50052", "-d", "CUDA0", "-c"},
         {{"LLAMA_CACHE", "/state/llama-cache"}, {"GGML_RPC_NO_RDMA", "1"}},
         false},
        {"relay without room fetches the model after serving",
         kRelay,
         "127.0.0.1",
         8 * kGiB,
         0,
         16,
         Footing::OverLink,
         "127.0.0.1",
         "127.0.0.1:50052",
         std::nullopt,
         {"-H", "127.0.0.1", "-p", "50052", "-d", "CUDA0", "-c"},
         {{"LLAMA_CACHE", "/state/llama-cache"}, {"GGML_RPC_NO_RDMA", "1"}},
         true},
        {"direct binds the session's host and never fetches after serving",
         kDirect,
         "192.168.1.7",
         8 * kGiB,
         0,
         16,
         Footing::OverLink,
         "192.168.1.7",
         "192.168.1.7:50052",
         std::nullopt,
         {"-H", "192.168.1.7", "-p", "50052", "-d", "CUDA0", "-c"},
         {{"LLAMA_CACHE", "/state/llama-cache"}},
         false},
        {"an IPv6 host is bracketed for the readiness dial only",
         kDirect,
         "fd00::7",
         8 * kGiB,
         0,
         16,
         Footing::OverLink,
         "fd00::7",
         "[fd00::7]:50052",
         std::nullopt,
         {"-H", "fd00::7", "-p", "50052", "-d", "CUDA0", "-c"},
         {{"LLAMA_CACHE", "/state/llama-cache"}},
         false},
        {"a bracketed host stays as it is",
         kDirect,
         "[fd00::7]",
         8 * kGiB,
         0,
         16,
         Footing::OverLink,
         "[fd00::7]",
         "[fd00::7]:50052",
         std::nullopt,
         {"-H", "[fd00::7]", "-p", "50052", "-d", "CUDA0", "-c"},
         {{"LLAMA_CACHE", "/state/llama-cache"}},
         false},
        {"a RAM part runs on the CPU too with half the processors",
         kRelay,
         "127.0.0.1",
         10 * kGiB + 5,
         3 * kGiB + 1,
         16,
         Footing::ShareOnDisk,
         "127.0.0.1",
         "127.0.0.1:50052",
         RamSplit{7, 3},
         {"-H", "127.0.0.1", "-p", "50052", "-d", "CUDA0,CPU", "-c", "-t", "8"},
         {{"LLAMA_CACHE", "/state/llama-cache"}, {"GGML_RPC_NO_RDMA", "1"}},
         false},
        {"one processor gives one thread",
         kRelay,
         "127.0.0.1",
         2 * kGiB,
         1,
         1,
         Footing::ShareOnDisk,
         "127.0.0.1",
         "127.0.0.1:50052",
         RamSplit{1, 0},
         {"-H", "127.0.0.1", "-p", "50052", "-d", "CUDA0,CPU", "-c", "-t", "1"},
         {{"LLAMA_CACHE", "/state/llama-cache"}, {"GGML_RPC_NO_RDMA", "1"}},
         false},
        {"an unknown processor count gives one thread",
         kRelay,
         "127.0.0.1",
         2 * kGiB,
         kGiB,
         std::nullopt,
         Footing::ShareOnDisk,
         "127.0.0.1",
         "127.0.0.1:50052",
         RamSplit{1, 1},
         {"-H", "127.0.0.1", "-p", "50052", "-d", "CUDA0,CPU", "-c", "-t", "1"},
         {{"LLAMA_CACHE", "/state/llama-cache"}, {"GGML_RPC_NO_RDMA", "1"}},
         false},
        {"all in RAM",
         kRelay,
         "127.0.0.1",
         2 * kGiB,
         2 * kGiB,
         4,
         Footing::ShareOnDisk,
         "127.0.0.1",
         "127.0.0.1:50052",
         RamSplit{0, 2},
         {"-H", "127.0.0.1", "-p", "50052", "-d", "CUDA0,CPU", "-c", "-t", "2"},
         {{"LLAMA_CACHE", "/state/llama-cache"}, {"GGML_RPC_NO_RDMA", "1"}},
         false},
    };
    for (const auto& c : cases) {
        // The facts are built anew for each row, so that nothing set for one row reaches the next.
        WorkerEngineFacts facts;
        facts.worker.mem_limit_bytes = c.mem_limit_bytes;
        facts.worker.ram_bytes = c.ram_bytes;
        facts.generation = 9;
        facts.transport = c.transport;
        facts.rpc_host = c.rpc_host;
        // The port is also written out in the address and arguments of each row above; changing it
        // here means changing it there.
        facts.rpc_port = 50052;
        facts.device = "CUDA0";
        facts.logical_processors = c.logical_processors;
        facts.footing = c.footing;
        facts.cache = "/state/llama-cache";
        facts.logs_dir = "/state/logs";
        facts.program = program;
        const WorkerEnginePlan plan = plan_worker_engine(facts);
        // Names the row in each failure below until the end of this pass of the loop. The checks
        // are EXPECTs, so one run shows every field of the row that is wrong.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plan.host, c.host);
        EXPECT_EQ(plan.port, 50052);
        EXPECT_EQ(plan.address, c.address);
        EXPECT_EQ(plan.ram_split, c.ram_split);
        EXPECT_EQ(plan.spawn.args, c.args);
        EXPECT_EQ(plan.spawn.env, c.env);
        EXPECT_EQ(plan.spawn.generation, 9u);
        EXPECT_EQ(plan.spawn.role, "worker");
        EXPECT_EQ(plan.spawn.program, program);
        // The log's name is built from the role: the head's test below wants engine-head.log in
        // the same directory.
        EXPECT_EQ(plan.spawn.log_path, fs::path("/state/logs/engine-worker.log"));
        EXPECT_EQ(plan.fetch_after_serving, c.fetch_after_serving);
    }
}

// The worker's generation is 5 in every row. A move counts only when its generation is exactly
// that: those for 4 and for 6 leave the head named by the role in place, even when the role names
// none.
TEST(RolesStartPlan, GateHeadPeer) {
    const std::optional<std::string> none;
    const struct {
        const char* what;
        std::optional<std::string> role_head;
        // Two kinds of nothing meet here. An empty optional means that no move was heard and the
        // role's head stands; a WorkerHead without a head is a move to nobody and overrides it.
        std::optional<WorkerHead> moved;
        std::optional<std::string> want;
    } cases[] = {
        {"nothing moved", "head-a", std::nullopt, "head-a"},
        {"nothing moved, no head", none, std::nullopt, none},
        {"moved for this generation", "head-a", WorkerHead{5, "head-b"}, "head-b"},
        {"moved to no head closes the gate", "head-a", WorkerHead{5, none}, none},
        {"moved for an older generation", "head-a", WorkerHead{4, "head-b"}, "head-a"},
        {"moved for a later generation", none, WorkerHead{6, "head-b"}, none},
    };
    for (const auto& c : cases) {
        protocol::Role::Worker worker;
        worker.head_peer = c.role_head;
        EXPECT_EQ(gate_head_peer(worker, 5, c.moved), c.want) << c.what;
    }
}

// Endpoint ids are real keys: the address reader refuses anything else.
std::string peer_address_text(std::uint8_t key) {
    // The seed is one byte repeated, so the same key number gives the same endpoint id and text on
    // each run.
    velnor::crypto::Ed25519Seed seed{};
    seed.fill(key);
    quic::EndpointAddr addr;
    addr.id = velnor::protocol::SigningKey(seed).public_key();
    addr.addrs.push_back({boost::asio::ip::make_address("192.168.1.5"), 4433});
    return p2p::peer_addr_text(addr).value();
}

// With the defaults, peer("w1") is a worker of one device that has neither a direct address nor an
// endpoint address, which leaves the hub as the way to it.
RpcPeer peer(std::string node_id, std::optional<std::string> direct = std::nullopt,
             std::optional<std::string> peer_addr = std::nullopt, std::uint8_t devices = 1) {
    return RpcPeer{std::move(node_id), std::move(direct), std::move(peer_addr), devices};
}

TEST(RolesStartPlan, HeadReachesEachWorker) {
    // The wanted address is read back from the very text that the peers carry, so that both sides
    // of the comparison come from the same reader.
    const std::string addr_text = peer_address_text(3);
    const quic::EndpointAddr addr = p2p::parse_peer_addr(addr_text).value();
    const RpcEndpoint private_endpoint{Ipv4Address{10, 0, 0, 2}, 50052};
    const struct {
        const char* what;
        PoolTransport transport;
        bool direct_links;
        std::vector<RpcPeer> peers;
        // One entry for the head and one for each worker device, where a worker of 0 devices
        // counts as 1. The mixed row needs 1 + 1 + 2 + 1 = 5; the short row has 3 where 1 + 1 + 2
        // = 4 are needed.
        std::vector<std::uint64_t> split;
        // The reach per peer, or the error.
        std::vector<WorkerReach> workers;
        // Empty when a plan is wanted, otherwise the exact text. One bad peer refuses the whole
        // start: in the row without a port, w1 is reachable and the 3 split entries fit the 3
        // devices, so the address is the sole reason.
        std::string error;
    } cases[] = {
        {"no workers", kRelay, false, {}, {kGiB}, {}, ""},
        {"a private direct address under direct transport",
         kDirect,
         false,
         {peer("w1", " 10.0.0.2:50052 ")},
         {kGiB, kGiB},
         {DirectRpc{private_endpoint}},
         ""},
        {"a public direct address goes over the hub",
         kDirect,
         false,
         {peer("w1", "8.8.8.8:50052")},
         {kGiB, kGiB},
         {ForwardedRpc{"w1", std::nullopt}},
         ""},
        {"relay never dials a direct address",
         kRelay,
         false,
         {peer("w1", "10.0.0.2:50052")},
         {kGiB, kGiB},
         {ForwardedRpc{"w1", std::nullopt}},
         ""},
        {"direct links try the worker's endpoint",
         kRelay,
         true,
         {peer("w1", std::nullopt, addr_text)},
         {kGiB, kGiB},
         {ForwardedRpc{"w1", addr}},
         ""},
        {"an endpoint address that does not read: over the hub",
         kRelay,
         true,
         {peer("w1", std::nullopt, "{\"id\":\"00\"}")},
         {kGiB, kGiB},
         {ForwardedRpc{"w1", std::nullopt}},
         ""},
        {"no direct links: the endpoint address is not used",
         kRelay,
         false,
         {peer("w1", std::nullopt, addr_text)},
         {kGiB, kGiB},
         {ForwardedRpc{"w1", std::nullopt}},
         ""},
        {"mixed, in peer order",
         kDirect,
         false,
         {peer("w1", "8.8.8.8:50052"), peer("w2", "10.0.0.2:50052", std::nullopt, 2), peer("w3")},
         {kGiB, kGiB, kGiB, kGiB, kGiB},
         {ForwardedRpc{"w1", std::nullopt}, DirectRpc{private_endpoint},
          ForwardedRpc{"w3", std::nullopt}},
         ""},
        {"a private direct address without a port",
         kDirect,
         false,
         {peer("w1"), peer("w2", "10.0.0.2")},
         {kGiB, kGiB, kGiB},
         {},
         "direct address \"10.0.0.2\" is not an IP address with a port"},
        {"one entry short of the devices",
         kRelay,
         false,
         {peer("w1", std::nullopt, std::nullopt, 1), peer("w2", std::nullopt, std::nullopt, 2)},
         {kGiB, kGiB, kGiB},
         {},
         "split has 3 entries for 4 devices"},
        {"a worker of no devices counts as one",
         kRelay,
         false,
         {peer("w1", std::nullopt, std::nullopt, 0)},
         {kGiB},
         {},
         "split has 1 entries for 2 devices"},
        {"an empty split", kRelay, false, {}, {}, {}, "split has 0 entries for 1 devices"},
    };
    for (const auto& c : cases) {
        // Only the facts that decide the reach and the refusals are set; the engine's own settings
        // keep their defaults and go unchecked here.
        HeadEngineFacts facts;
        facts.head.peers = c.peers;
        facts.head.split_bytes = c.split;
        facts.transport = c.transport;
        facts.direct_links = c.direct_links;
        const auto plan = plan_head_start(facts);
        SCOPED_TRACE(c.what);
        if (!c.error.empty()) {
            // An ASSERT, because the error may be read only when there is no plan. It leaves the
            // test function, so the rows after a failing one do not run.
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error(), c.error);
            continue;
        }
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->workers, c.workers);
    }
}

// The head's start takes two steps: the plan is made without any forwarder ports, and the ports
// are joined to it afterwards for the endpoints and the spawn request. Both steps are checked for
// the same row.
TEST(RolesStartPlan, HeadEngine) {
    const engine::EngineProgram program{"/engines/llama-server", std::nullopt};
    const RpcEndpoint private_endpoint{Ipv4Address{10, 0, 0, 2}, 50052};
    const struct {
        const char* what;
        PoolTransport transport;
        std::vector<RpcPeer> peers;
        // One port for each forwarded worker, not for each peer. In the last row w1 takes 4001, w2
        // keeps its own endpoint and uses up no port, and w3 takes 4003.
        std::vector<std::uint16_t> forwarder_ports;
        std::vector<RpcEndpoint> rpc;
        // The last row wants an empty environment although two of its workers go through
        // forwarders: the setting follows the transport, not the reach of the single worker.
        std::vector<EnvPair> env;
    } cases[] = {
        {"alone", kRelay, {}, {}, {}, {{"GGML_RPC_NO_RDMA", "1"}}},
        {"forwarders take their ports in peer order",
         kRelay,
         {peer("w1"), peer("w2", std::nullopt, std::nullopt, 2)},
         {4001, 4002},
         {{Ipv4Address{127, 0, 0, 1}, 4001}, {Ipv4Address{127, 0, 0, 1}, 4002}},
         {{"GGML_RPC_NO_RDMA", "1"}}},
        {"a direct worker between forwarded ones",
         kDirect,
         {peer("w1"), peer("w2", "10.0.0.2:50052"), peer("w3")},
         {4001, 4003},
         {{Ipv4Address{127, 0, 0, 1}, 4001}, private_endpoint, {Ipv4Address{127, 0, 0, 1}, 4003}},
         {}},
    };
    for (const auto& c : cases) {
        HeadEngineFacts facts;
        facts.head.peers = c.peers;
        // The head's own entry comes first, then 1 GiB for each worker device. Peers of 1 and 2
        // devices give {2, 1, 1, 1} GiB. A peer of 0 devices would add no entry here and the plan
        // would refuse the split, as it counts for one.
        facts.head.split_bytes = {2 * kGiB};
        for (const RpcPeer& p : c.peers)
            facts.head.split_bytes.insert(facts.head.split_bytes.end(), p.devices, kGiB);
        facts.model.id = "tiny-q4";
        facts.model.context = 4096;
        facts.model.parallel = 2;
        facts.generation = 11;
        facts.model_path = "/models/tiny-q4/tiny-00001-of-00002.gguf";
        facts.transport = c.transport;
        facts.device = "CUDA0";
        facts.head_port = 18200;
        facts.state_dir = "/state";
        facts.logs_dir = "/state/logs";
        facts.program = program;
        SCOPED_TRACE(c.what);
        const auto plan = plan_head_start(facts);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->key_path, fs::path("/state/head.key"));
        EXPECT_EQ(plan->base_url, "http://127.0.0.1:18200");
        // Checked apart from the arguments below, so that a port given to the wrong worker shows
        // up as such and not only as a differing command line.
        EXPECT_EQ(head_rpc_endpoints(plan->workers, c.forwarder_ports), c.rpc);

        const engine::SpawnRequest spawn = head_engine_spawn(*plan, c.forwarder_ports);
        // The wanted command line comes from llama_server_args too, fed with values filled in by
        // hand. This test therefore shows that each fact reaches its place in the launch, not how
        // the flags are spelled.
        engine::HeadLaunch launch;
        launch.model = facts.model_path;
        launch.alias = "tiny-q4";
        launch.host = "127.0.0.1";
        launch.port = 18200;
        launch.api_key_file = "/state/head.key";
        launch.device = "CUDA0";
        // Taken from the table and not from head_rpc_endpoints, so that a mistake in joining the
        // ports cannot appear on both sides.
        launch.rpc = c.rpc;
        // One count per peer in peer order, with none for the head, whereas split_bytes begins
        // with the head's entry.
        for (const RpcPeer& p : c.peers)
            launch.peer_devices.push_back(p.devices);
        launch.split_bytes = facts.head.split_bytes;
        launch.context = 4096;
        launch.parallel = 2;
        EXPECT_EQ(spawn.args, engine::llama_server_args(launch));
        EXPECT_EQ(spawn.env, c.env);
        EXPECT_EQ(spawn.generation, 11u);
        EXPECT_EQ(spawn.role, "head");
        EXPECT_EQ(spawn.program, program);
        EXPECT_EQ(spawn.log_path, fs::path("/state/logs/engine-head.log"));
    }
}

}  // namespace
}  // namespace velnor::node::pool::roles
