// The head's side of direct links: an "rpc" link task first tries to carry
// its engine connection over a QUIC stream to the worker, on the cached
// connection to that worker or a new one, and hands the connection back for
// the hub when there is no direct path.
//
//   auto back = co_await try_direct_link(std::move(local), p2p, worker_addr, meter);
//   if (!back) co_return;                            // carried directly
//   ... open the hub link with *back ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "pool/p2p/p2p_node.hpp"
#include "pool/quic/endpoint.hpp"
#include "pool/stream/link_stats.hpp"

namespace velnor::node::pool::p2p {

inline constexpr std::string_view kDirectConnectTimedOut = "direct connect timed out";

// Why a series of direct connect attempts gave up.
struct DirectFailure {
    std::uint32_t attempts = 0;  // how many were made
    std::string error;           // the last attempt's error text
};

// A live connection to the peer: the cached one, or a new one (logged as
// "Direct link up" and cached). direct_attempts_for decides how many
// attempts are made; each takes the cached connection if one is live, else
// connects under `attempt_deadline`, with `attempt_pause` between attempts.
// `p2p` and `peer` must outlive the wait.
boost::asio::awaitable<Result<quic::Connection, DirectFailure>> connect_direct(
    P2pNode& p2p, const quic::EndpointAddr& peer);

// Carries `local` over a new stream on a direct connection to the peer until
// both directions have ended, and gives none; or gives `local` back, unread,
// when no connection or no stream was had. A failed series of attempts is
// recorded for the peer; a connection clears its record; a refused stream
// forgets the cached connection. `stats` (may be null) takes the path
// labels and round-trip time of a direct stream and meters its pumps.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> try_direct_link(
    boost::asio::ip::tcp::socket local, std::shared_ptr<P2pNode> p2p, quic::EndpointAddr peer,
    std::shared_ptr<stream::LinkStats> stats);

}  // namespace velnor::node::pool::p2p
