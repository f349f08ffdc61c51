// The RPC tensor index of local parts: the rpcidx file beside each part, its
// reuse and rebuild rules, and tensor copies from a part into the engine's
// RPC tensor cache.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "gguf_writer.hpp"
#include "models_test_support.hpp"
#include "pool/seed/gguf.hpp"
#include "pool/seed/rpc_index.hpp"
#include "pool/seed/tensor_hash.hpp"

namespace velnor::node::pool::seed {
namespace {

namespace fs = std::filesystem;
using models::testing::LogCapture;
using seed::testing::GgufWriter;
using seed::testing::kI8;
using seed::testing::le64;
using velnor::testing::TempDir;

constexpr std::uint64_t kBig = kRpcMinTensorBytes + 1;  // the smallest tensor indexed
// Counted in the captured log to tell a rebuild from a reuse, since the returned map can be the
// same in both cases.
constexpr std::string_view kBuilt = "RPC tensor index built";

// `n` bytes that differ from those of every other `seed`.
std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    // The multiplier is odd, so different seeds give different start states. A state of zero would
    // stay zero through the three shifts below and fill the string with NUL bytes; none of the
    // small seeds used in these tests lands on it.
    std::uint32_t x = 2463534242u ^ (seed * 0x9e3779b9u);
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

// A file that cannot be opened reads as an empty string, so callers that care compare the length
// or the content and do not rely on an error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream closes when the function returns, so the bytes are in place before the code under
// test opens the file. Parent folders are not made here; the caller has to create them first.
void spill(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites bytes of a file in place, keeping its length.
void patch(const fs::path& path, std::uint64_t at, std::string_view bytes) {
    // Opening for both reading and writing without truncation keeps the bytes around the patched
    // range. This mode does not create a file, so the path must already exist.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A GGUF part of I8 tensors with the given contents; the tensors' absolute
// offsets.
std::vector<std::uint64_t> write_part(const fs::path& path, const std::vector<std::string>& data) {
    GgufWriter w;
    std::vector<std::uint64_t> relative;
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Each tensor starts at the next multiple of 32 after the end of the one before. With
        // sizes 100, 99 and 101 the starts are 0, then (100 + 31) / 32 * 32 = 128, then (227 + 31)
        // / 32 * 32 = 256.
        const std::uint64_t at = (end + 31) / 32 * 32;
        relative.push_back(at);
        end = at + data[i].size();
        w.tensor("blk." + std::to_string(i) + ".ffn_up.weight", kI8, {data[i].size()}, data[i]);
    }
    w.write(path);
    // The offsets so far count from the start of the tensor data. The index stores positions from
    // the start of the file, so the writer's data start is added once the file has been written.
    for (auto& r : relative)
        r += w.data_start();
    return relative;
}

// What the index of such a part must hold.
RpcTensorMap expected_map(const std::vector<std::string>& data,
                          const std::vector<std::uint64_t>& offsets) {
    RpcTensorMap map;
    // The bound is strict: a tensor of exactly the minimum size gets no entry. Assigning over an
    // existing key makes the later of two tensors with equal bytes win, as the index itself must
    // do.
    for (std::size_t i = 0; i < data.size(); ++i)
        if (data[i].size() > kRpcMinTensorBytes)
            map.insert_or_assign(fnv1a64(data[i]), TensorRange{offsets[i], data[i].size()});
    return map;
}

// The fixed 32 bytes at the head of an index: an 8-byte magic, then the part's size at byte 8, its
// modification second at 16 and the entry count at 24. The substr calls in the tests rely on these
// positions.
std::string index_header(std::uint64_t size, std::uint64_t mtime, std::uint64_t count) {
    return "VELRPCI1" + le64(size) + le64(mtime) + le64(count);
}

// One 24-byte entry, so an index of n entries is 32 + 24 * n bytes long.
std::string index_entry(std::uint64_t hash, std::uint64_t offset, std::uint64_t len) {
    return le64(hash) + le64(offset) + le64(len);
}

// Whole seconds, the resolution at which an index is matched to its part. The file must exist, as
// the result is unwrapped without a check.
std::uint64_t mtime_secs(const fs::path& path) {
    return platform::file_metadata(path).value().mtime_secs;
}

// A part with a small tensor and two large ones of different bytes.
struct Part {
    // The members initialise one another from top to bottom: the path needs the folder, the
    // offsets need the path and the data, and the expected map needs both data and offsets.
    // Changing their order would read members that are not yet built.
    TempDir dir;
    fs::path path = dir.path / "model-00001-of-00002.gguf";
    std::vector<std::string> data{pattern(64, 1), pattern(kBig, 2), pattern(kBig + 100, 3)};
    std::vector<std::uint64_t> offsets = write_part(path, data);
    RpcTensorMap expected = expected_map(data, offsets);
};

TEST(SeedRpcIndexPath, ReplacesTheExtensionOrAppendsOne) {
    // Only the last extension is replaced, so the dot inside a quantisation name survives. A
    // leading dot does not begin an extension, so .hidden gets one appended, while a lone trailing
    // dot counts as an extension and is replaced.
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {"models/m/model.gguf", "models/m/model.rpcidx"},
        {"model-00001-of-00003.gguf", "model-00001-of-00003.rpcidx"},
        {"qwen.Q4_K_M.gguf", "qwen.Q4_K_M.rpcidx"},
        {"/abs/blob", "/abs/blob.rpcidx"},
        {"/abs/.hidden", "/abs/.hidden.rpcidx"},
        {"/abs/model.", "/abs/model.rpcidx"},
    };
    for (const auto& [part, index] : cases)
        EXPECT_EQ(rpc_index_path(part), index) << part;
}

// One part goes through four loads, and the capture lives through all of them, so the build count
// is cumulative: 1 after the first, still 1 after the reuse, 2 after the later second and 3 after
// the longer file.
TEST(SeedRpcIndexBuild, WritesTheIndexBesideThePartAndReusesItWithoutHashing) {
    Part p;
    LogCapture logs;
    const fs::path index_path = p.dir.path / "model-00001-of-00002.rpcidx";

    auto first = load_or_build_rpc_index(p.path);
    ASSERT_TRUE(first) << platform::display(first.error());
    EXPECT_EQ(first.value(), p.expected);
    EXPECT_EQ(first.value().size(), 2u);
    EXPECT_EQ(logs.count(std::string(kBuilt)), 1u);
    EXPECT_EQ(logs.count("tensors=2"), 1u);

    const std::string file = slurp(index_path);
    // 80 bytes for two entries. This is an ASSERT because the checks below cut the string at fixed
    // positions.
    ASSERT_EQ(file.size(), 32u + 24u * 2u);
    EXPECT_EQ(file.substr(0, 32), index_header(fs::file_size(p.path), mtime_secs(p.path), 2));
    // The entries are compared as a map and not byte by byte, so the test does not fix the order
    // in which they are written.
    EXPECT_EQ(collect_rpc_index_map(file, 2), p.expected);
    EXPECT_FALSE(fs::exists(p.dir.path / "model-00001-of-00002.rpcidx.part"));

    // New bytes in a large tensor, same length and second: the index is
    // taken as it is, so the old hash comes back and nothing is logged.
    const auto when = fs::last_write_time(p.path);
    // Same length as the tensor it replaces, so the part's size stays equal. Writing it moves the
    // modification time, which is why the saved time is put back before the next load.
    const std::string changed = pattern(kBig, 9);
    patch(p.path, p.offsets[1], changed);
    fs::last_write_time(p.path, when);
    auto reused = load_or_build_rpc_index(p.path);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused.value(), p.expected);
    EXPECT_EQ(logs.count(std::string(kBuilt)), 1u);

