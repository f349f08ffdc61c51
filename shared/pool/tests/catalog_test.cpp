/*
 * Tests the model catalog from its text to the loaded list: reading TOML, checking each model,
 * sorting, comparing and finding models, writing JSON, and choosing between a named file and the
 * built-in catalog. Small builders compose valid TOML, and each case spoils one part of it, so
 * that an expected refusal has one cause. The builders lay out their lines in a fixed way, and the
 * expected line and column numbers depend on that layout. The last test alone touches the disk,
 * through a fixture that owns a temporary directory.
 */
#include "protocol/catalog.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/build_settings.hpp"

namespace velnor::protocol {
namespace {

namespace fs = std::filesystem;

// A well-formed digest of 64 lowercase hex characters, so that cases about other faults pass the
// digest check.
const std::string digest(64, 'a');

// The defaults form a valid entry, which lets a case name just the file and the one value it
// spoils.
struct FileText {
    std::string name;
    std::uint64_t bytes = 100;
    std::string sha256 = digest;
};

// One [[model]] table of a catalog text; `extra` lines go into the model table.
std::string model_text(const std::string& id, std::vector<FileText> files, std::string extra = "",
                       std::uint32_t rank = 1) {
    std::string out = fmt::format(
        "[[model]]\nid = \"{}\"\nname = \"Model\"\nrank = {}\nlicense = \"MIT\"\n"
        "params_total_b = 1\nparams_active_b = 0.5\n{}",
        id, rank, extra);
    // TOML forbids defining a key twice, so the default line is dropped when the extra text sets
    // it. The test looks for the bare word, which means an extra text that merely mentions it
    // suppresses the default too.
    if (extra.find("context") == std::string::npos)
        out += "context = 4096\n";
    if (extra.find("parallel") == std::string::npos)
        out += "parallel = 1\n";
    out += "overhead_pct = 10\n";
    for (const FileText& f : files) {
        out += fmt::format("\n[[model.files]]\nname = \"{}\"\nbytes = {}\nsha256 = \"{}\"\n",
                           f.name, f.bytes, f.sha256);
    }
    // The blank line ends the model without closing its last table: a key appended to the result
    // lands in the last [[model.files]] entry, or in the model itself if it has no files.
    return out + "\n";
}

// The file is named after the id. Cases with an unusual id such as a/b pass a file name of their
// own, so that the name is not at fault as well.
std::string model_text(const std::string& id) {
    return model_text(id, {{id + ".gguf"}});
}

// Reduces a parse to one string, so that success and failure fit in the same table. The marker
// cannot be confused with an error, since those texts begin with "catalog".
std::string refusal(const std::string& text) {
    auto r = parse_catalog(text);
    return r ? std::string("(loaded)") : fmt_catalog_error(r.error());
}

// Compares the built-in catalog with numbers written out here, so an edit to its text has to be
// repeated in this test. The order is by falling rank: 40, 30, 25.
TEST(Catalog, BuiltinLoadsInRankOrderWithTheSpecifiedNumbers) {
    const std::vector<ModelSpec> catalog = builtin_catalog();
    // Fatal, because the loops below index three entries.
    ASSERT_EQ(catalog.size(), 3u);

    struct Expected {
        std::string id, name;
        std::uint32_t rank;
        std::string license;
        float total, active;
        std::uint32_t overhead;
        std::uint64_t head, mapped;
        std::vector<std::pair<std::string, std::uint64_t>> files;
    };
    // The first model is split into four parts, and it alone has head parts; for the others they
    // are absent from the record's point of view and must read as 0.
    const Expected expected[] = {
        {"qwen3.8-flash-next-iq3xxs",
         "Qwen3.8-Flash-Next 125B-A6B (UD-IQ3_XXS)",
         40,
         "Qwen-Community-1.0",
         125.0f,
         6.0f,
         10,
         2668955648,
         28800138240,
         {{"qwen3.8-flash-next-ud-iq3_xxs-00001-of-00004.gguf", 10946618},
          {"qwen3.8-flash-next-ud-iq3_xxs-00002-of-00004.gguf", 49946027488},
          {"qwen3.8-flash-next-ud-iq3_xxs-00003-of-00004.gguf", 4869325888},
          {"qwen3.8-flash-next-ud-iq3_xxs-00004-of-00004.gguf", 28800138432}}},
        {"qwen3.6-35b-a3b-q8",
         "Qwen3.6 35B-A3B (Q8_0)",
         30,
         "Apache-2.0",
         35.0f,
         3.0f,
         15,
         0,
         0,
         {{"qwen3.6-35b-a3b-q8_0.gguf", 37802149152}}},
        {"qwen3.6-35b-a3b-q6",
         "Qwen3.6 35B-A3B (Q6_K)",
         25,
         "Apache-2.0",
         35.0f,
         3.0f,
         15,
         0,
         0,
         {{"qwen3.6-35b-a3b-ud-q6_k.gguf", 29308320736}}},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const ModelSpec& m = catalog[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(m.id, e.id);
        EXPECT_EQ(m.name, e.name);
        EXPECT_EQ(m.rank, e.rank);
        EXPECT_EQ(m.license, e.license);
        // Exact comparison of floats is fine here, as these whole numbers have an exact binary
        // form.
        EXPECT_EQ(m.params_total_b, e.total);
        EXPECT_EQ(m.params_active_b, e.active);
        EXPECT_EQ(m.context, 32768u);
        EXPECT_EQ(m.parallel, 2u);
        EXPECT_EQ(m.overhead_pct, e.overhead);
        EXPECT_EQ(m.head_bytes, e.head);
        EXPECT_EQ(m.head_mapped_bytes, e.mapped);
        ASSERT_EQ(m.files.size(), e.files.size());
        for (std::size_t f = 0; f < e.files.size(); ++f) {
            const ModelFile& file = m.files[f];
            EXPECT_EQ(file.name, e.files[f].first);
            EXPECT_EQ(file.bytes, e.files[f].second);
            // Mirror, its object storage, then one upstream source.
            ASSERT_EQ(file.urls.size(), 3u);
            // The order of the URLs matters, not just their presence: the mirror has to come first
            // and the storage behind it second.
            EXPECT_EQ(file.urls[0], fmt::format("{}/models/{}", build::model_mirror(), file.name));
            EXPECT_EQ(file.urls[1], fmt::format("{}/models/{}", build::model_storage(), file.name));
        }
    }
    // The digests are the build's, in the order of the files table.
    const auto digests = build::builtin_model_sha256();
    // Six digests are four for the parts of the first model and one for each of the other two; the
    // indexes below follow from that.
    ASSERT_EQ(digests.size(), 6u);
    for (std::size_t f = 0; f < 4; ++f)
        EXPECT_EQ(catalog[0].files[f].sha256, digests[f]);
    EXPECT_EQ(catalog[1].files[0].sha256, digests[4]);
    EXPECT_EQ(catalog[2].files[0].sha256, digests[5]);
    // The registry names its blob by the file's digest.
    EXPECT_TRUE(catalog[1].files[0].urls[2].starts_with(build::model_registry()));
    EXPECT_TRUE(catalog[1].files[0].urls[2].ends_with(digests[4]));
    EXPECT_TRUE(catalog[2].files[0].urls[2].starts_with(build::model_hub()));

    // The literals above 32 bits take a 64-bit type, so the sum of 83626438426 does not wrap.
    EXPECT_EQ(weight_bytes(catalog[0]), 10946618u + 49946027488u + 4869325888u + 28800138432u);
    // Stands in the text in another order; the sort puts it right.
    EXPECT_LT(builtin_catalog_text().find("qwen3.6-35b-a3b-q8"),
              builtin_catalog_text().find("qwen3.8-flash-next-iq3xxs"));
}

// A text without a model key is not an error, and neither are unknown keys and tables; the result
// is an empty list.
TEST(Catalog, TextsWithoutModelsAreEmptyCatalogs) {
    for (const char* text : {"", "# just a comment\n", "version = 2\n[other]\nx = 1\n"}) {
        auto r = parse_catalog(text);
        ASSERT_TRUE(r) << text << ": " << fmt_catalog_error(r.error());
        EXPECT_TRUE(r->empty());
    }
}

// Higher ranks come first, and equal ranks are ordered by the bytes of the id. So the upper-case B
// (0x42) precedes a (0x61), and a precedes a-1 because it is its prefix.
TEST(Catalog, EqualRanksSortByIdBytes) {
    auto r = parse_catalog(model_text("b") + model_text("a-1") + model_text("a") +
                           model_text("top", {{"top.gguf"}}, "", 41) + model_text("B"));
    ASSERT_TRUE(r) << fmt_catalog_error(r.error());
    std::vector<std::string> ids;
    for (const ModelSpec& m : *r)
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"top", "B", "a", "a-1", "b"}));
}

