/*
 * Accepts QUIC connections on the node's endpoint and joins their streams to the local RPC server.
 * Control passes through three coroutines: the accept loop spawns a task for each connection, that
 * task does the handshake and the gate checks, and it spawns a further task for each stream. The
 * gate is copied once at admission for its seeding context and port, then read again before each
 * stream to see whether the admission still holds. Admitted connections stay in the node's shared
 * `accepted` list for as long as their task runs.
 */
#include "pool/dispatch/direct_accept.hpp"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "pool/p2p/labels.hpp"
#include "pool/seed/command_stream.hpp"
#include "pool/stream/pump.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::dispatch {

namespace asio = boost::asio;
using asio::awaitable;
using p2p::conn_type_label;
using p2p::DirectConn;
using p2p::DirectGate;
using p2p::forget_accepted;
using p2p::kCloseGateChanged;
using p2p::kCloseNotAWorker;
using p2p::kCloseNotYourWorker;
using p2p::kGateChanged;
using p2p::kNotAWorker;
using p2p::kNotYourWorker;
using p2p::kP2pLogTarget;
using p2p::kRpcAlpn;
using p2p::net_kind_label;
using p2p::P2pNode;
using p2p::rtt_millis;

namespace {

// Removes the connection from the `accepted` list when the owning coroutine frame goes, on a
// return, an exception or a destroyed task alike. The node is held by reference, which is valid
// because the coroutine's own shared_ptr parameter outlives its locals.
struct AcceptedEntry {
    P2pNode& p2p;
    quic::Connection connection;
    ~AcceptedEntry() { forget_accepted(p2p, connection); }
};

}  // namespace

awaitable<void> p2p_accept_loop(std::shared_ptr<p2p::P2pNode> p2p) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        quic::Connection incoming = co_await p2p->endpoint->accept();
        if (!incoming)
            co_return;
        // The handshake runs in the new task, so a slow peer does not hold up the next accept.
        // Each task gets its own share of the node.
        runtime::spawn(executor, accept_direct_link(std::move(incoming), p2p), "direct link");
    }
}

awaitable<void> accept_direct_link(quic::Connection incoming, std::shared_ptr<p2p::P2pNode> p2p) {
    const auto shaken = co_await incoming.handshake();
    if (!shaken) {
        LOG_DEBUG(kP2pLogTarget, "Incoming direct link failed", log::kv("error", shaken.error()));
        co_return;
    }
    // This connection's own copy: its streams are served with the seeding
    // context and port of the gate it was admitted under.
    const std::optional<DirectGate> gate = p2p->gate.get();
    if (!gate) {
        incoming.close(kCloseNotAWorker, kNotAWorker);
        co_return;
    }
    const quic::EndpointId remote = incoming.peer_id();
    // Both conditions must hold: the right head with another protocol gets the same close code as
    // a stranger.
    if (remote != gate->head_id || incoming.alpn() != kRpcAlpn) {
        LOG_WARN(kP2pLogTarget, "Direct link from a node that is not this worker's head",
                 log::kv("remote", quic::short_id(remote)));
        incoming.close(kCloseNotYourWorker, kNotYourWorker);
        co_return;
    }
    const quic::PathSnapshot paths = incoming.paths();
    const auto [path, rtt] = conn_type_label(paths);
    LOG_INFO(kP2pLogTarget, "Head connected directly", log::kv("generation", gate->generation),
             log::kv("path", path), log::kv("rtt_ms", rtt_millis(rtt)),
             log::kv("net", net_kind_label(paths)));
    // Written only after the checks, so a refused connection is never listed. No suspension point
    // may come between this and the guard below, or a task destroyed there would leave its entry
    // behind.
    p2p->accepted.write([&](std::vector<DirectConn>& accepted) {
        accepted.push_back(DirectConn{gate->head_id, gate->generation, incoming});
    });
    // The entry goes with this task, however it ends: a head that connects
    // and closes over and over must not leave one behind each time.
    const AcceptedEntry entry{*p2p, incoming};
    for (;;) {
        auto stream = co_await incoming.accept_bi();
        if (!stream)
            co_return;
        // A connection admitted at generation 7 is closed here once the gate names 8, and the
        // stream just accepted is dropped unserved. The check runs when a stream arrives, so a
        // gate change alone does not wake this loop.
        if (!gate_matches(read_direct_gate(*p2p), gate->generation, gate->head_id)) {
            incoming.close(kCloseGateChanged, kGateChanged);
            co_return;
        }
        // On the connection's strand: what the RPC server answers goes out
        // in the same turn.
        runtime::spawn_beside(
            incoming.executor(),
            serve_direct_rpc_stream(std::move(*stream), gate->seeder, gate->rpc_port),
            "direct rpc stream");
    }
}

awaitable<void> serve_direct_rpc_stream(net::ByteStreamHalves stream,
                                        std::shared_ptr<const seed::SeedContext> seeder,
                                        std::uint16_t rpc_port) {
    using namespace asio::experimental::awaitable_operators;
    auto socket = co_await net::connect_loopback(rpc_port);
    if (!socket) {
        LOG_WARN(kP2pLogTarget, "Direct link: engine not reachable",
                 log::kv("error", platform::display(socket.error())));
        co_return;
    }
    // The byte stream turns off Nagle's delay on its socket.
    net::ByteStreamHalves engine = net::tcp_byte_stream(std::move(*socket));
    // The server owns the halves moved into it, while the pump borrows the other two from this
    // frame, which must therefore live until both have ended. Failures come back as values, and
    // `&&` cancels the other side only on an exception, so one failed direction lets the other
    // finish.
    auto [hits, down] = co_await (
        seed::direct_rpc_command_stream_server(std::move(stream.reader), std::move(engine.writer),
                                               std::move(seeder)) &&
        stream::copy_pump(*engine.reader, *stream.writer, nullptr, stream::PumpSide::request));
    LOG_DEBUG(kP2pLogTarget, "Direct RPC stream served", log::kv("hits", stream::count_text(hits)),
              log::kv("down", stream::count_text(down)));
}

}  // namespace velnor::node::pool::dispatch
