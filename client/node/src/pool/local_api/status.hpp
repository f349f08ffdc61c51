// The status document: what the tray app and `ctl status` show of the
// running node (lending, budgets, the engine and hub link, the pool, the
// update status, logs).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "pool/local_api/router.hpp"
#include "pool/local_api/status_document.hpp"

namespace velnor::node::pool::local_api {

// GET "/status" (and HEAD): no body is read.
boost::asio::awaitable<LocalAnswer> get_status(StatusSources sources, LocalRequest request);

}  // namespace velnor::node::pool::local_api
