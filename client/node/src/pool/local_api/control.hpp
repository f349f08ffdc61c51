// The "/control/" routes: how the tray app and `velnor-node ctl` steer a
// running node (lending settings, stop, wallet, an update check now, the
// tray app's update turn and its update reports).
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "pool/host/power.hpp"
#include "pool/local_api/router.hpp"
#include "pool/node/settings.hpp"
#include "pool/node/wallet.hpp"
#include "pool/updates/update_turn.hpp"
#include "protocol/machine.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool::local_api {

// What the control routes steer. The pointers share the ownership of the
// node's context, so a request that is still running keeps them alive.
struct NodeControls {
    std::shared_ptr<SharedSettings> settings;
    // For the budgets and the pause reason a settings change answers with.
    protocol::Machine machine;
    std::uint64_t start_free_ram = 0;
    std::shared_ptr<const runtime::WatchSender<PowerState>> power;
    std::shared_ptr<const runtime::WatchSender<bool>> memory_pressure;
    // The update turn; its `updates` is the node's update state.
    TurnNode turn;
    WalletStore wallet;
    runtime::CancellationToken shutdown;
};

boost::asio::awaitable<LocalAnswer> post_settings(NodeControls controls, LocalRequest request);
boost::asio::awaitable<LocalAnswer> post_shutdown(NodeControls controls, LocalRequest request);
boost::asio::awaitable<LocalAnswer> post_update(NodeControls controls, LocalRequest request);
boost::asio::awaitable<LocalAnswer> post_update_turn(NodeControls controls, LocalRequest request);
boost::asio::awaitable<LocalAnswer> post_wallet(NodeControls controls, LocalRequest request);
boost::asio::awaitable<LocalAnswer> post_update_report(NodeControls controls, LocalRequest request);

}  // namespace velnor::node::pool::local_api
