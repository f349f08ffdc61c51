/*
 * Pins the exact text the JSON writer produces, both through to_text on a finished Value and
 * through a Writer fed call by call. One shared document drives the compact, pretty and sorted
 * cases, so their expected texts differ only in layout and key order. The number tests fix where
 * plain digits give way to an exponent, and several cases parse the text again to show that
 * nothing was lost.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "protocol/json.hpp"

namespace velnor::json {
namespace {

// Keys go in out of byte order at both levels (b, a, c and z, a), so a writer that sorts unasked,
// or sorts only the outer object, fails a test.
Value sample_document() {
    Value inner = Value::object();
    inner.set("z", 1);
    inner.set("a", Value::array());
    Value list = Value::array();
    list.push_back(1);
    list.push_back(-2);
    list.push_back(3.5);
    list.push_back(true);
    list.push_back(nullptr);
    list.push_back("x\ny");
    Value doc = Value::object();
    doc.set("b", std::move(list));
    doc.set("a", std::move(inner));
    doc.set("c", Value::object());
    return doc;
}

TEST(JsonWrite, CompactHasNoWhiteSpace) {
    EXPECT_EQ(to_text(sample_document()),
              R"({"b":[1,-2,3.5,true,null,"x\ny"],"a":{"z":1,"a":[]},"c":{}})");
    EXPECT_EQ(to_text(Value("x")), R"("x")");
    EXPECT_EQ(to_text(Value::array()), "[]");
}

TEST(JsonWrite, PrettyIndentsByTwoWithoutFinalLineEnd) {
    EXPECT_EQ(to_text(sample_document(), {Style::pretty}),
              "{\n"
              "  \"b\": [\n"
              "    1,\n"
              "    -2,\n"
              "    3.5,\n"
              "    true,\n"
              "    null,\n"
              "    \"x\\ny\"\n"
              "  ],\n"
              "  \"a\": {\n"
              "    \"z\": 1,\n"
              "    \"a\": []\n"
              "  },\n"
              "  \"c\": {}\n"
              "}");
    EXPECT_EQ(to_text(Value::object(), {Style::pretty}), "{}");
    EXPECT_EQ(to_text(Value(5), {Style::pretty}), "5");
}

TEST(JsonWrite, SortedKeysInByteOrderLastOfRepeatedWins) {
    EXPECT_EQ(to_text(sample_document(), {Style::compact, true}),
              R"({"a":{"a":[],"z":1},"b":[1,-2,3.5,true,null,"x\ny"],"c":{}})");
    Value v = Value::object();
    // append keeps a repeated key, as the unsorted text below shows with both b members. Sorting
    // has to drop the earlier one, so b is written as 4, not 1.
    v.append("b", 1);
    // The first byte is 0xC3, negative where char is signed, so comparing plain chars would put
    // this key before B.
    v.append("\xC3\xA9", 2);  // above every ASCII byte
    v.append("B", 3);
    v.append("b", 4);
    EXPECT_EQ(to_text(v, {Style::compact, true}), "{\"B\":3,\"b\":4,\"\xC3\xA9\":2}");
    EXPECT_EQ(to_text(v), "{\"b\":1,\"\xC3\xA9\":2,\"B\":3,\"b\":4}");
}

// Doubles stay in plain digits up to 1e15 and down to 1e-5, while 1e16 and 1e-6 take an exponent.
// A whole number in plain digits keeps its .0.
TEST(JsonWrite, FloatsInShortestForm) {
    struct FloatCase {
        double value;
        std::string text;
    };
    const FloatCase cases[] = {
        {0.1, "0.1"},
        {5.0, "5.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-1.25, "-1.25"},
        {1e21, "1e21"},
        {5e-324, "5e-324"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456.789, "123456.789"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {static_cast<double>(0.3f), "0.30000001192092896"},
        {static_cast<double>(0.5f), "0.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_f64(c.value), c.text);
        EXPECT_EQ(to_text(Value(c.value)), c.text);
        // What is written reads back to the same bits.
        auto back = parse(c.text);
        ASSERT_TRUE(back) << c.text;
        const double d = back->number();
        // Compared by bytes because == calls -0.0 and 0.0 equal and would miss a lost sign.
        EXPECT_EQ(std::memcmp(&d, &c.value, sizeof d), 0) << c.text;
    }
    // A Value made from a float is written as the widened double, so 0.3f shows its rounding error
    // here, unlike with float_value in the next test.
    EXPECT_EQ(to_text(Value::from_f32(0.3f)), "0.30000001192092896");
    EXPECT_EQ(to_text(Value::from_f32(0.5f)), "0.5");
}

// The exponent starts elsewhere than for double: 1e12 is plain and 1e13 is not, 1e-6 is plain and
// 1e-7 is not.
TEST(JsonWrite, SinglePrecisionInItsOwnShortestForm) {
    struct FloatCase {
        float value;
        std::string text;
    };
    const FloatCase cases[] = {
        {0.3f, "0.3"},
        {0.1f, "0.1"},
        {0.5f, "0.5"},
        {0.7f, "0.7"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {-0.0f, "-0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_f32(c.value), c.text);
        Writer w;
        w.float_value(c.value);
        EXPECT_EQ(w.text(), c.text);
    }
}

TEST(JsonWrite, NonFiniteFloatsAreNull) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Value list = Value::array();
    list.push_back(nan);
    list.push_back(-inf);
    list.push_back(Value::from_f32(std::numeric_limits<float>::infinity()));
    // JSON cannot spell NaN or infinity; null holds the place, so the other elements keep their
    // positions.
    EXPECT_EQ(to_text(list), "[null,null,null]");
    Writer w;
    w.begin_array();
    w.float_value(std::numeric_limits<float>::quiet_NaN());
    w.double_value(inf);
    w.end_array();
    EXPECT_EQ(w.text(), "[null,null]");
}

TEST(JsonWrite, StringEscapes) {
    // The NUL is added as a char, since a string built from a literal pointer ends at the first
    // NUL.
    const std::string raw = std::string("q\" b\\ \n\r\t\b\f \x01\x1f\x7f \xC3\xA9 ") + '\0' + "/";
    EXPECT_EQ(to_text(Value(raw)),
              "\"q\\\" b\\\\ \\n\\r\\t\\b\\f \\u0001\\u001f\x7f \xC3\xA9 \\u0000/\"");
    EXPECT_EQ(parse(to_text(Value(raw)))->as_string(), raw);
}

TEST(JsonWrite, RecordsWriteTheirMembersInTheirOwnOrder) {
    const std::optional<std::string> none;
    const std::optional<std::string> peer = "p";
    Writer w;
    w.begin_object();
    w.member("type", "hello");
    w.member("generation", std::uint64_t{5});
    w.member("delta", -3);
    w.member("share", 0.3f);
    w.member("ratio", static_cast<double>(0.3f));
    w.member("direct", none);  // written as null
    // member_if drops the key altogether for an empty optional, and no stray comma may remain
    // before peer.
    w.member_if("left_out", none);
    w.member_if("peer", peer);
    w.key("list");
    w.begin_array();
    w.put(true);
    w.put(Value::object());
    w.end_array();
    w.end_object();
    EXPECT_EQ(
        w.text(),
        R"({"type":"hello","generation":5,"delta":-3,"share":0.3,"ratio":0.30000001192092896,)"
        R"("direct":null,"peer":"p","list":[true,{}]})");

    Writer pretty(Style::pretty);
    pretty.begin_object();
    pretty.member("a", 1);
    pretty.key("b");
    pretty.begin_array();
    pretty.end_array();
    pretty.end_object();
    EXPECT_EQ(pretty.text(), "{\n  \"a\": 1,\n  \"b\": []\n}");
}

TEST(JsonWrite, ReadBackGivesTheSameValue) {
    // The long integers are the largest unsigned and the smallest signed 64-bit values; passing
    // through a double would turn the first into 18446744073709551616. The repeated b must survive
    // too, in its own place.
    const std::string text =
        R"({"b":[1,-2,3.5,true,null,"x\ny",18446744073709551615,-9223372036854775808,1e-7],"a":{"z":{}},"b":0.1})";
    auto v = parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(to_text(*v), text);
    EXPECT_EQ(*parse(to_text(*v, {Style::pretty})), *v);
}

}  // namespace
}  // namespace velnor::json
