/*
 * Gets a QUIC connection to a peer, cached or newly dialled, and carries a local TCP socket over
 * one of its streams. The socket stays unread until a stream is open, which lets the earlier
 * failures hand it back for another route. Once it has been moved towards the connection's loop
 * there is no way back, and the result is empty however the stream ends. The failure record and
 * the connection cache in the shared node decide how long later calls try and whether they dial at
 * all.
 */
#include "pool/p2p/connect.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "net/byte_stream.hpp"
#include "pool/p2p/labels.hpp"
#include "pool/stream/pump.hpp"

namespace velnor::node::pool::p2p {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One connect, abandoned when the deadline passes first.
awaitable<Result<quic::Connection, std::string>> connect_once(P2pNode& p2p,
                                                              const quic::EndpointAddr& peer) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, p2p.timings.attempt_deadline);
    // Whichever side finishes first cancels the other. Index 0 is the connect, also when it failed
    // before the deadline, so its own error text is passed on; index 1 is the timer.
    auto first = co_await (p2p.endpoint->connect(peer, kRpcAlpn) ||
                           deadline.async_wait(asio::use_awaitable));
    if (first.index() == 1)
        co_return Err(std::string(kDirectConnectTimedOut));
    co_return std::move(std::get<0>(first));
}

// Both directions of one direct stream.
awaitable<std::pair<stream::PumpResult, stream::PumpResult>> carry_direct(
    net::ByteStreamHalves engine, net::ByteStreamHalves stream,
    std::shared_ptr<stream::LinkStats> stats) {
    using namespace asio::experimental::awaitable_operators;
    // Waits for both pumps, so a direction that has ended leaves the other running. The halves are
    // by-value parameters kept in this coroutine's frame, so the references given to the pumps
    // stay valid.
    auto [up, down] = co_await (
        stream::copy_pump(*engine.reader, *stream.writer, stats, stream::PumpSide::request) &&
        stream::copy_pump(*stream.reader, *engine.writer, stats, stream::PumpSide::reply));
    co_return std::pair<stream::PumpResult, stream::PumpResult>(std::move(up), std::move(down));
}

}  // namespace

awaitable<Result<quic::Connection, DirectFailure>> connect_direct(P2pNode& p2p,
                                                                  const quic::EndpointAddr& peer) {
    // Read once for the whole series. With the default times, 3 attempts can take about 3 x 8 s +
    // 2 x 2 s = 28 s, and the single attempt after a recent failure about 8 s.
    const std::uint32_t attempts = direct_attempts_for(p2p, peer.id, Clock::now());
    std::string last_error;
    for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) {
            asio::steady_timer pause(co_await asio::this_coro::executor, p2p.timings.attempt_pause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        // Looked up again on each round, since another link task may have cached a connection
        // during the pause.
        if (auto cached = live_connection(p2p, peer.id))
            co_return std::move(*cached);
        auto connected = co_await connect_once(p2p, peer);
        if (!connected) {
            last_error = std::move(connected).error();
            continue;
        }
        const quic::PathSnapshot paths = connected->paths();
        const auto [path, rtt] = conn_type_label(paths);
        LOG_INFO(kP2pLogTarget, "Direct link up", log::kv("peer", quic::short_id(peer.id)),
                 log::kv("path", path), log::kv("net", net_kind_label(paths)),
                 log::kv("rtt_ms", rtt_millis(rtt)));
        keep_connection(p2p, peer.id, *connected);
        co_return std::move(*connected);
    }
    co_return Err(DirectFailure{attempts, std::move(last_error)});
}

awaitable<std::optional<tcp::socket>> try_direct_link(tcp::socket local,
                                                      std::shared_ptr<P2pNode> p2p,
                                                      quic::EndpointAddr peer,
                                                      std::shared_ptr<stream::LinkStats> stats) {
    using namespace asio::experimental::awaitable_operators;
    auto connected = co_await connect_direct(*p2p, peer);
    if (!connected) {
        record_direct_result(*p2p, peer.id, false, Clock::now());
        LOG_WARN(kP2pLogTarget,
                 "No direct path to this worker; its RPC stream goes through the hub for the "
                 "life of the cluster",
                 log::kv("peer", quic::short_id(peer.id)),
                 log::kv("attempts", connected.error().attempts),
                 log::kv("error", connected.error().error));
        co_return std::move(local);
    }
    // Recorded before the stream is opened: a refused stream is no failed connect and must not cut
    // the next series to one attempt.
    record_direct_result(*p2p, peer.id, true, Clock::now());
    const quic::Connection connection = std::move(*connected);
    auto stream = co_await connection.open_bi();
    if (!stream) {
        LOG_DEBUG(kP2pLogTarget, "Direct stream refused; using the hub link",
                  log::kv("error", stream.error()));
        // Without this the next link could find the same connection still live and ask it for a
        // stream again.
        forget_connection(*p2p, peer.id, connection);
        co_return std::move(local);
    }
    // The engine's connection joins the QUIC connection's loop: a message
    // goes from one to the other without crossing threads.
    auto moved = net::move_to_loop(std::move(local), connection.executor());
    if (!moved) {
        LOG_DEBUG(kP2pLogTarget, "Engine connection lost on its way to the direct link",
                  log::kv("error", platform::display(moved.error())));
        // `local` was moved away above, so there is no socket left to hand back.
        co_return std::nullopt;
    }
    local = std::move(*moved);
    boost::system::error_code ignored;
    local.set_option(tcp::no_delay(true), ignored);
    if (stats) {
        const quic::PathSnapshot paths = connection.paths();
        const auto [path, rtt] = conn_type_label(paths);
        const std::string_view net = net_kind_label(paths);
        stream::set_link_path(*stats, path);
        // A relayed path keeps its "relay" label above but gets an empty net here, as does an
        // unknown one.
        stream::set_link_net(*stats, net == "internet" || net == "lan" ? net : std::string_view());
        stats->rtt_ms.store(rtt_millis(rtt));
    }
    net::ByteStreamHalves engine = net::tcp_byte_stream(std::move(local));
    // An awaitable starts suspended: this call only stores the halves, and the pumps first run
    // when it is awaited below.
    auto carrying = carry_direct(std::move(engine), std::move(*stream), stats);
    auto [up, down] =
        co_await stream::on_carrier_strand(connection.executor(), std::move(carrying));
    LOG_DEBUG(kP2pLogTarget, "Direct RPC stream closed", log::kv("up", stream::count_text(up)),
              log::kv("down", stream::count_text(down)));
    co_return std::nullopt;
}

}  // namespace velnor::node::pool::p2p
