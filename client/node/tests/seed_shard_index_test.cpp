/*
 * Checks shard indexes from building to signing: an index is built from a GGUF file, written as
 * JSON, read back and signed. The building tests compute the expected entries here, from file
 * bytes held in memory, so the builder's chunked reads are compared with a separate calculation.
 * The JSON and signature tests mostly start from one small sample index whose ranges exactly fill
 * its file, and the faults of bad input are compared by text, position included. The last tests
 * cover the keys by which parts of files count as present, and the folder a share lives in. Tests
 * that write files each make their own temporary folder, so they can run in any order.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "gguf_writer.hpp"
#include "pool/seed/gguf.hpp"
#include "pool/seed/shard_index.hpp"
#include "pool/seed/tensor_hash.hpp"
#include "protocol/crypto.hpp"
#include "protocol/manifest.hpp"

using namespace velnor::node::pool::seed;
using namespace velnor::node::pool::seed::testing;
namespace crypto = velnor::crypto;
namespace json = velnor::json;
namespace platform = velnor::platform;
using velnor::testing::TempDir;

namespace {

const std::filesystem::path kFixtures = std::filesystem::path(VELNOR_NODE_FIXTURES) / "gguf";

// A failed read is recorded but does not stop the test, since gtest's ASSERT macros need a
// function returning void. The caller then goes on with an empty string.
std::string bytes_of(const std::filesystem::path& path) {
    auto r = platform::read_file(path);
    EXPECT_TRUE(r) << path;
    return r ? *r : std::string();
}

// ASSERT_TRUE leaves only this helper when the write fails; the calling test goes on, and its next
// read of the path fails as well.
void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    ASSERT_TRUE(platform::write_file(path, bytes));
}

// The entry a correct builder gives for bytes [o, o + n) of `file`, digests
// computed here on the bytes in memory.
ShardEntry expected_entry(const std::string& file, std::uint64_t o, std::uint64_t n,
                          std::string name) {
    // substr throws when o lies past the end, but silently shortens a part that runs over it. The
    // entry would then still carry the full n with digests of fewer bytes, so callers must pass a
    // range inside the file.
    const std::string_view part = std::string_view(file).substr(o, n);
    return ShardEntry{tensor_hash_name(fnv1a64(part)), o, n, crypto::sha256_hex(part),
                      std::move(name)};
}

// The same n and seed give the same bytes on each run. The term i * 131 alone repeats every 256
// bytes; adding i >> 9 shifts the pattern by one every 512 bytes, so that chunks read twice or in
// the wrong order change the digest. With seed 1 the first two bytes are 7 and 138.
std::string filled(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return out;
}

// Four bytes whose FNV-1a value is below 2^60, so that its name starts with
// a zero digit.
std::string small_hash_bytes() {
    // The loop has no upper bound because about one value in sixteen fits: a 64-bit value below
    // 2^60 has its top four bits clear, which is the first of its 16 hex digits.
    for (std::uint32_t i = 0;; ++i) {
        const std::string b = le32(i);
        if (fnv1a64(b) < (std::uint64_t{1} << 60))
            return b;
    }
}

}  // namespace

// ---- Building ---------------------------------------------------------------

TEST(SeedShardIndexBuild, WrittenGgufGivesOneEntryPerTensor) {
    TempDir dir;
    const std::string small = small_hash_bytes();
    // One tensor larger than the read buffer, so that its digests span chunks.
    const std::size_t big_len = 8 * 1024 * 1024 + 77;
    // The tensor sizes leave gaps on purpose. "tiny" ends at d + 36, so "big" starts at the next
    // multiple of 32, d + 64. It ends at d + 8388749, and "output.weight" starts at d + 8388768,
    // after 19 bytes of padding. No entry may count padding in its length or its digests.
    GgufWriter w;
    w.kv_string("general.name", "t");
    w.tensor("blk.0.attn_q.weight", kF32, {4, 2}, filled(32, 1));
    w.tensor("tiny", kF32, {1}, small);
    w.tensor("big", kI8, {big_len}, filled(big_len, 2));
    w.tensor("output.weight", kF16, {3}, filled(6, 3));
    const std::string file = w.bytes();
    const auto path = dir.path / "model.gguf";
    write_bytes(path, file);

    auto index = build_shard_index(path, "model.gguf");
    ASSERT_TRUE(index) << platform::display(index.error());
    EXPECT_EQ(index->file, "model.gguf");
    EXPECT_EQ(index->bytes, file.size());
    const std::uint64_t d = w.data_start();
    const std::uint64_t big_at = d + 64;
    // Rounds the end of "big" up to a multiple of 32. This works on absolute file offsets because
    // the data start d is itself such a multiple.
    const std::uint64_t last_at = (big_at + big_len + 31) / 32 * 32;
    const std::vector<ShardEntry> expected = {
        expected_entry(file, d, 32, "blk.0.attn_q.weight"),
        expected_entry(file, d + 32, 4, "tiny"),
        expected_entry(file, big_at, big_len, "big"),
        expected_entry(file, last_at, 6, "output.weight"),
    };
    // Compares whole entries and their order, which is that of the tensor descriptions.
    EXPECT_EQ(index->tensors, expected);
    // A small hash keeps its leading zeros.
    EXPECT_EQ(index->tensors[1].h.size(), 16u);
    // Entry 1 is "tiny", whose bytes were searched for so that this digit is zero. Printing the
    // hash without padding would give 15 digits or fewer.
    EXPECT_EQ(index->tensors[1].h.front(), '0');
    for (const ShardEntry& e : index->tensors) {
        EXPECT_EQ(e.h.size(), 16u);
        EXPECT_EQ(e.s.size(), 64u);
    }
    // The first tensor starts right at the data start, so the header covers all bytes before d,
    // alignment padding included.
    EXPECT_EQ(index->header_len, d);
    EXPECT_EQ(index->header_sha, crypto::sha256_hex(std::string_view(file).substr(0, d)));
}

TEST(SeedShardIndexBuild, HashNameFormatting) {
    // The value is padded on the left to 16 lower-case digits: 0x1f has two digits and gets
    // fourteen zeros.
    EXPECT_EQ(tensor_hash_name(0x1f), "000000000000001f");
    // FNV-1a of no bytes is its starting value, so this line fixes the 64-bit variant in use.
    EXPECT_EQ(tensor_hash_name(fnv1a64("")), "cbf29ce484222325");
}

TEST(SeedShardIndexBuild, HeaderEndsAtTheSmallestOffsetWhateverTheOrder) {
    TempDir dir;
    GgufWriter w;
    // Described in the reverse order of their bytes.
    w.tensor_at("second", kF32, {4}, 32);
    w.tensor_at("first", kF32, {8}, 0);
    std::string file = w.bytes();
    const std::uint64_t d = w.data_start();
    // Brings the file to exactly d bytes before the data is added by hand. The 48 bytes then hold
    // "first" at 0 to 32 (8 floats) and "second" at 32 to 48 (4 floats).
    file.resize(d, '\0');
    file += filled(48, 4);
    const auto path = dir.path / "rev.gguf";
    write_bytes(path, file);

    auto index = build_shard_index(path, "rev.gguf");
    ASSERT_TRUE(index) << platform::display(index.error());
    // The entries keep the description order, with the higher offset first. A header length taken
    // from the first entry would be d + 32 and would swallow the bytes of "first"; it has to come
    // from the lowest offset.
    const std::vector<ShardEntry> expected = {expected_entry(file, d + 32, 16, "second"),
                                              expected_entry(file, d, 32, "first")};
    EXPECT_EQ(index->tensors, expected);
    EXPECT_EQ(index->header_len, d);
    EXPECT_EQ(index->header_sha, crypto::sha256_hex(std::string_view(file).substr(0, d)));
}

TEST(SeedShardIndexBuild, OutsideWrittenFixture) {
    const auto path = kFixtures / "types-align32.gguf";
    const std::string file = bytes_of(path);
    std::vector<ShardEntry> expected;
    std::ifstream listing(kFixtures / "listing.tsv");
    std::string line;
    std::getline(listing, line);  // column names
    while (std::getline(listing, line)) {
        std::vector<std::string> cols;
        std::stringstream row(line);
        // Splits on tabs. A row whose last column is empty yields one column fewer, which the
        // count below reports before cols[5] is used.
        for (std::string col; std::getline(row, col, '\t');)
            cols.push_back(col);
        ASSERT_EQ(cols.size(), 6u) << line;
        // The listing covers several files, so rows are picked by column 0. Column 1 is the tensor
        // name, and columns 4 and 5 are its offset from the start of the file and its length in
        // bytes.
        if (cols[0] == "types-align32.gguf")
            expected.push_back(
                expected_entry(file, std::stoull(cols[4]), std::stoull(cols[5]), cols[1]));
    }
    // Guards against a listing that could not be opened or has no matching rows: the loop would
    // then end quietly with an empty expectation.
    ASSERT_EQ(expected.size(), 11u);

    // The name stored in the index is the second argument, here unlike the file's real name, which
    // shows that it is not taken from the path.
    auto index = build_shard_index(path, "given name");
    ASSERT_TRUE(index) << platform::display(index.error());
    EXPECT_EQ(index->file, "given name");
    EXPECT_EQ(index->bytes, 27808u);
    EXPECT_EQ(index->tensors, expected);
    EXPECT_EQ(index->header_len, 864u);
    EXPECT_EQ(index->header_sha, crypto::sha256_hex(std::string_view(file).substr(0, 864)));
}

TEST(SeedShardIndexBuild, NoTensorsMakesTheWholeFileTheHeader) {
    const auto path = kFixtures / "vocab-only.gguf";
    const std::string file = bytes_of(path);
    auto index = build_shard_index(path, "vocab-only.gguf");
    ASSERT_TRUE(index) << platform::display(index.error());
    EXPECT_TRUE(index->tensors.empty());
    EXPECT_EQ(index->bytes, 11535u);
    EXPECT_EQ(index->header_len, 11535u);
    // With no tensor offset to end the header, it runs to the end of the file, so its digest is
    // that of all 11535 bytes.
    EXPECT_EQ(index->header_sha, crypto::sha256_hex(file));
    // An empty list is still written out, because the reader refuses an index without the
    // "tensors" key.
    EXPECT_NE(write_shard_index(*index).find(R"("tensors":[],)"), std::string::npos);
}

TEST(SeedShardIndexBuild, Failures) {
    TempDir dir;
    // A file that cannot be opened keeps the kind of the system error, while a file that opens but
    // does not parse is reported as InvalidData with the parser's own message.
    auto missing = build_shard_index(dir.path / "absent.gguf", "absent.gguf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, platform::IoErrorKind::NotFound);

    write_bytes(dir.path / "text.gguf", "this is not a model file at all");
    auto not_gguf = build_shard_index(dir.path / "text.gguf", "text.gguf");
    ASSERT_FALSE(not_gguf);
    EXPECT_EQ(not_gguf.error().kind, platform::IoErrorKind::InvalidData);
    EXPECT_EQ(platform::display(not_gguf.error()), "not a GGUF file");
}

// The builder's reads: positional, whole, and a short file is an end of file.
TEST(SeedShardIndexBuild, ReadsAtAnOffset) {
    TempDir dir;
    write_bytes(dir.path / "f", "0123456789");
    auto file = platform::open_read_only(dir.path / "f");
    ASSERT_TRUE(file);
    // The size of the buffer sets how many bytes are read, so each call below asks for four.
    std::string buf(4, '\0');
    ASSERT_TRUE(platform::read_exact_at(*file, 6, buf));
    EXPECT_EQ(buf, "6789");
    // Reading at 1 after a read at 6 shows that the offset of each call counts and not a position
    // left by the last one.
    ASSERT_TRUE(platform::read_exact_at(*file, 1, buf));
    EXPECT_EQ(buf, "1234");
    // Bytes 7 to 11 are asked of a file of 10. The three bytes that exist do not count as a
    // success.
    auto short_read = platform::read_exact_at(*file, 7, buf);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind, platform::IoErrorKind::UnexpectedEof);
    EXPECT_EQ(platform::display(short_read.error()), "failed to fill whole buffer");
    // Offset plus length would wrap around to 2 in 64 bits. The read must fail and not turn into
    // one near the start of the file.
    EXPECT_FALSE(platform::read_exact_at(*file, UINT64_MAX - 1, buf));
    EXPECT_FALSE(platform::open_read_only(dir.path / "absent"));
}

// ---- JSON form --------------------------------------------------------------

namespace {

const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

ShardIndex sample_index() {
    // The ranges touch without a gap: the header is 0 to 32, the entries are 32 to 36 and 36 to
    // 100, and the file has 100 bytes. Raising any offset or length here without raising the byte
    // count can make the index unreadable.
    return ShardIndex{"m.gguf",
                      100,
                      {ShardEntry{"00000000000000ab", 32, 4, kShaA, "blk.0.w"},
                       ShardEntry{"ffffffffffffffff", 36, 64, kShaB, ""}},
                      32,
                      kShaB};
}

// True when no blank, tab or line break stands outside a string.
bool compact_outside_strings(std::string_view text) {
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // An escape covers just one character. In "a\\" the second backslash is the escaped
            // one, so the quote after it closes the string; without this flag the scan would stay
            // inside the string and miss later blanks.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            return false;
    }
    return true;
}

}  // namespace

TEST(SeedShardIndexJson, WrittenFormIsCompactInFieldOrder) {
    const std::string text = write_shard_index(sample_index());
    // Compared byte for byte because the signature is made over this exact text: a new key order
    // or an added blank would no longer match signatures already made. The empty name of the
    // second entry is written as "t":"" and not left out.
    EXPECT_EQ(text, R"({"file":"m.gguf","bytes":100,"tensors":[)"
                    R"({"h":"00000000000000ab","o":32,"n":4,"s":")" +
                        kShaA +
                        R"(","t":"blk.0.w"},)"
                        R"({"h":"ffffffffffffffff","o":36,"n":64,"s":")" +
                        kShaB + R"(","t":""}],"header_len":32,"header_sha":")" + kShaB + R"("})");
}

TEST(SeedShardIndexJson, RoundTrip) {
    ShardIndex index = sample_index();
    // Names that need escapes, and text beyond ASCII.
    index.file = "odd \"name\"\\ \xC3\xA9.gguf";
    // The blank after \x01 ends the escape. Without it the b of "blk" would be taken as a further
    // hex digit, giving the single character 0x1b.
    index.tensors[0].t = "line\nbreak\ttab \x01 blk";
    // Blanks, brackets and commas inside a name are data, so the compactness check has to ignore
    // them there.
    index.tensors[1].t = "\xE2\x9C\x93 {} [] ,:";
    const std::string text = write_shard_index(index);
    EXPECT_TRUE(text.starts_with(R"({"file":)")) << text;
    EXPECT_TRUE(compact_outside_strings(text)) << text;
    // The line break in the first entry's name must come out as an escape, so that the text stays
    // on one line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = read_shard_index(text);
    ASSERT_TRUE(back) << back.error().text_with_path();
    EXPECT_EQ(*back, index);

    // An index without tensors, where the header is the whole file of 7 bytes.
    const ShardIndex empty{"e.gguf", 7, {}, 7, kShaA};
    auto empty_back = read_shard_index(write_shard_index(empty));
    ASSERT_TRUE(empty_back);
    EXPECT_EQ(*empty_back, empty);
}

TEST(SeedShardIndexJson, ReadsAnyOrderDefaultsUnknownKeysAndArrays) {
    const ShardIndex full = sample_index();
    const std::string entry0 =
        R"({"h":"00000000000000ab","o":32,"n":4,"s":")" + kShaA + R"(","t":"blk.0.w"})";
    // Leaves out "t", which reads back as an empty name and so equals the second sample entry.
    const std::string entry1 = R"({"h":"ffffffffffffffff","o":36,"n":64,"s":")" + kShaB + R"("})";
    struct Case {
        const char* name;
        std::string text;
        ShardIndex expected;
    };
    // What the reader gives when both header keys are missing: length 0 and an empty digest. No
    // fault is raised.
    ShardIndex no_header = full;
    no_header.header_len = 0;
    no_header.header_sha.clear();
    // In the array form, values are known by position alone: file, bytes, tensors, header length,
    // header digest, and within an entry h, o, n, s, t. Only the values at the end that have
    // defaults may be left out. The last case rests on 36 + 64 = 100, an end equal to the file
    // size, which is still inside.
    const std::vector<Case> cases = {
        {"keys in any order, white space around",
         " \n{ \"header_sha\" : \"" + kShaB + "\",\"tensors\": [" + entry0 + " , " + entry1 +
             "],\t\"header_len\":32, \"bytes\" :100 ,\"file\":\"m.gguf\"}\r\n ",
         full},
        {"entry keys in any order",
         R"({"file":"m.gguf","bytes":100,"header_len":32,"header_sha":")" + kShaB +
             R"(","tensors":[{"t":"blk.0.w","s":")" + kShaA +
             R"(","n":4,"o":32,"h":"00000000000000ab"},)" + entry1 + "]}",
         full},
        {"unknown keys skipped whatever they hold",
         R"({"file":"m.gguf","extra":{"a":[1,2,{"b":null}]},"bytes":100,"tensors":[)"
         R"({"h":"00000000000000ab","o":32,"more":-1.5,"n":4,"s":")" +
             kShaA + R"(","t":"blk.0.w"},)" + entry1 + R"(],"header_len":32,"header_sha":")" +
             kShaB + R"(","z":true})",
         full},
        {"no header_len or header_sha",
         R"({"file":"m.gguf","bytes":100,"tensors":[)" + entry0 + "," + entry1 + "]}", no_header},
        {"index and entries as arrays",
         R"(["m.gguf",100,[["00000000000000ab",32,4,")" + kShaA + R"(","blk.0.w"],)" +
             R"(["ffffffffffffffff",36,64,")" + kShaB + R"(",""]],32,")" + kShaB + R"("])",
         full},
        {"arrays without the trailing defaulted values",
         R"(["m.gguf",100,[["00000000000000ab",32,4,")" + kShaA + R"(","blk.0.w"],)" +
             R"(["ffffffffffffffff",36,64,")" + kShaB + R"("]]])",
         no_header},
        {"an entry may end exactly at the end of the file",
         R"({"file":"m.gguf","bytes":100,"tensors":[)" + entry0 + "," + entry1 +
             R"(],"header_len":32,"header_sha":")" + kShaB + R"("})",
         full},
    };
    for (const Case& c : cases) {
        auto r = read_shard_index(c.text);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text_with_path();
        EXPECT_EQ(*r, c.expected) << c.name;
    }
}

TEST(SeedShardIndexJson, Faults) {
    // A valid entry, put ahead of a faulty one so that the fault must be reported at tensors[1]
    // and not at tensors[0].
    const std::string e = R"({"h":"00000000000000ab","o":32,"n":4,"s":")" + kShaA + R"("})";
    // With the default byte count the text before the entries is 40 characters long, so the first
    // entry begins at column 41. This helps to work out the columns below: the entry without h has
    // 22 characters and its fault stands at 62. A change to this text moves nearly all of those
    // columns.
    const auto index_with = [](std::string tensors, std::string bytes = "100") {
        return R"({"file":"m.gguf","bytes":)" + bytes + R"(,"tensors":[)" + tensors + "]}";
    };
    struct Case {
        const char* name;
        std::string text;
        std::string fault;  // Error::text_with_path
    };
    // The column shows when a check runs. An empty tensor is refused at the end of its own entry
    // (194), but a range outside the file only at the end of the index (88, two past the entry),
    // since "bytes" may follow the tensors. The overflow case needs a check that does not add:
    // 18446744073709551615 + 2 wraps to 1, which would seem to fit.
    const std::vector<Case> cases = {
        {"no file", R"({"bytes":100,"tensors":[]})", "missing field `file` at line 1 column 26"},
        {"no bytes", R"({"file":"m","tensors":[]})", "missing field `bytes` at line 1 column 25"},
        {"no tensors", R"({"file":"m","bytes":1})", "missing field `tensors` at line 1 column 22"},
        {"entry without h", index_with(R"({"o":32,"n":4,"s":"x"})"),
         "tensors[0]: missing field `h` at line 1 column 62"},
        {"entry without o", index_with(R"({"h":"x","n":4,"s":"x"})"),
         "tensors[0]: missing field `o` at line 1 column 63"},
        {"entry without n", index_with(R"({"h":"x","o":4,"s":"x"})"),
         "tensors[0]: missing field `n` at line 1 column 63"},
        {"entry without s", index_with(R"({"h":"x","o":32,"n":4,"t":"w"})"),
         "tensors[0]: missing field `s` at line 1 column 70"},
        {"file twice", R"({"file":"m","file":"m","bytes":1,"tensors":[]})",
         "duplicate field `file` at line 1 column 18"},
        {"o twice", index_with(R"({"h":"x","o":1,"o":1,"n":4,"s":"x"})"),
         "tensors[0]: duplicate field `o` at line 1 column 58"},
        {"index array too short", R"(["m",100])",
         "invalid length 2, expected struct ShardIndex with 5 elements at line 1 column 9"},
        {"entry array too short", index_with(R"(["x",1,1])"),
         "tensors[0]: invalid length 3, expected struct ShardEntry with 5 elements at line 1 "
         "column 49"},
        {"index array too long", R"(["m",1,[],0,"",7])", "trailing characters at line 1 column 16"},
        {"entry array too long", index_with(R"(["x",1,1,"s","t",9])"),
         "tensors[0]: trailing characters at line 1 column 58"},
        {"text after the object", index_with("") + " x", "trailing characters at line 1 column 44"},
        {"a second object", index_with("") + "{}", "trailing characters at line 1 column 43"},
        {"negative number", index_with("", "-1"),
         "bytes: invalid value: integer `-1`, expected u64 at line 1 column 27"},
        {"fraction", index_with("", "1.5"),
         "bytes: invalid type: floating point `1.5`, expected u64 at line 1 column 28"},
        {"exponent", index_with("", "1e3"),
         "bytes: invalid type: floating point `1000.0`, expected u64 at line 1 column 28"},
        {"beyond 64 bits", index_with("", "18446744073709551616"),
         "bytes: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
         "column 45"},
        {"negative offset", index_with(R"({"h":"x","o":-4,"n":4,"s":"x"})"),
         "tensors[0].o: invalid value: integer `-4`, expected u64 at line 1 column 55"},
        {"entry as a number", index_with("5"),
         "tensors[0]: invalid type: integer `5`, expected struct ShardEntry at line 1 column 41"},
        {"index as a string", R"("m.gguf")",
         "invalid type: string \"m.gguf\", expected struct ShardIndex at line 1 column 8"},
        {"tensors as an object", R"({"file":"m","bytes":1,"tensors":{}})",
         "tensors: invalid type: map, expected a sequence at line 1 column 32"},
        {"cut off", R"({"file":"m","bytes":1,"tensors":[)",
         "tensors: EOF while parsing a list at line 1 column 33"},
        {"empty text", "", "EOF while parsing a value at line 1 column 0"},
        // Ranges that cannot be fetched make the whole index unreadable.
        {"empty tensor", index_with(e + R"(,{"h":"00000000000000cd","o":40,"n":0,"s":"x"})"),
         "tensors[1]: tensor 00000000000000cd is empty at line 1 column 194"},
        {"tensor past the end", index_with(R"({"h":"00000000000000cd","o":90,"n":11,"s":"x"})"),
         "tensors[0]: tensor 00000000000000cd lies outside the file at line 1 column 88"},
        {"tensor starting past the end",
         index_with(e + R"(,{"h":"00000000000000ef","o":101,"n":1,"s":"x"})"),
         "tensors[1]: tensor 00000000000000ef lies outside the file at line 1 column 197"},
        {"offset and length overflow",
         index_with(R"({"h":"00000000000000cd","o":18446744073709551615,"n":2,"s":"x"})",
                    "18446744073709551615"),
         "tensors[0]: tensor 00000000000000cd lies outside the file at line 1 column 122"},
        {"range checked against bytes given after the tensors",
         R"({"file":"m","tensors":[{"h":"0000000000000001","o":8,"n":8,"s":"x"}],"bytes":15})",
         "tensors[0]: tensor 0000000000000001 lies outside the file at line 1 column 80"},
        {"header past the end", R"({"file":"m","bytes":15,"tensors":[],"header_len":16})",
         "header_len: the header lies outside the file at line 1 column 52"},
    };
    for (const Case& c : cases) {
        auto r = read_shard_index(c.text);
        ASSERT_FALSE(r) << c.name;
        // Text, path and position must all match, so rewording a message in the reader or the JSON
        // parser means changing the table too.
        EXPECT_EQ(r.error().text_with_path(), c.fault) << c.name << ": " << c.text;
    }
    // A range that cannot be fetched is a fault of the data, as a wrong type is.
    auto empty = read_shard_index(index_with(R"({"h":"x","o":1,"n":0,"s":"x"})"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().category, json::ErrorCategory::data);
}

// No model file has more tensors than the GGUF reader reserves room for: a
// signed index with more is refused before its entries are read.
TEST(SeedShardIndexJson, AtMostAModelsCountOfTensors) {
    // Entries use the short array form without a name to keep the text small. All of them claim
    // the same single byte of a one-byte file under the same hash, which the reader accepts, so
    // that the count is the only thing that can fail.
    const auto index_of = [](std::uint64_t entries) {
        std::string text = R"({"file":"m.gguf","bytes":1,"tensors":[)";
        for (std::uint64_t i = 0; i < entries; ++i)
            text += i == 0 ? R"(["x",0,1,"s"])" : R"(,["x",0,1,"s"])";
        return text + "]}";
    };
    auto most = read_shard_index(index_of(kMaxModelTensors));
    ASSERT_TRUE(most) << most.error().text_with_path();
    // Written as a plain number so that a change to kMaxModelTensors is noticed here.
    EXPECT_EQ(most->tensors.size(), 65'536u);

    auto more = read_shard_index(index_of(kMaxModelTensors + 1));
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().category, json::ErrorCategory::data);
    // The column is left open; only the limit and the place of the fault are fixed.
    EXPECT_TRUE(more.error().text_with_path().starts_with(
        "tensors: more than 65536 tensors at line 1 column "))
        << more.error().text_with_path();
}

TEST(SeedShardIndexJson, EntryAloneAndValuesBuiltInCode) {
    // The entry's own reader refuses an empty tensor wherever it is read.
    json::Object entry;
    // The value is put together in code and never was text, so the fault carries no line or
    // column. With the entry read on its own there is no "tensors[0]" path either.
    entry.push_back(json::Member{"h", json::Value("00000000000000ab")});
    entry.push_back(json::Member{"o", json::Value(std::uint64_t{3})});
    entry.push_back(json::Member{"n", json::Value(std::uint64_t{0})});
    entry.push_back(json::Member{"s", json::Value(kShaA)});
    auto r = json::from_value<ShardEntry>(json::Value(std::move(entry)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text_with_path(), "tensor 00000000000000ab is empty");
}

// ---- Signature --------------------------------------------------------------

TEST(SeedShardIndexSign, SignedBytesVerifyAndAnyChangeFails) {
    crypto::Ed25519Seed secret{};
    // A fixed pattern in place of a random key, so that each run signs with the same key.
    for (std::size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string key = velnor::protocol::release_public_key_hex(secret);
    const std::string text = write_shard_index(sample_index());
    const std::string sig = sign_shard_index(secret, text);

    // An Ed25519 signature has 64 bytes, which makes 128 hex digits, and one line break follows.
    ASSERT_EQ(sig.size(), 129u);
    EXPECT_EQ(sig.back(), '\n');
    EXPECT_TRUE(std::all_of(sig.begin(), sig.end() - 1, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << sig;
    // The two results can be compared directly because Ed25519 signatures are deterministic: the
    // same key and text give the same bytes.
    EXPECT_EQ(sig, velnor::protocol::release_sign_hex(secret, text) + "\n");

    // The signature is passed with its line break, so the check must accept the text just as
    // sign_shard_index returns it.
    EXPECT_TRUE(velnor::protocol::verify_manifest_signature(text, sig, key));

    std::string changed = text;
    // The first "100" in the text is the byte count, which becomes 200. The changed text is still
    // well-formed JSON, so only the signature can tell.
    changed[changed.find("100")] = '2';
    EXPECT_FALSE(velnor::protocol::verify_manifest_signature(changed, sig, key));

    std::string bad_sig = sig;
    // Swaps one hex digit for another valid one, so that the signature fails by its value and not
    // by its form.
    bad_sig[10] = bad_sig[10] == '0' ? '1' : '0';
    EXPECT_FALSE(velnor::protocol::verify_manifest_signature(text, bad_sig, key));

    crypto::Ed25519Seed other = secret;
    // One flipped bit in the secret gives a different public key, under which the unchanged text
    // and signature must fail.
    other[0] ^= 1;
    EXPECT_FALSE(velnor::protocol::verify_manifest_signature(
        text, sig, velnor::protocol::release_public_key_hex(other)));
}

// ---- Share pieces -----------------------------------------------------------

TEST(SeedShardIndexPieces, PartKeys) {
    struct Case {
        std::filesystem::path path;
        std::uint64_t offset;
        std::string key;
    };
    // A key is the last path component, a blank and the offset in decimal. Each byte that is not
    // UTF-8 becomes its own U+FFFD, so two bad bytes give two. A path that ends in a slash uses
    // the folder before it, while an empty path, the root and ".." have no usable name and leave
    // just the blank and the offset.
    const std::vector<Case> cases = {
        {"/models/m/shard/model.gguf", 0, "model.gguf 0"},
        {"model.gguf", 18446744073709551615u, "model.gguf 18446744073709551615"},
        {"/models/m/shard/a b.gguf", 4096, "a b.gguf 4096"},
        // Linux names are bytes: what is not UTF-8 shows as U+FFFD.
        {std::filesystem::path("/s/bad\xFF\xFEname.gguf"), 7,
         "bad\xEF\xBF\xBD\xEF\xBF\xBDname.gguf 7"},
        {"", 3, " 3"},
        {"/", 3, " 3"},
        {"/models/..", 5, " 5"},
        {"/models/m/shard/", 5, "shard 5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(part_key(c.path, c.offset), c.key) << c.path;
}

TEST(SeedShardIndexPieces, PresentPartsAndWhatIsLeft) {
    const std::filesystem::path dir = "/models/m/shard";
    // Folder and address play no part in the key, just the file name and offset. The lengths 100,
    // 50, 25, 10 and 10 let the sums below show which pieces were counted.
    const std::vector<SharePiece> pieces = {
        {dir / "a.gguf", "https://m/a.gguf", 0, 100, kShaA},
        {dir / "a.gguf", "https://m/a.gguf", 100, 50, kShaA},
        {dir / "a.gguf", "https://m/a.gguf", 150, 25, kShaA},
        {dir / "b.gguf", "https://m/b.gguf", 0, 10, kShaB},
        // The same file at the same offset: one key for both.
        {dir / "b.gguf", "https://m/b.gguf", 0, 10, kShaB},
    };
    EXPECT_EQ(count_present_parts(pieces, {}), 0u);
    EXPECT_EQ(drop_present_pieces(pieces, {}), pieces);
    EXPECT_EQ(count_present_parts({}, {"a.gguf 0"}), 0u);

    const std::set<std::string> all = {"a.gguf 0", "a.gguf 100", "a.gguf 150", "b.gguf 0"};
    // The result is a number of bytes, not of parts: 100 + 50 + 25 + 10 + 10. Both pieces that
    // share the key "b.gguf 0" count, though the set holds it once.
    EXPECT_EQ(count_present_parts(pieces, all), 195u);
    EXPECT_TRUE(drop_present_pieces(pieces, all).empty());

    // Two of these keys match nothing: "c.gguf 0" names a file without pieces, and "a.gguf 1" an
    // offset where no piece starts. What remains is 50 + 10 + 10 = 70.
    const std::set<std::string> some = {"a.gguf 100", "b.gguf 0", "c.gguf 0", "a.gguf 1"};
    EXPECT_EQ(count_present_parts(pieces, some), 70u);
    // The pieces left keep their order, and dropping "b.gguf 0" removes both of its pieces.
    const std::vector<SharePiece> left = {pieces[0], pieces[2]};
    EXPECT_EQ(drop_present_pieces(pieces, some), left);
}

TEST(SeedShardIndexPieces, ShareFolder) {
    EXPECT_EQ(shard_dir_path("/state/models", "qwen-7b"),
              std::filesystem::path("/state/models/qwen-7b/shard"));
    // An id must be a single plain folder name, as it is joined into a path: ".." or "x/.." would
    // climb out of the models folder, and an absolute id would replace it. Backslash and colon are
    // refused with no condition on the platform. The caller gets no path at all, not a corrected
    // one.
    for (const std::string_view id : {"", ".", "..", "a/b", "/abs", "a\\b", "c:d", "x/.."})
        EXPECT_EQ(shard_dir_path("/state/models", id), std::nullopt) << id;
}
