// The local API's task. Until its routes exist, it holds its loopback port
// so that nothing else takes it and a second program sees it in use.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "pool/context.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool {

// Binds 127.0.0.1:`port` and holds it until `shutdown` is cancelled. A port
// that cannot be bound is logged and the task ends.
boost::asio::awaitable<void> serve_local_api(std::shared_ptr<PoolContext> ctx, std::uint16_t port,
                                             runtime::CancellationToken shutdown);

}  // namespace velnor::node::pool
