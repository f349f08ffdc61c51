// The "/control/" routes: how the tray app and `velnor-node ctl` steer a
// running node (lending settings, stop, wallet, an update check now, the
// tray app's update turn and its update reports).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "pool/local_api/router.hpp"
#include "pool/node/context.hpp"

namespace velnor::node::pool::local_api {

boost::asio::awaitable<LocalAnswer> post_settings(std::shared_ptr<PoolContext> ctx,
                                                  LocalRequest request);
boost::asio::awaitable<LocalAnswer> post_shutdown(std::shared_ptr<PoolContext> ctx,
                                                  LocalRequest request);
boost::asio::awaitable<LocalAnswer> post_update(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request);
boost::asio::awaitable<LocalAnswer> post_update_turn(std::shared_ptr<PoolContext> ctx,
                                                     LocalRequest request);
boost::asio::awaitable<LocalAnswer> post_wallet(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request);
boost::asio::awaitable<LocalAnswer> post_update_report(std::shared_ptr<PoolContext> ctx,
                                                       LocalRequest request);

}  // namespace velnor::node::pool::local_api