    // One second later: the part is hashed again.
    fs::last_write_time(p.path, when + std::chrono::seconds(1));
    auto rebuilt = load_or_build_rpc_index(p.path);
    ASSERT_TRUE(rebuilt);
    // Both directions are checked: the new bytes' hash is present and the old one is gone, so the
    // rebuilt map replaces the former one and is not merged into it.
    EXPECT_TRUE(rebuilt.value().contains(fnv1a64(changed)));
    EXPECT_FALSE(rebuilt.value().contains(fnv1a64(p.data[1])));
    EXPECT_EQ(logs.count(std::string(kBuilt)), 2u);
    // Bytes 8 to 23 hold size and second. Both must describe the part as it is now, or the next
    // load would hash it again.
    EXPECT_EQ(slurp(index_path).substr(8, 16),
              le64(fs::file_size(p.path)) + le64(mtime_secs(p.path)));

    // One byte longer at the same second: hashed again too.
    patch(p.path, p.offsets[1], p.data[1]);
    {
        // The byte goes after the last tensor and the original contents are already restored, so
        // the expected map holds again. With the time set back to the second stored in the index,
        // the size alone differs.
        std::ofstream grow(p.path, std::ios::binary | std::ios::app);
        grow.put('\0');
    }
    fs::last_write_time(p.path, when + std::chrono::seconds(1));
    auto grown = load_or_build_rpc_index(p.path);
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown.value(), p.expected);
    EXPECT_EQ(logs.count(std::string(kBuilt)), 3u);
    EXPECT_EQ(slurp(index_path).substr(8, 8), le64(fs::file_size(p.path)));
}

