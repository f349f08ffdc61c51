// Small text helpers shared by every part of the node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::text {

// Decodes the scalar value at byte `i` of `s` into `out` and gives its length
// in bytes; 0 when the bytes there are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out);

// The bytes as UTF-8, each maximal malformed sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view s);

// The quoted diagnostic form of a text: double quotes around it, a backslash
// before `"` and `\`, \n \r \t for those control characters and \u{hex} for
// every other control character. A multi-line text thus prints on one line.
std::string debug_quote(std::string_view s);

// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim(std::string_view s);

// Removes ASCII white space from both ends.
std::string_view trim_ascii(std::string_view s);

std::string to_lower_ascii(std::string_view s);

bool is_hex_digit(char c);

// Plain unsigned decimal parsers: one leading plus sign allowed, no other
// sign, no white space, at least one digit, overflow is an error.
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::uint16_t> parse_u16(std::string_view s);

// Number of Unicode scalar values in well-formed UTF-8.
std::size_t utf8_length(std::string_view s);

// The first `n` Unicode scalar values of well-formed UTF-8.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

}  // namespace velnor::text
