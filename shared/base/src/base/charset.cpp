/*
 * Converts bytes in one of four character sets to UTF-8, and finds the set that a label names.
 * decode_to_utf8 first lets a byte order mark override the caller's choice, removes the mark and
 * passes the rest to the decoder for that set. charset_for_label is an independent step whose
 * result can serve as that choice. No state is kept between calls, and undecodable input gives
 * replacement characters instead of an error.
 */
#include "base/charset.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace velnor::text {

namespace {

// Names in the table must be lower case: the lookup lowers only the label it is given, then
// compares exactly.
struct Label {
    std::string_view name;
    Charset charset;
};

// The WHATWG labels of the four sets read here.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Charset::utf8},
    {"unicode11utf8", Charset::utf8},
    {"unicode20utf8", Charset::utf8},
    {"utf-8", Charset::utf8},
    {"utf8", Charset::utf8},
    {"x-unicode20utf8", Charset::utf8},
    {"csunicode", Charset::utf16le},
    {"iso-10646-ucs-2", Charset::utf16le},
    {"ucs-2", Charset::utf16le},
    {"unicode", Charset::utf16le},
    {"unicodefeff", Charset::utf16le},
    {"utf-16", Charset::utf16le},
    {"utf-16le", Charset::utf16le},
    {"unicodefffe", Charset::utf16be},
    {"utf-16be", Charset::utf16be},
    {"ansi_x3.4-1968", Charset::windows1252},
    {"ascii", Charset::windows1252},
    {"cp1252", Charset::windows1252},
    {"cp819", Charset::windows1252},
    {"csisolatin1", Charset::windows1252},
    {"ibm819", Charset::windows1252},
    {"iso-8859-1", Charset::windows1252},
    {"iso-ir-100", Charset::windows1252},
    {"iso8859-1", Charset::windows1252},
    {"iso88591", Charset::windows1252},
    {"iso_8859-1", Charset::windows1252},
    {"iso_8859-1:1987", Charset::windows1252},
    {"l1", Charset::windows1252},
    {"latin1", Charset::windows1252},
    {"us-ascii", Charset::windows1252},
    {"windows-1252", Charset::windows1252},
    {"x-cp1252", Charset::windows1252},
};

// Bytes 0x80 to 0x9F of windows-1252; the rest of the set is Latin-1. The
// five bytes the code page leaves open stand for the C1 controls of their
// own value, so no byte is undecodable.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_windows1252(std::string_view bytes) {
    std::string out;
    // Exact for pure ASCII; other characters take two or three bytes in UTF-8 and let the string
    // grow.
    out.reserve(bytes.size());
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xE9 would be negative and pass the ASCII test
        // below without this cast.
        const auto b = static_cast<unsigned char>(c);
        // The table is used only for 0x80 to 0x9F, which keeps its index within 0 to 31. Byte 0x80
        // takes entry 0, U+20AC, while 0xE9 skips the table and becomes U+00E9.
        if (b < 0x80)
            out.push_back(c);
        else if (b < 0xA0)
            append_utf8(out, kWindows1252High[b - 0x80]);
        else
            append_utf8(out, b);
    }
    return out;
}

bool is_lead_surrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

bool is_trail_surrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    // A lead surrogate waiting for its partner; nothing is written for it until the next unit or
    // the end of input is seen.
    std::optional<char32_t> lead;
    // Reads bytes i and i + 1, so the caller must make sure both exist. Bytes 41 00 give 0x0041 in
    // little-endian order and 0x4100 in big-endian order.
    const auto unit_at = [&](std::size_t i) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? static_cast<char32_t>((first << 8) | second)
                          : static_cast<char32_t>((second << 8) | first);
    };
    std::size_t i = 0;
    // Adding to i, rather than subtracting from the size, avoids a wrap-around on empty input.
    // After the loop, i is below the size only if one odd byte is left.
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t unit = unit_at(i);
        if (lead) {
            if (is_trail_surrogate(unit)) {
                // Each surrogate carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // The unit after an unpaired lead surrogate is a character of
            // its own.
            out.append(kReplacementCharacter);
            // Clearing it lets the current unit start a new pair and prevents a second replacement
            // at the end. D83D D83D DE00 gives U+FFFD, then U+1F600.
            lead.reset();
        }
        if (is_lead_surrogate(unit))
            lead = unit;
        else if (is_trail_surrogate(unit))
            out.append(kReplacementCharacter);
        else
            append_utf8(out, unit);
    }
    // A lead surrogate or a half unit left over: one replacement for both.
    if (lead || i < bytes.size())
        out.append(kReplacementCharacter);
    return out;
}

}  // namespace

std::optional<Charset> charset_for_label(std::string_view label) {
    // The whole trimmed label must match an entry, so " UTF-8 " is found but "utf-8;" is not.
    const std::string name = to_lower_ascii(trim_ascii(label));
    for (const Label& l : kLabels) {
        if (l.name == name)
            return l.charset;
    }
    return std::nullopt;
}

std::string decode_to_utf8(std::string_view bytes, Charset fallback) {
    Charset charset = fallback;
    // The three marks differ in their first byte, so the order of these tests does not matter.
    // Only one mark is removed.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        charset = Charset::utf8;
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFF\xFE")) {
        charset = Charset::utf16le;
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFE\xFF")) {
        charset = Charset::utf16be;
        bytes.remove_prefix(2);
    }
    switch (charset) {
        case Charset::utf8:
            return utf8_lossy(bytes);
        case Charset::utf16le:
            return decode_utf16(bytes, false);
        case Charset::utf16be:
            return decode_utf16(bytes, true);
        case Charset::windows1252:
            return decode_windows1252(bytes);
    }
    // Reached only if `charset` holds a value outside the enumerators.
    return utf8_lossy(bytes);
}

}  // namespace velnor::text
