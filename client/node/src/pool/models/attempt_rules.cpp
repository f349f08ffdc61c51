#include "pool/models/attempt_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "pool/models/sources.hpp"

namespace velnor::node::pool::models {

namespace {

struct Reason {
    unsigned status;
    std::string_view phrase;
};

// The standard reason phrases.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view reason_phrase(unsigned status) {
    for (const Reason& r : kReasons)
        if (r.status == status)
            return r.phrase;
    return "<unknown status code>";
}

}  // namespace

std::string http_status_text(unsigned status) {
    return fmt::format("HTTP {} {}", status, reason_phrase(status));
}

std::string header_text(std::string_view raw) {
    for (char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 0x20 || u > 0x7e))
            return {};
    }
    return text::to_lower_ascii(raw);
}

std::optional<AttemptFailure> judge_answer(unsigned status, std::string_view content_type,
                                           std::string_view server) {
    // Statuses above 16 bits cannot come from HTTP; they still must not pass.
    if (status <= 0xffff) {
        if (auto why =
                explain_http_answer(static_cast<std::uint16_t>(status), content_type, server))
            return AttemptFailure{FailureKind::Blocked, std::move(*why)};
    }
    if (status >= 200 && status <= 299)
        return std::nullopt;
    const bool again = (status >= 500 && status <= 599) || status == 429;
    return AttemptFailure{again ? FailureKind::Retry : FailureKind::NextSource,
                          http_status_text(status)};
}

AttemptFailure judge_request_failure(std::string text) {
    const FailureKind kind =
        is_certificate_failure(text) ? FailureKind::Blocked : FailureKind::Retry;
    return AttemptFailure{kind, std::move(text)};
}

bool body_continues_part(unsigned status, std::uint64_t have) {
    return status == 206 && have > 0;
}

std::uint64_t backoff_secs(std::uint32_t attempt) {
    const std::uint32_t exp = std::min<std::uint32_t>(attempt, 6);
    return std::min<std::uint64_t>(std::uint64_t{1} << exp, 60);
}

std::uint64_t usable_part_bytes(std::optional<std::uint64_t> part_size, std::uint64_t file_bytes) {
    if (!part_size || *part_size > file_bytes)
        return 0;
    return *part_size;
}

}  // namespace velnor::node::pool::models
