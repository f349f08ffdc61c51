/*
 * Carries the node's requests to the coordinator and interprets the replies. Each request joins
 * the base address with a route, builds its JSON body and goes out through post_json, or through
 * post_only where the reply does not matter. The read functions then turn the parsed reply into
 * plain values, and failures come back as Transport errors with a prefix for the request.
 * Registration comes first, because heartbeat, poll and deregister send the node id it yields.
 * That id sits in a NodeIdentity shared by all copies of the client, so a re-registration during a
 * heartbeat reaches the later requests of every copy.
 */
#include "coordinator/client.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "coordinator/http_exchange.hpp"
#include "protocol/json_read.hpp"
#include "protocol/json_write.hpp"

namespace velnor::node::coordinator {

namespace {

constexpr std::string_view kClientTarget = "velnor_node::coordinator_client";

constexpr std::string_view kRegisterRoute = "/api/v1/node/register";
constexpr std::string_view kHeartbeatRoute = "/api/v1/node/heartbeat";
constexpr std::string_view kPollRoute = "/api/v1/node/poll";
constexpr std::string_view kSubmitRoute = "/api/v1/node/submit";
constexpr std::string_view kDeregisterRoute = "/api/v1/node/deregister";

// Compared as a whole and with case, so any other error text in a heartbeat answer does not cause
// a re-registration.
constexpr std::string_view kNotRegistered = "Node not registered";

// Longer intervals are taken as this one: a duration of more seconds would
// not fit the clock's nanoseconds.
constexpr std::uint64_t kLongestIntervalSecs = 10ull * 365 * 24 * 3600;

// Joins the parts as they are. The routes begin with a slash, so a base address that ends with one
// would give a double slash.
std::string route(std::string_view base, std::string_view path) {
    return fmt::format("{}{}", base, path);
}

// A member of an object answer; null for a missing member or a body that
// is no object.
const json::Value& member(const json::Value& answer, std::string_view name) {
    // Static, so that the returned reference stays valid after the call. It also lets lookups be
    // chained: with no `task` in the answer, a lookup inside the result finds null again. A member
    // that is found is a reference into `answer`, which must outlive it.
    static const json::Value null_value;
    const json::Value* v = answer.find(name);
    return v ? *v : null_value;
}

// Other kinds are not converted: the number 5 gives an empty text, not "5".
std::string string_or_empty(const json::Value& v) {
    return v.is_string() ? v.as_string() : std::string();
}

// How a sent request ended, for the callers' error texts.
struct Sent {
    // `unreadable` covers two cases: the answer broke off, or it arrived whole but is not JSON.
    // `not_answered` means that no answer came.
    enum class Kind { answered, not_answered, unreadable } kind = Kind::answered;
    json::Value answer;  // answered: the body as JSON
    std::string error;   // the others: the HTTP or JSON error
};

// Sends a JSON POST and reads the whole answer body as JSON.
boost::asio::awaitable<Sent> post_json(std::shared_ptr<net::HttpClient> http, std::string url,
                                       std::string body, std::chrono::milliseconds limit) {
    // Named: g++ 12 destroys an aggregate temporary built in a co_await twice.
    ExchangeRequest request{"POST", std::move(url), std::move(body), limit};
    auto outcome = co_await http_exchange(std::move(http), std::move(request));
    if (!outcome) {
        const ExchangeFailure& f = outcome.error();
        // The failure's own flag decides the kind, and with it which error text the caller builds.
        co_return Sent{f.answered ? Sent::Kind::unreadable : Sent::Kind::not_answered, {}, f.text};
    }
    auto parsed = json::parse(outcome->body);
    if (!parsed)
        co_return Sent{Sent::Kind::unreadable, {}, parsed.error().text()};
    co_return Sent{Sent::Kind::answered, std::move(*parsed), {}};
}

// Sends a JSON POST whose answer is not read.
boost::asio::awaitable<Status<std::string>> post_only(std::shared_ptr<net::HttpClient> http,
                                                      std::string url, std::string body,
                                                      std::chrono::milliseconds limit) {
    // Named for the same reason as the request in post_json.
    ExchangeRequest request{"POST", std::move(url), std::move(body), limit};
    auto outcome = co_await http_exchange(std::move(http), std::move(request));
    // An answer whose body broke off was still an answer.
    if (!outcome && !outcome.error().answered)
        co_return Err(std::move(outcome.error().text));
    // Ok says only that the coordinator answered, not that it accepted the request.
    co_return Ok{};
}

}  // namespace

NodeError transport_error(std::string text) {
    return NodeError{NodeError::Transport{std::move(text)}};
}

std::shared_ptr<net::HttpClient> make_coordinator_http_client() {
    return std::make_shared<net::HttpClient>(net::HttpClientSettings{});
}

// ---- Addresses -------------------------------------------------------------

std::string coordinator_base_address(std::string_view coordinator_url,
                                     std::string_view hosted_domain) {
    constexpr std::string_view kGrpcPort = ":17001";
    constexpr std::string_view kHttpPort = ":17000";
    std::string url(coordinator_url);
    // The port rule goes first and returns, so an address containing that port keeps its scheme
    // even when it is on the hosted domain.
    if (url.find(kGrpcPort) != std::string::npos) {
        std::string out;
        std::size_t from = 0;
        // Copies the text between matches and puts the new port in place of each match. For
        // "h:17001/x" the match is at 1, so "h" and ":17000" are appended, the search goes on from
        // 7 and finds nothing, and the tail "/x" completes "h:17000/x".
        for (std::size_t at; (at = url.find(kGrpcPort, from)) != std::string::npos;
             from = at + kGrpcPort.size()) {
            out.append(url, from, at - from);
            out.append(kHttpPort);
        }
        out.append(url, from);
        return out;
    }
    // The empty check is needed because find reports an empty text as present in every string,
    // which would move all addresses to https.
    if (!hosted_domain.empty() && url.find(hosted_domain) != std::string::npos &&
        !url.starts_with("https")) {
        std::string_view rest = url;
        while (rest.starts_with("http://"))
            rest.remove_prefix(7);
        return fmt::format("https://{}", rest);
    }
    return url;
}

// ---- Bodies ------------------------------------------------------------------

std::string register_body(const RegisterRequest& request) {
    // Here and in the other bodies, a new member belongs at its place in the name order, which the
    // header promises.
    json::Writer w;
    w.begin_object();
    w.member("hardware_info", request.hardware_info);
    w.member("max_concurrent_tasks", request.max_concurrent_tasks);
    // The array is written even without models, so a re-registration sends an empty list and not a
    // missing member.
    w.key("models");
    w.begin_array();
    for (const std::string& m : request.models)
        w.string_value(m);
    w.end_array();
    w.member("node_name", request.node_name);
    w.end_object();
    return w.take();
}

std::string heartbeat_body(std::uint32_t active_tasks, std::string_view node_id) {
    json::Writer w;
    w.begin_object();
    w.member("active_tasks", active_tasks);
    w.member("node_id", node_id);
    w.end_object();
    return w.take();
}

std::string node_id_body(std::string_view node_id) {
    json::Writer w;
    w.begin_object();
    w.member("node_id", node_id);
    w.end_object();
    return w.take();
}

// The result's node id is left out. Both texts are written whatever the outcome, so a failed task
// sends an empty `response_text` beside its error.
std::string submit_body(const TaskResult& result) {
    json::Writer w;
    w.begin_object();
    w.member("duration_ms", result.duration_ms);
    w.member("error_message", result.error_message);
    w.member("response_text", result.response_text);
    w.member("success", result.success);
    w.member("task_id", result.task_id);
    w.end_object();
    return w.take();
}

// ---- Answers -----------------------------------------------------------------

Result<Registration, NodeError> read_register_answer(const json::Value& answer) {
    const json::Value& id = member(answer, "node_id");
    // The id is the one member a registration cannot do without; a missing interval just keeps the
    // default.
    if (!id.is_string())
        return Err(transport_error("No node_id in register response"));
    Registration r;
    r.node_id = id.as_string();
    const json::Value& interval = member(answer, "heartbeat_interval_secs");
    // A missing, negative or fractional interval keeps the 20 seconds. The cap is 315360000
    // seconds, about 3.2e17 nanoseconds, which fits a signed 64-bit count, and taking the minimum
    // first also makes the cast to signed lossless.
    if (interval.kind() == json::Kind::unsigned_integer)
        r.heartbeat_interval = std::chrono::seconds(
            static_cast<std::int64_t>(std::min(interval.as_u64(), kLongestIntervalSecs)));
    return r;
}

HeartbeatAnswer read_heartbeat_answer(const json::Value& answer) {
    HeartbeatAnswer out;
    const json::Value& error = member(answer, "error");
    // Checked before the signal: when the registration is lost, a signal in the same answer is
    // ignored.
    if (error.is_string() && error.as_string() == kNotRegistered) {
        out.registration_lost = true;
        return out;
    }
    const json::Value& signal = member(answer, "signal");
    // Any value but null counts as a signal. One that is no object is still passed on, with both
    // texts empty.
    if (!signal.is_null()) {
        out.signal =
            CoordinatorSignal{signal.without_offsets(), string_or_empty(member(signal, "signal")),
                              string_or_empty(member(signal, "role"))};
    }
    return out;
}

std::optional<CoordinatorTask> read_poll_answer(const json::Value& answer) {
    const json::Value& has_task = member(answer, "has_task");
    // Only the JSON value true counts; 1 or the string "true" means that there is no task.
    if (!has_task.is_bool() || !has_task.as_bool())
        return std::nullopt;
    const json::Value& task = member(answer, "task");
    // Starts from the struct's defaults, and a member of the wrong kind does not reject the task.
    // With `has_task` true and no `task`, the result has empty texts, temperature 0.7 and 256
    // tokens.
    CoordinatorTask t;
    t.task_id = string_or_empty(member(task, "task_id"));
    t.model = string_or_empty(member(task, "model"));
    t.prompt = string_or_empty(member(task, "prompt"));
    if (const json::Value& temperature = member(task, "temperature"); temperature.is_number())
        t.temperature = temperature.number();
    // Only the low 32 bits of a larger count are kept.
    if (const json::Value& tokens = member(task, "max_tokens");
        tokens.kind() == json::Kind::unsigned_integer)
        t.max_tokens = static_cast<std::uint32_t>(tokens.as_u64());
    return t;
}

// ---- Requests ------------------------------------------------------------------

boost::asio::awaitable<Result<Registration, NodeError>> register_node(
    std::shared_ptr<net::HttpClient> http, std::string base_address, RegisterRequest request,
    std::chrono::milliseconds limit) {
    // The parameters are taken by value, so the coroutine owns them while it is suspended and the
    // caller need not keep anything alive.
    Sent sent = co_await post_json(std::move(http), route(base_address, kRegisterRoute),
                                   register_body(request), limit);
    switch (sent.kind) {
        case Sent::Kind::not_answered:
            co_return Err(transport_error(fmt::format("Register failed: {}", sent.error)));
        case Sent::Kind::unreadable:
            co_return Err(transport_error(fmt::format("Register parse error: {}", sent.error)));
        case Sent::Kind::answered:
            break;
    }
    co_return read_register_answer(sent.answer);
}

// `client` is a reference, here and in the requests below, so the caller must keep it alive until
// the awaited request has finished.
boost::asio::awaitable<Result<std::optional<CoordinatorSignal>, NodeError>> heartbeat(
    const CoordinatorClient& client, std::uint32_t active_tasks) {
    // The id is read anew for each request, which is how one set by a re-registration comes into
    // use.
    Sent sent = co_await post_json(client.http, route(client.base_address, kHeartbeatRoute),
                                   heartbeat_body(active_tasks, client.node_id->get()),
                                   client.request_limit);
    switch (sent.kind) {
        case Sent::Kind::not_answered:
            co_return Err(transport_error(fmt::format("Heartbeat failed: {}", sent.error)));
        case Sent::Kind::unreadable:
            co_return Err(transport_error(fmt::format("Heartbeat parse: {}", sent.error)));
        case Sent::Kind::answered:
            break;
    }
    HeartbeatAnswer answer = read_heartbeat_answer(sent.answer);
    if (answer.registration_lost) {
        LOG_WARN(kClientTarget, "Coordinator lost our registration — re-registering...");
        // Awaited within the heartbeat, so this call can take two request limits, 60 seconds with
        // the defaults. It reports success without a signal even if registering failed; a later
        // heartbeat that gets the same answer tries again.
        co_await reregister(client);
        co_return std::optional<CoordinatorSignal>{};
    }
    co_return std::move(answer.signal);
}

boost::asio::awaitable<void> reregister(const CoordinatorClient& client) {
    // Not the values of the first registration: no hardware text, 2 concurrent tasks and no
    // models. Only the node name is carried over.
    RegisterRequest request{"", 2, {}, client.node_name};
    Sent sent = co_await post_json(client.http, route(client.base_address, kRegisterRoute),
                                   register_body(request), client.request_limit);
    // A request that went unanswered ("Re-register failed: {}") is dropped,
    // and a body that is no JSON reads as null.
    if (sent.kind != Sent::Kind::answered)
        co_return;
    const json::Value& id = member(sent.answer, "node_id");
    // Without a text id the old one stays in use. A heartbeat interval in this answer is not read
    // either, so the client keeps its own.
    if (!id.is_string())
        co_return;
    // From here on every request carries the id the coordinator now knows.
    client.node_id->set(id.as_string());
    LOG_INFO(kClientTarget, "Re-registered with coordinator", log::kv("node_id", id.as_string()));
}

boost::asio::awaitable<Result<std::optional<CoordinatorTask>, NodeError>> poll(
    const CoordinatorClient& client) {
    Sent sent = co_await post_json(client.http, route(client.base_address, kPollRoute),
                                   node_id_body(client.node_id->get()), client.request_limit);
    switch (sent.kind) {
        case Sent::Kind::not_answered:
            co_return Err(transport_error(fmt::format("Poll failed: {}", sent.error)));
        case Sent::Kind::unreadable:
            co_return Err(transport_error(fmt::format("Poll parse: {}", sent.error)));
        case Sent::Kind::answered:
            break;
    }
    // An empty optional is a success: the coordinator answered but has no task for the node.
    co_return read_poll_answer(sent.answer);
}

boost::asio::awaitable<Status<NodeError>> submit(const CoordinatorClient& client,
                                                 const TaskResult& result) {
    auto sent = co_await post_only(client.http, route(client.base_address, kSubmitRoute),
                                   submit_body(result), client.request_limit);
    // An error here means that no answer came; a refusal written in the answer goes unnoticed.
    if (!sent)
        co_return Err(transport_error(fmt::format("Submit failed: {}", sent.error())));
    co_return Ok{};
}

// Nothing is reported or repeated, so a caller that is shutting down waits for one request at
// most.
boost::asio::awaitable<void> deregister(const CoordinatorClient& client) {
    (void)co_await post_only(client.http, route(client.base_address, kDeregisterRoute),
                             node_id_body(client.node_id->get()), client.request_limit);
}

}  // namespace velnor::node::coordinator
