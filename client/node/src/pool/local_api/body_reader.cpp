/*
 * Judges whether a Content-Type declares JSON, and turns a body that could not be read or parsed
 * into a plain text answer whose status tells the kinds of failure apart. The functions keep no
 * state.
 */
#include "pool/local_api/body_reader.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "pool/local_api/errors.hpp"
#include "pool/local_api/guard.hpp"

namespace velnor::node::pool::local_api {

namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A token of a media type: at least one character, none of the separators.
bool is_token(std::string_view s) {
    if (s.empty())
        return false;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // Refuses control characters, spaces and non-ASCII bytes, so "application /json" fails:
        // trimming reaches only the ends of the whole media type.
        if (b <= 32 || b >= 127)
            return false;
        if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type || !is_header_text(*content_type))
        return false;
    // Parameters are cut off first; without a semicolon, find gives npos and the whole value
    // stays. "Application/LD+JSON; charset=utf-8" becomes "application" and "ld+json" and passes.
    const std::string_view media = trim_blanks(content_type->substr(0, content_type->find(';')));
    const std::size_t slash = media.find('/');
    if (slash == std::string_view::npos)
        return false;
    const std::string type = text::to_lower_ascii(media.substr(0, slash));
    const std::string subtype = text::to_lower_ascii(media.substr(slash + 1));
    // The split is at the first slash, so "application/json/x" leaves the subtype "json/x", which
    // is_token refuses.
    if (!is_token(type) || !is_token(subtype) || type != "application")
        return false;
    return subtype == "json" || subtype.ends_with("+json");
}

LocalAnswer body_failure_answer(net::BodyFailure failure) {
    // A failure other than too_large is reported as a broken body with 400.
    const std::string_view why =
        failure == net::BodyFailure::too_large ? body_length_limit : body_broken;
    return plain_text_answer(failure == net::BodyFailure::too_large ? 413 : 400,
                             fmt::format("{}: {}", body_unbuffered, why));
}

LocalAnswer json_fault_answer(const json::Error& fault) {
    // Only the data category gets 422; every other category falls through to 400.
    if (fault.category == json::ErrorCategory::data)
        return plain_text_answer(422,
                                 fmt::format("{}: {}", body_not_mapped, fault.text_with_path()));
    return plain_text_answer(400, fmt::format("{}: {}", body_not_parsed, fault.text_with_path()));
}

}  // namespace velnor::node::pool::local_api
