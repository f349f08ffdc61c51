// What every path to a head engine does with a completion request before it
// reaches the engine, and the one shape of the error answers on those paths.
//
// Both are pure and free of HTTP library types: the head proxy and the local
// API turn an ErrorAnswer into their own server's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velnor::node::pool::head {

// The two ways a completion body is refused; callers answer 400 with the text.
inline constexpr std::string_view body_not_json = "body must be JSON";
inline constexpr std::string_view body_not_object = "body must be a JSON object";

// The most tokens one request may ask for, and the limit given to a request
// that names none: an engine asked for no limit would generate until its
// context is full and hold the copy for minutes.
inline constexpr std::uint64_t completion_token_cap = 32768;

struct CheckedBody {
    std::string body;  // the text to send to the engine in place of the bytes received
    bool streamed = false;

    friend bool operator==(const CheckedBody&, const CheckedBody&) = default;
};

// Reads a chat or text completion body, caps "max_tokens",
// "max_completion_tokens" and "n_predict" at completion_token_cap (anything
// but an integer from 1 up counts as asking for the cap), adds "max_tokens"
// when neither of the first two is there, and writes the object back compact
// with the keys of every object sorted and a repeated key's last value kept.
// `streamed` is true only for "stream": true. The error is one of the two
// texts above. The caller bounds the body's size.
Result<CheckedBody, std::string> check_completion_body(std::string_view body);

struct ErrorAnswer {
    unsigned status = 0;
    std::string content_type;  // always "application/json"
    std::string body;          // {"error":{"message":...,"type":"pool_error"}}

    friend bool operator==(const ErrorAnswer&, const ErrorAnswer&) = default;
};

ErrorAnswer error_response(unsigned status, std::string_view message);

}  // namespace velnor::node::pool::head