// Each text holds one model unless it says otherwise; the checks run in a
// fixed order and the first failure names the model.
TEST(Catalog, ChecksRefuseWithTheFailingModelAndReason) {
    // Split parts share a base and end in their number and the total, both with five digits,
    // counted from 1.
    const std::string two_parts_ok =
        model_text("m", {{"m-00001-of-00002.gguf"}, {"m-00002-of-00002.gguf"}});
    struct Case {
        std::string label;
        std::string text;
        std::string refusal;
    };
    const Case cases[] = {
        {"id with a blank", model_text("a b"),
         "catalog entry `a b`: id must be non-empty [A-Za-z0-9._-]"},
        {"non-ASCII id", model_text("caf\xC3\xA9"),
         "catalog entry `caf\xC3\xA9`: id must be non-empty [A-Za-z0-9._-]"},
        {"empty id", model_text("", {{"m.gguf"}}),
         "catalog entry ``: id must be non-empty [A-Za-z0-9._-]"},
        {"id with a slash", model_text("a/b", {{"m.gguf"}}),
         "catalog entry `a/b`: id must be non-empty [A-Za-z0-9._-]"},
        {"id .", model_text(".", {{"m.gguf"}}),
         "catalog entry `.`: id must be non-empty [A-Za-z0-9._-]"},
        {"id ..", model_text("..", {{"m.gguf"}}),
         "catalog entry `..`: id must be non-empty [A-Za-z0-9._-]"},
        {"every allowed character", model_text("Az09._-", {{"m.gguf"}}), "(loaded)"},
        {"id ... is a plain name", model_text("...", {{"m.gguf"}}), "(loaded)"},
        {"duplicate, reported on the later one", model_text("a") + model_text("a"),
         "catalog entry `a`: duplicate id"},
        {"duplicate whose first would sort later",
         model_text("a", {{"a.gguf"}}, "", 1) + model_text("a", {{"a.gguf"}}, "", 90),
         "catalog entry `a`: duplicate id"},
        {"the first invalid model in the text wins",
         model_text("z", {{"z.gguf"}}, "context = 0\n", 1) +
             model_text("y y", {{"y.gguf"}}, "", 90),
         "catalog entry `z`: context and parallel must be positive"},
        {"no files", model_text("m", {}, "files = []\n"), "catalog entry `m`: no files"},
        {"context 0", model_text("m", {{"m.gguf"}}, "context = 0\nparallel = 2\n"),
         "catalog entry `m`: context and parallel must be positive"},
        {"parallel 0", model_text("m", {{"m.gguf"}}, "parallel = 0\n"),
         "catalog entry `m`: context and parallel must be positive"},
        {"head parts equal to the weights",
         model_text("m", {{"m.gguf", 100}}, "head_bytes = 60\nhead_mapped_bytes = 40\n"),
         "catalog entry `m`: head_bytes and head_mapped_bytes must be less than the weights"},
        {"head parts one byte below the weights",
         model_text("m", {{"m.gguf", 100}}, "head_bytes = 60\nhead_mapped_bytes = 39\n"),
         "(loaded)"},
        {"two parts named by the split rule", two_parts_ok, "(loaded)"},
        {"first part without the split ending",
         model_text("m", {{"m-1.gguf"}, {"m-00002-of-00002.gguf"}}),
         "catalog entry `m`: split file m-1.gguf must end in -00001-of-00002.gguf"},
        {"second part of another base",
         model_text("m", {{"m-00001-of-00002.gguf"}, {"x-00002-of-00002.gguf"}}),
         "catalog entry `m`: split file x-00002-of-00002.gguf must be m-00002-of-00002.gguf"},
        {"parts out of order",
         model_text("m", {{"m-00002-of-00002.gguf"}, {"m-00001-of-00002.gguf"}}),
         "catalog entry `m`: split file m-00002-of-00002.gguf must end in -00001-of-00002.gguf"},
        {"an empty base is allowed",
         model_text("m", {{"-00001-of-00002.gguf"}, {"-00002-of-00002.gguf"}}), "(loaded)"},
        {"one file needs no split name", model_text("m", {{"model.gguf"}}), "(loaded)"},
        {"split names are checked before sizes",
         model_text("m", {{"m-1.gguf", 0}, {"m-00002-of-00002.gguf"}}),
         "catalog entry `m`: split file m-1.gguf must end in -00001-of-00002.gguf"},
        // A lone empty file fails the head check first: its weights are 0.
        {"a lone file of zero bytes", model_text("m", {{"m.gguf", 0}}),
         "catalog entry `m`: head_bytes and head_mapped_bytes must be less than the weights"},
        {"a part of zero bytes",
         model_text("m", {{"m-00001-of-00002.gguf"}, {"m-00002-of-00002.gguf", 0}}),
         "catalog entry `m`: file with zero bytes"},
        {"a file's size is checked before its digest",
         model_text("m", {{"m-00001-of-00002.gguf", 0, "x"}, {"m-00002-of-00002.gguf"}}),
         "catalog entry `m`: file with zero bytes"},
        {"all checks of one file before the next",
         model_text("m", {{"m-00001-of-00002.gguf", 1, "x"}, {"m-00002-of-00002.gguf", 0}}),
         "catalog entry `m`: sha256 must be 64 lowercase hex chars"},
        {"one upper-case digit", model_text("m", {{"m.gguf", 1, std::string(63, 'a') + "A"}}),
         "catalog entry `m`: sha256 must be 64 lowercase hex chars"},
        {"63 digits", model_text("m", {{"m.gguf", 1, std::string(63, 'a')}}),
         "catalog entry `m`: sha256 must be 64 lowercase hex chars"},
        {"a non-hex letter", model_text("m", {{"m.gguf", 1, std::string(63, 'a') + "g"}}),
         "catalog entry `m`: sha256 must be 64 lowercase hex chars"},
        {"a forward slash", model_text("m", {{"a/b.gguf"}}),
         "catalog entry `m`: file name must be a plain name"},
        {"a backslash", model_text("m", {{"a\\\\b.gguf"}}),
         "catalog entry `m`: file name must be a plain name"},
        {"a hidden name", model_text("m", {{".hidden.gguf"}}),
         "catalog entry `m`: file name must be a plain name"},
        {"an empty name", model_text("m", {{""}}),
         "catalog entry `m`: file name must be a plain name"},
        {"a colon", model_text("m", {{"C:m.gguf"}}),
         "catalog entry `m`: file name must be a plain name"},
        {"a control character", model_text("m", {{"m\\u0001.gguf"}}),
         "catalog entry `m`: file name must be a plain name"},
        {"a C1 control character", model_text("m", {{"m\\u0085.gguf"}}),
         "catalog entry `m`: file name must be a plain name"},
        {"DEL", model_text("m", {{"m\\u007f.gguf"}}),
         "catalog entry `m`: file name must be a plain name"},
        {"a non-ASCII name is plain", model_text("m", {{"mod\xC3\xA8le.gguf"}}), "(loaded)"},
        // Three parts of 2^63-1 bytes each add up beyond 64 bits.
        {"file sizes beyond 64 bits",
         model_text("m", {{"m-00001-of-00003.gguf", 9223372036854775807u},
                          {"m-00002-of-00003.gguf", 9223372036854775807u},
                          {"m-00003-of-00003.gguf", 9223372036854775807u}}),
         "catalog entry `m`: file bytes add up beyond 64 bits"},
    };
    // The whole text is compared, so a case fails too if another check than the intended one
    // refuses first.
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.text), c.refusal) << c.label;
}