TEST(SeedRpcIndexBuild, TakesTheEntriesOfACurrentFileAsTheyAre) {
    Part p;
    LogCapture logs;
    const auto size = fs::file_size(p.path);
    const auto mtime = mtime_secs(p.path);
    // Entries that no hash of this part gives: only a read of the file
    // returns them.
    spill(rpc_index_path(p.path), index_header(size, mtime, 2) + index_entry(7, 100, 200) +
                                      index_entry(0xfedcba9876543210, 1, 2));
    // The header matches the part, and that is enough: the entries are not compared with the
    // tensors in it. The second hash has its top bit set, so a reader that lost the high bits
    // would show up here.
    auto map = load_or_build_rpc_index(p.path);
    ASSERT_TRUE(map);
    EXPECT_EQ(map.value(), (RpcTensorMap{{7, {100, 200}}, {0xfedcba9876543210, {1, 2}}}));
    EXPECT_EQ(logs.count(std::string(kBuilt)), 0u);
}

TEST(SeedRpcIndexBuild, RebuildsADamagedStaleOrForeignFile) {
    Part p;
    ASSERT_TRUE(load_or_build_rpc_index(p.path));
    const fs::path index_path = rpc_index_path(p.path);
    const std::string good = slurp(index_path);
    const auto size = fs::file_size(p.path);
    const auto mtime = mtime_secs(p.path);
    const std::string entries = good.substr(32);

    // Each case but the first two keeps the file plausible in all but one respect. The wrapping
    // count is the subtle one: 0x2000000000000002 * 24 is 3 * 2^64 + 48, which leaves 48 in 64
    // bits and gives exactly the 80 bytes of the real file, so an unchecked multiplication would
    // accept it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"31 bytes", good.substr(0, 31)},
        {"empty", ""},
        {"other magic", "VELRPCI2" + good.substr(8)},
        {"one byte too many", good + '\0'},
        {"one entry short", good.substr(0, good.size() - 24)},
        {"size one more", index_header(size + 1, mtime, 2) + entries},
        {"size one less", index_header(size - 1, mtime, 2) + entries},
        {"second one later", index_header(size, mtime + 1, 2) + entries},
        {"second one earlier", index_header(size, mtime - 1, 2) + entries},
        {"count overflows",
         index_header(size, mtime, std::numeric_limits<std::uint64_t>::max()) + entries},
        {"count wraps to the length", index_header(size, mtime, 0x2000000000000002ULL) + entries},
        // The file's length agrees with its count, but a part of this size
        // cannot have that many tensors above 10 MiB.
        {"more tensors than the part holds",
         index_header(size, mtime, 4) + entries + index_entry(1, 2, 3) + index_entry(4, 5, 6)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        // A fresh capture per case keeps the expected count at one.
        LogCapture logs;
        spill(index_path, bytes);
        auto map = load_or_build_rpc_index(p.path);
        ASSERT_TRUE(map) << platform::display(map.error());
        EXPECT_EQ(map.value(), p.expected);
        // The map alone would not prove a rebuild, because several of the damaged files still
        // carry the right entries.
        EXPECT_EQ(logs.count(std::string(kBuilt)), 1u);
        const std::string rewritten = slurp(index_path);
        EXPECT_EQ(rewritten.substr(0, 32), good.substr(0, 32));
        EXPECT_EQ(collect_rpc_index_map(rewritten, 2), p.expected);
    }

    // An index path that is a folder reads as no index; the rebuilt file
    // cannot replace it, and that is the error.
    fs::remove(index_path);
    // Removing the file first is needed, since a folder cannot be created over it.
    fs::create_directory(index_path);
    auto blocked = load_or_build_rpc_index(p.path);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, platform::IoErrorKind::IsADirectory);
}

