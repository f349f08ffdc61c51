/*
 * Carries connections accepted on a local port to a peer node. The accept loop hands each socket
 * to a link task, which offers it to the direct path when there is a target and otherwise moves it
 * to its own loop and opens a hub websocket. From there the bytes run on the websocket's strand,
 * through metered pumps when there is a meter and through a plain splice when there is none.
 * Ownership of the socket moves along this chain, so a step that returns without passing it on
 * closes the local connection.
 */
#include "pool/dispatch/forwarder.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "net/byte_stream.hpp"
#include "pool/link/hub_link.hpp"
#include "pool/node/context.hpp"
#include "pool/p2p/connect.hpp"
#include "pool/p2p/labels.hpp"
#include "pool/stream/ws_byte_stream.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool::dispatch {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

// The coroutine frame owns the listener because it is taken by value; destroying the frame closes
// the port.
awaitable<void> rpc_forwarder(tcp::acceptor listener, std::string to, link::HubAccess hub,
                              std::optional<DirectTarget> direct,
                              std::shared_ptr<stream::LinkStats> stats, std::uint64_t generation,
                              protocol::LinkPurpose purpose) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, local] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        // Copied, not moved, since the next connection needs the same values. The copies share one
        // meter and one direct-link record through their shared pointers.
        LinkParams params{to, hub, direct, stats, generation, purpose};
        // Not kept: a link outlives the forwarder that took its connection.
        runtime::spawn_task(executor, run_rpc_link(std::move(local), std::move(params)), "link");
    }
}

awaitable<void> run_rpc_link(tcp::socket local, LinkParams params) {
    // A direct target goes first: when it carries the connection the task
    // ends there, otherwise the connection comes back for the hub.
    if (params.direct) {
        // An empty result means the connection was carried. Until a returned socket is put back,
        // `local` is moved-from and must not be used. The meter is passed without a move because
        // the hub path still needs it: a null meter there would select the splice.
        auto back = co_await p2p::try_direct_link(std::move(local), params.direct->p2p,
                                                  params.direct->peer_addr, params.stats);
        if (!back)
            co_return;
        local = std::move(*back);
    }
    // The connection joins this task's loop, where its hub link opens: a
    // message goes from one to the other without crossing threads.
    auto moved = net::move_to_loop(std::move(local), co_await asio::this_coro::executor);
    if (!moved) {
        LOG_DEBUG(link::kLinkLogTarget, "Engine connection lost on its way to the hub link",
                  log::kv("error", platform::display(moved.error())));
        co_return;
    }
    local = std::move(*moved);
    boost::system::error_code ignored;
    // The error overload keeps a failure from throwing; without the option the link still works,
    // only small writes may wait longer.
    local.set_option(tcp::no_delay(true), ignored);
    // Built apart from the co_await: g++ 12 destroys an argument of a
    // coroutine built in the statement that awaits it twice.
    auto carrying = run_hub_link(net::tcp_byte_stream(std::move(local)), std::move(params));
    co_await std::move(carrying);
}

awaitable<void> run_hub_link(net::ByteStreamHalves connection, LinkParams params) {
    link::HubLinkTarget target{
        link::HubLinkTarget::Open{params.to, params.purpose, params.generation}};
    auto ws = co_await link::open_hub_link(params.hub, std::move(target));
    if (!ws) {
        LOG_DEBUG(link::kLinkLogTarget, "Link refused",
                  log::kv("error", platform::display(ws.error())),
                  log::kv("purpose", protocol::purpose_word(params.purpose)));
        co_return;
    }
    // Read before `*ws` is moved into either branch below, since the strand is needed after that
    // to run the carrying coroutine.
    const auto strand = ws->executor();
    if (params.stats) {
        auto piping =
            pipe_metered_link(std::move(connection), std::move(*ws), std::move(params.stats));
        (void)co_await stream::on_carrier_strand(strand, std::move(piping));
        co_return;
    }
    net::ByteStreamHalves link = stream::ws_byte_stream(std::move(*ws));
    auto splicing = link::splice_link(std::move(connection), std::move(link));
    co_await stream::on_carrier_strand(strand, std::move(splicing));
}

awaitable<std::pair<stream::PumpResult, stream::PumpResult>> pipe_metered_link(
    net::ByteStreamHalves local, net::WebSocket link, std::shared_ptr<stream::LinkStats> stats) {
    using namespace asio::experimental::awaitable_operators;
    // Set before the pumps start, so that no hub byte is counted while the meter still shows
    // another path.
    stream::set_link_path(*stats, "hub");
    net::ByteStreamHalves hub = stream::ws_byte_stream(std::move(link));
    // Both pumps borrow their halves from `local` and `hub` in this frame and report to the same
    // meter. Only the request pump writes to the websocket, so only it is given the hub_link
    // writer kind.
    auto [up, down] =
        co_await (stream::copy_pump(*local.reader, *hub.writer, stats, stream::PumpSide::request,
                                    stream::PumpWriter::hub_link) &&
                  stream::copy_pump(*hub.reader, *local.writer, stats, stream::PumpSide::reply));
    // Logged before the results are moved out below. With 4096 bytes sent and a failed reply pump
    // this shows up=Some(4096) and down=None.
    LOG_DEBUG(link::kLinkLogTarget, "Metered RPC link closed",
              log::kv("up", stream::count_text(up)), log::kv("down", stream::count_text(down)));
    co_return std::pair<stream::PumpResult, stream::PumpResult>(std::move(up), std::move(down));
}

}  // namespace velnor::node::pool::dispatch
