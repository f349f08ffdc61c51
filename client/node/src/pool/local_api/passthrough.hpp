// Routes answered by the hub: the signed requests for credits, the balance
// and the network's question box, passed through; and the model list, from
// the route lookup.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "pool/context.hpp"
#include "pool/local_api/router.hpp"

namespace velnor::node::pool::local_api {

// GET "/credits" (and HEAD): no body is read.
boost::asio::awaitable<LocalAnswer> get_credits(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request);

// GET "/balance" (and HEAD): no body is read.
boost::asio::awaitable<LocalAnswer> get_balance(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request);

// POST "/network/ask": the router reads the body whole first, whatever its
// content type.
boost::asio::awaitable<LocalAnswer> network_ask(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request);

// GET "/v1/models" (and HEAD): no body is read.
boost::asio::awaitable<LocalAnswer> list_models(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request);

}  // namespace velnor::node::pool::local_api
