/*
 * Finds the route to the pool's head, from a cache slot or by asking the hub. request_route picks
 * the slot of the privacy class, returns its route while fresh, and otherwise signs a request and
 * sends it on the blocking pool. route_outcome_of then only judges the answer; request_route alone
 * acts on that judgement, storing a found route, emptying both slots when the pool is unavailable,
 * and leaving them as they are after any other failure. Time comes in through a RouteClock, so
 * freshness and signing follow the clock passed in.
 */
#include "pool/local_api/route.hpp"

#include <fmt/format.h>

#include "base/unix_time.hpp"
#include "net/http_text.hpp"
#include "protocol/json.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool {

namespace {

constexpr std::string_view kOrdinaryBody = "{}";
constexpr std::string_view kTrustedBody = R"({"privacy":"trusted"})";
constexpr std::string_view kDecodeError = "error decoding response body";

class SystemRouteClock final : public RouteClock {
  public:
    std::chrono::steady_clock::time_point monotonic_now() const override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point system_now() const override {
        return std::chrono::system_clock::now();
    }
};

// The reference stays valid only as long as `lookup` shares the slot; request_route keeps its own
// copy of the lookup in its frame while it waits for the hub.
runtime::Locked<std::optional<CachedRoute>>& route_slot(const RouteLookup& lookup, bool trusted) {
    return trusted ? *lookup.trusted : *lookup.ordinary;
}

std::optional<protocol::Route> fresh_cached_route(
    const runtime::Locked<std::optional<CachedRoute>>& slot,
    std::chrono::steady_clock::time_point now) {
    // The route is copied out inside the read, so the caller keeps no reference into a slot that
    // another lookup may replace.
    return slot.read([now](const std::optional<CachedRoute>& cached) {
        return cached && route_is_fresh(*cached, now) ? std::optional(cached->route) : std::nullopt;
    });
}

net::HttpRequest route_request(const HubCaller& hub, bool trusted, std::uint64_t ts) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = hub.hub_url + std::string(kRoutePath);
    request.body = std::string(route_request_body(trusted));
    // Signs the method and body just set on the request, so both have to be in place before this
    // call.
    request.headers = route_request_headers(
        protocol::sign_request(*hub.identity, request.method, kRoutePath, request.body, ts));
    request.connect_timeout = hub.limits.connect;
    request.timeout = hub.limits.whole;
    return request;
}

RouteOutcome found_or_failed(const std::string& body) {
    auto route = json::read<protocol::Route>(body);
    // A 2xx answer that is not a route counts as Failed, not Unavailable, and so does not empty
    // the cache.
    if (!route)
        return {RouteOutcome::Failed{
            fmt::format("{}: {}", kDecodeError, route.error().text_with_path())}};
    return {RouteOutcome::Found{std::move(*route)}};
}

RouteOutcome unavailable(const std::string* body) {
    if (body == nullptr)
        return {RouteOutcome::Unavailable{}};
    // The 503 alone decides the outcome; a body that is no pool status merely leaves the status
    // out.
    auto status = json::read<protocol::PoolStatus>(*body);
    if (!status)
        return {RouteOutcome::Unavailable{}};
    return {RouteOutcome::Unavailable{std::move(*status)}};
}

RouteOutcome hub_answered(int status, const std::string& body_text) {
    const auto code = static_cast<unsigned>(status);
    return {RouteOutcome::Failed{
        fmt::format("hub answered {} {}: {}", code, net::http_reason_phrase(code), body_text)}};
}

}  // namespace

const RouteClock& system_route_clock() {
    // Built on first use and kept until the program ends, so the default argument of request_route
    // can be held by reference across a wait.
    static const SystemRouteClock clock;
    return clock;
}

bool route_is_fresh(const CachedRoute& cached, std::chrono::steady_clock::time_point now) {
    // The cast drops the fraction: a route stored 29.9 s ago counts as 29 and is still served, one
    // stored 30 s ago is not.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - cached.stored);
    return age.count() <= kRouteMaxAgeSecs;
}

std::string_view route_request_body(bool trusted) {
    return trusted ? kTrustedBody : kOrdinaryBody;
}

std::vector<net::HttpHeader> route_request_headers(const protocol::RequestSignature& signature) {
    return {
        {"content-type", "application/json"},
        {"x-velnor-node", signature.node_id},
        {"x-velnor-ts", std::to_string(signature.ts)},
        {"x-velnor-nonce", signature.nonce},
        {"x-velnor-sig", signature.sig},
    };
}

RouteOutcome route_outcome_of(const Result<net::HttpResponse, net::HttpError>& answer) {
    if (!answer) {
        const net::HttpError& error = answer.error();
        // With an answer's head in, only its body failed: a 503 still says
        // the pool is unavailable, and another status is still reported,
        // with an empty body.
        if (error.status == 503)
            return unavailable(nullptr);
        if (error.status != 0 && (error.status < 200 || error.status > 299))
            return hub_answered(error.status, "");
        // Reached without any status, or when the body of a 2xx answer was lost: a 200 that broke
        // off gives the client's error text, not "hub answered 200".
        return {RouteOutcome::Failed{error.text()}};
    }
    const net::HttpResponse& response = *answer;
    if (response.status >= 200 && response.status <= 299)
        return found_or_failed(response.body);
    if (response.status == 503)
        return unavailable(&response.body);
    return hub_answered(response.status, net::http_body_text(response));
}

void clear_cached_routes(const RouteLookup& lookup) {
    lookup.ordinary->set(std::nullopt);
    lookup.trusted->set(std::nullopt);
}

boost::asio::awaitable<RouteOutcome> request_route(RouteLookup lookup, bool refresh, bool trusted,
                                                   const RouteClock& clock) {
    auto& slot = route_slot(lookup, trusted);
    if (!refresh) {
        // No lock is held from this read to the store below, so two lookups that miss together
        // both ask the hub, and the later one to finish sets the slot.
        if (auto cached = fresh_cached_route(slot, clock.monotonic_now()))
            co_return RouteOutcome{RouteOutcome::Found{std::move(*cached)}};
    }
    const net::HttpRequest request =
        route_request(lookup.hub, trusted, unix_secs_at(clock.system_now()));
    auto job = [request] { return net::http_send(request); };
    const auto answer = co_await runtime::run_blocking(job);
    RouteOutcome outcome = route_outcome_of(answer);
    // The age counts from the arrival of the answer, as the clock is read again after the wait.
    // Failed matches neither branch: even after a refresh that failed, the earlier route stays and
    // may be served to a later lookup while it is fresh.
    if (const auto* found = std::get_if<RouteOutcome::Found>(&outcome.value))
        slot.set(CachedRoute{found->route, clock.monotonic_now()});
    else if (std::holds_alternative<RouteOutcome::Unavailable>(outcome.value))
        clear_cached_routes(lookup);
    co_return outcome;
}

}  // namespace velnor::node::pool
