/*
 * Checks the JSON parser on its own, without mapping onto records: which texts it accepts, what
 * tree it builds and where it places its faults. Faulty texts go through fault_of and are compared
 * with the full message in tables; accepted texts are parsed and the resulting Value is inspected
 * for kind, value, order and size. One test uses read_draft, which hands back the part of the tree
 * read before a fault along with the fault itself.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "protocol/json.hpp"

namespace velnor::json {
namespace {

// An accepted text gives "(read)", so a case that should fail but does not is reported as a
// mismatch and error() is not called on a good result.
std::string fault_of(std::string_view text) {
    auto r = parse(text);
    return r ? std::string("(read)") : r.error().text();
}

struct FaultCase {
    std::string text;
    std::string fault;
};

TEST(JsonRead, SyntaxFaultsNameTheirPlace) {
    const FaultCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"fals3", "expected ident at line 1 column 5"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
}

// A value beyond the range of a double is refused rather than turned into infinity, whether it
// comes from an exponent or from 401 written digits. The exponent of twenty nines does not fit in
// 64 bits, so it also checks that counting the exponent does not wrap round.
TEST(JsonRead, NumberFaults) {
    const FaultCase cases[] = {
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"[1e99999999999999999999]", "number out of range at line 1 column 23"},
        {std::string("1").append(400, '0'), "number out of range at line 1 column 401"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
}

TEST(JsonRead, StringFaults) {
    const FaultCase cases[] = {
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12G4")", "invalid escape at line 1 column 7"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uD800\)", "EOF while parsing a string at line 1 column 8"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        // The fault is found after the line feed, so it stands at the start of line 2.
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"a\xc3\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // a raw surrogate
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
        {"{\"a\xff\":1}", "invalid unicode code point at line 1 column 5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
}

// The column is that of the first character after the value that is not white space. Space, tab,
// carriage return and line feed are allowed on both sides.
TEST(JsonRead, TrailingCharacters) {
    EXPECT_EQ(fault_of("{} x"), "trailing characters at line 1 column 4");
    EXPECT_EQ(fault_of("1 2"), "trailing characters at line 1 column 3");
    EXPECT_EQ(fault_of("{}\n\n  x"), "trailing characters at line 3 column 3");
    EXPECT_EQ(fault_of("{}}"), "trailing characters at line 1 column 3");
    EXPECT_EQ(fault_of("1x"), "trailing characters at line 1 column 2");
    EXPECT_EQ(fault_of(" \t\r\n{} \n\t\r "), "(read)");
}

// Arrays and objects count towards the same limit. The fault stands at the bracket that opens
// level 128, so no closing bracket is needed to raise it.
TEST(JsonRead, DepthIsLimitedTo127) {
    auto nested = [](std::size_t n, char open, char close) {
        return std::string(n, open) + std::string(n, close);
    };
    EXPECT_TRUE(parse(nested(127, '[', ']')));
    EXPECT_EQ(fault_of(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");

    std::string objects;
    for (int i = 0; i < 127; ++i)
        objects += "{\"a\":";
    objects.append("1").append(127, '}');
    EXPECT_TRUE(parse(objects));
    // One level more, and far more than a thread's stack could take by recursion.
    EXPECT_EQ(fault_of("[" + objects + "]"), "recursion limit exceeded at line 1 column 632");
    EXPECT_EQ(fault_of(std::string(1'000'000, '[')),
              "recursion limit exceeded at line 1 column 128");
}

// The kind follows the spelling: 5 is an integer, while 5.0 and 5e0 are floating though equal in
// value. Integers that fit neither 64-bit type, such as 2^64, fall back to floating, and so does
// -0, which would lose its sign as an integer. Values too small for a double become zero with the
// sign kept, unlike values too large, which are faults.
TEST(JsonRead, NumbersKeepWhatTheyWereWrittenAs) {
    struct NumberCase {
        std::string text;
        Kind kind;
        double value;
    };
    const NumberCase cases[] = {
        {"5", Kind::unsigned_integer, 5},
        {"0", Kind::unsigned_integer, 0},
        {"-5", Kind::signed_integer, -5},
        {"5.0", Kind::floating, 5},
        {"5e0", Kind::floating, 5},
        {"5E+0", Kind::floating, 5},
        {"-0", Kind::floating, -0.0},
        {"-0.0", Kind::floating, -0.0},
        {"0.5e-1", Kind::floating, 0.05},
        {"18446744073709551616", Kind::floating, 18446744073709551616.0},
        {"-9223372036854775809", Kind::floating, -9223372036854775809.0},
        {"1e-400", Kind::floating, 0.0},
        {"-1e-400", Kind::floating, -0.0},
        {"4.9e-324", Kind::floating, 5e-324},
        {"1.7976931348623157e308", Kind::floating, 1.7976931348623157e308},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().text();
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        EXPECT_EQ(v->number(), c.value) << c.text;
        // The comparison above treats 0.0 and -0.0 as equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(v->number()), std::signbit(c.value)) << c.text;
    }
    // The limits are checked through the integer accessors because a double cannot hold 2^64 - 1
    // and would round it to 2^64.
    EXPECT_EQ(parse("18446744073709551615")->as_u64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse("-9223372036854775808")->as_i64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse("0.3")->as_f64(), 0.3);
    // Lies just below the smallest normal double, where a slightly wrong conversion would give a
    // neighbouring value, so the comparison is exact.
    EXPECT_EQ(parse("2.2250738585072011e-308")->as_f64(), 2.2250738585072011e-308);
}

// A pair of surrogate escapes joins into one character: D83D and DE00 give 0x10000 + (0x3D << 10)
// + 0x200 = U+1F600, four bytes in UTF-8. An escaped null is kept as a real character of the
// string, and a raw 0x7F is allowed because the ban on control characters ends at 0x1F.
TEST(JsonRead, StringsDecodeEveryEscape) {
    struct StringCase {
        std::string text;
        std::string value;
    };
    const StringCase cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
        {"\"raw \xC3\xA9 \xF0\x9F\x98\x80 \x7F\"", "raw \xC3\xA9 \xF0\x9F\x98\x80 \x7F"},
        {R"("")", ""},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().text();
        EXPECT_EQ(v->as_string(), c.value) << c.text;
    }
}

// The parser keeps both "b" members and leaves it to the reader of the tree to refuse, skip or
// merge them.
TEST(JsonRead, ObjectsKeepOrderAndRepeatedNames) {
    auto v = parse(R"( {"b": 1, "a": [true, false, null], "b": {"c": "d"}} )");
    ASSERT_TRUE(v);
    const Object& members = v->as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");
    // With a repeated name, find gives the first member, here the 1 and not the later object.
    EXPECT_EQ(*v->find("b"), Value(1));
    Value expected_a = Value::array();
    expected_a.push_back(true);
    expected_a.push_back(false);
    expected_a.push_back(nullptr);
    EXPECT_EQ(members[1].value, expected_a);
    EXPECT_EQ(members[2].value.find("c")->as_string(), "d");
}

// After a fault the containers still open are marked truncated, from the root down to the
// innermost object, and the unfinished "tru" is kept as a member marked as cut. The finished
// elements 1 and 2 stay readable as usual.
TEST(JsonRead, PartialTreeKeepsWhatWasRead) {
    Draft d = read_draft(R"({"a": [1, 2, {"b": tru)");
    ASSERT_TRUE(d.fault);
    EXPECT_EQ(d.fault->text(), "EOF while parsing a value at line 1 column 22");
    EXPECT_EQ(d.fault->category, ErrorCategory::eof);
    ASSERT_TRUE(d.root.is_object());
    EXPECT_TRUE(d.root.truncated());
    // Refers into d.root, so the draft has to outlive it.
    const Value& a = d.root.as_object().at(0).value;
    ASSERT_TRUE(a.is_array());
    EXPECT_TRUE(a.truncated());
    ASSERT_EQ(a.as_array().size(), 3u);
    EXPECT_EQ(a.as_array()[1], Value(2));
    EXPECT_TRUE(a.as_array()[2].truncated());
    EXPECT_TRUE(a.as_array()[2].as_object().at(0).value.is_cut());

    // A wrong character is a syntax fault, as opposed to the eof category above, so a caller can
    // tell broken text from text that just ended.
    EXPECT_EQ(read_draft("[1 x").fault->category, ErrorCategory::syntax);
}

// Checks sizes rather than each member, so that elements or characters lost on the way through a
// large text would show.
TEST(JsonRead, LargeDocumentsRead) {
    // A status document or catalog of a few MB: many members, long strings.
    std::string text = "{\"items\":[";
    for (int i = 0; i < 10'000; ++i) {
        if (i > 0)
            text += ',';
        text += R"({"id":)" + std::to_string(i) + R"(,"name":"model file number )" +
                std::to_string(i) +
                R"( \u00e9","bytes":1.5e9,"ok":true,"urls":["https://x/a","https://x/b"]})";
    }
    text += "],\"blob\":\"" + std::string(1'000'000, 'x') + "\"}";
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->find("items")->as_array().size(), 10'000u);
    EXPECT_EQ(v->find("blob")->as_string().size(), 1'000'000u);
}

}  // namespace
}  // namespace velnor::json
