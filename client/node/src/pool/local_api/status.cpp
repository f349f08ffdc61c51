#include "pool/local_api/status.hpp"

#include "pool/local_api/errors.hpp"

namespace velnor::node::pool::local_api {

boost::asio::awaitable<LocalAnswer> get_status(std::shared_ptr<PoolContext> ctx,
                                               LocalRequest request) {
    (void)ctx;
    (void)request;
    co_return empty_answer(501);
}

}  // namespace velnor::node::pool::local_api
