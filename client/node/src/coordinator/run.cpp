#include "coordinator/run.hpp"

namespace velnor::node::coordinator {

// The coordinator protocol is not part of this build yet: the mode idles
// until it is told to stop.
boost::asio::awaitable<Status<AppError>> run_coordinator_node(const config::NodeConfig&,
                                                              runtime::CancellationToken shutdown) {
    co_await shutdown.wait();
    co_return Ok{};
}

}  // namespace velnor::node::coordinator
