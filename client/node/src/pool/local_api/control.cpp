#include "pool/local_api/control.hpp"

#include "base/log.hpp"
#include "pool/local_api/errors.hpp"
#include "pool/local_api/server.hpp"

namespace velnor::node::pool::local_api {

boost::asio::awaitable<LocalAnswer> post_settings(std::shared_ptr<PoolContext> ctx,
                                                  LocalRequest request) {
    (void)ctx;
    (void)request;
    co_return empty_answer(501);
}

boost::asio::awaitable<LocalAnswer> post_shutdown(std::shared_ptr<PoolContext> ctx,
                                                  LocalRequest request) {
    (void)request;
    LOG_INFO(local_api_log_target, "Shutdown requested through the local API");
    ctx->shutdown.cancel();
    json::Value body = json::Value::object();
    body.set("stopping", true);
    co_return json_answer(200, body);
}

boost::asio::awaitable<LocalAnswer> post_update(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request) {
    (void)ctx;
    (void)request;
    co_return empty_answer(501);
}

boost::asio::awaitable<LocalAnswer> post_update_turn(std::shared_ptr<PoolContext> ctx,
                                                     LocalRequest request) {
    (void)ctx;
    (void)request;
    co_return empty_answer(501);
}

boost::asio::awaitable<LocalAnswer> post_wallet(std::shared_ptr<PoolContext> ctx,
                                                LocalRequest request) {
    (void)ctx;
    (void)request;
    co_return empty_answer(501);
}

boost::asio::awaitable<LocalAnswer> post_update_report(std::shared_ptr<PoolContext> ctx,
                                                       LocalRequest request) {
    (void)ctx;
    (void)request;
    co_return empty_answer(501);
}

}  // namespace velnor::node::pool::local_api
