#include "pool/run.hpp"

namespace velnor::node::pool {

// The hub session, engines and local API are not part of this build yet:
// pool mode holds until it is told to stop.
boost::asio::awaitable<Status<AppError>> run_pool_node(const config::NodeConfig&,
                                                       runtime::CancellationToken shutdown) {
    co_await shutdown.wait();
    co_return Ok{};
}

}  // namespace velnor::node::pool
