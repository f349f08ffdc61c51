/*
 * Checks the GGUF header reader against fixture tables, files built with GgufWriter, and
 * optionally a real model. The same header goes through up to three entry points: read_gguf_header
 * for a path, read_gguf_header_bytes for memory, and parse_gguf_header, which gives just the
 * tensor list. Most tests build a table of named byte strings first and then loop over it, with
 * SCOPED_TRACE naming the case that failed. The cases draw a line that the reader has to keep: a
 * malformed header is an error, while a tensor that does not fit, has an unknown type or is too
 * small is left out without one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "gguf_writer.hpp"
#include "pool/seed/gguf.hpp"

namespace velnor::node::pool::seed {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the GGUF writer
using platform::IoErrorKind;

fs::path fixture_dir() {
    return fs::path(VELNOR_NODE_FIXTURES) / "gguf";
}

// The rows of a tab-separated table with a header line, as maps by column.
std::vector<std::map<std::string, std::string>> read_tsv(const fs::path& path) {
    std::ifstream in(path);
    // A file that cannot be opened gives no rows rather than an error, so callers have to check
    // the row count themselves.
    std::vector<std::map<std::string, std::string>> rows;
    std::vector<std::string> columns;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines are skipped even before the header, so the first line with text in it names
        // the columns.
        if (line.empty())
            continue;
        std::vector<std::string> cells;
        std::istringstream fields(line);
        std::string cell;
        // getline yields nothing after a final tab, so a row whose last cell is blank has fewer
        // cells than there are columns.
        while (std::getline(fields, cell, '\t'))
            cells.push_back(cell);
        // A non-empty line gives at least one cell, so columns is filled once and later lines are
        // taken as data.
        if (columns.empty()) {
            columns = cells;
            continue;
        }
        std::map<std::string, std::string> row;
        // Stops at the shorter of the two lists. A column missing from a short row gets no key,
        // and a later row.at() for it throws and fails the test instead of comparing with an empty
        // value.
        for (std::size_t i = 0; i < columns.size() && i < cells.size(); ++i)
            row[columns[i]] = cells[i];
        rows.push_back(row);
    }
    return rows;
}

std::uint64_t num(const std::string& s) {
    // Parses the full unsigned 64-bit range. Text that does not start with a number, a blank cell
    // included, throws, which the test framework reports as a failure.
    return std::stoull(s);
}

// The outside-written files give the same header values and tensor ranges as
// the tables written by other readers.
TEST(SeedGgufFixtures, EveryFileMatchesItsTables) {
    const auto files = read_tsv(fixture_dir() / "files.tsv");
    const auto listing = read_tsv(fixture_dir() / "listing.tsv");
    // Without this check a missing or empty table would leave the loop below with nothing to do,
    // and the test would pass.
    ASSERT_EQ(files.size(), 5u);
    for (const auto& file : files) {
        const std::string name = file.at("file");
        SCOPED_TRACE(name);
        // nested-array.gguf holds arrays of arrays (llama.cpp's loader
        // refuses it; it is stepped over here). vocab-only.gguf has no tensors
        // and ends before its data start (11552 > 11535): the data start is
        // reported all the same, no padding is required.
        auto header = read_gguf_header(fixture_dir() / name, 0);
        ASSERT_TRUE(header) << platform::display(header.error());
        EXPECT_EQ(header->version, num(file.at("version")));
        EXPECT_EQ(header->alignment, num(file.at("alignment")));
        EXPECT_EQ(header->tensor_count, num(file.at("tensor_count")));
        EXPECT_EQ(header->kv_count, num(file.at("kv_count")));
        EXPECT_EQ(header->data_start, num(file.at("data_offset")));
        std::vector<TensorSpan> expected;
        // The comparison below is between vectors, so the rows for one file have to stand in the
        // order of its tensor descriptions. Offsets in the table count from the start of the file,
        // not from the data start.
        for (const auto& row : listing) {
            if (row.at("file") == name)
                expected.push_back({row.at("tensor"), num(row.at("offset")), num(row.at("size"))});
        }
        EXPECT_EQ(header->tensors, expected);
        // With a minimum of 0 no described tensor of these files is left out, so the kept list is
        // as long as the count the header claims.
        EXPECT_EQ(header->tensors.size(), header->tensor_count);

        // The same through bytes in memory and through the tensor list.
        std::ifstream in(fixture_dir() / name, std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration. Stream buffer iterators copy the raw bytes, whitespace included.
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.size(), num(file.at("file_size")));
        auto from_bytes = read_gguf_header_bytes(bytes, 0);
        ASSERT_TRUE(from_bytes);
        EXPECT_EQ(from_bytes->tensors, expected);
        EXPECT_EQ(from_bytes->data_start, header->data_start);
        auto spans = parse_gguf_header(fixture_dir() / name, 0);
        ASSERT_TRUE(spans);
        EXPECT_EQ(*spans, expected);
    }
}

TEST(SeedGgufFixtures, WrittenFileListsItsTensors) {
    GgufWriter w;
    w.kv_string("general.name", "smoke");
    // The data has to be as long as the dimensions imply: 4 * 2 elements of 4 bytes are 32 bytes
    // here, and 3 elements of 2 bytes are 6 below.
    w.tensor("blk.0.attn_q.weight", kF32, {4, 2}, std::string(32, 'a'));
    w.tensor("output.weight", kF16, {3}, std::string(6, 'b'));
    auto header = read_gguf_header_bytes(w.bytes(), 0);
    ASSERT_TRUE(header) << platform::display(header.error());
    // Taken after the last tensor is added, because each description lengthens the header and can
    // move the data start.
    const std::uint64_t start = w.data_start();
    EXPECT_EQ(header->data_start, start);
    // The first tensor fills 32 bytes, already a multiple of the default alignment of 32, so the
    // second follows with no gap.
    EXPECT_EQ(header->tensors, (std::vector<TensorSpan>{{"blk.0.attn_q.weight", start, 32},
                                                        {"output.weight", start + 32, 6}}));
}

// ---- Damaged and unusual headers --------------------------------------------

constexpr std::string_view kNotGguf = "not a GGUF file";
// Versions 0 and 1 are both refused with this text. Version 2 and numbers far above 3 are read.
constexpr std::string_view kOldVersion = "GGUF v1 is not supported";
constexpr std::string_view kUnknownType = "unknown GGUF value type";
// Applies to strings the reader keeps, such as keys and tensor names. A string value that is
// skipped may be longer.
constexpr std::string_view kTooLong = "string too long";
constexpr std::string_view kBadAlignment = "bad general.alignment";
constexpr std::string_view kTooManyDims = "tensor with more than 8 dims";
constexpr std::string_view kTooLarge = "tensor too large";
// The limit lies between 64 levels, which are read, and 65, which are refused.
constexpr std::string_view kNestedTooDeeply = "GGUF arrays nested too deeply";
constexpr std::string_view kOverlapping = "overlapping tensors";
// The text for each kind of early end, whether the file stops inside a field or a length or count
// claims more bytes than remain.
constexpr std::string_view kEarlyEnd = "failed to fill whole buffer";

// The longest accepted length: a key of exactly this many bytes is read, and one byte more gives
// kTooLong.
constexpr std::uint64_t kMaxString = 1'048'576;

// An array value: element type, count, then the elements' bytes.
std::string array_value(std::uint32_t element_type, std::uint64_t count, std::string_view items) {
    // The count is written as given and not checked against items, which lets the damaged cases
    // claim more elements than they supply.
    return le32(element_type) + le64(count) + std::string(items);
}

// An array holding `depth` arrays inside each other, the innermost empty.
std::string nested_arrays(int depth) {
    // This array is already the first level, so the loop adds depth - 1 wrappers. A depth of 3
    // gives a U8 array inside two outer arrays, each with a count of 1.
    std::string v = array_value(kU8, 0, "");
    for (int i = 1; i < depth; ++i)
        v = array_value(kArray, 1, v);
    return v;
}

// A file with one F32 tensor of 8 bytes and the given pairs before it.
std::string with_pairs(GgufWriter w) {
    // The tensor is well formed, so an error from the resulting file comes from the pairs. The
    // writer is taken by value because adding the tensor changes it.
    return w.tensor("t", kF32, {2}, std::string(8, 'x')).bytes();
}

std::string replace_at(std::string s, std::size_t at, std::string_view with) {
    // Overwrites as many bytes as it inserts, so the length and the offsets of the later fields
    // stay as they were.
    s.replace(at, with.size(), with);
    return s;
}

// The header of `w` with a zero-filled data section of `n` bytes after it.
std::string with_data(const GgufWriter& w, std::uint64_t n) {
    std::string bytes = w.header();
    // The header ends before its padding, so this one resize fills both the gap up to the data
    // start and the n data bytes.
    bytes.resize(w.data_start() + n, '\0');
    return bytes;
}

// Descriptions of `count` F32 tensors of 8 bytes, all at the same offset.
GgufWriter same_range(int count) {
    GgufWriter w;
    // Names differ by index, so the shared range is the one thing wrong with these descriptions.
    for (int i = 0; i < count; ++i)
        w.tensor_at("blk." + std::to_string(i) + ".ffn_up.weight", kF32, {2}, 0);
    return w;
}

// text is a view and owns nothing. It has to refer to storage that outlives the table, as the
// constants above do.
struct ErrorCase {
    std::string name;
    std::string bytes;
    IoErrorKind kind;
    std::string_view text;
};

// The messages are compared for equality, not searched for a part, so rewording one in the reader
// means changing its constant here.
TEST(SeedGgufDamaged, ErrorsCarryTheirTexts) {
    // The base for the two magic cases, which replace just its first four bytes. DimsHuge patches
    // a different file at first_description + 9: 8 bytes of name length and the one-letter name
    // come before the dimension count.
    const std::string good = with_pairs(GgufWriter().kv_string("general.name", "m"));
    // Offset of the first tensor description in a file with no pairs.
    const std::size_t first_description = 4 + 4 + 8 + 8;
    // For the overlap cases the data section has to be long enough to hold both tensors, since one
    // that runs past the end would be left out instead. In OneByteShared, a covers bytes 0 to 7
    // and b covers 7 to 14, so 15 data bytes hold both and byte 7 is shared. In
    // LaterDescriptionFirstInTheFile, early covers 0 to 19 and late covers 16 to 23, so the
    // overlap is found even though the descriptions are not in file order.
    const std::vector<ErrorCase> cases = {
        {"BadMagic", replace_at(good, 0, "GGUG"), IoErrorKind::InvalidData, kNotGguf},
        {"LowerCaseMagic", replace_at(good, 0, "gguf"), IoErrorKind::InvalidData, kNotGguf},
        {"Version0", GgufWriter(0).bytes(), IoErrorKind::InvalidData, kOldVersion},
        {"Version1", GgufWriter(1).bytes(), IoErrorKind::InvalidData, kOldVersion},
        {"ValueType13", with_pairs(GgufWriter().kv_raw("k", 13, le32(1))), IoErrorKind::InvalidData,
         kUnknownType},
        {"ValueTypeHuge", with_pairs(GgufWriter().kv_raw("k", 0xffffffff, "")),
         IoErrorKind::InvalidData, kUnknownType},
        {"ArrayOfType13", with_pairs(GgufWriter().kv_raw("k", kArray, array_value(13, 1, "xxxx"))),
         IoErrorKind::InvalidData, kUnknownType},
        {"KeyTooLong", with_pairs(GgufWriter().kv_u32(std::string(kMaxString + 1, 'k'), 1)),
         IoErrorKind::InvalidData, kTooLong},
        // The cap is checked before the length is compared with the file.
        {"KeyLengthHuge", std::string("GGUF") + le32(3) + le64(0) + le64(1) + le64(~0ull),
         IoErrorKind::InvalidData, kTooLong},
        {"NameTooLong",
         GgufWriter().tensor_at(std::string(kMaxString + 1, 'n'), kF32, {1}, 0).bytes(),
         IoErrorKind::InvalidData, kTooLong},
        {"AlignmentZeroU32", with_pairs(GgufWriter().kv_raw("general.alignment", kU32, le32(0))),
         IoErrorKind::InvalidData, kBadAlignment},
        {"AlignmentZeroU64", with_pairs(GgufWriter().kv_raw("general.alignment", kU64, le64(0))),
         IoErrorKind::InvalidData, kBadAlignment},
        {"AlignmentBoolFalse",
         with_pairs(GgufWriter().kv_raw("general.alignment", kBool, std::string(1, '\0'))),
         IoErrorKind::InvalidData, kBadAlignment},
        {"AlignmentF32",
         with_pairs(GgufWriter().kv_raw("general.alignment", kF32v, le32(0x42000000))),
         IoErrorKind::InvalidData, kBadAlignment},
        {"AlignmentF64", with_pairs(GgufWriter().kv_raw("general.alignment", kF64, le64(64))),
         IoErrorKind::InvalidData, kBadAlignment},
        {"AlignmentString", with_pairs(GgufWriter().kv_string("general.alignment", "64")),
         IoErrorKind::InvalidData, kBadAlignment},
        {"AlignmentArray",
         with_pairs(
             GgufWriter().kv_raw("general.alignment", kArray, array_value(kU32, 1, le32(64)))),
         IoErrorKind::InvalidData, kBadAlignment},
        // A good alignment does not save a later bad one.
        {"AlignmentGoodThenZero",
         with_pairs(GgufWriter()
                        .kv_raw("general.alignment", kU32, le32(64))
                        .kv_raw("general.alignment", kU32, le32(0))),
         IoErrorKind::InvalidData, kBadAlignment},
        {"NineDims", GgufWriter().tensor_at("t", kF32, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0).bytes(),
         IoErrorKind::InvalidData, kTooManyDims},
        {"DimsHuge",
         replace_at(GgufWriter().tensor_at("t", kF32, {1}, 0).bytes(), first_description + 9,
                    le32(0xffffffff)),
         IoErrorKind::InvalidData, kTooManyDims},
        {"ElementCountOverflows",
         GgufWriter().tensor_at("t", kF32, {1ull << 32, 1ull << 32}, 0).bytes(),
         IoErrorKind::InvalidData, kTooLarge},
        // The product overflows on the way, even though a later zero would
        // bring it back.
        {"OverflowBeforeZero", GgufWriter().tensor_at("t", kF32, {1ull << 63, 4, 0}, 0).bytes(),
         IoErrorKind::InvalidData, kTooLarge},
        {"Nested65", with_pairs(GgufWriter().kv_raw("k", kArray, nested_arrays(65))),
         IoErrorKind::InvalidData, kNestedTooDeeply},
        // Two tensors inside the file that share bytes, even when neither
        // is large enough to be kept.
        {"OneByteShared",
         with_data(GgufWriter().tensor_at("a", kF32, {2}, 0).tensor_at("b", kF32, {2}, 7), 15),
         IoErrorKind::InvalidData, kOverlapping},
        {"OneInsideAnother",
         with_data(GgufWriter().tensor_at("outer", kF32, {4}, 0).tensor_at("inner", kI8, {2}, 4),
                   16),
         IoErrorKind::InvalidData, kOverlapping},
        {"SameRangeTwice", with_data(same_range(2), 8), IoErrorKind::InvalidData, kOverlapping},
        {"OneRangeAThousandTimes", with_data(same_range(1000), 8), IoErrorKind::InvalidData,
         kOverlapping},
        {"LaterDescriptionFirstInTheFile",
         with_data(GgufWriter().tensor_at("late", kF32, {2}, 16).tensor_at("early", kF32, {5}, 0),
                   24),
         IoErrorKind::InvalidData, kOverlapping},
        // Counts that claim more than the file holds.
        {"MorePairsThanWritten", GgufWriter().kv_u32("a", 1).claim_counts(0, 2).bytes(),
         IoErrorKind::UnexpectedEof, kEarlyEnd},
        {"MoreTensorsThanWritten",
         GgufWriter().tensor_at("t", kF32, {1}, 0).claim_counts(1'000'000'000'000ull, 0).bytes(),
         IoErrorKind::UnexpectedEof, kEarlyEnd},
        {"AllCountsHuge", GgufWriter().claim_counts(~0ull, ~0ull).bytes(),
         IoErrorKind::UnexpectedEof, kEarlyEnd},
        // Lengths past the end of the file, whether the value is kept or
        // skipped.
        {"KeyPastEnd", std::string("GGUF") + le32(3) + le64(0) + le64(1) + le64(100) + "abc",
         IoErrorKind::UnexpectedEof, kEarlyEnd},
        {"SkippedStringPastEnd", GgufWriter().kv_raw("k", kString, le64(1ull << 62) + "ab").bytes(),
         IoErrorKind::UnexpectedEof, kEarlyEnd},
        {"SkippedStringMaxLength", GgufWriter().kv_raw("k", kString, le64(~0ull)).bytes(),
         IoErrorKind::UnexpectedEof, kEarlyEnd},
        {"ArrayCountPastEnd",
         GgufWriter().kv_raw("k", kArray, array_value(kU64, 1ull << 61, le64(0))).bytes(),
         IoErrorKind::UnexpectedEof, kEarlyEnd},
        {"ArrayCountMax", GgufWriter().kv_raw("k", kArray, array_value(kU8, ~0ull, "a")).bytes(),
         IoErrorKind::UnexpectedEof, kEarlyEnd},
        {"StringArrayCountPastEnd",
         GgufWriter().kv_raw("k", kArray, array_value(kString, ~0ull, gguf_string("a"))).bytes(),
         IoErrorKind::UnexpectedEof, kEarlyEnd},
        {"ArrayOfArraysCountPastEnd",
         GgufWriter()
             .kv_raw("k", kArray, array_value(kArray, ~0ull, array_value(kU8, 0, "")))
             .bytes(),
         IoErrorKind::UnexpectedEof, kEarlyEnd},
        {"Empty", "", IoErrorKind::UnexpectedEof, kEarlyEnd},
        {"MagicOnly", "GGUF", IoErrorKind::UnexpectedEof, kEarlyEnd},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The result must not depend on the minimum. The overlapping tensors are a few bytes long,
        // far below the larger minimum, so the overlap check has to take in tensors that would not
        // be kept.
        for (const std::uint64_t min_size : {std::uint64_t{0}, kRpcMinTensorBytes}) {
            auto header = read_gguf_header_bytes(c.bytes, min_size);
            // Stops the test if the header was read, since error() may be used only on a failed
            // result.
            ASSERT_FALSE(header);
            EXPECT_EQ(header.error().kind, c.kind);
            EXPECT_EQ(header.error().message, c.text);
            // These errors come from parsing, not from a system call, so there is no system code
            // to carry.
            EXPECT_FALSE(header.error().os_code);
        }
    }
}

// Headers that are unusual but read: what the reader learns from each.
struct HeaderCase {
    std::string name;
    std::string bytes;
    std::uint32_t version;
    std::uint64_t alignment;
    // May lie past the end of bytes, because the cases hold a bare header without its padding.
    std::uint64_t data_start;
};

TEST(SeedGgufDamaged, UnusualHeadersAreRead) {
    // The length of the header before padding, from which the expected data start is worked out.
    const auto end_of = [](const GgufWriter& w) { return std::uint64_t{w.header().size()}; };
    // Rounds n up to a multiple of a, for example (24 + 31) / 32 * 32 = 32. Division is used
    // instead of a bit mask because the alignment need not be a power of two. The sum would wrap
    // for an alignment near 2^64, so the largest case below gives its data start directly.
    const auto round = [](std::uint64_t n, std::uint64_t a) { return (n + a - 1) / a * a; };
    std::vector<HeaderCase> cases;
    const auto add = [&](std::string name, const GgufWriter& w, std::uint32_t version,
                         std::uint64_t alignment, std::uint64_t data_start) {
        // Stores the header without any data. A successful read therefore also shows that the
        // padding does not have to be present.
        cases.push_back({std::move(name), w.header(), version, alignment, data_start});
    };
    {
        // An empty header is 4 + 4 + 8 + 8 = 24 bytes, which the default alignment of 32 rounds up
        // to a data start of 32.
        const GgufWriter w(2);
        add("Version2", w, 2, 32, 32);
    }
    {
        const GgufWriter w(7);
        add("FutureVersion", w, 7, 32, 32);
    }
    {
        // The version has a lower bound but no upper one, so even the largest 32-bit value is read
        // and reported unchanged.
        const GgufWriter w(0xffffffff);
        add("LargestVersion", w, 0xffffffff, 32, 32);
    }
    {
        GgufWriter w;
        // Exactly at the cap, the counterpart of KeyTooLong, which is one byte longer and refused.
        w.kv_u32(std::string(kMaxString, 'k'), 7);
        add("KeyOfMaximalLength", w, 3, 32, round(end_of(w), 32));
    }
    {
        // A skipped string has no cap: it is streamed past.
        GgufWriter w;
        w.kv_string("k", std::string(3 * kMaxString, 's'));
        add("LongSkippedString", w, 3, 32, round(end_of(w), 32));
    }
    {
        GgufWriter w;
        // True counts as 1, a valid alignment, so the data starts right where the header ends.
        // False counts as 0 and is refused.
        w.kv_raw("general.alignment", kBool, std::string(1, '\1'));
        add("AlignmentBoolTrue", w, 3, 1, end_of(w));
    }
    {
        GgufWriter w;
        w.kv_u32("general.alignment", 64);
        add("AlignmentU32", w, 3, 64, round(end_of(w), 64));
    }
    {
        // Not a power of two, and the later pair wins.
        GgufWriter w;
        // The two bytes are little-endian: 0x03e8 is 1000. The type changes from U32 to U16 as
        // well, so the later pair replaces both the value and its width.
        w.kv_u32("general.alignment", 64)
            .kv_raw("general.alignment", kU16, std::string("\xe8\x03", 2));
        add("AlignmentLaterWinsU16", w, 3, 1000, round(end_of(w), 1000));
    }
    {
        // Signed values are taken as their unsigned bits.
        GgufWriter w;
        // The byte 0xff becomes 255. Sign extension to 64 bits would give 2^64 - 1 instead.
        w.kv_raw("general.alignment", kI8v, std::string(1, '\xff'));
        add("AlignmentI8MinusOne", w, 3, 255, round(end_of(w), 255));
    }
    {
        GgufWriter w;
        // The header is shorter than the alignment, so the first multiple at or after its end is
        // the alignment itself, and both expected numbers are the same.
        w.kv_raw("general.alignment", kI32, le32(0xffffffff));
        add("AlignmentI32MinusOne", w, 3, 0xffffffff, 0xffffffff);
    }
    {
        GgufWriter w;
        // Rounding up has to work at the top of the 64-bit range, where adding the alignment to
        // the header length first would wrap.
        w.kv_raw("general.alignment", kI64, le64(~0ull));
        add("AlignmentI64MinusOne", w, 3, ~0ull, ~0ull);
    }
    {
        // The key is matched exactly, with case, length and a trailing zero byte all counting. A
        // match on one of these pairs would be seen, since strings, floats and zero are refused as
        // alignments.
        GgufWriter w;
        w.kv_string("general.alignmentx", "x")
            .kv_string("General.Alignment", "x")
            .kv_raw("general.alignmen", kF32v, le32(0))
            .kv_raw(std::string("general.alignment\0", 18), kU32, le32(0))
            .kv_string(" general.alignment", "x");
        add("LookalikeKeysAreOrdinary", w, 3, 32, round(end_of(w), 32));
    }
    {
        GgufWriter w;
        // Pair d has an unknown element type but no elements, so there is nothing to skip and no
        // error, unlike ArrayOfType13 with its one element. Pair b sits at the deepest nesting
        // allowed. Pair c holds arrays whose element types differ from each other.
        w.kv_raw("a", kArray, array_value(kString, 2, gguf_string("x") + gguf_string("")))
            .kv_raw("b", kArray, nested_arrays(64))
            .kv_raw(
                "c", kArray,
                array_value(kArray, 2, array_value(kF64, 1, le64(0)) + array_value(kString, 0, "")))
            .kv_raw("d", kArray, array_value(77, 0, ""))
            .kv_raw("e", kArray, array_value(kBool, 3, "abc"));
        add("ArraysSteppedOver", w, 3, 32, round(end_of(w), 32));
    }
    {
        GgufWriter w;
        // Byte widths indexed by value type, so the order has to follow the type numbers. The two
        // zeros belong to strings and arrays, which carry their own lengths and are written by the
        // branches below.
        const std::size_t widths[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
        // One pair of each type in a single header: a wrong width for one of them would shift the
        // reader into the middle of the next pair.
        for (std::uint32_t type = kU8; type <= kF64; ++type) {
            const std::size_t width = widths[type];
            if (type == kString)
                w.kv_string("s", "value");
            else if (type == kArray)
                w.kv_raw("a", kArray, array_value(kI16, 2, "abcd"));
            else
                w.kv_raw("v" + std::to_string(type), type, std::string(width, '\x7f'));
        }
        add("EveryValueType", w, 3, 32, round(end_of(w), 32));
    }
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = read_gguf_header_bytes(c.bytes, 0);
        ASSERT_TRUE(header) << platform::display(header.error());
        EXPECT_EQ(header->version, c.version);
        EXPECT_EQ(header->alignment, c.alignment);
        EXPECT_EQ(header->data_start, c.data_start);
        // None of these writers adds a tensor, so a span here would mean that metadata was read as
        // a description.
        EXPECT_TRUE(header->tensors.empty());
    }
}

// Which tensors are kept, and where they lie.
struct TensorCase {
    std::string name;
    std::string bytes;
    // A tensor is kept when its size is strictly greater than this, so 0 still leaves out tensors
    // of no bytes.
    std::uint64_t min_size;
    std::vector<TensorSpan> expected;  // offsets relative to the data start
};

TEST(SeedGgufTensors, KeptAndLeftOut) {
    std::vector<TensorCase> cases;
    // Data for two F32 elements of 4 bytes each, the ordinary tensor that should survive next to
    // the odd ones.
    const std::string f32x2(8, 'x');
    {
        GgufWriter w;
        // a takes bytes 0 to 7 and b starts at the next multiple of 32, taking 32 to 37. The file
        // ends right there, so dropping one byte cuts b and leaves a whole.
        w.tensor("a", kF32, {2}, f32x2).tensor("b", kF16, {3}, "yyyyyy");
        cases.push_back({"EndsExactlyAtEof", w.bytes(), 0, {{"a", 0, 8}, {"b", 32, 6}}});
        cases.push_back(
            {"OneBytePastEof", w.bytes().substr(0, w.bytes().size() - 1), 0, {{"a", 0, 8}}});
    }
    {
        GgufWriter w;
        // An offset beyond the file leaves out that tensor alone and is not an error for the
        // header.
        w.tensor("a", kF32, {2}, f32x2).tensor_at("far", kF32, {1}, 1ull << 40);
        cases.push_back({"OffsetPastEnd", w.bytes(), 0, {{"a", 0, 8}}});
    }
    {
        GgufWriter w;
        // For wraps, adding the data start to the offset already passes 2^64. For wraps_end the
        // size is 2^42, more than the 2^41 left above its offset, so the end passes 2^64. Both
        // sums have to be checked, or a wrapped result could look like a range inside the file.
        w.tensor("a", kF32, {2}, f32x2)
            .tensor_at("wraps", kF32, {1}, ~0ull)
            .tensor_at("wraps_end", kF32, {1ull << 40}, ~0ull - (1ull << 41));
        cases.push_back({"OffsetWraps", w.bytes(), 0, {{"a", 0, 8}}});
    }
    {
        // Element count fits, byte size does not.
        GgufWriter w;
        // 2^62 * 2 = 2^63 elements fit in 64 bits, but at 4 bytes each they make 2^65. That leaves
        // the tensor out, while an element count that overflows by itself is the error kTooLarge.
        w.tensor("a", kF32, {2}, f32x2).tensor_at("huge", kF32, {1ull << 62, 2}, 0);
        cases.push_back({"SizeWraps", w.bytes(), 0, {{"a", 0, 8}}});
    }
    {
        GgufWriter w;
        // The unknown types claim offset 0, where a lies, yet no overlap is reported: without a
        // known layout they have no size and so no range. The i8 tensor shows that reading goes on
        // after them.
        w.tensor("a", kF32, {2}, f32x2)
            .tensor_at("type4", 4, {2}, 0)
            .tensor_at("type5", 5, {2}, 0)
            .tensor_at("type31", 31, {2}, 0)
            .tensor_at("type40", 40, {2}, 0)
            .tensor_at("type_max", 0xffffffff, {2}, 0)
            .tensor("i8", kI8, {8}, f32x2);
        cases.push_back({"UnknownTypes", w.bytes(), 0, {{"a", 0, 8}, {"i8", 32, 8}}});
    }
    {
        GgufWriter w;
        // A tensor must fill whole blocks. 300 elements do not divide into blocks of 256, nor 33
        // into blocks of 32, so both are left out. 32 * 2 = 64 elements make two blocks of 18
        // bytes, or 36. The 144 bytes of k256 push the next aligned offset to 160.
        w.tensor_at("k300", kQ4_K, {300}, 0)
            .tensor("k256", kQ4_K, {256}, std::string(144, 'q'))
            .tensor_at("q40_33", kQ4_0, {33}, 0)
            .tensor("q40_64", kQ4_0, {32, 2}, std::string(36, 'r'));
        cases.push_back({"PartialBlocks", w.bytes(), 0, {{"k256", 0, 144}, {"q40_64", 160, 36}}});
    }
    {
        GgufWriter w;
        // A zero dimension gives no elements and 0 bytes. No dimensions at all gives the empty
        // product, one element, so no_dims is 4 bytes long.
        w.tensor("empty", kF32, {0}, "")
            .tensor("a", kF32, {2}, f32x2)
            .tensor("no_dims", kF32, {}, "zzzz");
        cases.push_back(
            {"ZeroElementsLeftOutWithMinZero", w.bytes(), 0, {{"a", 0, 8}, {"no_dims", 32, 4}}});
        // no_dims has exactly 4 bytes and drops out at a minimum of 4. The next case does the same
        // to a, with 8 bytes at a minimum of 8.
        cases.push_back({"MinSizeIsStrict", w.bytes(), 4, {{"a", 0, 8}}});
        cases.push_back({"MinSizeAboveAll", w.bytes(), 8, {}});
    }
    {
        // Descriptions keep their order, whatever the order of the data.
        GgufWriter w;
        // early ends at byte 8, where touching begins. A shared edge is not an overlap, because
        // the end of a range is exclusive.
        w.tensor_at("late", kF32, {2}, 64)
            .tensor_at("early", kF32, {2}, 0)
            .tensor_at("touching", kF16, {4}, 8);
        std::string bytes = w.header();
        // late covers bytes 64 to 71, so 72 data bytes are the fewest that hold all three tensors.
        bytes.resize(w.data_start() + 72, '\0');
        cases.push_back({"OutOfOrderAndTouching",
                         bytes,
                         0,
                         {{"late", 64, 8}, {"early", 0, 8}, {"touching", 8, 8}}});
    }
    {
        // Names are text: bytes that are not UTF-8 become U+FFFD.
        GgufWriter w;
        // The lone 0xff is replaced, while the valid two-byte sequence in the second name passes
        // through unchanged.
        w.tensor("blk.\xff.x", kF32, {2}, f32x2).tensor("caf\xc3\xa9", kF32, {2}, f32x2);
        cases.push_back(
            {"NamesAsText", w.bytes(), 0, {{"blk.\xEF\xBF\xBD.x", 0, 8}, {"caf\xc3\xa9", 32, 8}}});
    }
    {
        // The RPC index's threshold: strictly above 10 MiB. The bytes lie
        // inside a zero-filled file.
        GgufWriter w;
        // one_more ends at twice the minimum plus one byte, so this position lies clear of it and
        // the three ranges do not overlap.
        const std::uint64_t small_at = 2 * kRpcMinTensorBytes + 32;
        w.tensor_at("exactly", kF32, {kRpcMinTensorBytes / 4}, 0)
            .tensor_at("one_more", kI8, {kRpcMinTensorBytes + 1}, kRpcMinTensorBytes)
            .tensor_at("small", kF32, {2}, small_at);
        std::string bytes = w.header();
        bytes.resize(w.data_start() + small_at + 8, '\0');
        cases.push_back({"RpcMinimum",
                         bytes,
                         kRpcMinTensorBytes,
                         {{"one_more", kRpcMinTensorBytes, kRpcMinTensorBytes + 1}}});
        // Lowering the minimum by one lets in exactly, whose size then lies above the limit
        // instead of on it.
        cases.push_back({"RpcMinimumMinusOne",
                         bytes,
                         kRpcMinTensorBytes - 1,
                         {{"exactly", 0, kRpcMinTensorBytes},
                          {"one_more", kRpcMinTensorBytes, kRpcMinTensorBytes + 1}}});
    }
    {
        // An alignment so large that the data start lies past any file:
        // nothing fits, and nothing wraps around.
        GgufWriter w;
        // The data start becomes 2^63. The 64 spare bytes after the header do not help b, since
        // offsets count from the data start and not from the end of the header.
        w.kv_raw("general.alignment", kU64, le64(1ull << 63))
            .tensor_at("a", kF32, {0}, 0)
            .tensor_at("b", kF32, {1}, 0);
        std::string bytes = w.header() + std::string(64, '\0');
        cases.push_back({"AlignmentPastAnyFile", bytes, 0, {}});
    }
    for (const TensorCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = read_gguf_header_bytes(c.bytes, c.min_size);
        ASSERT_TRUE(header) << platform::display(header.error());
        std::vector<TensorSpan> expected = c.expected;
        // The tables hold offsets within the data section, while the reader reports positions in
        // the file, so the data start is added before comparing.
        for (TensorSpan& t : expected)
            t.offset += header->data_start;
        EXPECT_EQ(header->tensors, expected);
    }
}

// Every cut of a header ends the read early, at every byte; a cut inside the
// data only leaves out the tensors it reaches.
TEST(SeedGgufDamaged, TruncatedAtEveryByte) {
    GgufWriter w;
    // The alignment of 16 puts the second tensor at offset 16, straight after the 16 bytes of the
    // first. The pairs mix strings, a plain array and a nested one, so cuts fall inside many kinds
    // of field.
    w.kv_string("general.architecture", "llama")
        .kv_u32("general.alignment", 16)
        .kv_raw("tokenizer.ggml.tokens", kArray,
                array_value(kString, 2, gguf_string("a") + gguf_string("bc")))
        .kv_raw("nested", kArray, array_value(kArray, 1, array_value(kI32, 2, "abcdefgh")))
        .kv_raw("f", kF64, le64(0))
        .tensor("blk.0.w", kF32, {2, 2}, std::string(16, 'w'))
        .tensor("blk.1.w", kQ8_0, {32}, std::string(34, 'q'));
    const std::string full = w.bytes();
    const std::string header = w.header();
    // Stops one byte short of the full header, because at its full length the header is already
    // complete.
    for (std::size_t cut = 0; cut < header.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto got = read_gguf_header_bytes(std::string_view(full).substr(0, cut), 0);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, IoErrorKind::UnexpectedEof);
        EXPECT_EQ(got.error().message, kEarlyEnd);
    }
    const std::uint64_t start = w.data_start();
    // Begins at the end of the header, so the first cuts fall within the padding, if there is any.
    // The read succeeds there with no tensors and the same data start.
    for (std::size_t cut = header.size(); cut <= full.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto got = read_gguf_header_bytes(std::string_view(full).substr(0, cut), 0);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data_start, start);
        // The first tensor fits once 16 data bytes are present. The second needs its 34 bytes as
        // well, which end where the file ends, so both are kept only at full length.
        const std::size_t kept = cut >= full.size() ? 2 : cut >= start + 16 ? 1 : 0;
        EXPECT_EQ(got->tensors.size(), kept);
    }
}

// ---- Files on disk ------------------------------------------------------------

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SeedGgufFiles, FileAndBytesAgreeAcrossBufferRefills) {
    // Metadata far longer than the read buffer, with keys, strings and tensor
    // names that straddle its edges.
    GgufWriter w;
    std::string tokens;
    // The digits of the index make the strings differ in length, so their boundaries fall at
    // varying distances from the edges of the buffer.
    for (int i = 0; i < 3000; ++i)
        tokens += gguf_string("token" + std::to_string(i));
    w.kv_raw("tokenizer.ggml.tokens", kArray, array_value(kString, 3000, tokens));
    // Key lengths grow by 37 bytes and values by 211 from one pair to the next, starting with an
    // empty value.
    for (int i = 0; i < 50; ++i)
        w.kv_string("key." + std::string(static_cast<std::size_t>(100 + i * 37), 'k'),
                    std::string(static_cast<std::size_t>(i * 211), 'v'));
    w.kv_u32("general.alignment", 64);
    for (int i = 0; i < 200; ++i)
        w.tensor(
            "blk." + std::to_string(i) + ".ffn_" + std::string(static_cast<std::size_t>(i), 'n'),
            kF32, {3}, std::string(12, 'd'));
    // Guards the purpose of the test: if the metadata shrank below this size, too few buffer
    // refills would take place to prove anything.
    ASSERT_GT(w.header().size(), 8u * 8192);
    velnor::testing::TempDir dir;
    const fs::path path = dir.path / "big-header.gguf";
    w.write(path);
    auto from_file = read_gguf_header(path, 0);
    ASSERT_TRUE(from_file) << platform::display(from_file.error());
    auto from_bytes = read_gguf_header_bytes(read_all(path), 0);
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(from_file->data_start, w.data_start());
    EXPECT_EQ(from_file->data_start, from_bytes->data_start);
    EXPECT_EQ(from_file->tensors.size(), 200u);
    EXPECT_EQ(from_file->tensors, from_bytes->tensors);

    // Cut at the section edges and around the buffer's edges: a file gives
    // the same answer as its bytes.
    const std::string full = read_all(path);
    // The fixed fields end at 4, 8, 16 and 24 bytes. 3 and 23 stop one byte short of such an edge,
    // and 8191 to 8193 do the same around the first buffer edge. The last two cuts leave the
    // header whole but take away all the data or its final byte.
    const std::vector<std::size_t> cuts = {0,
                                           3,
                                           4,
                                           8,
                                           16,
                                           23,
                                           24,
                                           8191,
                                           8192,
                                           8193,
                                           16384,
                                           w.header().size() - 1,
                                           w.header().size(),
                                           full.size() - 1};
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        const fs::path cut_path = dir.path / "cut.gguf";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before it is read below. Truncating clears the previous cut.
        std::ofstream(cut_path, std::ios::binary | std::ios::trunc)
            .write(full.data(), static_cast<std::streamsize>(cut));
        auto file = read_gguf_header(cut_path, 0);
        auto bytes = read_gguf_header_bytes(std::string_view(full).substr(0, cut), 0);
        // Has to stop the test on a mismatch, because the branches below use the value or the
        // error of both results according to file alone.
        ASSERT_EQ(file.has_value(), bytes.has_value());
        if (file) {
            EXPECT_EQ(file->tensors, bytes->tensors);
        } else {
            EXPECT_EQ(file.error().kind, bytes.error().kind);
            EXPECT_EQ(file.error().message, bytes.error().message);
        }
    }
}

TEST(SeedGgufFiles, LargeSparseFileAtTheRpcMinimum) {
    GgufWriter w;
    // exactly is as large as the minimum and must be left out, while one_more is a single byte
    // larger. The extra 32 bytes leave a gap between them.
    w.tensor_at("exactly", kF32, {kRpcMinTensorBytes / 4}, 0)
        .tensor_at("one_more", kI8, {kRpcMinTensorBytes + 1}, kRpcMinTensorBytes + 32);
    velnor::testing::TempDir dir;
    const fs::path path = dir.path / "large.gguf";
    w.write(path);
    const std::uint64_t end = w.data_start() + kRpcMinTensorBytes + 32 + kRpcMinTensorBytes + 1;
    // Extends the file to the last byte of one_more without writing data. The added range reads as
    // zeros and, where the file system supports it, takes up no disk space.
    fs::resize_file(path, end);
    auto spans = parse_gguf_header(path, kRpcMinTensorBytes);
    ASSERT_TRUE(spans) << platform::display(spans.error());
    EXPECT_EQ(*spans,
              (std::vector<TensorSpan>{
                  {"one_more", w.data_start() + kRpcMinTensorBytes + 32, kRpcMinTensorBytes + 1}}));
    // With its last byte gone one_more no longer fits, and exactly is still not above the minimum,
    // so the list is empty and the read still succeeds.
    fs::resize_file(path, end - 1);
    spans = parse_gguf_header(path, kRpcMinTensorBytes);
    ASSERT_TRUE(spans);
    EXPECT_TRUE(spans->empty());
}

TEST(SeedGgufFiles, OpenFailuresAreTheSystemsErrors) {
    velnor::testing::TempDir dir;
    auto missing = parse_gguf_header(dir.path / "missing.gguf", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    // Unlike the parse errors, a failure of the system keeps its code so that callers can report
    // the cause.
    EXPECT_TRUE(missing.error().os_code);
    // A directory may be refused on opening or on the first read, depending on the platform, so
    // the check asks for a system code and not for a particular kind.
    auto folder = parse_gguf_header(dir.path, 0);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().os_code);
}

// A model file that a real engine loads, when the tests are pointed at one.
TEST(SeedGgufFiles, RealModelOptIn) {
    const std::optional<std::string> root = platform::env_text("VELNOR_REAL_ENGINE_DIR");
    // An empty value counts as unset. The skip returns from the test, so root can be dereferenced
    // afterwards.
    if (!root || root->empty())
        GTEST_SKIP() << "VELNOR_REAL_ENGINE_DIR is not set";
    const fs::path path = fs::path(*root) / "models" / "tiny.gguf";
    if (!fs::exists(path))
        GTEST_SKIP() << path << " does not exist";
    auto header = read_gguf_header(path, 0);
    ASSERT_TRUE(header) << platform::display(header.error());
    const std::uint64_t length = fs::file_size(path);
    // Without this a model from which no tensor was kept would pass the loop below unchecked.
    ASSERT_FALSE(header->tensors.empty());
    for (const TensorSpan& t : header->tensors) {
        SCOPED_TRACE(t.name);
        EXPECT_GE(t.offset, header->data_start);
        // Offsets are absolute, so offset plus size can be compared directly with the length of
        // the file.
        EXPECT_LE(t.offset + t.size, length);
        EXPECT_GT(t.size, 0u);
    }
    std::cout << path.string() << ": " << header->tensors.size() << " of " << header->tensor_count
              << " tensors, data at " << header->data_start << "\n";
    RecordProperty("tensors", static_cast<int>(header->tensors.size()));
}

// ---- Tensor names and types -----------------------------------------------------

TEST(SeedGgufNames, LayerOfTensor) {
    // The number runs from the prefix to the next dot or the end of the name. One leading plus and
    // extra zeros are accepted; a minus, a space, a letter or a second plus is not. The value must
    // fit in 32 bits: 4294967295 is a layer, 4294967296 is none. The prefix is matched with case
    // and at the very start of the name.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"blk.12.ffn_up.weight", 12},
        {"blk.7", 7},
        {"blk.007.attn_q.weight", 7},
        {"blk.0.attn_norm.weight", 0},
        {"blk.+5.x", 5},
        {"blk.4294967295.x", 4294967295u},
        {"blk.00000000004294967295.x", 4294967295u},
        {"blk.4294967296.x", std::nullopt},
        {"blk.99999999999999999999999.x", std::nullopt},
        {"blk..x", std::nullopt},
        {"blk.a1.x", std::nullopt},
        {"blk.1a.x", std::nullopt},
        {"blk.-1.x", std::nullopt},
        {"blk.-", std::nullopt},
        {"blk.+", std::nullopt},
        {"blk.++1.x", std::nullopt},
        {"blk. 1.x", std::nullopt},
        {"blk.", std::nullopt},
        {"blk", std::nullopt},
        {"", std::nullopt},
        {"Blk.1.x", std::nullopt},
        {"output.weight", std::nullopt},
        {"v.blk.3.attn", std::nullopt},
    };
    for (const auto& [name, layer] : cases)
        EXPECT_EQ(layer_of_tensor(name), layer) << name;
}

TEST(SeedGgufNames, TypeLayouts) {
    // Each layout is elements per block, then bytes per block, so {256, 144} stores 256 elements
    // in 144 bytes. The ids without a layout include gaps between known ones as well as values
    // past the largest.
    const std::vector<std::pair<std::uint32_t, std::optional<BlockLayout>>> cases = {
        {0, BlockLayout{1, 4}},      {1, BlockLayout{1, 2}},      {2, BlockLayout{32, 18}},
        {3, BlockLayout{32, 20}},    {6, BlockLayout{32, 22}},    {8, BlockLayout{32, 34}},
        {10, BlockLayout{256, 84}},  {12, BlockLayout{256, 144}}, {14, BlockLayout{256, 210}},
        {15, BlockLayout{256, 292}}, {19, BlockLayout{256, 50}},  {20, BlockLayout{32, 18}},
        {23, BlockLayout{256, 136}}, {24, BlockLayout{1, 1}},     {27, BlockLayout{1, 8}},
        {29, BlockLayout{256, 56}},  {30, BlockLayout{1, 2}},     {34, BlockLayout{256, 54}},
        {35, BlockLayout{256, 66}},  {39, BlockLayout{32, 17}},   {4, std::nullopt},
        {5, std::nullopt},           {31, std::nullopt},          {32, std::nullopt},
        {33, std::nullopt},          {36, std::nullopt},          {37, std::nullopt},
        {38, std::nullopt},          {40, std::nullopt},          {63, std::nullopt},
        {64, std::nullopt},          {0xffffffff, std::nullopt},
    };
    for (const auto& [id, layout] : cases)
        EXPECT_EQ(gguf_type_layout(id), layout) << id;
    // The known ids are exactly the bits of the mask.
    std::uint64_t mask = 0;
    // Stops at 64 because shifting a 64-bit value by 64 or more is undefined. Ids from 64 upward
    // are covered by the table above.
    for (std::uint32_t id = 0; id < 64; ++id) {
        if (auto layout = gguf_type_layout(id)) {
            mask |= std::uint64_t{1} << id;
            // A zero here would break the size calculation, which has to divide by the elements
            // per block.
            EXPECT_GT(layout->elements, 0u);
            EXPECT_GT(layout->bytes, 0u);
        }
    }
    // Catches an id added or removed without a matching row above. Bits 0 to 3, 6 to 30, 34, 35
    // and 39 are set, so 4, 5, 31 to 33, 36 to 38 and everything from 40 up have no layout.
    EXPECT_EQ(mask, 0x8c7fffffcfull);
}

}  // namespace
}  // namespace velnor::node::pool::seed