// Calls the validation directly on records, which reaches values that the TOML route cannot carry.
// Each half would pass if sums were allowed to wrap around.
TEST(Catalog, HeadPartsBeyond64BitsAreRefused) {
    // Only a JSON-built list reaches these numbers; a TOML integer stops at 2^63-1.
    ModelSpec m;
    m.id = "m";
    m.context = 1;
    m.parallel = 1;
    m.files = {ModelFile{"m.gguf", 100, digest, {}}};
    m.head_bytes = std::numeric_limits<std::uint64_t>::max();
    m.head_mapped_bytes = 2;  // wraps to 1, which is below the weights
    // The head parts add up to 2^64 + 1. Wrapped to 1 they would look smaller than the 100 bytes
    // of weights, so the refusal proves that the overflow is noticed.
    auto r = validate_catalog({m});
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_catalog_error(r.error()),
              "catalog entry `m`: head_bytes and head_mapped_bytes must be less than the weights");

    // The sizes now add up to 2^64, which would wrap to 0.
    m.files = {
        ModelFile{"m-00001-of-00002.gguf", std::numeric_limits<std::uint64_t>::max(), digest, {}},
        ModelFile{"m-00002-of-00002.gguf", 1, digest, {}}};
    // The head parts go back to 0, or their check would refuse the model before the sum of the
    // file sizes is looked at.
    m.head_bytes = 0;
    m.head_mapped_bytes = 0;
    r = validate_catalog({m});
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_catalog_error(r.error()), "catalog entry `m`: file bytes add up beyond 64 bits");
    // The sum stops at the largest value instead of wrapping, which is also why the head check let
    // this model through.
    EXPECT_EQ(weight_bytes(m), std::numeric_limits<std::uint64_t>::max());
}

