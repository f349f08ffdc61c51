// Text helpers shared by every part of the node, among them its one UTF-8
// decoder and its one diagnostic quoting of texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::text {

// U+FFFD, the character that stands for bytes that are not UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// One step of strict UTF-8 decoding.
struct Utf8Char {
    // The scalar value; U+FFFD when `valid` is false.
    char32_t value = 0;
    // Bytes taken: the whole character, or, for malformed bytes, the longest
    // start of a sequence that could still have become a character (at least
    // one byte), so that each such part counts as one replacement.
    std::size_t length = 0;
    bool valid = false;
};

// Decodes the character at byte `i` (< s.size()) of `s`. Strict: overlong
// forms, surrogates (U+D800 to U+DFFF), values above U+10FFFF and truncated
// sequences are malformed.
Utf8Char decode_utf8(std::string_view s, std::size_t i);

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t value);

// The bytes as UTF-8, each malformed part (see Utf8Char::length) replaced by
// one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The quoted diagnostic form of a text, the one every error text and record
// dump shows: double quotes around it; \" \\ \n \r \t \0 for those
// characters; \u{hex} for every other character that does not print
// (controls, format characters, separators other than the blank, private use,
// tags); a malformed part of the bytes as one U+FFFD. A multi-line text thus
// prints on one line.
std::string debug_quote(std::string_view s);

// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim(std::string_view s);

// Removes ASCII white space from both ends.
std::string_view trim_ascii(std::string_view s);

std::string to_lower_ascii(std::string_view s);

// Lines split at line feeds, a carriage return before one removed; no line
// for the empty rest after a final line feed. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

bool is_hex_digit(char c);
// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_value(char c);

// Plain unsigned decimal parsers: one leading plus sign allowed, no other
// sign, no white space, at least one digit, overflow is an error.
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::uint16_t> parse_u16(std::string_view s);

// Number of Unicode scalar values in well-formed UTF-8.
std::size_t utf8_length(std::string_view s);

// The first `n` Unicode scalar values of well-formed UTF-8. It counts lead
// bytes, so it never splits a character and still ends for other bytes.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

}  // namespace velnor::text
