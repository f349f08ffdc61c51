// How a control route's JSON body becomes its record, and how a body that
// does not fit is refused: plain text, with the status that says whose
// fault it is (415 the content type, 413 the size, 400 a body that is not
// JSON, 422 JSON that does not fit the record).
//
//   auto change = read_control_body<SettingsChange>(request.body);
//   if (!change)
//       co_return std::move(change).error();    // the refusal, ready to send
#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "net/http_server.hpp"
#include "pool/local_api/router.hpp"
#include "protocol/json.hpp"

namespace velnor::node::pool::local_api {

inline constexpr std::string_view not_json_content =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view body_unbuffered = "Failed to buffer the request body";
inline constexpr std::string_view body_length_limit = "length limit exceeded";
// What the transport says about a body that broke off.
inline constexpr std::string_view body_broken = "error reading a body from connection";
inline constexpr std::string_view body_not_parsed = "Failed to parse the request body as JSON";
inline constexpr std::string_view body_not_mapped =
    "Failed to deserialize the JSON body into the target type";

// A "content-type" value that is text and names application/json or an
// application type with the +json suffix, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

// 413 or 400 for a body that could not be read whole within the limit.
LocalAnswer body_failure_answer(net::BodyFailure failure);

// 400 for a syntax fault or a body cut short, 422 for JSON that does not fit.
LocalAnswer json_fault_answer(const json::Error& fault);

// The record of a control route from its body.
template <class T>
Result<T, LocalAnswer> read_control_body(std::string_view body) {
    auto record = json::read<T>(body);
    if (!record)
        return Err(json_fault_answer(record.error()));
    return std::move(*record);
}

}  // namespace velnor::node::pool::local_api