// A text of the wrong shape is a parse error with the key's path and a position, unlike the checks
// above, which name the model. A wrong value is located at the value itself, a missing field at
// the header of its table.
TEST(Catalog, ShapeFaultsAreParseErrorsWithTheirPlace) {
    struct Case {
        std::string text;
        std::string refusal;
    };
    const Case cases[] = {
        {"[[model]]\nid = \"m\"\nname = \"M\"\n",
         "catalog parse error: missing field `rank` for key `model[0]` at line 1 column 1"},
        {model_text("m").replace(model_text("m").find("rank = 1"), 8, "rank = -1"),
         "catalog parse error: invalid value: integer `-1`, expected u32 for key `model[0].rank` "
         "at line 4 column 8"},
        {model_text("m").replace(model_text("m").find("rank = 1"), 8, "rank = 2.0"),
         "catalog parse error: invalid type: floating point `2.0`, expected u32 for key "
         "`model[0].rank` at line 4 column 8"},
        {model_text("m", {{"m.gguf"}}, "context = 4294967296\n"),
         "catalog parse error: invalid value: integer `4294967296`, expected u32 for key "
         "`model[0].context` at line 8 column 11"},
        {model_text("m", {{"m.gguf"}}, "head_bytes = \"5\"\n"),
         "catalog parse error: invalid type: string \"5\", expected u64 for key "
         "`model[0].head_bytes` at line 8 column 14"},
        {model_text("m", {}) + "[[model.files]]\nname = \"x\"\nbytes = 1\n",
         "catalog parse error: missing field `sha256` for key `model[0].files[0]` at line 12 "
         "column 1"},
        {"model = 5\n",
         "catalog parse error: invalid type: integer `5`, expected a sequence for key `model` at "
         "line 1 column 9"},
        {"[[model]]\nid = \n", "catalog parse error: "},  // the TOML reader's own words follow
    };
    for (const Case& c : cases) {
        const std::string got = refusal(c.text);
        // An expected text that ends in a colon and a blank is just a prefix, because the TOML
        // library words the rest.
        if (c.refusal.ends_with(": "))
            EXPECT_TRUE(got.starts_with(c.refusal)) << got;
        else
            EXPECT_EQ(got, c.refusal) << c.text;
    }
}

