/*
 * Builds the local API's own answers in layers: the error shapes are put together as JSON values
 * and written by json_answer, which shares one helper with the plain-text answers. Pool errors are
 * the exception, as their text comes ready from the head proxy's writer.
 */
#include "pool/local_api/errors.hpp"

#include <string>
#include <utility>

#include "pool/head/completion_check.hpp"

namespace velnor::node::pool::local_api {

namespace {

LocalAnswer answer_with(unsigned status, std::string_view content_type, std::string body) {
    LocalAnswer answer;
    answer.status = status;
    answer.headers.push_back({"content-type", std::string(content_type)});
    answer.body = std::move(body);
    return answer;
}

}  // namespace

LocalAnswer json_answer(unsigned status, const json::Value& value) {
    // With sorted keys, the order in which callers set members does not show in the text.
    return answer_with(status, "application/json",
                       json::to_text(value, {json::Style::compact, /*sort_keys=*/true}));
}

LocalAnswer plain_text_answer(unsigned status, std::string_view text) {
    return answer_with(status, "text/plain; charset=utf-8", std::string(text));
}

LocalAnswer empty_answer(unsigned status) {
    LocalAnswer answer;
    answer.status = status;
    answer.body = std::string();
    return answer;
}

LocalAnswer message_error_response(unsigned status, std::string_view message) {
    json::Value error = json::Value::object();
    error.set("message", message);
    json::Value body = json::Value::object();
    // The inner object is complete before it is moved in; a member set on it afterwards would not
    // reach the answer.
    body.set("error", std::move(error));
    return json_answer(status, body);
}

LocalAnswer pool_error_response(unsigned status, std::string_view message) {
    // The head proxy answers its failures in the same shape: one writer for both.
    head::ErrorAnswer shaped = head::error_response(status, message);
    // Status and content type are also taken from the shaped answer, so they stay in step with the
    // body.
    return answer_with(shaped.status, shaped.content_type, std::move(shaped.body));
}

LocalAnswer pool_unavailable_response(const std::optional<protocol::PoolStatus>& pool) {
    json::Value error = json::Value::object();
    error.set("message", pool_unavailable_text);
    error.set("type", "pool_unavailable");
    json::Value body = json::Value::object();
    body.set("error", std::move(error));
    // A pool without a known status is written as null, so callers find the member either way.
    body.set("pool", pool ? protocol::pool_status_to_value(*pool) : json::Value());
    LocalAnswer answer = json_answer(503, body);
    // Added to the content type that json_answer has already set; the value is in seconds.
    answer.headers.push_back({"retry-after", "30"});
    return answer;
}

LocalAnswer route_failure_response(const RouteOutcome::Failed& failed) {
    return pool_error_response(502, failed.text);
}

// The overload is picked by the outcome's alternative: this one leads to 503 with the pool's
// status, the other to 502 with a text.
LocalAnswer route_failure_response(const RouteOutcome::Unavailable& unavailable) {
    return pool_unavailable_response(unavailable.status);
}

}  // namespace velnor::node::pool::local_api
