/*
 * Decides which handler answers a request to the local API and gives it what it needs.
 * LocalRouter::answer checks in a fixed order: the caller's host and origin, the path, the method,
 * the content type, then the body; the first check that fails settles the answer, and the handler
 * is called only when all have passed. The routes are plain table entries, so what a path accepts
 * is changed in kRoutes and not in the checks. The router shares the ownership of the context, but
 * only views its table.
 */
#include "pool/local_api/router.hpp"

#include <array>
#include <string>
#include <utility>

#include "pool/head/proxy.hpp"
#include "pool/local_api/body_reader.hpp"
#include "pool/local_api/completions.hpp"
#include "pool/local_api/control.hpp"
#include "pool/local_api/errors.hpp"
#include "pool/local_api/guard.hpp"
#include "pool/local_api/passthrough.hpp"
#include "pool/local_api/sources.hpp"
#include "pool/local_api/status.hpp"

namespace velnor::node::pool::local_api {

namespace {

// The wiring: each route gives its handler the record of its family, built
// from the context for this one request.
constexpr std::array<Route, 13> kRoutes = {{
    {"POST", "/v1/chat/completions",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         return chat_completions(completion_sources(ctx), std::move(request));
     },
     BodyUse::whole},
    {"POST", "/v1/completions",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         // The same handler as for the chat path; the request keeps its target, so the handler can
         // still tell which of the two was called.
         return chat_completions(completion_sources(ctx), std::move(request));
     },
     BodyUse::whole},
    {"GET", "/v1/models",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         // list_models takes both arguments by value, so they live in its own coroutine frame
         // after this lambda has returned and its parameters are gone.
         return list_models(route_lookup(ctx), std::move(request));
     },
     BodyUse::none},
    {"GET", "/status",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         return get_status(status_sources(ctx), std::move(request));
     },
     BodyUse::none},
    {"GET", "/credits",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         return get_credits(hub_caller(ctx), std::move(request));
     },
     BodyUse::none},
    {"GET", "/balance",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         return get_balance(hub_caller(ctx), std::move(request));
     },
     BodyUse::none},
    {"POST", "/network/ask",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         return network_ask(hub_caller(ctx), std::move(request));
     },
     BodyUse::whole},
    {"POST", "/control/settings",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         // With BodyUse::json a request of another content type is answered with 415 and never
         // gets here.
         return post_settings(node_controls(ctx), std::move(request));
     },
     BodyUse::json},
    {"POST", "/control/shutdown",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         // With BodyUse::none the router does not read a body, so the handler finds an empty one
         // even if the caller sent something.
         return post_shutdown(node_controls(ctx), std::move(request));
     },
     BodyUse::none},
    {"POST", "/control/update",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         return post_update(node_controls(ctx), std::move(request));
     },
     BodyUse::none},
    {"POST", "/control/update-turn",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         return post_update_turn(node_controls(ctx), std::move(request));
     },
     BodyUse::json},
    {"POST", "/control/wallet",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         return post_wallet(node_controls(ctx), std::move(request));
     },
     BodyUse::json},
    {"POST", "/control/update-report",
     [](std::shared_ptr<PoolContext> ctx, LocalRequest request) {
         return post_update_report(node_controls(ctx), std::move(request));
     },
     BodyUse::json},
}};

// HEAD is accepted wherever GET is, without an entry of its own. It does not fit a POST route:
// HEAD on "/network/ask" gets 405.
bool method_fits(const Route& route, std::string_view method) {
    return route.method == method || (route.method == "GET" && method == "HEAD");
}

// 405 names the methods the path takes.
LocalAnswer method_not_allowed(std::span<const Route> routes, std::string_view path) {
    // Collected over all entries of the path, in table order: a POST to "/status" is told
    // "GET,HEAD", a GET to "/control/wallet" is told "POST".
    std::string allow;
    for (const Route& route : routes) {
        if (route.path != path)
            continue;
        if (!allow.empty())
            allow += ",";
        allow += route.method;
        if (route.method == "GET")
            allow += ",HEAD";
    }
    LocalAnswer answer = empty_answer(405);
    answer.headers.push_back({"allow", std::move(allow)});
    return answer;
}

}  // namespace

std::string_view LocalRequest::path() const {
    return head::target_path(target);
}

std::span<const Route> local_routes() {
    return kRoutes;
}

// Only the span is stored, so a table passed in must outlive the router; kRoutes does, being
// static.
LocalRouter::LocalRouter(std::shared_ptr<PoolContext> ctx, std::span<const Route> routes)
    : ctx_(std::move(ctx)), routes_(routes) {}

boost::asio::awaitable<net::ServerAnswer> LocalRouter::answer(const net::ServerRequest& request,
                                                              net::RequestBody& body) {
    // Comes before the path lookup, so a refused caller gets 403 whether or not the path exists.
    if (!admits_loopback_caller(request.header("host"), request.header("origin")))
        co_return plain_text_answer(403, guard_refusal);

    const std::string_view path = head::target_path(request.target);
    const Route* found = nullptr;
    bool path_known = false;
    for (const Route& route : routes_) {
        if (route.path != path)
            continue;
        // Remembered apart from `found` to tell 405 from 404. The loop goes on when the method
        // does not fit, since a later entry may take the same path with another method.
        path_known = true;
        if (method_fits(route, request.method)) {
            found = &route;
            break;
        }
    }
    if (!found)
        co_return path_known ? method_not_allowed(routes_, path) : empty_answer(404);

    // The handler gets its own copy of the request; the body stays empty unless the route asks for
    // one.
    LocalRequest local{request, std::string()};
    // Checked before the read, so a body of the wrong type is turned away without being read here.
    if (found->body == BodyUse::json && !is_json_content_type(request.header("content-type")))
        co_return plain_text_answer(415, not_json_content);
    if (found->body != BodyUse::none) {
        // Read whole up to request_body_limit before the handler is called, so a body that is too
        // large or fails on the way never reaches it half read.
        auto whole = co_await body.read_whole(request_body_limit);
        if (!whole)
            co_return body_failure_answer(whole.error());
        local.body = std::move(*whole);
    }
    // Built apart from the co_await: g++ 12 destroys an argument of a
    // coroutine built in the statement that awaits it twice.
    auto handling = found->handler(ctx_, std::move(local));
    // The call above built the handler's record from the context; a coroutine handler such as
    // get_balance runs its first line only when awaited here.
    co_return co_await std::move(handling);
}

std::shared_ptr<LocalRouter> build_local_router(std::shared_ptr<PoolContext> ctx) {
    return std::make_shared<LocalRouter>(std::move(ctx), local_routes());
}

}  // namespace velnor::node::pool::local_api
