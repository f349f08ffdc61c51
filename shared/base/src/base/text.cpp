/*
 * Decodes, checks, quotes, trims, splits and parses byte strings without relying on a locale.
 * Lossy conversion, validation, quoting and Unicode trimming all step through the bytes with one
 * strict decoder, which reports how many bytes it took even for malformed input, so their loops
 * move forward on whatever bytes they get. The length and prefix functions instead count the bytes
 * that are not continuation bytes, and the ASCII helpers look at single bytes. Functions that
 * return views point into the caller's text, which must outlive them. Nothing here keeps state
 * between calls.
 */
#include "base/text.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace velnor::text {

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
    const auto byte = [s](std::size_t at) { return static_cast<unsigned char>(s[at]); };
    // Read without a bounds check: the caller must pass an `i` below the size.
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return Utf8Char{lead, 1, true};
    // Length, the bits of the lead byte and the allowed range of the second
    // byte, which rules out overlong forms, surrogates and values above
    // U+10FFFF. C0, C1 and F5 to FF never start a character.
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Lone continuation bytes (80 to BF) match none of these ranges either and end in the last
    // branch as one malformed byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // After E0, a second byte below A0 would encode a value under U+0800, which has a shorter
        // form. After ED, a second byte of A0 would already give U+D800, the first surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        // After F0, a second byte below 90 would give a value under U+10000; after F4, one above
        // 8F would pass U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return Utf8Char{0xFFFD, 1, false};
    }
    // `good` counts the accepted bytes, the lead included. A byte that does not fit is not taken,
    // so the next call starts at it: E2 82 41 gives a malformed part of length 2, then 'A'.
    std::size_t good = 1;
    for (; good < length && i + good < s.size(); ++good) {
        const unsigned char c = byte(i + good);
        const bool fits = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!fits)
            break;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (c & 0x3F);
    }
    // Reached both when a byte did not fit and when the text ended inside the character.
    if (good < length)
        return Utf8Char{0xFFFD, good, false};
    return Utf8Char{value, length, true};
}

// The limits are what 7, 11 and 16 payload bits can hold. U+20AC takes the three-byte form: E0 |
// 2, 80 | 02, 80 | 2C, so E2 82 AC. The value is not checked, so a surrogate would be written out
// as malformed UTF-8.
void append_utf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Exact for well-formed input, but only a first guess otherwise: a single malformed byte grows
    // to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char c = decode_utf8(bytes, i);
        if (c.valid)
            out.append(bytes.substr(i, c.length));
        else
            out.append(kReplacementCharacter);
        // The length is at least 1 for malformed parts too, so the loop always ends.
        i += c.length;
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char c = decode_utf8(s, i);
        if (!c.valid)
            return false;
        i += c.length;
    }
    return true;
}

namespace {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+2000 to U+200A are the spaces of fixed widths. U+200B, the zero width space, lies
            // just outside and is not white space by the Unicode property.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// False for the characters that a debug form shows as \u{hex}: controls,
// separators other than the blank, format characters, private use (the
// supplementary planes 15 and 16 too) and tags.
bool prints(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return false;
    switch (c) {
        case 0xA0:
        case 0xAD:
        case 0x61C:
        case 0x6DD:
        case 0x70F:
        case 0x1680:
        case 0x180E:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
        case 0xE0001:
            return false;
        default:
            break;
    }
    // Works by exclusion: a character on neither list counts as printing, unassigned ones
    // included. The range from D800 to F8FF covers the surrogates and the private use area next to
    // them in one test.
    return !((c >= 0x600 && c <= 0x605) || (c >= 0x2000 && c <= 0x200F) ||
             (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
             (c >= 0xD800 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE ||
             c == 0xFFFF || (c >= 0xE0020 && c <= 0xE007F) || c >= 0xF0000);
}

}  // namespace

std::string debug_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char c = decode_utf8(s, i);
        // Switching on the value before looking at `valid` works because a malformed part has the
        // value U+FFFD, which matches no case and so reaches the default branch.
        switch (c.value) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (!c.valid)
                    out += kReplacementCharacter;
                else if (!prints(c.value))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.value));
                else
                    out.append(s.substr(i, c.length));
        }
        i += c.length;
    }
    out.push_back('"');
    return out;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Utf8Char c = decode_utf8(s, begin);
        // A malformed part is content, not white space, so trimming stops there.
        if (!c.valid || !is_white_space(c.value))
            break;
        begin += c.length;
    }
    // For a text of white space alone `begin` has reached the end, so the loop below does not run
    // and the result is empty.
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last scalar value.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        const Utf8Char c = decode_utf8(s, start);
        // The length test catches stray continuation bytes. For a blank followed by 80, the step
        // back lands on the blank, which decodes with length 1 while 2 bytes are left to explain,
        // so nothing is cut.
        if (!c.valid || c.length != end - start || !is_white_space(c.value))
            break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view s) {
    // A fixed list instead of isspace(), which depends on the locale and must not be given a
    // negative char.
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t b = 0, e = s.size();
    while (b < e && ws(s[b]))
        ++b;
    while (e > b && ws(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they pass through unchanged.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Only a carriage return before a line feed is removed: "a\r\n\r\nb\r" gives "a", "" and
        // "b\r".
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_hex_digit(char c) {
    // Rests on hex_value returning -1 for anything that is not a digit, since 0 is a valid value.
    return hex_value(c) >= 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // Only one plus sign is taken off: "+" alone leaves nothing and is refused, and the second
    // sign of "++1" fails the digit check.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // With only digits left, what can still fail is the range: 18446744073709551616, one above the
    // maximum, gives none instead of wrapping.
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
    auto v = parse_u64(s);
    // Checked at 64 bits before narrowing; a bare cast would turn 70000 into 4464.
    if (!v || *v > std::numeric_limits<std::uint16_t>::max())
        return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        // Continuation bytes have the form 10xxxxxx; every other byte starts a character, so C3 A9
        // counts once.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // The cut is made at the start of the character after the last wanted one, which keeps
            // that one's continuation bytes. For 61 C3 A9 62 and n = 2 it happens at index 3; n =
            // 0 gives an empty view at the first lead byte.
            if (count == n)
                return s.substr(0, i);
            ++count;
        }
    }
    // The text holds at most `n` characters, so all of it is the prefix.
    return s;
}

}  // namespace velnor::text