// The separator goes between the parts only, so repeat("a", 3, ".") gives "a.a.a", a valid dotted
// key.
std::string repeat(const std::string& part, std::size_t n, const std::string& sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += (i > 0 ? sep : "") + part;
    return out;
}

// Past 128 levels the text is refused before the TOML reader or the
// conversion to JSON values could recurse that deep; up to them a catalog
// still loads.
TEST(Catalog, NestingBeyondTheLimitIsAParseError) {
    const std::string too_deep =
        "catalog parse error: tables and arrays nested deeper than 128 levels";
    // This line precedes the model, because after the model's headers x would sit inside a table
    // and its arrays would start deeper than the first level.
    const std::string arrays_at_the_limit = "x = " + repeat("[", 128) + repeat("]", 128) + "\n";
    auto r = parse_catalog(arrays_at_the_limit + model_text("m"));
    ASSERT_TRUE(r) << fmt_catalog_error(r.error());
    EXPECT_EQ(r->size(), 1u);

    // Writes the headers [[a]], [[a.a]] and so on up to 65 parts. No single line has more than 65
    // parts, well below the limit; the depth arises because each header enters the arrays that the
    // earlier ones created.
    std::string arrays_of_tables;
    for (std::size_t parts = 1; parts <= 65; ++parts)
        arrays_of_tables += "[[" + repeat("a", parts, ".") + "]]\n";
    struct Case {
        std::string text;
        std::string refusal;
    };
    // The position names the first element past the limit. Part k of the dotted header stands at
    // column 2k, so part 129 is at 258; bracket 129 after "x = " is at 4 + 129 = 133. The braces
    // stand inside a file's table, so fewer than 128 fit, and the 126th at column 5 * 126 = 630 is
    // refused. In the fourth case the outer bracket and two levels per repetition put level 129 at
    // the 64th inner bracket, column 9 + 640 = 649. At two levels per part, the 65th header makes
    // 130.
    const Case cases[] = {
        // One header of 30,000 parts, the 60 KB file that used to end the run.
        {"[" + repeat("a", 30000, ".") + "]\n", too_deep + " at line 1 column 258"},
        {"x = " + repeat("[", 30000), too_deep + " at line 1 column 133"},
        {model_text("m") + "x = " + repeat("{y = ", 200) + "1" + repeat("}", 200) + "\n",
         too_deep + " at line 17 column 630"},
        {"model = [" + repeat("{files = [", 64) + repeat("]}", 64) + "]\n",
         too_deep + " at line 1 column 649"},
        // Headers that add to the arrays of tables of earlier headers: each
        // part stands for two levels of the tree, which the conversion counts.
        {arrays_of_tables, too_deep + " at line 65 column 1"},
    };
    // The label is cut to 60 characters, as some of these texts are tens of thousands long.
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.text), c.refusal) << c.text.substr(0, 60);
}

