/*
 * Puts a local caller's question to the hub and turns the outcome into a local answer. The
 * credits, balance and ask handlers each fill a HubRequest and hand it to signed_hub_request,
 * which signs it, sends it on the blocking pool and lets pass_through_answer map the result, so
 * that failures take the same path for all three. The model list goes through request_route
 * instead and builds its JSON from the route found. No state is kept here between calls; the only
 * cache involved is the route lookup's.
 */
#include "pool/local_api/passthrough.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/unix_time.hpp"
#include "pool/local_api/errors.hpp"
#include "pool/local_api/route.hpp"
#include "protocol/identity.hpp"
#include "protocol/json.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool::local_api {

namespace {

constexpr unsigned kBadGateway = 502;
constexpr std::string_view kBodyError = "error decoding response body";

// What went wrong with an answer's body: too large, or it broke off or
// stopped coming.
std::string body_error_text(const net::HttpError& error) {
    // Only the size failure keeps the client's own text; every other kind is reduced to the one
    // fixed phrase.
    if (error.kind == net::HttpErrorKind::too_large)
        return error.text();
    return std::string(kBodyError);
}

}  // namespace

std::string hub_balance_path(std::string_view node_id) {
    return fmt::format("/pool/v1/balance/{}", node_id);
}

net::HttpRequest signed_hub_http_request(const HubCaller& hub, const HubRequest& request,
                                         std::uint64_t unix_secs,
                                         std::chrono::milliseconds timeout) {
    net::HttpRequest out;
    out.method = request.method;
    out.url = fmt::format("{}{}", hub.hub_url, request.path);
    // The signature covers the path alone, not the full URL, and is made from the same method,
    // path and body that are sent. Changing one of them after this point would leave a signature
    // that no longer matches the request.
    out.headers = {
        {"content-type", "application/json"},
        {"loomvale-sig", protocol::sign_header_v1(*hub.identity, request.method, request.path,
                                                  request.body, unix_secs)},
    };
    out.body = request.body;
    out.connect_timeout = hub.limits.connect;
    out.timeout = timeout;
    return out;
}

LocalAnswer pass_through_answer(const Result<net::HttpResponse, net::HttpError>& answer) {
    if (!answer) {
        const net::HttpError& error = answer.error();
        // A status means the answer's head was in: only its body failed.
        if (error.status == 0)
            return message_error_response(kBadGateway,
                                          fmt::format("hub unreachable: {}", error.text()));
        // The status that did arrive is dropped: a 200 whose body broke off is answered as 502
        // with "hub answer cut: error decoding response body".
        return message_error_response(kBadGateway,
                                      fmt::format("hub answer cut: {}", body_error_text(error)));
    }
    LocalAnswer out;
    // An answer that came whole is no failure here, whatever its status: a 404 from the hub
    // reaches the caller as 404, not as 502. The hub's other headers are left behind.
    out.status = static_cast<unsigned>(answer->status);
    out.headers.push_back({"content-type", "application/json"});
    out.body = answer->body;
    return out;
}

boost::asio::awaitable<LocalAnswer> signed_hub_request(HubCaller hub, HubRequest request,
                                                       std::chrono::milliseconds timeout) {
    // The job owns the finished request, so it needs nothing from this coroutine's frame while it
    // runs on another thread. The time is read and signed here, before the job is queued, so a
    // wait for a free thread counts towards the signature's age.
    auto job = [http = signed_hub_http_request(hub, request, unix_now(), timeout)] {
        return net::http_send(http);
    };
    const auto answer = co_await runtime::run_blocking(job);
    co_return pass_through_answer(answer);
}

json::Value model_list_json(const protocol::Route& route) {
    json::Value model = json::Value::object();
    model.append("context_length", route.context);
    model.append("id", route.model_id);
    model.append("name", route.model_name);
    model.append("object", "model");
    model.append("owned_by", "velnor-pool");
    json::Value data = json::Value::array();
    data.push_back(std::move(model));
    json::Value out = json::Value::object();
    out.append("data", std::move(data));
    out.append("object", "list");
    return out;
}

// (Each coroutine is a named object before it is awaited: g++ 12 destroys a
// temporary argument of a coroutine twice when it is built in the statement
// that awaits it.)
boost::asio::awaitable<LocalAnswer> get_credits(HubCaller hub, LocalRequest request) {
    (void)request;
    // The method is fixed, so a local HEAD also asks the hub with a signed GET.
    HubRequest credits{"GET", std::string(kHubCreditsPath), ""};
    auto asking = signed_hub_request(std::move(hub), std::move(credits));
    co_return co_await std::move(asking);
}

boost::asio::awaitable<LocalAnswer> get_balance(HubCaller hub, LocalRequest request) {
    (void)request;
    // The path has to be built before the next statement, which moves `hub` and its node id away.
    HubRequest balance{"GET", hub_balance_path(hub.node_id), ""};
    auto asking = signed_hub_request(std::move(hub), std::move(balance));
    co_return co_await std::move(asking);
}

boost::asio::awaitable<LocalAnswer> network_ask(HubCaller hub, LocalRequest request) {
    // Only the body is taken from the caller; path and method are fixed, so a query on the local
    // request is not sent on.
    HubRequest ask{"POST", std::string(kHubAskPath), std::move(request.body)};
    auto asking = signed_hub_request(std::move(hub), std::move(ask));
    co_return co_await std::move(asking);
}

boost::asio::awaitable<LocalAnswer> list_models(RouteLookup lookup, LocalRequest request) {
    (void)request;
    // Without a refresh the list may come from a cached route, and so may trail a change of model
    // by up to kRouteMaxAgeSecs.
    auto looking = request_route(std::move(lookup), /*refresh=*/false, /*trusted=*/false);
    const RouteOutcome outcome = co_await std::move(looking);
    if (const auto* found = std::get_if<RouteOutcome::Found>(&outcome.value))
        co_return json_answer(200, model_list_json(found->route));
    if (const auto* failed = std::get_if<RouteOutcome::Failed>(&outcome.value))
        co_return route_failure_response(*failed);
    // With the two other alternatives ruled out, std::get cannot throw; a fourth alternative in
    // RouteOutcome would need its own branch before this line.
    co_return route_failure_response(std::get<RouteOutcome::Unavailable>(outcome.value));
}

}  // namespace velnor::node::pool::local_api