TEST(SeedRpcIndexBuild, TheTemporaryFileIsTheIndexNameWithPart) {
    Part p;
    // A folder in the temporary file's place: the write fails, nothing is
    // returned and no index appears.
    fs::create_directory(p.dir.path / "model-00001-of-00002.rpcidx.part");
    // The build must pass the write error on, even though the hashing itself could succeed.
    auto map = load_or_build_rpc_index(p.path);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().kind, platform::IoErrorKind::IsADirectory);
    EXPECT_FALSE(fs::exists(rpc_index_path(p.path)));

    // A file left there by a crash is overwritten.
    fs::remove(p.dir.path / "model-00001-of-00002.rpcidx.part");
    spill(p.dir.path / "model-00001-of-00002.rpcidx.part", std::string(1000, 'x'));
    auto again = load_or_build_rpc_index(p.path);
    ASSERT_TRUE(again);
    // The leftover was 1000 bytes long, so a length of 80 shows that it was truncated and not just
    // written over from the start.
    EXPECT_EQ(fs::file_size(rpc_index_path(p.path)), 32u + 24u * 2u);
    EXPECT_FALSE(fs::exists(p.dir.path / "model-00001-of-00002.rpcidx.part"));
}

TEST(SeedRpcIndexBuild, APartWithoutLargeTensorsHasAnEmptyIndex) {
    TempDir dir;
    const fs::path part = dir.path / "small.gguf";
    // The largest tensor that is not indexed, beside a tiny one.
    (void)write_part(part, {pattern(kRpcMinTensorBytes, 1), pattern(32, 2)});
    LogCapture logs;
    auto map = load_or_build_rpc_index(part);
    ASSERT_TRUE(map) << platform::display(map.error());
    EXPECT_TRUE(map.value().empty());
    // An empty result is still saved as a bare 32-byte header with count zero. Without that file,
    // a part with no large tensors would be hashed again on each load.
    EXPECT_EQ(slurp(dir.path / "small.rpcidx"),
              index_header(fs::file_size(part), mtime_secs(part), 0));
    EXPECT_EQ(logs.count("tensors=0"), 1u);

    // Read back, not rebuilt.
    ASSERT_TRUE(load_or_build_rpc_index(part));
    EXPECT_EQ(logs.count(std::string(kBuilt)), 1u);

    // Such a part is passed over by copies.
    LocalTensorIndex index{{{part, map.value()}}, dir.path / "cache" / "rpc"};
    // The hash belongs to a tensor that is in the part but not in its index, so the copy succeeds
    // with no path and does not even create the cache folder.
    auto copied = copy_tensor_from_local_part(index, fnv1a64(pattern(kRpcMinTensorBytes, 1)));
    ASSERT_TRUE(copied);
    EXPECT_FALSE(copied.value().has_value());
    EXPECT_FALSE(fs::exists(dir.path / "cache"));
}

TEST(SeedRpcIndexBuild, TensorsWithTheSameBytesGiveOneEntryForTheLaterOne) {
    TempDir dir;
    const fs::path part = dir.path / "twins.gguf";
    const std::string twin = pattern(kBig, 5);
    // The small tensor between the twins has no entry of its own. The twins share one hash, so the
    // map has room for one range, that of the third tensor.
    const auto offsets = write_part(part, {twin, pattern(48, 6), twin});
    auto map = load_or_build_rpc_index(part);
    ASSERT_TRUE(map) << platform::display(map.error());
    EXPECT_EQ(map.value(), (RpcTensorMap{{fnv1a64(twin), {offsets[2], kBig}}}));
    // A single entry on disk as well: the repeated hash is merged before the file is written.
    EXPECT_EQ(fs::file_size(rpc_index_path(part)), 32u + 24u);
}

