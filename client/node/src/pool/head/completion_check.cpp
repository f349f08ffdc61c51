#include "pool/head/completion_check.hpp"

#include <algorithm>
#include <array>

#include "protocol/json_read.hpp"
#include "protocol/json_value.hpp"
#include "protocol/json_write.hpp"

namespace velnor::node::pool::head {

namespace {

constexpr std::array<std::string_view, 3> token_limit_keys = {"max_tokens", "max_completion_tokens",
                                                              "n_predict"};

// The member that counts when a key is repeated: the writer keeps the last
// one, so the checks must read and change that one too.
json::Value* last_member(json::Object& members, std::string_view key) {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key)
            return &it->value;
    }
    return nullptr;
}

std::uint64_t capped_token_limit(const json::Value& v) {
    if (v.kind() != json::Kind::unsigned_integer || v.as_u64() == 0)
        return completion_token_cap;
    return std::min(v.as_u64(), completion_token_cap);
}

}  // namespace

Result<CheckedBody, std::string> check_completion_body(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed)
        return Err(std::string(body_not_json));
    json::Value& root = parsed.value();
    if (!root.is_object())
        return Err(std::string(body_not_object));
    json::Object& members = root.as_object();

    for (std::string_view key : token_limit_keys) {
        if (json::Value* v = last_member(members, key))
            *v = json::Value(capped_token_limit(*v));
    }
    if (!last_member(members, "max_tokens") && !last_member(members, "max_completion_tokens"))
        root.append("max_tokens", json::Value(completion_token_cap));

    const json::Value* stream = last_member(members, "stream");
    const bool streamed = stream && stream->is_bool() && stream->as_bool();

    // The reader refuses numbers that overflow a double, so the writer never
    // meets one it cannot write.
    return CheckedBody{json::to_text(root, {json::Style::compact, /*sort_keys=*/true}), streamed};
}

ErrorAnswer error_response(unsigned status, std::string_view message) {
    json::Writer w;
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.member("message", message);
    w.member("type", "pool_error");
    w.end_object();
    w.end_object();
    return ErrorAnswer{status, "application/json", w.take()};
}

}  // namespace velnor::node::pool::head
