/*
 * Checks the text helpers of velnor::text against tables of input and expected output: quoting,
 * UTF-8 checking and repair, trimming, line splitting, number and hex parsing. Non-ASCII input is
 * spelled as byte escapes, so the exact bytes are visible. Strict checking, lossy repair and
 * single-step decoding are held to the same view of where a malformed part ends, so they have to
 * change together. The tests share constants but no state.
 */
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"

using namespace velnor::text;

TEST(DebugQuote, EscapesQuotesBackslashesAndWhatDoesNotPrint) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"line1\nline2\r\tend", R"("line1\nline2\r\tend")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {std::string("\0\x01\x7f", 3), R"("\0\u{1}\u{7f}")"},
        {"esc\x1b[0m", R"("esc\u{1b}[0m")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80\""},
        {"it's", R"("it's")"},
        // C1 controls, separators other than the blank, format and
        // private-use characters do not print either.
        {"\xc2\x85|\xc2\xa0|\xc2\xad|\xe2\x80\x8b|\xe2\x80\xa8|\xef\xbb\xbf|\xee\x80\x80",
         R"("\u{85}|\u{a0}|\u{ad}|\u{200b}|\u{2028}|\u{feff}|\u{e000}")"},
        {"\xf3\xa0\x80\x81|\xf3\xb0\x80\x80", R"("\u{e0001}|\u{f0000}")"},
        // A U+FFFD in the text prints as itself.
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        // Malformed bytes: one U+FFFD for each malformed part.
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\""},
        {"\xc0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong NUL is no NUL
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

namespace {

// The bytes, what utf8_lossy makes of them, and what they show.
struct Utf8Case {
    std::string in;
    std::string lossy;
    const char* what;
};

constexpr const char* kFffd = "\xef\xbf\xbd";

std::string fffd(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += kFffd;
    return out;
}

}  // namespace

// A malformed part is the longest start of a character that could still have become valid, else a
// single byte. E2 82 lacks just its last byte and gives one U+FFFD. In ED A0 80 the A0 may not
// follow ED, so ED, A0 and 80 are replaced one by one.
TEST(Utf8, StrictDecodingAndOneReplacementPerMalformedPart) {
    const Utf8Case well_formed[] = {
        {"abc", "abc", "ASCII"},
        {"\xc2\x80\xdf\xbf", "\xc2\x80\xdf\xbf", "U+0080 and U+07FF"},
        {"\xe0\xa0\x80\xed\x9f\xbf", "\xe0\xa0\x80\xed\x9f\xbf", "U+0800 and U+D7FF"},
        {"\xee\x80\x80\xef\xbf\xbf", "\xee\x80\x80\xef\xbf\xbf", "U+E000 and U+FFFF"},
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "U+10000 and U+10FFFF"},
    };
    // The first literal is split after \xff because a hex escape swallows every hex digit that
    // follows, and b is one.
    const Utf8Case malformed[] = {
        {"a\xff"
         "b",
         "a" + fffd(1) + "b", "byte that is never UTF-8"},
        {"\x80", fffd(1), "lone continuation byte"},
        {"\xc0\xaf", fffd(2), "overlong slash, two bytes"},
        {"\xc1\xbf", fffd(2), "overlong, two bytes"},
        {"\xe0\x80\xaf", fffd(3), "overlong slash, three bytes"},
        {"\xe0\x9f\xbf", fffd(3), "overlong U+07FF"},
        {"\xf0\x80\x80\xaf", fffd(4), "overlong slash, four bytes"},
        {"\xf0\x8f\xbf\xbf", fffd(4), "overlong U+FFFF"},
        {"\xed\xa0\x80", fffd(3), "leading surrogate"},
        {"\xed\xbf\xbf", fffd(3), "trailing surrogate"},
        {"\xf4\x90\x80\x80", fffd(4), "above U+10FFFF"},
        {"\xf5\x80\x80\x80", fffd(4), "lead byte beyond F4"},
        {"cut \xe2\x82", "cut " + fffd(1), "truncated at the end"},
        {"\xe2\x82x", fffd(1) + "x", "truncated before ASCII"},
        {"\xf0\x9f\x98\xe2\x82\xac", fffd(1) + "\xe2\x82\xac", "truncated before a character"},
        {"\xc3", fffd(1), "lone lead byte"},
    };
    for (const Utf8Case& c : well_formed) {
        EXPECT_TRUE(is_valid_utf8(c.in)) << c.what;
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.what;
    }
    for (const Utf8Case& c : malformed) {
        EXPECT_FALSE(is_valid_utf8(c.in)) << c.what;
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.what;
    }
}

TEST(Utf8, DecodeStepsAndEncodingRoundTrip) {
    // The wanted length is the number of bytes to step over, also on failure: E2 82 x gives 2, so
    // decoding goes on at x, while C0 AF gives 1 and AF is judged by itself. The valid flag is
    // what sets a failure apart from a U+FFFD in the text.
    const struct {
        std::string in;
        Utf8Char want;
    } steps[] = {
        {"A", {U'A', 1, true}},
        {"\xf0\x9f\x98\x80", {0x1F600, 4, true}},
        {"\xf4\x8f\xbf\xbf", {0x10FFFF, 4, true}},
        {"\xe2\x82x", {0xFFFD, 2, false}},
        {"\xf0\x9f\x98", {0xFFFD, 3, false}},
        {"\xc0\xaf", {0xFFFD, 1, false}},
        {"\xed\xa0\x80", {0xFFFD, 1, false}},
        {"\xf4\x90\x80\x80", {0xFFFD, 1, false}},
    };
    for (const auto& s : steps) {
        const Utf8Char got = decode_utf8(s.in, 0);
        EXPECT_EQ(got.value, s.want.value) << s.in;
        EXPECT_EQ(got.length, s.want.length) << s.in;
        EXPECT_EQ(got.valid, s.want.valid) << s.in;
    }
    // The smallest and largest value of each encoded length, one to four bytes, plus D7FF and E000
    // on either side of the surrogates.
    for (char32_t v : {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF}) {
        std::string bytes;
        append_utf8(bytes, v);
        const Utf8Char got = decode_utf8(bytes, 0);
        EXPECT_TRUE(got.valid) << std::hex << static_cast<std::uint32_t>(v);
        EXPECT_EQ(got.value, v);
        EXPECT_EQ(got.length, bytes.size());
    }
}

TEST(Utf8, LengthAndPrefix) {
    // Counts are in characters: 1 + 2 + 4 bytes make three, and a prefix of two characters here is
    // 3 bytes long.
    EXPECT_EQ(utf8_length("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
    EXPECT_EQ(utf8_prefix("a\xc3\xa9z", 2), "a\xc3\xa9");
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

TEST(Trim, UnicodeAndAsciiWhiteSpace) {
    EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
    EXPECT_EQ(trim("\xe2\x80\x83id\xc2\xa0"), "id");  // em space, no-break space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim_ascii("\xc2\xa0x "), "\xc2\xa0x");
}

TEST(SplitLines, AtLineFeedsWithoutTheirCarriageReturns) {
    using Lines = std::vector<std::string_view>;
    // A line feed ends a line and does not start another, so "one\n" is one line and "\n" one
    // empty line. A carriage return is dropped before a line feed but kept at the end of the text.
    const std::vector<std::pair<std::string_view, Lines>> cases = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\r\ntwo\n", {"one", "two"}},
        {"one\n\nthree", {"one", "", "three"}},
        {"cr kept at the end\r", {"cr kept at the end\r"}},
        {"\n", {""}},
    };
    for (const auto& [text, lines] : cases)
        EXPECT_EQ(split_lines(text), lines) << debug_quote(text);
}

TEST(ParseUnsigned, PlainDecimalOnly) {
    EXPECT_EQ(parse_u64("+90"), 90u);
    EXPECT_EQ(parse_u64("0"), 0u);
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
    // The last entry is 2^64, one above the largest value; it must be refused, not wrap to 0.
    for (const char* bad : {"", "+", "-5", "90s", " 1", "1 ", "++1", "18446744073709551616"}) {
        EXPECT_FALSE(parse_u64(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_u16("65535"), 65535);
    EXPECT_FALSE(parse_u16("65536").has_value());
}

TEST(HexValue, DigitsOfEitherCase) {
    EXPECT_EQ(hex_value('0'), 0);
    EXPECT_EQ(hex_value('9'), 9);
    EXPECT_EQ(hex_value('a'), 10);
    EXPECT_EQ(hex_value('F'), 15);
    // The direct neighbours of the digit ranges, such as / and : around 0 to 9, catch a bound that
    // is off by one.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) {
        EXPECT_EQ(hex_value(c), -1) << c;
        EXPECT_FALSE(is_hex_digit(c)) << c;
    }
}
