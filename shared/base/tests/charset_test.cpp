/*
 * Table-driven checks of the charset helpers: one test looks up labels, the other decodes bytes to
 * UTF-8. Each row's label or description is streamed into the expectation, so a failure inside the
 * loop tells which row broke. Inputs with embedded NULs go through a helper that takes the array's
 * length, since a string built from a plain pointer would stop at the first NUL.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/charset.hpp"

using namespace velnor::text;

namespace {

// U+FFFD in UTF-8, the character expected in place of input that does not decode.
const std::string kFffd = "\xef\xbf\xbd";

// Bytes given as text: the string literal's bytes, embedded NULs included.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
    // N counts the literal's closing NUL, so N - 1 drops that one alone: "h\0i\0" is an array of 5
    // and gives 4 bytes.
    return std::string(s, N - 1);
}

}  // namespace

// Case and surrounding blanks do not matter, but the rest must match whole. Latin-1 and ASCII
// labels give windows-1252, and utf-16 without a byte order means little-endian.
TEST(Charset, LabelsNameTheirSet) {
    const struct {
        std::string_view label;
        std::optional<Charset> want;
    } cases[] = {
        {"utf-8", Charset::utf8},
        {"UTF8", Charset::utf8},
        {" \tutf-8 ", Charset::utf8},
        {"utf-16", Charset::utf16le},
        {"UTF-16LE", Charset::utf16le},
        {"utf-16be", Charset::utf16be},
        {"iso-8859-1", Charset::windows1252},
        {"Latin1", Charset::windows1252},
        {"us-ascii", Charset::windows1252},
        {"windows-1252", Charset::windows1252},
        {"", std::nullopt},
        {"utf-7", std::nullopt},
        {"koi8-r", std::nullopt},  // a set of its own, not read here
        {"utf-8x", std::nullopt},
        {"\"utf-8\"", std::nullopt},  // quotes belong to the header's syntax
    };
    for (const auto& c : cases)
        EXPECT_EQ(charset_for_label(c.label), c.want) << c.label;
}

TEST(Charset, DecodesToUtf8WithByteOrderMarksFirst) {
    // Some literals are split because a hex escape swallows every hex digit after it: "\xff"
    // directly followed by b would read as one escape. The surrogate pair row holds the units D83D
    // and DE00, which make 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    const struct {
        std::string in;
        Charset fallback;
        std::string want;
        const char* what;
    } cases[] = {
        {"caf\xc3\xa9", Charset::utf8, "caf\xc3\xa9", "UTF-8 as it is"},
        {"a\xff"
         "b",
         Charset::utf8, "a" + kFffd + "b", "malformed UTF-8"},
        {"\xef\xbb\xbfhi", Charset::utf8, "hi", "UTF-8 mark dropped"},
        {"\xef\xbb\xbf"
         "caf\xc3\xa9",
         Charset::windows1252, "caf\xc3\xa9", "UTF-8 mark outranks the label"},
        {"caf\xe9", Charset::windows1252, "caf\xc3\xa9", "Latin-1 letter"},
        {"\x80\x85\x9f\x81\xff", Charset::windows1252,
         "\xe2\x82\xac\xe2\x80\xa6\xc5\xb8\xc2\x81\xc3\xbf", "windows-1252's own bytes"},
        {bytes("h\0i\0"), Charset::utf16le, "hi", "UTF-16LE"},
        {bytes("\0h\0i"), Charset::utf16be, "hi", "UTF-16BE"},
        {bytes("\xff\xfeh\0\xe9\0"), Charset::utf8, "h\xc3\xa9", "UTF-16LE mark over UTF-8"},
        {bytes("\xfe\xff\0h\0\xe9"), Charset::windows1252, "h\xc3\xa9",
         "UTF-16BE mark over windows-1252"},
        {bytes("\xff\xfe"), Charset::utf8, "", "a mark alone"},
        {bytes("\x3d\xd8\x00\xde"), Charset::utf16le, "\xf0\x9f\x98\x80", "surrogate pair"},
        {bytes("\x3d\xd8h\0"), Charset::utf16le, kFffd + "h", "lead surrogate unpaired"},
        {bytes("\x00\xdeh\0"), Charset::utf16le, kFffd + "h", "trail surrogate alone"},
        {bytes("\x3d\xd8\x3d\xd8\x00\xde"), Charset::utf16le, kFffd + "\xf0\x9f\x98\x80",
         "a lead surrogate replaced by the next"},
        {bytes("h\0i"), Charset::utf16le, "h" + kFffd, "odd byte at the end"},
        {bytes("h\0\x3d\xd8"), Charset::utf16le, "h" + kFffd, "lead surrogate at the end"},
        {bytes("\x3d\xd8x"), Charset::utf16le, kFffd, "lead surrogate and a half unit: one"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_to_utf8(c.in, c.fallback), c.want) << c.what;
}