// A stop raised while a part is hashed: the build ends within a buffer,
// writes no index and logs nothing, and the parts after it are not tried.
TEST(SeedRpcIndexBuild, AStopEndsTheBuildWithoutAnIndexOrAWarning) {
    Part first;
    const fs::path second = first.dir.path / "model-00002-of-00002.gguf";
    (void)write_part(second, {pattern(kBig, 9)});
    // Raised before the first call, so the outcome does not depend on timing.
    const std::atomic<bool> stop{true};
    LogCapture logs;

    auto map = load_or_build_rpc_index(first.path, &stop);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().kind, platform::IoErrorKind::Interrupted);
    // A stop is not treated like a part that cannot be read: it comes back as the error of the
    // whole call, with no warning for either part.
    auto index = index_local_parts({first.path, second}, first.dir.path / "cache", &stop);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind, platform::IoErrorKind::Interrupted);
    for (const fs::path& part : {first.path, second}) {
        EXPECT_FALSE(fs::exists(rpc_index_path(part)));
        // The += operator appends to the file name itself, where / would add a new path component.
        EXPECT_FALSE(fs::exists(fs::path(rpc_index_path(part)) += ".part"));
    }
    EXPECT_TRUE(logs.with(std::string(kBuilt)).empty());
    EXPECT_TRUE(logs.with("No tensor index for this part").empty());

    // Not raised: the same part is indexed as usual.
    const std::atomic<bool> go_on{false};
    auto built = load_or_build_rpc_index(first.path, &go_on);
    ASSERT_TRUE(built) << platform::display(built.error());
    EXPECT_EQ(built.value(), first.expected);
}

TEST(SeedRpcIndexHash, HashesEveryTensorAboveTheMinimum) {
    TempDir dir;
    const fs::path part = dir.path / "tiny.gguf";
    const std::vector<std::string> data{pattern(100, 1), pattern(99, 2), pattern(101, 3)};
    const auto offsets = write_part(part, data);
    // The minimum is a parameter, so tiny tensors can test the bound: with 99, the tensors of 100
    // and 101 bytes are hashed and the one of exactly 99 is left out.
    auto map = hash_large_tensors(part, 99);
    ASSERT_TRUE(map) << platform::display(map.error());
    EXPECT_EQ(map.value(), (RpcTensorMap{{fnv1a64(data[0]), {offsets[0], 100}},
                                         {fnv1a64(data[2]), {offsets[2], 101}}}));

    const fs::path text = dir.path / "notes.txt";
    spill(text, "these are not tensors");
    auto bad = hash_large_tensors(text, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(platform::display(bad.error()), "not a GGUF file");

    auto missing = hash_large_tensors(dir.path / "gone.gguf", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, platform::IoErrorKind::NotFound);
}

TEST(SeedRpcIndexCollect, ReadsTheEntriesAndTheLastOfARepeatedHashWins) {
    // Size and second are zero here because this function only decodes entries; matching the
    // header to a part is a separate matter.
    const std::string bytes = index_header(0, 0, 3) + index_entry(1, 10, 20) +
                              index_entry(2, 30, 40) + index_entry(1, 50, 60);
    EXPECT_EQ(collect_rpc_index_map(bytes, 3), (RpcTensorMap{{1, {50, 60}}, {2, {30, 40}}}));
    // The count passed in limits the read, not the one in the header. With 1, the later entry for
    // hash 1 is not reached and its first range stands.
    EXPECT_EQ(collect_rpc_index_map(bytes, 1), (RpcTensorMap{{1, {10, 20}}}));
    EXPECT_TRUE(collect_rpc_index_map(index_header(0, 0, 0), 0).empty());
}

TEST(SeedRpcIndexParts, APartThatFailsIsLeftOutWithAWarning) {
    TempDir dir;
    const fs::path tiny = dir.path / "tiny.gguf";
    (void)write_part(tiny, {pattern(16, 1)});
    const fs::path text = dir.path / "readme.txt";
    spill(text, "plain text, not a model");
    const fs::path missing = dir.path / "missing.gguf";
    const fs::path cache = dir.path / "engine" / "rpc";

    {
        LogCapture logs;
        auto index = index_local_parts({text, tiny}, cache);
        ASSERT_TRUE(index) << platform::display(index.error());
        // The unreadable text file is dropped, but the tiny part stays in the list with an empty
        // map: having no large tensors is not a failure.
        ASSERT_EQ(index.value().parts.size(), 1u);
        EXPECT_EQ(index.value().parts[0].first, tiny);
        EXPECT_TRUE(index.value().parts[0].second.empty());
        EXPECT_EQ(index.value().cache_dir, cache);
        const auto warned =
            logs.with("No tensor index for this part; its tensors come over the link");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(warned[0].find("WARN"), std::string::npos);
        EXPECT_NE(warned[0].find("velnor_node::pool::seed"), std::string::npos);
        EXPECT_NE(warned[0].find("file=" + text.string()), std::string::npos);
        EXPECT_NE(warned[0].find("error=not a GGUF file"), std::string::npos);
        EXPECT_FALSE(fs::exists(cache));
    }

    struct Case {
        std::string what;
        std::vector<fs::path> parts;
        platform::IoErrorKind kind;
    };
    // The call fails only when no part could be indexed, and then returns the error of the last
    // one tried. Swapping the two paths swaps the expected kind, which rules out the first error
    // being kept.
    const std::vector<Case> failing = {
        {"not a GGUF file", {text}, platform::IoErrorKind::InvalidData},
        {"the last error", {text, missing}, platform::IoErrorKind::NotFound},
        {"the last error, other order", {missing, text}, platform::IoErrorKind::InvalidData},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        auto index = index_local_parts(c.parts, cache);
        ASSERT_FALSE(index);
        EXPECT_EQ(index.error().kind, c.kind);
        // Every failing part gets its own warning, including those whose error is not the one
        // returned.
        EXPECT_EQ(logs.count("No tensor index for this part"), c.parts.size());
    }
    auto text_only = index_local_parts({text}, cache);
    ASSERT_FALSE(text_only);
    EXPECT_EQ(platform::display(text_only.error()), "not a GGUF file");

    // No parts at all is a success with an empty index, unlike a list in which each part failed.
    auto none = index_local_parts({}, cache);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none.value().parts.empty());
    EXPECT_EQ(none.value().cache_dir, cache);
}

