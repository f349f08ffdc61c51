// The offers of links that reach this node: a hub relay offered over the
// hub session, checked against the node's assignment and joined to the
// local engine RPC server ("rpc" on a worker, seeding what the head
// announces) or to the head proxy ("api" on a head).
//
//   // the hub session, for each offer of a verified `link` order:
//   runtime::spawn_task(executor, accept_hub_link(offer, offer_serving(sctx)), "hub link");
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "pool/seed/seeding_slot.hpp"
#include "protocol/assignment.hpp"
#include "runtime/locked.hpp"

namespace velnor::node::pool {
struct PoolContext;
}  // namespace velnor::node::pool

namespace velnor::node::pool::dispatch {

// What serving an offer needs of the node.
struct OfferServing {
    std::shared_ptr<PoolContext> ctx;
    std::uint16_t rpc_port = 0;  // the local engine RPC server, on 127.0.0.1
    // The running worker's seeding context; shares ownership of the record
    // that holds it.
    std::shared_ptr<const runtime::Locked<seed::SeedingSlot>> seeding;
};

// Takes one link offer of the hub: checks it against this node's assignment,
// opens the accepting websocket, and joins it to the local engine RPC server
// ("rpc" on a worker) or to the head proxy ("api" on a head). Logs every
// outcome; reports nothing.
boost::asio::awaitable<void> accept_hub_link(protocol::LinkOffer offer, OfferServing serving);

}  // namespace velnor::node::pool::dispatch
