/*
 * Sends signed requests to the hub and turns whatever comes back, a failure included, into a
 * status and a body for the local caller. The request is built and signed first, sent in a
 * blocking job, and its result is then mapped by pass_through_answer. The model list is built
 * apart from this, from a route alone.
 */
#include "pool/local_api/hub_passthrough.hpp"

#include <fmt/format.h>

#include "base/unix_time.hpp"
#include "protocol/identity.hpp"
#include "protocol/json.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool::local_api {

namespace {

constexpr unsigned kBadGateway = 502;
constexpr std::string_view kBodyError = "error decoding response body";

// TODO(h-api merge): the shared message-error answer.
std::string message_error_body(std::string_view message) {
    json::Value error = json::Value::object();
    error.append("message", message);
    json::Value out = json::Value::object();
    out.append("error", std::move(error));
    return json::to_text(out);
}

// What went wrong with an answer's body: too large, or it broke off or
// stopped coming.
std::string body_error_text(const net::HttpError& error) {
    // Only the size failure keeps its own text; the other kinds share one fixed message.
    if (error.kind == net::HttpErrorKind::too_large)
        return error.text();
    return std::string(kBodyError);
}

}  // namespace

std::string hub_balance_path(std::string_view node_id) {
    return fmt::format("/pool/v1/balance/{}", node_id);
}

net::HttpRequest signed_hub_http_request(const PoolContext& ctx, const HubRequest& request,
                                         std::uint64_t unix_secs,
                                         std::chrono::milliseconds timeout) {
    net::HttpRequest out;
    out.method = request.method;
    out.url = fmt::format("{}{}", ctx.hub_url, request.path);
    out.headers = {
        {"content-type", "application/json"},
        {"loomvale-sig", protocol::sign_header_v1(ctx.identity, request.method, request.path,
                                                  request.body, unix_secs)},
    };
    out.body = request.body;
    // The connect limit comes from the node's context, while the limit for the request is the
    // caller's choice.
    out.connect_timeout = ctx.hub_requests.connect;
    out.timeout = timeout;
    return out;
}

HubAnswer pass_through_answer(const Result<net::HttpResponse, net::HttpError>& answer) {
    if (!answer) {
        // Status 0 means that no answer began, which reads "hub unreachable"; a failure after a
        // 200 had arrived reads "hub answer cut". Both become 502.
        const net::HttpError& error = answer.error();
        // A status means the answer's head was in: only its body failed.
        const std::string message = error.status == 0
                                        ? fmt::format("hub unreachable: {}", error.text())
                                        : fmt::format("hub answer cut: {}", body_error_text(error));
        return HubAnswer{kBadGateway, message_error_body(message)};
    }
    // An error status from the hub is an answer too: its 404 or 500 reaches the caller with the
    // hub's own body.
    return HubAnswer{static_cast<unsigned>(answer->status), answer->body};
}

boost::asio::awaitable<HubAnswer> signed_hub_request(std::shared_ptr<const PoolContext> ctx,
                                                     HubRequest request,
                                                     std::chrono::milliseconds timeout) {
    // The job owns the finished request and needs nothing from the context when it runs. The
    // signing time is taken here, before the job is handed over, so a wait for a thread counts
    // against its age.
    auto job = [http = signed_hub_http_request(*ctx, request, unix_now(), timeout)] {
        return net::http_send(http);
    };
    const auto answer = co_await runtime::run_blocking(job);
    co_return pass_through_answer(answer);
}

// The list holds one model, the one the route serves. Members are added in ascending key order,
// the same order as in the local API's sorted answers.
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

}  // namespace velnor::node::pool::local_api
