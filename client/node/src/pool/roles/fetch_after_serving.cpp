#include "pool/roles/fetch_after_serving.hpp"

namespace velnor::node::pool::roles {

boost::asio::awaitable<void> fetch_after_serving(protocol::ModelSpec, runtime::CancellationToken,
                                                 std::shared_ptr<models::ModelStore>,
                                                 std::chrono::steady_clock::duration) {
    co_return;
}

void spawn_fetch_after_serving(const SessionContext&, protocol::ModelSpec,
                               runtime::CancellationToken) {}

}  // namespace velnor::node::pool::roles
