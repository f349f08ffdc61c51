// The local API's answers of its own: the three JSON error shapes every
// route answers its failures with, the plain-text refusals of the server
// itself, and JSON answers in the local API's one writing style (compact,
// the members of every object in ascending byte order of their keys).
#pragma once

#include <optional>
#include <string_view>

#include "pool/local_api/route.hpp"
#include "pool/local_api/router.hpp"
#include "protocol/json.hpp"
#include "protocol/routes.hpp"

namespace velnor::node::pool::local_api {

inline constexpr std::string_view pool_unavailable_text =
    "the pool is not serving a model right now";

// `value` written compactly with sorted keys, content type "application/json".
LocalAnswer json_answer(unsigned status, const json::Value& value);

// Content type "text/plain; charset=utf-8": the server's own refusals (the
// guard's 403, the body reader's 400, 413, 415 and 422).
LocalAnswer plain_text_answer(unsigned status, std::string_view text);

// No body and no content type: 404, 405, and the placeholders of routes
// that are not built yet (501).
LocalAnswer empty_answer(unsigned status);

// {"error":{"message":…}}
LocalAnswer message_error_response(unsigned status, std::string_view message);

// {"error":{"message":…,"type":"pool_error"}}
LocalAnswer pool_error_response(unsigned status, std::string_view message);

// 503 {"error":{"message":pool_unavailable_text,"type":"pool_unavailable"},"pool":…}
// with "retry-after: 30"; the pool status written as the status document
// writes it, or null.
LocalAnswer pool_unavailable_response(const std::optional<protocol::PoolStatus>& pool);

// A route lookup that found no head: 502 with the pool-error shape and the
// failure's text, or the pool-unavailable answer.
LocalAnswer route_failure_response(const RouteOutcome::Failed& failed);
LocalAnswer route_failure_response(const RouteOutcome::Unavailable& unavailable);

}  // namespace velnor::node::pool::local_api
