#include "pool/local_api/status.hpp"

#include "pool/local_api/errors.hpp"
#include "pool/local_api/status_document.hpp"

namespace velnor::node::pool::local_api {

boost::asio::awaitable<LocalAnswer> get_status(std::shared_ptr<PoolContext> ctx,
                                               LocalRequest request) {
    (void)request;
    const json::Value document = co_await build_status_document(std::move(ctx));
    co_return json_answer(200, document);
}

}  // namespace velnor::node::pool::local_api
