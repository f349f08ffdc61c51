/*
 * Turns the outcome of one download attempt into a verdict, using its arguments alone and keeping
 * no state between calls. An attempt that got an answer goes through judge_answer, one that got
 * none through judge_request_failure, and both report in the same AttemptFailure form.
 */
#include "pool/models/attempt_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/http_text.hpp"
#include "pool/models/sources.hpp"

namespace velnor::node::pool::models {

std::string http_status_text(unsigned status) {
    return fmt::format("HTTP {} {}", status, net::http_reason_phrase(status));
}

std::string header_text(std::string_view raw) {
    for (char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        // One byte outside the range empties the whole value, not just that byte.
        if (c != '\t' && (u < 0x20 || u > 0x7e))
            return {};
    }
    return text::to_lower_ascii(raw);
}

std::optional<AttemptFailure> judge_answer(unsigned status, std::string_view content_type,
                                           std::string_view server) {
    // Statuses above 16 bits cannot come from HTTP; they still must not pass.
    if (status <= 0xffff) {
        // Asked before the 2xx test, so an explanation wins even over a status of 200.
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

AttemptFailure judge_request_failure(net::HttpErrorKind kind, std::string text) {
    const FailureKind verdict =
        is_certificate_failure(kind) ? FailureKind::Blocked : FailureKind::Retry;
    return AttemptFailure{verdict, std::move(text)};
}

bool body_continues_part(unsigned status, std::uint64_t have) {
    return status == 206 && have > 0;
}

std::uint64_t backoff_secs(std::uint32_t attempt) {
    // Bounding the exponent keeps the shift defined for large attempt counts. Attempt 5 gives 32;
    // attempt 6 gives 64, which the next line lowers to 60.
    const std::uint32_t exp = std::min<std::uint32_t>(attempt, 6);
    return std::min<std::uint64_t>(std::uint64_t{1} << exp, 60);
}

std::uint64_t usable_part_bytes(std::optional<std::uint64_t> part_size, std::uint64_t file_bytes) {
    if (!part_size || *part_size > file_bytes)
        return 0;
    return *part_size;
}

}  // namespace velnor::node::pool::models
