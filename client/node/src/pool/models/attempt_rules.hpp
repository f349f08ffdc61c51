// The decisions of one download attempt, apart from the I/O that feeds them:
// what an answer's status and headers mean, how a request that got no answer
// is judged, where the body starts, and how long to pause before the same
// source is tried again. Plain functions, so a table covers every branch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace velnor::node::pool::models {

// What to do after an attempt failed.
enum class FailureKind {
    Retry,       // pause, then the same URL again
    NextSource,  // give the URL up
    Blocked,     // give the URL up; the network blocked it
};

struct AttemptFailure {
    FailureKind kind = FailureKind::Retry;
    std::string text;

    bool operator==(const AttemptFailure&) const = default;
};

// "HTTP 404 Not Found"; "<unknown status code>" in place of the phrase for a
// code without a standard one.
std::string http_status_text(unsigned status);

// A header value as the explanations read it: lower-cased, and empty when it
// holds anything but printable ASCII and tabs.
std::string header_text(std::string_view raw);

// The verdict on an answer before its body is read: nothing when the body is
// to be taken as the file. Refusals and foreign pages are Blocked; other
// statuses outside 2xx are Retry for 5xx and 429, NextSource otherwise.
std::optional<AttemptFailure> judge_answer(unsigned status, std::string_view content_type,
                                           std::string_view server);

// A request that failed without an answer (`kind`, `text` its display):
// Blocked when it failed for a certificate, else Retry.
AttemptFailure judge_request_failure(net::HttpErrorKind kind, std::string text);

// Whether a 2xx body continues the part file (206 to a range request) or
// replaces it (anything else, 200 to a range request included).
bool body_continues_part(unsigned status, std::uint64_t have);

// The pause in seconds after failed attempt `attempt` (1-based) on a URL:
// min(2^min(attempt, 6), 60), so 2, 4, 8, 16, 32, then 60.
std::uint64_t backoff_secs(std::uint32_t attempt);

// The bytes of a part file that count as received: its size, or 0 when there
// is none or it is longer than the file (then it is overwritten, never cut).
std::uint64_t usable_part_bytes(std::optional<std::uint64_t> part_size, std::uint64_t file_bytes);

}  // namespace velnor::node::pool::models
