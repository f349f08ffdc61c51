#include "pool/local_api/completions.hpp"

#include "pool/local_api/errors.hpp"

namespace velnor::node::pool::local_api {

boost::asio::awaitable<LocalAnswer> chat_completions(std::shared_ptr<PoolContext> ctx,
                                                     LocalRequest request) {
    (void)ctx;
    (void)request;
    co_return empty_answer(501);
}

}  // namespace velnor::node::pool::local_api
