/*
 * Turns an HTTP answer's numeric status and raw body bytes into readable text. The status goes
 * through a linear lookup in a constant table. The body takes a longer path: its content type
 * header is parsed for a charset name, the name is mapped to a character set, and the bytes are
 * decoded to UTF-8. A header that cannot be parsed yields an empty name instead of an error, so
 * decoding still goes ahead. No state is kept between calls.
 */
#include "net/http_text.hpp"

#include <algorithm>
#include <optional>

#include "base/charset.hpp"
#include "base/text.hpp"

namespace velnor::net {

namespace {

struct Reason {
    unsigned status;
    std::string_view phrase;
};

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

bool is_white(char c) {
    return c == ' ' || c == '\t';
}

// Visible ASCII and the blanks between: anything else makes the header
// unreadable as a whole.
bool readable_header(std::string_view value) {
    for (char c : value) {
        // The cast makes the range test independent of whether char is signed: a byte such as 0xE9
        // counts as 233 and fails the upper bound. A space (0x20) lies below 0x21 and passes only
        // through is_white.
        const auto u = static_cast<unsigned char>(c);
        if (!is_white(c) && (u < 0x21 || u > 0x7e))
            return false;
    }
    return true;
}

// Reads a parameter value at `at`: a quoted string (backslash escapes one
// character) or a token up to the next ';'. None for a quoted string that
// never closes.
std::optional<std::string> read_value(std::string_view s, std::size_t& at) {
    // The caller has already skipped leading blanks, so an opening quote can only be at `at`
    // itself. On success `at` ends just past the closing quote, or on the ';' or the end of the
    // text after a token.
    if (at < s.size() && s[at] == '"') {
        std::string out;
        for (++at; at < s.size(); ++at) {
            if (s[at] == '"') {
                ++at;
                return out;
            }
            // Stepping over the backslash keeps the next character whatever it is, so an escaped
            // quote does not close the string: "a\"b" gives a"b.
            if (s[at] == '\\' && at + 1 < s.size())
                ++at;
            out.push_back(s[at]);
        }
        return std::nullopt;
    }
    // find gives npos when no ';' follows; min turns that into the end of the text, so the last
    // parameter needs no separator.
    const std::size_t end = std::min(s.find(';', at), s.size());
    std::string out(text::trim_ascii(s.substr(at, end - at)));
    at = end;
    return out;
}

}  // namespace

// The view points into a string literal of the table, so callers may keep it without copying.
std::string_view http_reason_phrase(unsigned status) {
    for (const Reason& r : kReasons) {
        if (r.status == status)
            return r.phrase;
    }
    return "<unknown status code>";
}

std::string content_type_charset(std::string_view content_type) {
    if (!readable_header(content_type))
        return {};
    // Without a ';' this is the header's full length, so the parameter loop below does not run at
    // all.
    std::size_t at = std::min(content_type.find(';'), content_type.size());
    const std::string_view media = text::trim_ascii(content_type.substr(0, at));
    const std::size_t slash = media.find('/');
    // Both sides of the slash must be there: "text", "/plain" and "text/" are all refused before
    // any parameter is looked at.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size())
        return {};
    // At the top of each turn `at` is on a ';', which the first step skips. In "text/plain;
    // charset=utf-8" it starts at 10, the '=' is found at 19, and the value is read from 20 to the
    // end at 25.
    while (at < content_type.size()) {
        ++at;  // past the ';'
        const std::size_t stop =
            std::min(content_type.find_first_of(";=", at), content_type.size());
        const std::string name =
            text::to_lower_ascii(text::trim_ascii(content_type.substr(at, stop - at)));
        at = stop;
        if (at == content_type.size() || content_type[at] == ';')
            continue;  // a parameter without a value
        ++at;          // past the '='
        while (at < content_type.size() && is_white(content_type[at]))
            ++at;
        auto value = read_value(content_type, at);
        // A quote left open makes the rest of the header ambiguous, so the search ends here even
        // if the broken parameter is not the charset.
        if (!value)
            return {};
        // The first charset wins and parameters after it are not parsed. The name was lower-cased
        // for this comparison; the value keeps its case.
        if (name == "charset")
            return std::move(*value);
        // Whatever follows a quoted value up to the next ';' is not ours.
        at = std::min(content_type.find(';', at), content_type.size());
    }
    return {};
}

std::string http_body_text(const HttpResponse& response) {
    const auto content_type = response.header("content-type");
    // The name is a temporary that lives until charset_for_label returns; only the resulting
    // optional is kept.
    const auto charset =
        text::charset_for_label(content_type ? content_type_charset(*content_type) : "");
    return text::decode_to_utf8(response.body, charset.value_or(text::Charset::utf8));
}

}  // namespace velnor::net