// Both formats have to fill the record alike, defaults and unknown members included, since the
// comparison covers the whole record.
TEST(Catalog, TomlAndJsonReadTheSameRecords) {
    // The appended key falls into the file's table, whose header was the last one. The JSON text
    // has an unknown member in the model and one in the file.
    const std::string toml = model_text("m", {{"m.gguf", 7, digest}}) + "unknown = 1\n";
    // Doubled braces are the format string's way to write a single one. The integer 1 for
    // params_total_b must be accepted as a float, as in the TOML text.
    const std::string json_text = fmt::format(
        R"({{"id":"m","name":"Model","rank":1,"license":"MIT","params_total_b":1,
            "params_active_b":0.5,"context":4096,"parallel":1,"overhead_pct":10,"unknown":[1],
            "files":[{{"name":"m.gguf","bytes":7,"sha256":"{}","x":1}}]}})",
        digest);
    auto from_toml = parse_catalog(toml);
    auto from_json = json::read<ModelSpec>(json_text);
    ASSERT_TRUE(from_toml) << fmt_catalog_error(from_toml.error());
    ASSERT_TRUE(from_json) << from_json.error().text();
    ASSERT_EQ(from_toml->size(), 1u);
    EXPECT_EQ(from_toml->front(), *from_json);
    // Members that neither text mentions read as 0 or as an empty list instead of failing.
    EXPECT_EQ(from_json->head_bytes, 0u);
    EXPECT_EQ(from_json->head_mapped_bytes, 0u);
    EXPECT_TRUE(from_json->files[0].urls.empty());
    EXPECT_EQ(from_json->params_active_b, 0.5f);
}

