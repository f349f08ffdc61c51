// The worker's side of direct links: every connection that arrives on the
// node's QUIC endpoint is checked against the gate (p2p_node.hpp), and every
// stream of an admitted connection is joined to the local RPC server through
// the command stream server, which seeds the tensors the head announces.
//
//   runtime::spawn(executor, p2p_accept_loop(p2p), "p2p accept");
//   co_await p2p->endpoint->close();                // ends the loop
//
// Nothing here reports to its starter: outcomes are logged, or sent to the
// peer as a close code (0 "not a worker", 1 "not your worker", 2 "gate
// changed").
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/byte_stream.hpp"
#include "pool/p2p/p2p_node.hpp"
#include "pool/quic/endpoint.hpp"

namespace velnor::node::pool::dispatch {

// Starts accept_direct_link for each incoming connection, without waiting
// for it; ends when the endpoint is closed.
boost::asio::awaitable<void> p2p_accept_loop(std::shared_ptr<p2p::P2pNode> p2p);

// Completes the handshake, admits the connection when the gate's head opened
// it with the RPC protocol, then serves each stream the head opens while the
// gate still names the generation and head it was admitted under.
boost::asio::awaitable<void> accept_direct_link(quic::Connection incoming,
                                                std::shared_ptr<p2p::P2pNode> p2p);

// Joins one stream to the RPC server on 127.0.0.1 at `rpc_port` until both
// directions have ended. Logs "Direct link: engine not reachable" when
// nothing listens there, else "Direct RPC stream served".
boost::asio::awaitable<void> serve_direct_rpc_stream(
    net::ByteStreamHalves stream, std::shared_ptr<const seed::SeedContext> seeder,
    std::uint16_t rpc_port);

}  // namespace velnor::node::pool::dispatch
