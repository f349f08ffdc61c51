// The local API's routes that answer from the hub. Three pass a local
// caller's request on to the hub, signed with the node's identity (the
// loomvale-sig header) so that the hub knows which node asks, and give the
// hub's answer back nearly untouched: its status and body bytes, always as
// "application/json". The fourth, the model list, names the model the
// pool serves, from the route the hub gives.
//
//   auto answer = co_await signed_hub_request(hub, HubRequest{"GET", "/pool/v1/credits", ""});
//
// Nothing is logged here; every request signs anew and asks the hub anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "pool/local_api/route.hpp"
#include "pool/local_api/router.hpp"
#include "protocol/json_value.hpp"
#include "protocol/routes.hpp"

namespace velnor::node::pool::local_api {

inline constexpr std::string_view kHubCreditsPath = "/pool/v1/credits";
inline constexpr std::string_view kHubAskPath = "/v1/ask";
// How long a pass-through request may take, answer included; it replaces the
// hub client's whole-request limit, while its connect limit still applies.
inline constexpr std::chrono::milliseconds kPassThroughTimeout{1'800'000};

// "/pool/v1/balance/{node id}": the node's balance, never the wallet's.
std::string hub_balance_path(std::string_view node_id);

// A request for the hub: the path begins with a slash and carries the query
// when there is one; the body goes as it is.
struct HubRequest {
    std::string method;
    std::string path;
    std::string body;
};

// The HTTP request: "{hub}{path}", "content-type: application/json" and
// the loomvale-sig header signed at `unix_secs`, the hub client's connect
// limit and `timeout` for the whole request.
net::HttpRequest signed_hub_http_request(const HubCaller& hub, const HubRequest& request,
                                         std::uint64_t unix_secs,
                                         std::chrono::milliseconds timeout);

// The hub's status and body, as "application/json", when an answer came
// whole; else 502 with the message error "hub unreachable: {}" when none
// came (no connection, no complete answer head in time), or "hub answer
// cut: {}" when its body broke off or did not come in time.
LocalAnswer pass_through_answer(const Result<net::HttpResponse, net::HttpError>& answer);

// Signs and sends the request on the blocking pool and gives the local answer.
boost::asio::awaitable<LocalAnswer> signed_hub_request(
    HubCaller hub, HubRequest request, std::chrono::milliseconds timeout = kPassThroughTimeout);

// The OpenAI-style list of the one model the route serves, owned by
// "velnor-pool", with its context length.
json::Value model_list_json(const protocol::Route& route);

// ---- Handlers ---------------------------------------------------------------------------

// GET "/credits" (and HEAD): no body is read.
boost::asio::awaitable<LocalAnswer> get_credits(HubCaller hub, LocalRequest request);

// GET "/balance" (and HEAD): no body is read.
boost::asio::awaitable<LocalAnswer> get_balance(HubCaller hub, LocalRequest request);

// POST "/network/ask": the router reads the body whole first, whatever its
// content type; it goes to the hub byte for byte.
boost::asio::awaitable<LocalAnswer> network_ask(HubCaller hub, LocalRequest request);

// GET "/v1/models" (and HEAD): no body is read. The ordinary route, cached
// or asked anew; a failed lookup answers as route_failure_response does.
boost::asio::awaitable<LocalAnswer> list_models(RouteLookup lookup, LocalRequest request);

}  // namespace velnor::node::pool::local_api
