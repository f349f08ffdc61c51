#include <gtest/gtest.h>

#include "base/text.hpp"

using namespace velnor::text;

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"line1\nline2\r\tend", R"("line1\nline2\r\tend")"},
        {std::string("nul\0x", 5), R"("nul\u{0}x")"},
        {"esc\x1b[0m", R"("esc\u{1b}[0m")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"caf\xc3\xa9 \xe2\x80\xa6", "\"caf\xc3\xa9 \xe2\x80\xa6\""},
        {"it's", R"("it's")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(Utf8, Validity) {
    EXPECT_TRUE(is_valid_utf8("abc \xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong slash
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate half
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));      // cut short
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

TEST(ParseUnsigned, PlainDecimalOnly) {
    EXPECT_EQ(parse_u64("+90"), 90u);
    EXPECT_EQ(parse_u64("0"), 0u);
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
    for (const char* bad : {"", "+", "-5", "90s", " 1", "1 ", "++1", "18446744073709551616"}) {
        EXPECT_FALSE(parse_u64(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_u16("65535"), 65535);
    EXPECT_FALSE(parse_u16("65536").has_value());
}