// Zero head parts are omitted one by one, while files and urls are written even when empty.
TEST(Catalog, JsonWriteLeavesOutZeroHeadPartsButNeverFilesOrUrls) {
    ModelSpec m;
    m.id = "m";
    m.name = "M";
    m.rank = 3;
    m.license = "MIT";
    m.params_total_b = 0.3f;
    m.params_active_b = 35;
    m.context = 8;
    m.parallel = 2;
    m.overhead_pct = 15;
    // The digest "ab" would fail validation, but writing does not validate, so a short one keeps
    // the expected text readable.
    m.files = {ModelFile{"m.gguf", 9, "ab", {}}};
    json::Writer w;
    to_json(w, m);
    EXPECT_EQ(w.text(), R"({"id":"m","name":"M","rank":3,"license":"MIT","params_total_b":0.3,)"
                        R"("params_active_b":35.0,"context":8,"parallel":2,"overhead_pct":15,)"
                        R"("files":[{"name":"m.gguf","bytes":9,"sha256":"ab","urls":[]}]})");
    // With one head part set, just that one may appear, between overhead_pct and files. The empty
    // list makes the end of the text short enough to search for.
    m.head_mapped_bytes = 4;
    m.files.clear();
    json::Writer w2;
    to_json(w2, m);
    EXPECT_NE(w2.text().find(R"("overhead_pct":15,"head_mapped_bytes":4,"files":[]})"),
              std::string::npos)
        << w2.text();
    // And it reads back as the same record.
    EXPECT_EQ(*json::read<ModelSpec>(w2.text()), m);
}