// Copies need no GGUF: the index names byte ranges of any file.
struct CopyFixture {
    TempDir dir;
    fs::path part_a = dir.path / "a.gguf";
    fs::path part_b = dir.path / "b.gguf";
    // Two levels deep and not created here, so a copy has to make the whole folder path itself.
    fs::path cache = dir.path / "engine" / "rpc";
    std::string bytes_a = pattern(3 * 1024 * 1024 + 7, 1);
    std::string bytes_b = pattern(4096, 2);
    CopyFixture() {
        spill(part_a, bytes_a);
        spill(part_b, bytes_b);
    }
    // Returned as a string so that the tests can append ".part" to get the temporary name.
    std::string cache_file(std::uint64_t hash) const {
        return (cache / tensor_hash_name(hash)).string();
    }
};

TEST(SeedRpcIndexCopy, CopiesTheRangeOfTheFirstPartThatHoldsTheHash) {
    CopyFixture f;
    // Longer than one copy buffer, from an odd offset.
    const TensorRange big{5, 2 * 1024 * 1024 + 3};
    // Parts are searched in order. The first has no entries and must be skipped, and 0x1234
    // appears in the last two with the same length but different bytes, so only the content shows
    // which part was used.
    LocalTensorIndex index{{{f.part_b, {}},
                            {f.part_a, {{0xab, big}, {0x1234, {100, 50}}}},
                            {f.part_b, {{0x1234, {0, 50}}}}},
                           f.cache};

    auto copied = copy_tensor_from_local_part(index, 0xab);
    ASSERT_TRUE(copied) << platform::display(copied.error());
    ASSERT_TRUE(copied.value().has_value());
    // The cache name is the hash in hex, padded with zeros to 16 digits.
    EXPECT_EQ(*copied.value(), f.cache / "00000000000000ab");
    EXPECT_EQ(slurp(*copied.value()), f.bytes_a.substr(big.offset, big.len));
    EXPECT_FALSE(fs::exists(f.cache / "00000000000000ab.part"));

    auto first = copy_tensor_from_local_part(index, 0x1234);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first.value().has_value());
    EXPECT_EQ(slurp(*first.value()), f.bytes_a.substr(100, 50));
}

