// Which node heads the copy that serves the pool's model: the hub says so in
// answer to a signed POST "/pool/v1/route", and the answer is kept for a
// little under half a minute, one slot per privacy class (ordinary and
// trusted, in the node's context). For the local API: a completion goes to
// that head, and the model list names the model it serves.
//
//   auto outcome = co_await request_route(lookup, /*refresh=*/false, /*trusted=*/false);
//
// Nothing is logged here: the callers decide what to answer and log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "pool/node/context.hpp"
#include "protocol/identity.hpp"
#include "protocol/routes.hpp"
#include "runtime/locked.hpp"

namespace velnor::node::pool {

inline constexpr std::string_view kRoutePath = "/pool/v1/route";
// A cached route is served while its age in whole seconds is at most this.
inline constexpr std::int64_t kRouteMaxAgeSecs = 29;

// What a signed request to the hub needs of the node. The key shares the
// ownership of the node's context, so it lives as long as the request.
struct HubCaller {
    std::string hub_url;  // without trailing slashes
    std::shared_ptr<const protocol::SigningKey> identity;
    HubRequestLimits limits;
    std::string node_id;
};

// The route lookup: the hub it asks and the slot of each privacy class, both
// sharing the ownership of the node's context.
struct RouteLookup {
    HubCaller hub;
    std::shared_ptr<runtime::Locked<std::optional<CachedRoute>>> ordinary;
    std::shared_ptr<runtime::Locked<std::optional<CachedRoute>>> trusted;
};

struct RouteOutcome {
    // The head to go to, from the cache or from the hub.
    struct Found {
        protocol::Route route;
        bool operator==(const Found&) const = default;
    };
    // Why no route came: the HTTP client's text for a transport failure or
    // an unreadable answer, or "hub answered {status}: {body}".
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    // The hub answered 503: the pool serves nothing now. Its pool status when
    // the body was one.
    struct Unavailable {
        std::optional<protocol::PoolStatus> status;
        bool operator==(const Unavailable&) const = default;
    };

    std::variant<Found, Failed, Unavailable> value;
    bool operator==(const RouteOutcome&) const = default;
};

// Where a lookup reads the time: the monotonic clock ages the cached
// routes, the system clock stamps the signed request. Tests move both.
class RouteClock {
  public:
    virtual ~RouteClock() = default;
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
    virtual std::chrono::system_clock::time_point system_now() const = 0;
};

// The process's own clocks.
const RouteClock& system_route_clock();

// ---- Decisions ------------------------------------------------------------------

// Whether a cached route may still be served at `now`.
bool route_is_fresh(const CachedRoute& cached, std::chrono::steady_clock::time_point now);

// `{"privacy":"trusted"}` for the trusted class, `{}` otherwise.
std::string_view route_request_body(bool trusted);

// "content-type", "x-velnor-node", "x-velnor-ts", "x-velnor-nonce" and
// "x-velnor-sig", in this order.
std::vector<net::HttpHeader> route_request_headers(const protocol::RequestSignature& signature);

// What the hub's answer, or the failure to get one, means. The caller
// stores a Found route and empties both slots for Unavailable.
RouteOutcome route_outcome_of(const Result<net::HttpResponse, net::HttpError>& answer);

// ---- The lookup -------------------------------------------------------------------

// Empties the ordinary route slot, then the trusted one, so that the next
// lookup of either class asks the hub.
void clear_cached_routes(const RouteLookup& lookup);

// The route for the class asked for: the cached one while it is fresh
// (unless `refresh`), else the hub's, which then replaces the cached one.
// No time limit of its own: the hub request limits bound it.
boost::asio::awaitable<RouteOutcome> request_route(RouteLookup lookup, bool refresh, bool trusted,
                                                   const RouteClock& clock = system_route_clock());

}  // namespace velnor::node::pool
