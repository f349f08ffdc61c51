// The node's direct-link record: the QUIC endpoint, the live connections to
// peers this node dialled, when a direct connect to a peer last failed, and,
// on a worker, which head may connect directly (the gate) and the
// connections accepted under it.
//
//   auto p2p = make_p2p_node(endpoint);             // once, by the pool run
//   runtime::spawn(executor, p2p_accept_loop(p2p), "p2p accept");   // accept.hpp
//   set_direct_gate(*p2p, DirectGate{head_id, generation, seeder, rpc_port});
//   set_direct_gate(*p2p, std::nullopt);           // a head role starts
//
// Every member that changes has its own mutex, held for one copy, lookup,
// insertion, replacement or pruning pass and never across a wait; no two of
// them are ever held at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pool/quic/endpoint.hpp"
#include "runtime/locked.hpp"

namespace velnor::node::pool::seed {
struct SeedContext;
}  // namespace velnor::node::pool::seed

namespace velnor::node::pool::p2p {

inline constexpr std::string_view kP2pLogTarget = "velnor_node::pool::p2p";

// The application protocol of a head's direct RPC links to a worker. Both
// sides name it: the endpoint offers it, the worker accepts nothing else.
inline constexpr std::string_view kRpcAlpn = "loomvale-llm/rpc/1";

// Close codes a worker sends on direct connections.
inline constexpr std::uint64_t kCloseNotAWorker = 0;
inline constexpr std::uint64_t kCloseNotYourWorker = 1;
inline constexpr std::uint64_t kCloseGateChanged = 2;
inline constexpr std::string_view kNotAWorker = "not a worker";
inline constexpr std::string_view kNotYourWorker = "not your worker";
inline constexpr std::string_view kGateChanged = "gate changed";

// The times of the dialling side. The defaults are the product's; tests
// shorten them.
struct DirectTimings {
    // One connect attempt, counted from its start.
    std::chrono::steady_clock::duration attempt_deadline = std::chrono::seconds(8);
    // Between two attempts of one link.
    std::chrono::steady_clock::duration attempt_pause = std::chrono::seconds(2);
    // How long a failed series of attempts leaves a peer with one attempt.
    std::chrono::steady_clock::duration failure_memory = std::chrono::seconds(300);
};

// Which head may open direct links to this worker, for which generation,
// with the worker role's seeding context and the port of its RPC server.
struct DirectGate {
    quic::EndpointId head_id{};
    std::uint64_t generation = 0;
    std::shared_ptr<const seed::SeedContext> seeder;  // null: nothing is seeded
    std::uint16_t rpc_port = 0;
};

// The gate as the stream check reads it, without the seeding context.
struct GateView {
    quic::EndpointId head_id{};
    std::uint64_t generation = 0;
    friend bool operator==(const GateView&, const GateView&) = default;
};

// One connection accepted under the gate; kept while it lasts and the gate
// still covers it.
struct DirectConn {
    quic::EndpointId head_id{};
    std::uint64_t generation = 0;
    quic::Connection connection;
};

struct P2pNode {
    P2pNode(std::shared_ptr<quic::Endpoint> endpoint, DirectTimings timings)
        : endpoint(std::move(endpoint)), timings(timings) {}
    P2pNode(const P2pNode&) = delete;
    P2pNode& operator=(const P2pNode&) = delete;

    const std::shared_ptr<quic::Endpoint> endpoint;
    const DirectTimings timings;

    // The last connection dialled to each peer. A connection that has ended
    // stays until a newer one replaces it; lookups skip it.
    runtime::Locked<std::map<quic::EndpointId, quic::Connection>> connections;
    // When the last failed series of attempts to a peer ended; only peers
    // whose last series failed have an entry.
    runtime::Locked<std::map<quic::EndpointId, std::chrono::steady_clock::time_point>>
        direct_failures;
    runtime::Locked<std::optional<DirectGate>> gate;
    runtime::Locked<std::vector<DirectConn>> accepted;  // in order of acceptance
};

std::shared_ptr<P2pNode> make_p2p_node(std::shared_ptr<quic::Endpoint> endpoint,
                                       DirectTimings timings = {});

// ---- The worker's gate ------------------------------------------------------------

// Replaces the gate, then closes with code 2 "gate changed" and forgets every
// accepted connection that the new gate does not cover (another head, another
// generation, no gate) or that has ended. The kept entries keep their order.
void set_direct_gate(P2pNode& p2p, std::optional<DirectGate> gate);
// The generation of the gate, or none when no gate is set.
std::optional<std::uint64_t> direct_gate_is_set(const P2pNode& p2p);
std::optional<GateView> read_direct_gate(const P2pNode& p2p);
// True when `gate` is present and names this generation and head.
bool gate_matches(const std::optional<GateView>& gate, std::uint64_t generation,
                  const quic::EndpointId& head_id);
// Forgets the accepted entry of `connection` (once it has ended, or its
// service stopped).
void forget_accepted(P2pNode& p2p, const quic::Connection& connection);

// ---- Failed direct connects ------------------------------------------------------------

// 3 for a peer without a recorded failure, or whose failure is at least
// `failure_memory` old (an instant later than `now` counts as no time
// passed); 1 otherwise. With the whole-second default this is the failure's
// age counted in whole seconds.
std::uint32_t direct_attempts_for(P2pNode& p2p, const quic::EndpointId& peer,
                                  std::chrono::steady_clock::time_point now);
// ok: the peer's failure is forgotten. Not ok: `now` becomes its failure.
void record_direct_result(P2pNode& p2p, const quic::EndpointId& peer, bool ok,
                          std::chrono::steady_clock::time_point now);

// ---- The dialled connections -------------------------------------------------------------

// The cached connection to `peer` while it has not ended.
std::optional<quic::Connection> live_connection(P2pNode& p2p, const quic::EndpointId& peer);
// Keeps `connection` for `peer`, dropping the one it replaces.
void keep_connection(P2pNode& p2p, const quic::EndpointId& peer, quic::Connection connection);
// Forgets the cached connection to `peer` when it is `connection` (a newer
// one that another link task cached meanwhile stays).
void forget_connection(P2pNode& p2p, const quic::EndpointId& peer,
                       const quic::Connection& connection);

}  // namespace velnor::node::pool::p2p
