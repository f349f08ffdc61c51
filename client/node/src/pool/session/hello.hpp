// What the node tells the hub about itself: the signed hello that answers
// the challenge, and the lending report that follows every change.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "pool/session/session_context.hpp"
#include "protocol/to_hub.hpp"

namespace velnor::node::pool {

// The hello for the challenge's `nonce`. It also settles the RPC host the
// roles of this session advertise (a private address towards the hub, else
// the loopback one), and reads the store's models and free space off the
// event threads.
boost::asio::awaitable<protocol::ToHub::Hello> build_hello(SessionContext& sctx, std::string nonce);

// The node's lending now: lending only with engines, the lending setting on
// and nothing pausing it.
protocol::ToHub::Lending read_lending(const SessionContext& sctx);

}  // namespace velnor::node::pool
