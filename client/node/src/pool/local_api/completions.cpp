/*
 * Sends a completion request to the head that the route names and returns its answer, in at most
 * two attempts. Each attempt looks up a route, then takes the path of this node's own engine or
 * the remote path. Both paths report through an optional answer: a value ends the request, while
 * empty means that the cached routes were cleared and the loop should ask again.
 */
#include "pool/local_api/completions.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "pool/head/proxy.hpp"
#include "pool/local_api/errors.hpp"
#include "pool/local_api/remote_head.hpp"
#include "pool/local_api/route.hpp"
#include "pool/local_api/server.hpp"
#include "protocol/json_read.hpp"
#include "protocol/json_value.hpp"

namespace velnor::node::pool::local_api {

namespace asio = boost::asio;

namespace {

// The first attempt accepts a cached route and the second asks for a refreshed one, so a stale
// route costs one more lookup and not an endless loop.
constexpr int kAttempts = 2;

// The last member of that name, when the body is a JSON object that has one.
std::optional<json::Value> last_member(std::string_view body, std::string_view key) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    json::Object& members = parsed->as_object();
    // Walks from the back so that a repeated key counts by its last value: with "stream" given as
    // false and then as true, the walk meets true first.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key)
            return std::move(it->value);
    }
    return std::nullopt;
}

// What one attempt came to: an answer for the caller, or another attempt.
using Attempt = std::optional<LocalAnswer>;

asio::awaitable<Attempt> answer_from_own_head(const CompletionSources& sources,
                                              const protocol::Route& route,
                                              const CompletionRequest& request) {
    auto head = sources.head->get();
    // A route of generation 7 does not fit an engine of generation 8, nor does it fit a node
    // without an engine.
    if (!head || head->generation != route.generation) {
        // The route is older (or newer) than this node's engine: ask again.
        clear_cached_routes(sources.routes);
        co_return std::nullopt;
    }
    auto answering =
        head::answer_from_head_engine(std::move(head), request.path, request.accept, request.body);
    co_return co_await std::move(answering);
}

asio::awaitable<Attempt> answer_from_remote(const CompletionSources& sources, protocol::Route route,
                                            const CompletionRequest& request, bool last) {
    // The caller keeps its own route, as this coroutine was given a copy that it can move on.
    auto forwarding = answer_from_remote_head(sources, std::move(route), request);
    auto answered = co_await std::move(forwarding);
    if (answered)
        co_return std::move(*answered);
    // A forwarder fault is answered at once on either attempt. What falls through to the refresh
    // below is a link failure on the first attempt that was no timeout.
    const RemoteFailure& failure = answered.error();
    if (failure.kind == RemoteFailure::Kind::forwarder)
        co_return pool_error_response(502, "local forwarder: " + failure.text);
    // The head may still be working on it: another attempt would only
    // double the load on it and the caller's wait.
    if (last || failure.kind == RemoteFailure::Kind::timed_out)
        co_return pool_error_response(502, "pool head: " + failure.text);
    LOG_WARN(local_api_log_target, "Head link failed; refreshing route",
             log::kv("error", failure.text));
    // Both must go before the retry: the cached routes, and the forwarder, which is shared by
    // requests to the same head and could carry the retry over the failed link.
    clear_cached_routes(sources.routes);
    co_await drop_local_forwarder(*sources.forwarder);
    co_return std::nullopt;
}

}  // namespace

bool wants_trusted_privacy(std::string_view body) {
    const auto privacy = last_member(body, "privacy");
    return privacy && privacy->is_string() && privacy->as_string() == "trusted";
}

bool wants_stream(std::string_view body) {
    // The type is checked before the value is read, so the string "true" or the number 1 counts as
    // not streamed.
    const auto stream = last_member(body, "stream");
    return stream && stream->is_bool() && stream->as_bool();
}

asio::awaitable<LocalAnswer> chat_completions(CompletionSources sources, LocalRequest request) {
    // Both flags are read before the body is moved into the completion below; afterwards the
    // request no longer holds it.
    const bool trusted = wants_trusted_privacy(request.body);
    const bool streamed = wants_stream(request.body);
    CompletionRequest completion{std::string(request.path()), std::nullopt, std::move(request.body),
                                 streamed};
    if (const auto accept = request.header("accept"))
        completion.accept = std::string(*accept);

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto looking = request_route(sources.routes, /*refresh=*/attempt > 0, trusted);
        const RouteOutcome outcome = co_await std::move(looking);
        if (const auto* failed = std::get_if<RouteOutcome::Failed>(&outcome.value))
            co_return route_failure_response(*failed);
        if (const auto* unavailable = std::get_if<RouteOutcome::Unavailable>(&outcome.value))
            co_return route_failure_response(*unavailable);
        // The two checks above must come first, as std::get throws when the outcome holds another
        // alternative. The reference is good for this round of the loop only.
        const protocol::Route& route = std::get<RouteOutcome::Found>(outcome.value).route;

        Attempt answered;
        if (route.head == sources.routes.hub.node_id) {
            auto answering = answer_from_own_head(sources, route, completion);
            answered = co_await std::move(answering);
        } else {
            auto answering =
                answer_from_remote(sources, route, completion, attempt + 1 == kAttempts);
            answered = co_await std::move(answering);
        }
        if (answered)
            co_return std::move(*answered);
    }
    // The last remote attempt turns each failure into an answer, so getting here means that the
    // second route named this node and its engine did not match.
    co_return pool_error_response(503, head_unavailable);
}

}  // namespace velnor::node::pool::local_api
