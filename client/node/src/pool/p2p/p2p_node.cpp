/*
 * Keeps the shared records of direct links: the gate, the accepted connections, the dialled ones
 * and the failed dials. The dialling side asks how many attempts to make, looks for a live
 * connection, keeps a new one and records the outcome; accepted entries are pruned when the gate
 * changes. Connections are moved out of their container under its lock but closed or released
 * after it, because a connection has a lock of its own.
 */
#include "pool/p2p/p2p_node.hpp"

#include <algorithm>
#include <utility>

namespace velnor::node::pool::p2p {

using Clock = std::chrono::steady_clock;

std::shared_ptr<P2pNode> make_p2p_node(std::shared_ptr<quic::Endpoint> endpoint,
                                       DirectTimings timings) {
    return std::make_shared<P2pNode>(std::move(endpoint), timings);
}

void set_direct_gate(P2pNode& p2p, std::optional<DirectGate> gate) {
    // Copied before the gate is moved away, so the pruning below can compare entries without
    // taking the gate's lock.
    std::optional<GateView> kept;
    if (gate)
        kept = GateView{gate->head_id, gate->generation};
    // The old value (and its seeding context) goes when this statement ends,
    // before `accepted` is taken: the two locks are never held together.
    p2p.gate.set(std::move(gate));
    std::vector<quic::Connection> dropped;
    p2p.accepted.write([&](std::vector<DirectConn>& accepted) {
        std::erase_if(accepted, [&](DirectConn& entry) {
            // An entry stays only if the new gate names its head and generation and it has not
            // ended. Without a gate `kept` is empty, nothing matches and the whole list is
            // dropped.
            if (gate_matches(kept, entry.generation, entry.head_id) &&
                !entry.connection.close_reason())
                return false;
            dropped.push_back(std::move(entry.connection));
            return true;
        });
    });
    // Closing an ended connection changes nothing, so every dropped entry
    // gets the same close.
    for (const quic::Connection& connection : dropped)
        connection.close(kCloseGateChanged, kGateChanged);
}

std::optional<std::uint64_t> direct_gate_is_set(const P2pNode& p2p) {
    return p2p.gate.read([](const std::optional<DirectGate>& gate) -> std::optional<std::uint64_t> {
        if (!gate)
            return std::nullopt;
        return gate->generation;
    });
}

std::optional<GateView> read_direct_gate(const P2pNode& p2p) {
    return p2p.gate.read([](const std::optional<DirectGate>& gate) -> std::optional<GateView> {
        if (!gate)
            return std::nullopt;
        return GateView{gate->head_id, gate->generation};
    });
}

bool gate_matches(const std::optional<GateView>& gate, std::uint64_t generation,
                  const quic::EndpointId& head_id) {
    return gate && gate->generation == generation && gate->head_id == head_id;
}

void forget_accepted(P2pNode& p2p, const quic::Connection& connection) {
    std::vector<quic::Connection> removed;
    p2p.accepted.write([&](std::vector<DirectConn>& accepted) {
        std::erase_if(accepted, [&](DirectConn& entry) {
            // Matched by connection and not by head id, so other entries of the same head stay.
            if (entry.connection != connection)
                return false;
            removed.push_back(std::move(entry.connection));
            return true;
        });
    });
    // `removed` goes after the lock: a last handle closes its connection,
    // which takes the connection's own lock.
}

std::uint32_t direct_attempts_for(P2pNode& p2p, const quic::EndpointId& peer,
                                  Clock::time_point now) {
    const auto memory = p2p.timings.failure_memory;
    return p2p.direct_failures.read([&](const auto& failures) -> std::uint32_t {
        const auto found = failures.find(peer);
        if (found == failures.end())
            return 3;
        // A failure recorded after the caller took `now` has age zero. With the default memory of
        // 300 s, an age of 299 s gives 1 attempt and an age of 300 s gives 3.
        const Clock::duration elapsed =
            found->second > now ? Clock::duration::zero() : now - found->second;
        return elapsed < memory ? 1 : 3;
    });
}

void record_direct_result(P2pNode& p2p, const quic::EndpointId& peer, bool ok,
                          Clock::time_point now) {
    // A repeated failure overwrites the older instant, so the memory period starts anew.
    p2p.direct_failures.write([&](auto& failures) {
        if (ok)
            failures.erase(peer);
        else
            failures.insert_or_assign(peer, now);
    });
}

std::optional<quic::Connection> live_connection(P2pNode& p2p, const quic::EndpointId& peer) {
    // Copies the handle out under the lock; an empty handle stands for no entry and is caught by
    // the test below.
    auto found = p2p.connections.read([&peer](const auto& connections) {
        const auto at = connections.find(peer);
        return at == connections.end() ? quic::Connection{} : at->second;
    });
    // Asked outside the lock: the connection has a lock of its own.
    if (!found || found.close_reason())
        return std::nullopt;
    return found;
}

void keep_connection(P2pNode& p2p, const quic::EndpointId& peer, quic::Connection connection) {
    // Takes the old handle out of the map, so that it is released when the function ends, after
    // the lock; for a new peer it stays empty.
    quic::Connection replaced;
    p2p.connections.write([&](auto& connections) {
        auto& slot = connections[peer];
        replaced = std::exchange(slot, std::move(connection));
    });
}

void forget_connection(P2pNode& p2p, const quic::EndpointId& peer,
                       const quic::Connection& connection) {
    quic::Connection removed;
    p2p.connections.write([&](auto& connections) {
        const auto at = connections.find(peer);
        if (at == connections.end() || at->second != connection)
            return;
        // Moved out before the erase, which would otherwise release the handle while the lock is
        // held.
        removed = std::move(at->second);
        connections.erase(at);
    });
}

}  // namespace velnor::node::pool::p2p