// An id matches byte for byte: another case or a trailing blank finds nothing, and nothing found
// is a null pointer.
TEST(Catalog, FindModelAndSameModelFiles) {
    const std::vector<ModelSpec> catalog = builtin_catalog();
    ASSERT_NE(find_model(catalog, "qwen3.6-35b-a3b-q6"), nullptr);
    EXPECT_EQ(find_model(catalog, "qwen3.6-35b-a3b-q6")->rank, 25u);
    EXPECT_EQ(find_model(catalog, "QWEN3.6-35B-A3B-Q6"), nullptr);
    EXPECT_EQ(find_model(catalog, "qwen3.6-35b-a3b-q6 "), nullptr);
    EXPECT_EQ(find_model({}, "x"), nullptr);

    // The model with four files is the base, because the cases change files up to index 3.
    const ModelSpec base = catalog[0];
    struct Case {
        const char* label;
        void (*change)(ModelSpec&);
        bool same;
    };
    // Two models have the same files if their ids agree and the lists match in order by name, size
    // and digest. URLs say where to fetch and rank or name how to present, so they do not count.
    const Case cases[] = {
        {"unchanged", [](ModelSpec&) {}, true},
        {"other urls", [](ModelSpec& m) { m.files[1].urls = {"https://elsewhere.invalid/x"}; },
         true},
        {"other display name", [](ModelSpec& m) { m.name += "x"; }, true},
        {"other rank", [](ModelSpec& m) { m.rank = 1; }, true},
        {"other head bytes", [](ModelSpec& m) { m.head_bytes = 1; }, true},
        {"other id", [](ModelSpec& m) { m.id += "x"; }, false},
        {"files in another order", [](ModelSpec& m) { std::swap(m.files[0], m.files[1]); }, false},
        {"one digest differs", [](ModelSpec& m) { m.files[3].sha256[0] = 'f'; }, false},
        {"one size differs", [](ModelSpec& m) { m.files[2].bytes += 1; }, false},
        {"one name differs", [](ModelSpec& m) { m.files[0].name += "x"; }, false},
        {"a file fewer", [](ModelSpec& m) { m.files.pop_back(); }, false},
    };
    // Asks in both directions, because a comparison that walks just one list could take the
    // shorter one for equal when a file is missing.
    for (const Case& c : cases) {
        ModelSpec other = base;
        c.change(other);
        EXPECT_EQ(same_model_files(base, other), c.same) << c.label;
        EXPECT_EQ(same_model_files(other, base), c.same) << c.label;
    }
}

// Gives each test its own directory for catalog files and removes it afterwards.
class CatalogLoading : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep apart runs that happen at the same time, for
        // instance when tests are started in parallel.
        dir_ = fs::temp_directory_path() /
               fmt::format("velnor-catalog-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // Runs after a failed assertion too, since that merely returns from the test's body.
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode keeps the bytes as given, which the invalid UTF-8 case needs. The stream is a
    // temporary, destroyed at the end of its statement, so the file is flushed and closed before
    // the path is returned.
    std::string write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    fs::path dir_;
};

// Once a file is named, every failure is reported with the variable's name and the path, and the
// built-in catalog does not step in. The causes come from four stages: opening the file, decoding
// its text, parsing it and checking its models.
TEST_F(CatalogLoading, VelnorCatalogNamesTheFileAndNeverFallsBack) {
    const std::string good = write("good.toml", model_text("mine"));
    auto r = load_catalog(good);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().id, "mine");

    // The path lies in the fixture's fresh directory, so nothing can exist there. The message ends
    // in the system's error number, 2 for a missing file.
    const std::string missing = (dir_ / "missing.toml").string();
    EXPECT_EQ(load_catalog(missing).error(),
              fmt::format("VELNOR_CATALOG {}: No such file or directory (os error 2)", missing));

    const std::string refused = write("refused.toml", model_text("a b"));
    EXPECT_EQ(load_catalog(refused).error(),
              fmt::format("VELNOR_CATALOG {}: catalog entry `a b`: id must be non-empty "
                          "[A-Za-z0-9._-]",
                          refused));

    // The byte 0xff occurs nowhere in valid UTF-8. The message has no "catalog parse error", so
    // the encoding is checked before the TOML reader sees the text.
    const std::string binary = write("binary.toml", "id = \"\xff\"\n");
    EXPECT_EQ(load_catalog(binary).error(),
              fmt::format("VELNOR_CATALOG {}: stream did not contain valid UTF-8", binary));

    // The header lacks its second closing bracket. Only the start of the message is compared, as
    // the rest is the TOML library's wording.
    const std::string broken = write("broken.toml", "[[model]\n");
    EXPECT_TRUE(load_catalog(broken).error().starts_with(
        fmt::format("VELNOR_CATALOG {}: catalog parse error: ", broken)));

    // Unset or empty: the built-in catalog.
    EXPECT_EQ(load_catalog(std::nullopt)->size(), 3u);
    // An empty string is present but names no file, so it counts as unset and not as a path that
    // fails to open.
    EXPECT_EQ(load_catalog(std::string())->size(), 3u);
}

}  // namespace
}  // namespace velnor::protocol
