/*
 * Covers the two lowest layers of the menu texts: the formatters that turn byte counts and
 * integers into text, and the readers that pull typed values out of a JSON document. The formatter
 * tables sit on the rounding edges and on the limits of the integer types. The reader test uses
 * one document with a value of each kind and asks for it through readers that should and should
 * not accept it.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/formats.hpp"
#include "core/reading.hpp"
#include "test_json.hpp"

namespace velnor::tray {
namespace {

using testing::doc;

// A gigabyte is 10^9 bytes here. The largest value is 18446744073.7 GB and rounds up, so rounding
// must not be done by adding to the byte count, which would overflow.
TEST(Formats, GbWholeRoundsTiesToEven) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 GB"},
        {7'400'000'000, "7 GB"},
        {7'600'000'000, "8 GB"},
        {8'500'000'000, "8 GB"},  // a tie goes to the even neighbour
        {9'500'000'000, "10 GB"},
        {500'000'000, "0 GB"},
        {1'500'000'000, "2 GB"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744074 GB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gb_whole(c.bytes), c.text) << c.bytes;
}

// The form is chosen from the bytes before rounding: 9,960,000,000 is below the 10 GB mark, so it
// keeps its decimal and prints as 10.0 GB, not 10 GB.
TEST(Formats, GbDiskWholeFromTenGbOneDecimalBelow) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {12'700'000'000, "12 GB"},  // fraction dropped, not rounded
        {10'000'000'000, "10 GB"},
        {9'960'000'000, "10.0 GB"},
        {9'999'999'999, "10.0 GB"},
        {3'240'000'000, "3.2 GB"},
        {3'250'000'000, "3.2 GB"},  // 3.25 is exact: tie to even
        {3'350'000'000, "3.4 GB"},  // 3.35 is a little above in binary
        {0, "0.0 GB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gb_disk(c.bytes), c.text) << c.bytes;
}

// The sign is no digit: -999 takes no comma. The smallest value has no positive counterpart in 64
// signed bits, so simply negating it would overflow.
TEST(Formats, GroupDigits) {
    struct Case {
        std::int64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {100000, "100,000"},
        {1234567, "1,234,567"},
        {-999, "-999"},
        {-1234, "-1,234"},
        {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
        {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(group_digits(c.value), c.text) << c.value;
    EXPECT_EQ(group_digits_unsigned(18446744073709551615ULL), "18,446,744,073,709,551,615");
}

TEST(Reading, AValueOfTheWrongTypeIsAbsent) {
    const json::Value d = doc(R"({"flag": true, "one": 1, "neg": -1, "half": 0.5, "exp": 8e9,
        "float_int": 8.0, "text": "t", "nested": {"deep": {"n": 7}}, "arr": [1], "nul": null,
        "big": 18446744073709551615})");
    EXPECT_EQ(read_flag(&d, {"flag"}), true);
    EXPECT_EQ(read_flag(&d, {"one"}), std::nullopt);
    EXPECT_EQ(read_count(&d, {"one"}), 1u);
    EXPECT_EQ(read_count(&d, {"big"}), 18446744073709551615ULL);
    // A count must be written as a non-negative integer. 8e9 and 8.0 are whole in value but are
    // stored as floating point, so they are refused here, while read_number below accepts 8e9.
    for (const char* key : {"neg", "half", "exp", "float_int", "text", "flag", "nul", "missing"})
        EXPECT_EQ(read_count(&d, {key}), std::nullopt) << key;
    EXPECT_EQ(read_number(&d, {"one"}), 1.0);
    EXPECT_EQ(read_number(&d, {"neg"}), -1.0);
    EXPECT_EQ(read_number(&d, {"exp"}), 8e9);
    EXPECT_EQ(read_number(&d, {"text"}), std::nullopt);
    EXPECT_EQ(read_text(&d, {"text"}), "t");
    EXPECT_EQ(read_text(&d, {"one"}), std::nullopt);
    // The keys are followed one object at a time, and the type is checked on the value at the end.
    EXPECT_EQ(read_count(&d, {"nested", "deep", "n"}), 7u);
    // A step that is not an object makes the whole path absent.
    EXPECT_EQ(read_count(&d, {"arr", "n"}), std::nullopt);
    EXPECT_EQ(read_count(&d, {"text", "n"}), std::nullopt);
    EXPECT_EQ(read_object(&d, {"arr"}), nullptr);
    EXPECT_NE(read_array(&d, {"arr"}), nullptr);
    // A document that is not an object reads as all-absent.
    const json::Value list = doc("[1,2]");
    EXPECT_EQ(read_at(&list, {"lending"}), nullptr);
    EXPECT_EQ(read_at(nullptr, {"lending"}), nullptr);
    EXPECT_EQ(read_i64(&d, {"neg"}), -1);
    // The value fits an unsigned count but is above the signed maximum, so it is absent here
    // instead of turning negative.
    EXPECT_EQ(read_i64(&d, {"big"}), std::nullopt);
}

}  // namespace
}  // namespace velnor::tray
