// Chat and text completions from programs on this machine, answered by the
// pool: the request goes to the head of the copy that serves the pool's
// model (this node's own head engine, or a remote head over an "api" link)
// and the answer is relayed back as it arrives.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "pool/context.hpp"
#include "pool/local_api/router.hpp"

namespace velnor::node::pool::local_api {

// POST "/v1/chat/completions" and POST "/v1/completions" (the router reads
// the body whole first).
boost::asio::awaitable<LocalAnswer> chat_completions(std::shared_ptr<PoolContext> ctx,
                                                     LocalRequest request);

}  // namespace velnor::node::pool::local_api
