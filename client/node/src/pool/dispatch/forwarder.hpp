// Loopback forwarders: a local program (the head engine towards a worker's
// RPC server, the local API towards the serving copy's head) connects to a
// port on 127.0.0.1, and each connection it opens there is carried to the
// peer node, unchanged in both directions, by a link task of its own.
//
//   tcp::acceptor listener(executor, {asio::ip::address_v4::loopback(), 0});
//   const auto port = listener.local_endpoint().port();      // "127.0.0.1:<port>"
//   runtime::TaskHandle task = runtime::spawn_task(
//       executor, rpc_forwarder(std::move(listener), worker_id, hub_access(ctx), std::nullopt,
//       meter,
//                               generation, protocol::LinkPurpose::rpc),
//       "rpc forwarder");
//   task.abort();   // closes the listener; the links already carried go on
//
// An "rpc" link with a direct target first tries a QUIC stream to the worker
// (p2p/connect.hpp); otherwise, or when there is no direct path, it goes
// through the hub's link relay: one signed websocket per connection
// (hub_link.hpp). The bytes are carried as they come: nothing is written
// first, the peer learns what the link is for from the link itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/byte_stream.hpp"
#include "net/websocket.hpp"
#include "pool/link/hub_link.hpp"
#include "pool/quic/endpoint.hpp"
#include "pool/stream/link_stats.hpp"
#include "pool/stream/pump.hpp"
#include "protocol/assignment.hpp"

namespace velnor::node::pool::p2p {
struct P2pNode;
}  // namespace velnor::node::pool::p2p

namespace velnor::node::pool::dispatch {

// Where an "rpc" link may go directly, over QUIC, before it falls back to
// the hub: the node's direct-link record (its endpoint, live connections and
// failed attempts) and the worker's endpoint address.
struct DirectTarget {
    std::shared_ptr<p2p::P2pNode> p2p;
    quic::EndpointAddr peer_addr;
};

// What every link task of one forwarder carries along.
struct LinkParams {
    std::string to;  // the peer's node id
    link::HubAccess hub;
    std::optional<DirectTarget> direct;        // "rpc" only; never set for "api"
    std::shared_ptr<stream::LinkStats> stats;  // the peer's meter; null for "api"
    std::uint64_t generation = 0;
    protocol::LinkPurpose purpose = protocol::LinkPurpose::rpc;
};

// Accepts connections on `listener` and starts one run_rpc_link task per
// connection, without waiting for it. Ends when an accept fails; nothing is
// logged. Stopping its task closes the listener and leaves the link tasks
// alone.
boost::asio::awaitable<void> rpc_forwarder(boost::asio::ip::tcp::acceptor listener, std::string to,
                                           link::HubAccess hub, std::optional<DirectTarget> direct,
                                           std::shared_ptr<stream::LinkStats> stats,
                                           std::uint64_t generation, protocol::LinkPurpose purpose);

// Carries one accepted connection until both directions have ended: over a
// direct stream when there is a direct target and a direct path (the meter
// then shows the direct path), else through a hub link, with metered pumps
// when there is a meter, else a splice. A hub link that cannot be opened ends
// the task with DEBUG "Link refused" {error, purpose}, and the local
// connection closes without a byte carried.
boost::asio::awaitable<void> run_rpc_link(boost::asio::ip::tcp::socket local, LinkParams params);

// The hub part of run_rpc_link, for a connection that is already a byte
// stream: opens the hub link (or ends with DEBUG "Link refused") and carries
// the connection until both directions have ended.
boost::asio::awaitable<void> run_hub_link(net::ByteStreamHalves local, LinkParams params);

// The meter's view of a hub link: its path becomes "hub", then the request
// pump (local → link) and the reply pump (link → local) run at once, each
// with the meter, until both have ended. Logs "Metered RPC link closed" with
// `up` and `down` as "Some(<bytes>)", or "None" for a pump that failed.
boost::asio::awaitable<std::pair<stream::PumpResult, stream::PumpResult>> pipe_metered_link(
    net::ByteStreamHalves local, net::WebSocket link, std::shared_ptr<stream::LinkStats> stats);

}  // namespace velnor::node::pool::dispatch