TEST(SeedRpcIndexCopy, ACacheFileAlreadyThereIsLeftAlone) {
    CopyFixture f;
    LocalTensorIndex index{{{f.part_b, {{0x77, {0, 64}}}}}, f.cache};
    fs::create_directories(f.cache);
    // The file's existence decides, not its content: even an empty one blocks the copy.
    for (const std::string& content : {std::string(), std::string("older bytes")}) {
        SCOPED_TRACE(content);
        spill(f.cache_file(0x77), content);
        const auto when = fs::last_write_time(f.cache_file(0x77));
        auto copied = copy_tensor_from_local_part(index, 0x77);
        ASSERT_TRUE(copied);
        // No error and no path: an occupied cache name is a normal outcome.
        EXPECT_FALSE(copied.value().has_value());
        EXPECT_EQ(slurp(f.cache_file(0x77)), content);
        EXPECT_EQ(fs::last_write_time(f.cache_file(0x77)), when);
        EXPECT_FALSE(fs::exists(f.cache_file(0x77) + ".part"));
    }
}

TEST(SeedRpcIndexCopy, AHashNoPartHoldsCopiesNothing) {
    CopyFixture f;
    LocalTensorIndex index{{{f.part_b, {{0x77, {0, 64}}}}}, f.cache};
    // One away from the hash that is indexed, and the cache folder must not appear for a miss.
    auto copied = copy_tensor_from_local_part(index, 0x78);
    ASSERT_TRUE(copied);
    EXPECT_FALSE(copied.value().has_value());
    EXPECT_FALSE(fs::exists(f.cache));

    auto empty = copy_tensor_from_local_part(LocalTensorIndex{{}, f.cache}, 0x77);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty.value().has_value());
}

TEST(SeedRpcIndexCopy, FailuresLeaveNoFileUnderEitherName) {
    CopyFixture f;
    struct Case {
        std::string what;
        LocalTensorIndex index;
        platform::IoErrorKind kind;
    };
    // The part is 4096 bytes long. The first range ends at 4200, so 96 bytes can be read before
    // the file runs out, and the partly filled copy must be removed. The third offset is 2^64 -
    // 11: it does not fit a signed file offset, and adding the length would wrap to 89, so it is
    // reported as invalid input and not as an early end.
    const std::vector<Case> cases = {
        // The part was cut short after its index was built.
        {"range past the end",
         {{{f.part_b, {{0x99, {4000, 200}}}}}, f.cache},
         platform::IoErrorKind::UnexpectedEof},
        {"range starting past the end",
         {{{f.part_b, {{0x99, {5000, 1}}}}}, f.cache},
         platform::IoErrorKind::UnexpectedEof},
        {"offset beyond any file",
         {{{f.part_b, {{0x99, {~0ULL - 10, 100}}}}}, f.cache},
         platform::IoErrorKind::InvalidInput},
        {"part gone",
         {{{f.dir.path / "gone.gguf", {{0x99, {0, 10}}}}}, f.cache},
         platform::IoErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto copied = copy_tensor_from_local_part(c.index, 0x99);
        ASSERT_FALSE(copied);
        // The kind keeps a part that is gone apart from one that is too short for its index.
        EXPECT_EQ(copied.error().kind, c.kind);
        EXPECT_FALSE(fs::exists(f.cache_file(0x99)));
        EXPECT_FALSE(fs::exists(f.cache_file(0x99) + ".part"));
    }

    // A cache folder that cannot be made.
    spill(f.dir.path / "blocker", "a file where a folder should be");
    // The parent of the cache folder is a regular file, so creating the folder fails although the
    // part and its range are fine.
    LocalTensorIndex blocked{{{f.part_b, {{0x99, {0, 10}}}}}, f.dir.path / "blocker" / "rpc"};
    auto copied = copy_tensor_from_local_part(blocked, 0x99);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, platform::IoErrorKind::NotADirectory);
}

}  // namespace
}  // namespace velnor::node::pool::seed
