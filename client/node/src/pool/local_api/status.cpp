/*
 * Answers the status request by awaiting the document built from the given sources and sending it
 * with status 200; the request itself is not looked at.
 */
#include "pool/local_api/status.hpp"

#include "pool/local_api/errors.hpp"
#include "pool/local_api/status_document.hpp"

namespace velnor::node::pool::local_api {

boost::asio::awaitable<LocalAnswer> get_status(StatusSources sources, LocalRequest request) {
    (void)request;
    auto building = build_status_document(std::move(sources));
    const json::Value document = co_await std::move(building);
    co_return json_answer(200, document);
}

}  // namespace velnor::node::pool::local_api
