/*
 * Checks that the nesting scan reports the first spot where tables and arrays go deeper than 128
 * levels, and stays silent otherwise. Small builders make texts of an exact depth, and the tests
 * compare the result of fault with the expected line and column, both counted from 1. One test
 * hides brackets in strings and comments, the next makes sure counting resumes behind them, and
 * the last feeds text that is not TOML.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/toml_nesting.hpp"

using namespace velnor::toml_nesting;

namespace {

std::string repeat(const std::string& part, std::size_t n, const std::string& sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            out += sep;
        out += part;
    }
    return out;
}

// `[a.a.a]` with `n` parts: n levels.
std::string header(std::size_t n) {
    return "[" + repeat("a", n, ".") + "]\n";
}
// `[[a.a]]` with `n` parts: n + 1 levels.
std::string array_header(std::size_t n) {
    return "[[" + repeat("a", n, ".") + "]]\n";
}
// `k.k.k = 1` naming `n` tables.
std::string dotted(std::size_t n) {
    // The last part of a dotted key names the value and not a table, hence n + 1 parts for n
    // tables.
    return repeat("k", n + 1, ".") + " = 1\n";
}
// `x = [[[]]]` with `n` arrays.
std::string arrays(std::size_t n) {
    return "x = " + repeat("[", n) + repeat("]", n) + "\n";
}
// `x = {y = {y = {}}}` with `n` inline tables.
std::string inline_tables(std::size_t n) {
    // Needs n of at least 1: the count is unsigned, so n - 1 would wrap around for 0.
    return "x = " + repeat("{y = ", n - 1) + "{}" + repeat("}", n - 1) + "\n";
}

std::optional<std::string> at(std::size_t line, std::size_t column) {
    // Returned as an optional so that it compares directly with what fault gives.
    return too_deep_text(line, column);
}

TEST(TomlNesting, ErrorText) {
    EXPECT_EQ(too_deep_text(3, 7),
              "tables and arrays nested deeper than 128 levels at line 3 column 7");
}

TEST(TomlNesting, CountsEveryKindOfLevel) {
    // Each fault is placed on the character that opens level 129. In header(129) part i starts at
    // column 2i, so 258; in arrays(129) bracket i is at column 4 + i, so 133. Kinds add up: in the
    // case with every kind, 100 levels from the array header, 20 tables from 21 key parts, one
    // array, one inline table, one table from a.b and five arrays make 128, and a sixth array is
    // the fault.
    const struct {
        const char* what;
        std::string text;
        std::optional<std::string> fault;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"header at the limit", header(128), std::nullopt},
        {"header past it", header(129), at(1, 258)},
        {"array header at the limit", array_header(127), std::nullopt},
        {"array header past it", array_header(128), at(1, 257)},
        {"scalar below a header at the limit", header(128) + "x = 1\n", std::nullopt},
        {"array below a header at the limit", header(128) + "x = []\n", at(2, 5)},
        {"dotted key at the limit", dotted(128), std::nullopt},
        {"dotted key past it", dotted(129), at(1, 257)},
        {"dotted key below a header", header(64) + dotted(65), at(2, 129)},
        {"arrays at the limit", arrays(128), std::nullopt},
        {"arrays past it", arrays(129), at(1, 133)},
        {"inline tables at the limit", inline_tables(128), std::nullopt},
        {"inline tables past it", inline_tables(129), at(1, 5 + 5 * 128)},
        {"dotted keys inside inline tables", "x = {" + repeat("k", 129, ".") + " = {}}\n",
         at(1, 6 + 2 * 127)},
        {"values of dotted keys inside inline tables",
         "x = {" + repeat("k", 64, ".") + " = " + repeat("[", 64) + repeat("]", 64) + "}\n",
         std::nullopt},
        {"values of dotted keys inside inline tables past it",
         "x = {" + repeat("k", 64, ".") + " = " + repeat("[", 65) + repeat("]", 65) + "}\n",
         at(1, 200)},
        {"every kind together at the limit",
         array_header(99) + repeat("k", 21, ".") + " = [{a.b = " + repeat("[", 5) + repeat("]", 5) +
             "}]\n",
         std::nullopt},
        {"every kind together past it",
         array_header(99) + repeat("k", 21, ".") + " = [{a.b = " + repeat("[", 6) + repeat("]", 6) +
             "}]\n",
         at(2, 58)},
        // A multi-line array with comments between its elements.
        {"arrays over lines", "x = [ # [[[[\n" + repeat("[\n", 127) + repeat("]\n", 128),
         std::nullopt},
        {"arrays over lines past it", "x = [ # [[[[\n" + repeat("[\n", 128) + repeat("]\n", 129),
         at(129, 1)},
        // Levels close again.
        {"closed brackets",
         "x = [" + repeat(repeat("[", 100) + repeat("]", 100), 3, ", ") + "]\n" +
             repeat(arrays(128), 3),
         std::nullopt},
        {"a new header starts over", header(128) + "[b]\n" + arrays(127), std::nullopt},
        {"pairs of an inline table",
         "x = {" + repeat(repeat("k", 100, ".") + " = 1", 3, ", ") + "}\n", std::nullopt},
        {"the real fault: a 60 KB header", header(30000), at(1, 258)},
        // Columns count characters.
        {"column after a wide character",
         "x = [\"\xc3\xa9\xe2\x82\xac\", " + repeat("[", 128) + repeat("]", 129) + "\n",
         at(1, 139)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fault(c.text), c.fault) << c.what;
    }
}

TEST(TomlNesting, BracketsInStringsAndCommentsDoNotCount) {
    // 200 is well past the limit of 128, so a scan that counted these brackets would report a
    // fault.
    const std::string deep = repeat("[", 200) + repeat("]", 200);
    // The multi-line strings probe where the end is found. After an escaped quote the two quotes
    // left do not close the string, and a run of five closing quotes is two quotes of content
    // followed by the delimiter.
    const std::string texts[] = {
        "s = \"" + deep + "\"\n",
        "s = \"\\\"" + deep + "\\\"\"\n",
        "s = '" + deep + "'\n",
        "s = \"\"\"\n" + deep + "\n\"\"\"\n",
        "s = \"\"\"\\\"\"\"" + deep + "\"\"\"\n",
        "s = \"\"\"" + deep + "\"\"\"\"\"\n",
        "s = '''\n" + deep + "\n'''\n",
        "s = '''" + deep + "'''''\n",
        "# " + deep + "\n",
        "x = 1 # " + deep + "\n",
        "\"" + deep + "\" = 1\n",
        "'" + deep + "'.a = 1\n",
        "[\"" + deep + "\"]\n",
        "x = [\"" + deep + "\", '" + deep + "']\n",
        "x = {s = \"" + deep + "\"}\n",
        "x = [\n  # " + deep + "\n  1,\n]\n",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(fault(text), std::nullopt) << text.substr(0, 40);
    }
}

// Where a string or comment ends, counting goes on: a scan that ran past
// the end would let what follows through.
TEST(TomlNesting, CountingResumesAfterEveryStringAndComment) {
    const std::string too_deep = arrays(129);
    const std::string before[] = {
        "s = \"a\"\n",
        "s = \"\\\\\"\n",
        "s = \"\"\n",
        "s = 'a\\'\n",
        "s = ''\n",
        "s = \"\"\"a\"\"\"\n",
        "s = \"\"\"a\"\"\"\"\"\n",
        "s = \"\"\"a\\\\\"\"\"\n",
        "s = '''a'''''\n",
        "s = ''''''\n",
        "# comment \"\n",
        "x = 1 # '''\n",
        "\"k\".'l'.m = 1\n",
        // A string that does not close ends with its line.
        "s = \"open\n",
        "s = 'open\n",
    };
    for (const std::string& text : before) {
        EXPECT_EQ(fault(text + too_deep), at(2, 133)) << text;
    }
}

TEST(TomlNesting, TextsThatAreNotTomlStillEnd) {
    // Whatever the text, the scan ends and counts each opening bracket it takes.
    const std::string texts[] = {
        "]]]]}}}}\n",
        "[[[[\n",
        "= = =\n",
        "x = \"\"\"never closed [[[[",
        "x = '''never closed",
        "x = \"\\",
        "[a.\n",
        "{a.b.c\n",
        std::string("x = \0[\xff\xfe", 8),
    };
    // No fault means not too deep; it does not mean that the text would parse.
    for (const std::string& text : texts) {
        EXPECT_EQ(fault(text), std::nullopt) << text;
    }
    // Without a key the fault falls on bracket 130, so one of the brackets adds no level; after "x
    // = " it falls on brace 129, at column 4 + 129.
    EXPECT_EQ(fault(repeat("[", 30000)), at(1, 130));
    EXPECT_EQ(fault("x = " + repeat("{", 30000)), at(1, 133));
}

}  // namespace
