#include "pool/local_api/passthrough.hpp"

#include "pool/local_api/errors.hpp"

namespace velnor::node::pool::local_api {

boost::asio::awaitable<LocalAnswer> get_credits(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request) {
    (void)ctx;
    (void)request;
    co_return empty_answer(501);
}

boost::asio::awaitable<LocalAnswer> get_balance(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request) {
    (void)ctx;
    (void)request;
    co_return empty_answer(501);
}

boost::asio::awaitable<LocalAnswer> network_ask(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request) {
    (void)ctx;
    (void)request;
    co_return empty_answer(501);
}

boost::asio::awaitable<LocalAnswer> list_models(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request) {
    (void)ctx;
    (void)request;
    co_return empty_answer(501);
}

}  // namespace velnor::node::pool::local_api
