// The model store on a real folder: the verification cache file, hashing,
// copies found on disk and hard links between model folders, making a model
// present without a network, the scan, the disk room check and eviction
// against a stand-in volume, and the store's summaries.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "models_test_support.hpp"
#include "pool/models/copies.hpp"
#include "pool/models/download.hpp"
#include "pool/models/ensure.hpp"
#include "pool/models/hashing.hpp"
#include "pool/models/paths.hpp"
#include "pool/models/report.hpp"
#include "pool/models/shortage.hpp"
#include "pool/node/settings.hpp"
#include "protocol/json_write.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool::models {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using namespace testing;

// Decimal units, as the margin and the gigabyte limit use them. File sizes in these tests are
// often binary, so 10 GiB is more than 10 * kGB.
constexpr std::uint64_t kTB = 1'000'000'000'000;
constexpr std::uint64_t kGB = 1'000'000'000;

// Takes size and digest from the real bytes and sets no URLs, so a test that has to fetch the file
// ends with "no source left" and not with network traffic.
protocol::ModelFile file_of(const std::string& name, const std::string& bytes) {
    protocol::ModelFile f;
    f.name = name;
    f.bytes = bytes.size();
    f.sha256 = sha_of(bytes);
    return f;
}

// The display name is built from the id; the summaries further down expect exactly this form.
protocol::ModelSpec model_of(const std::string& id, std::vector<protocol::ModelFile> files) {
    protocol::ModelSpec m;
    m.id = id;
    m.name = "Model " + id;
    m.files = std::move(files);
    return m;
}

// Two names with the same inode are one file on disk, which tells a hard link from a copy with
// equal bytes.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

struct StoreTest : ::testing::Test {
    velnor::testing::TempDir tmp;
    fs::path root = tmp.path / "state" / "models";
    fs::path home = tmp.path / "home";
    FakeVolume volume{tmp.path, kTB, 500 * kGB};
    LogCapture logs;
    std::shared_ptr<ModelStore> store;

    // Creates the home folder but not the models folder, as making that one is the store's own
    // task.
    void SetUp() override {
        fs::create_directories(home);
        store = open();
    }
    // Opens another store on the same root, which stands for a restart: the cache file is read
    // anew and the Ollama folder looked for again. Tests that change either on disk have to call
    // this before they look.
    std::shared_ptr<ModelStore> open(std::map<std::string, fs::path> files = {},
                                     std::vector<KnownModel> known = {}) {
        StoreOptions options;
        options.home = home;
        // Shrinks a back-off second to a millisecond, so retries don't hold up the tests.
        options.timing.backoff_second = std::chrono::milliseconds(1);
        options.limits = volume.limits();
        options.known = std::move(known);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return one; a failed open gives null.
        auto s = open_model_store(root, std::move(files), options);
        EXPECT_TRUE(s);
        return s ? *s : nullptr;
    }

    // Runs the coroutine to its result from plain test code.
    Result<std::vector<fs::path>, ModelFetchError> ensure(const protocol::ModelSpec& model,
                                                          ProgressReporter reporter = {}) {
        // The lambda captures nothing and gets everything as parameters: those are copied into the
        // coroutine's frame, while captures would stay in the temporary lambda object.
        return run_async(
            [](std::shared_ptr<ModelStore> s, protocol::ModelSpec m,
               ProgressReporter r) -> awaitable<Result<std::vector<fs::path>, ModelFetchError>> {
                co_return co_await ensure_model_file(s, m, r);
            }(store, model, reporter));
    }

    // The raw text on disk, to be compared with the map in memory; the two can differ until a
    // save.
    std::string cache_file() { return read_bytes(root / "verified.json"); }
};

// A cache that can't be read costs a new hashing and must not keep the node from opening its
// store.
TEST_F(StoreTest, OpeningCreatesTheFolderAndToleratesABadCache) {
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(store->verified.empty());

    write_bytes(root / "verified.json", "{not json");
    store = open();
    EXPECT_TRUE(store->verified.empty());
    EXPECT_EQ(cache_file(), "{not json");  // untouched until the next save
    // A save writes the whole map, so the broken text is replaced and the one new entry is all
    // that is left. No temporary file may stay behind.
    save_verified_cache(*store, "/k", VerifiedEntry{1, 2, "ab", 3});
    EXPECT_EQ(parse_verified_cache(cache_file())->size(), 1u);
    EXPECT_FALSE(fs::exists(root / "verified.json.tmp"));
}

// Everything else in the entry is right, so the missing checked_at is the one reason to hash
// again.
TEST_F(StoreTest, AnEntryWithoutCheckedAtIsHashedAgain) {
    const std::string bytes = random_bytes(1000, 1);
    const auto f = file_of("a.gguf", bytes);
    const fs::path p = root / "m" / "a.gguf";
    write_bytes(p, bytes);
    // The file's real time goes into the entry; with an invented one the hashing would prove
    // nothing about checked_at.
    auto meta = platform::file_metadata(p);
    // Written by hand because the store's own writer puts checked_at into each entry.
    write_bytes(root / "verified.json", "{\"" + p.string() + "\": {\"size\": 1000, \"mtime\": " +
                                            std::to_string(meta->mtime_secs) + ", \"sha256\": \"" +
                                            f.sha256 + "\"}}");
    store = open();
    ASSERT_EQ(store->verified.at(p.string()).checked_at, 0u);
    ASSERT_TRUE(ensure(model_of("m", {f})));
    EXPECT_EQ(logs.count("Verifying model file"), 1u);
    // The new check is recorded with its time, so the next start can trust it.
    EXPECT_GT(store->verified.at(p.string()).checked_at, 0u);
}

// The folder is looked for when the store opens, hence a new store after each change: nothing
// there, a file, a link, and at last a real folder.
TEST_F(StoreTest, OllamaBlobFolderMustBeARealFolder) {
    EXPECT_FALSE(store->ollama_blobs);
    const fs::path blobs = home / ".ollama" / "models" / "blobs";
    fs::create_directories(blobs.parent_path());
    write_bytes(blobs, "a file");
    EXPECT_FALSE(open()->ollama_blobs);
    fs::remove(blobs);
    fs::create_directories(tmp.path / "elsewhere");
    // The link leads to a real folder and is still refused, so blobs are not read from wherever a
    // link points.
    fs::create_directory_symlink(tmp.path / "elsewhere", blobs);
    EXPECT_FALSE(open()->ollama_blobs);
    fs::remove(blobs);
    fs::create_directories(blobs);
    EXPECT_EQ(open()->ollama_blobs, blobs);
}

// Covers whole files, prefixes and the two ways to fail; the blocking and the asynchronous form
// must agree.
TEST_F(StoreTest, Sha256OfFiles) {
    const fs::path empty = tmp.path / "empty";
    write_bytes(empty, "");
    // The well-known SHA-256 of no bytes at all: an empty file is a valid input, not an error.
    EXPECT_EQ(*sha256_file_hex(empty),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Larger than the buffer, not a multiple of it.
    const std::string big = random_bytes(kHashBufferBytes + 12345, 2);
    const fs::path p = tmp.path / "big";
    write_bytes(p, big);
    EXPECT_EQ(*sha256_file_hex(p), sha_of(big));
    EXPECT_EQ(*run_async(sha256_file_hex_async(p)), sha_of(big));

    // The third argument says how many bytes to hash, and the digest must equal that of the first
    // 1000 bytes alone, although the buffer could take in more.
    crypto::Sha256 prefix;
    ASSERT_TRUE(sha256_file(p, prefix, 1000));
    const auto d = prefix.finish();
    EXPECT_EQ(crypto::hex_encode(std::span<const std::uint8_t>(d.data(), d.size())),
              sha_of(big.substr(0, 1000)));

    // Zero bytes can be asked of any readable file, also of an empty one.
    crypto::Sha256 none;
    EXPECT_TRUE(sha256_file(p, none, 0));
    EXPECT_TRUE(sha256_file(empty, none, 0));

    // One byte more than the file has is an error and not a shorter hash; otherwise a truncated
    // file would yield a digest that looks valid.
    crypto::Sha256 too_far;
    auto r = sha256_file(p, too_far, big.size() + 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, platform::IoErrorKind::UnexpectedEof);
    EXPECT_EQ(platform::display(r.error()), "file shorter than expected");

    auto missing = sha256_file_hex(tmp.path / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, platform::IoErrorKind::NotFound);
}

// Each save writes the whole map, so an older snapshot written after a newer one would lose
// entries. Four threads with 25 different keys each must leave 100.
TEST_F(StoreTest, ConcurrentSavesKeepEveryEntry) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, as the loop goes on changing it while the
        // threads run.
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i)
                save_verified_cache(*store, fmt::format("/k/{}/{}", t, i),
                                    VerifiedEntry{1, 2, "ab", 3});
        });
    }
    for (auto& th : threads)
        th.join();
    // Read after the joins and from the file, since the map in memory could be complete while the
    // file is not.
    EXPECT_EQ(parse_verified_cache(cache_file())->size(), 100u);
}

// The sizes differ from file to file, so a wrong sum shows which one was counted or missed.
TEST_F(StoreTest, ScanCountsFilesAndTheShareFoldersOnly) {
    write_bytes(root / "m1" / "a.gguf", "12345");
    write_bytes(root / "m1" / "b.gguf.part", "123");
    write_bytes(root / "m1" / "shard" / "x", "1234567");
    write_bytes(root / "m1" / "shard" / "deep" / "y", "123456789");  // not counted
    // An empty file named just ".part" still marks its folder as partial, though it adds no bytes.
    write_bytes(root / "m0" / ".part", "");
    write_bytes(root / "m2" / "shard" / "z.part", "12");
    write_bytes(root / "m2" / "head" / "h", "1");
    write_bytes(root / "loose.bin", "1234");
    fs::create_directories(tmp.path / "outside");
    // Neither a loose file nor a linked folder is a model; following the link would count bytes
    // that lie outside the store.
    fs::create_directory_symlink(tmp.path / "outside", root / "linked");
    // m1 is 5 + 3 + 7 = 15, without the 9 bytes one level deeper. m2 is 2 + 1 = 3 and not partial:
    // a ".part" inside shard adds its bytes but does not mark the model. The result is sorted by
    // id.
    EXPECT_EQ(scan_model_store(root),
              (std::vector<ScannedModel>{{"m0", 0, true}, {"m1", 15, true}, {"m2", 3, false}}));
    // A missing root reads as an empty store.
    EXPECT_TRUE(scan_model_store(tmp.path / "nowhere").empty());
}

// A file the owner configured is checked like any other, but once: the first call records it in
// the cache under its own path, and the second finds size, time and digest unchanged.
TEST_F(StoreTest, ConfiguredCopyIsHashedOnceThenTrusted) {
    const std::string bytes = random_bytes(4096, 3);
    const fs::path outside = tmp.path / "mine.gguf";
    write_bytes(outside, bytes);
    store = open({{"a.gguf", outside}});
    const auto model = model_of("m", {file_of("a.gguf", bytes)});

    auto first = ensure(model);
    ASSERT_TRUE(first);
    // The configured path itself comes back, so callers must not assume that a model's files lie
    // below root.
    EXPECT_EQ(*first, std::vector<fs::path>{outside});
    EXPECT_EQ(logs.count("Verifying model file"), 1u);
    EXPECT_EQ(logs.count("Model file verified"), 1u);
    EXPECT_TRUE(parse_verified_cache(cache_file())->contains(outside.string()));
    EXPECT_FALSE(fs::exists(root / "m" / "a.gguf"));  // used in place, never copied

    ASSERT_TRUE(ensure(model));
    // Still one hashing after two calls.
    EXPECT_EQ(logs.count("Verifying model file"), 1u);
}

// The size is 5 bytes instead of 4096, so the configured file is passed over and the complete one
// in the model's folder is used; a bad setting does not fail the call.
TEST_F(StoreTest, ConfiguredCopyOfAnotherSizeFallsBackToTheModelFolder) {
    const std::string bytes = random_bytes(4096, 4);
    write_bytes(tmp.path / "mine.gguf", "short");
    write_bytes(root / "m" / "a.gguf", bytes);
    store = open({{"a.gguf", tmp.path / "mine.gguf"}});
    auto paths = ensure(model_of("m", {file_of("a.gguf", bytes)}));
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->front(), root / "m" / "a.gguf");
}

// A blob is found by its name, "sha256-" and the digest from the catalog.
TEST_F(StoreTest, OllamaBlobServesSingleFileModelsOnly) {
    const std::string bytes = random_bytes(2048, 5);
    const auto f = file_of("a.gguf", bytes);
    const fs::path blobs = home / ".ollama" / "models" / "blobs";
    // The same bytes lie in both places, so the returned path alone tells which one was preferred.
    write_bytes(blobs / ("sha256-" + f.sha256), bytes);
    write_bytes(tmp.path / "mine.gguf", bytes);
    store = open({{"a.gguf", tmp.path / "mine.gguf"}});
    // The configured path comes first.
    EXPECT_EQ(existing_copies_of_file(*store, model_of("m", {f}), f), tmp.path / "mine.gguf");
    store = open();
    EXPECT_EQ(existing_copies_of_file(*store, model_of("m", {f}), f),
              blobs / ("sha256-" + f.sha256));
    // A model of two files looks at neither place.
    store = open({{"a.gguf", tmp.path / "mine.gguf"}});
    // Both places hold a matching copy of the first file, which shows that the number of files in
    // the model decides here and not a failed match.
    const auto two = model_of("m", {f, file_of("b.gguf", "b")});
    EXPECT_FALSE(existing_copies_of_file(*store, two, f));
}

// A copy with the wrong digest is as good as none: the call goes on to the download and fails
// there for lack of URLs.
TEST_F(StoreTest, WrongDigestIsIgnoredAndDownloaded) {
    const std::string bytes = random_bytes(1024, 6);
    auto f = file_of("a.gguf", bytes);
    // With equal size the cheap check passes, so the hash has to find the difference.
    write_bytes(root / "m" / "a.gguf", random_bytes(1024, 7));  // same size, other bytes
    auto r = ensure(model_of("m", {f}));
    ASSERT_FALSE(r);
    EXPECT_EQ(logs.count("Hash mismatch; ignoring this copy"), 1u);
    // The text in brackets is the last reason known; here no source was tried at all.
    EXPECT_EQ(display(r.error()),
              "a.gguf: no source left to try (no urls in catalog this node may use)");
    EXPECT_TRUE(fs::exists(root / "m" / "a.gguf"));  // left where it is
}

// Two models that name the same file share one copy on disk. The link depends on the cache entry
// that the first ensure leaves behind.
TEST_F(StoreTest, VerifiedCopyInAnotherModelIsHardLinkedAndTrusted) {
    const std::string bytes = random_bytes(8192, 8);
    const auto f = file_of("shared.gguf", bytes);
    write_bytes(root / "first" / "shared.gguf", bytes);
    ASSERT_TRUE(ensure(model_of("first", {f})));
    ASSERT_EQ(logs.count("Verifying model file"), 1u);

    auto paths = ensure(model_of("second", {f}));
    ASSERT_TRUE(paths);
    const fs::path linked = root / "second" / "shared.gguf";
    EXPECT_EQ(paths->front(), linked);
    // Same inode, so the second name takes no further space and carries the same size and time.
    EXPECT_EQ(inode_of(linked), inode_of(root / "first" / "shared.gguf"));
    EXPECT_EQ(logs.count("Model file shared with another model, linked"), 1u);
    EXPECT_EQ(logs.count("Verifying model file"), 1u);  // not hashed again
    // The entry is carried over to the new path as it is, checked_at included, so linking does not
    // make the check look younger.
    EXPECT_EQ(store->verified.at(linked.string()),
              store->verified.at((root / "first" / "shared.gguf").string()));
}

// The bytes are untouched but the time moved by an hour, which is enough for the recorded check
// not to count.
TEST_F(StoreTest, CopyTouchedSinceVerificationIsNotLinked) {
    const std::string bytes = random_bytes(8192, 9);
    const auto f = file_of("shared.gguf", bytes);
    const fs::path source = root / "first" / "shared.gguf";
    write_bytes(source, bytes);
    ASSERT_TRUE(ensure(model_of("first", {f})));
    fs::last_write_time(source, fs::last_write_time(source) + std::chrono::hours(1));
    // Refused without hashing and without leaving a file; fetching or checking the file anew is up
    // to the caller.
    EXPECT_FALSE(link_shared_model_file(*store, model_of("second", {f}), f));
    EXPECT_FALSE(fs::exists(root / "second" / "shared.gguf"));
    // The two answers differ on purpose: linking needs proof of the content, the availability
    // check just asks how many bytes would have to come over the network.
    EXPECT_EQ(model_files_available(*store, model_of("second", {f})).missing, 0u)
        << "the availability check does not compare times";
}

// The first ensure hashes both files and fills the cache, so what is measured below is the second
// call alone.
TEST_F(StoreTest, PresentModelReportsEachFileAndHashesNothing) {
    const std::string a = random_bytes(300, 10), b = random_bytes(500, 11);
    write_bytes(root / "split" / "p1.gguf", a);
    write_bytes(root / "split" / "p2.gguf", b);
    const auto model = model_of("split", {file_of("p1.gguf", a), file_of("p2.gguf", b)});
    ASSERT_TRUE(ensure(model));
    ASSERT_EQ(logs.count("Verifying model file"), 2u);

    // Held by shared pointers so that copies of the reporter write to one list; the mutex covers
    // calls from a thread other than the test's.
    auto reports = std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
    auto mutex = std::make_shared<std::mutex>();
    auto paths = ensure(model, [reports, mutex](std::uint64_t done, std::uint64_t total) {
        std::lock_guard lock(*mutex);
        reports->emplace_back(done, total);
    });
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths,
              (std::vector<fs::path>{root / "split" / "p1.gguf", root / "split" / "p2.gguf"}));
    EXPECT_EQ(logs.count("Verifying model file"), 2u);
    // Progress adds up over the whole model: 300 of 800 after the first file, 800 of 800 after the
    // second. Files already present count as done.
    EXPECT_EQ(*reports,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{300, 800}, {800, 800}}));
}

// Answers how many bytes are missing and whether they would fit, without downloading anything.
TEST_F(StoreTest, AvailabilityWithoutFetching) {
    const std::string bytes = random_bytes(100, 12);
    write_bytes(root / "m" / "a.gguf", bytes);
    const auto present = model_of("m", {file_of("a.gguf", bytes)});
    volume.remove();  // no disk check is needed for a present model
    EXPECT_EQ(model_files_available(*store, present), (Availability{0, true}));

    // 10 GB free is under the 20 GB margin of a 100 GB volume, and the 100 bytes on disk don't
    // change that, so the budget is 0.
    volume.set(100 * kGB, 10 * kGB);  // below the margin: no room at all
    auto missing = file_of("big.gguf", "x");
    // The catalog's size is what counts for a missing file, so a 4 GiB file can be tested without
    // making one.
    missing.bytes = 4ull << 30;
    EXPECT_EQ(model_files_available(*store, model_of("n", {missing})),
              (Availability{4294967296, false}));
}

// Joins the scan of the folder with the catalog: one finished model, one still loading and one
// that the catalog doesn't know.
TEST_F(StoreTest, CachedModelsForTheTelemetry) {
    const std::string bytes = random_bytes(100, 13);
    write_bytes(root / "done" / "a.gguf", bytes);
    write_bytes(root / "done" / "shard" / "t1", "1");
    write_bytes(root / "done" / "shard" / "t2.part", "1");
    write_bytes(root / "busy" / "a.gguf.part", "12");
    write_bytes(root / "stranger" / "x", "1");
    const std::vector<protocol::ModelSpec> catalog = {model_of("done", {file_of("a.gguf", bytes)}),
                                                      model_of("busy", {file_of("a.gguf", bytes)})};
    const auto scan = scan_model_store(root);
    // "done" has 100 + 1 + 1 = 102 bytes, and its last number is 1 because t1 counts and t2.part
    // does not. "stranger" is reported with its bytes but not as complete, as there is no catalog
    // entry to measure it by.
    EXPECT_EQ(cached_models(scan, *store, catalog),
              (std::vector<CachedModel>{
                  {"busy", 2, false, 0}, {"done", 102, true, 1}, {"stranger", 1, false, 0}}));
}

// Fixes the border to the byte: need plus margin free is enough, one byte less is a shortage.
TEST_F(StoreTest, RoomCheckAtTheEdgeOfTheNeed) {
    const std::uint64_t ten_gib = 10ull << 30;
    const std::uint64_t need = need_of(ten_gib);
    const std::uint64_t margin = 20 * kGB;  // the floor, for a 100 GB volume
    volume.set(100 * kGB, need + margin);
    // Neither the part file nor its folder exists yet; the volume has to be found from the path
    // alone.
    const fs::path part = root / "m" / "a.gguf.part";
    const StoreLimits& limits = *store->limits;
    EXPECT_FALSE(check_disk_room(limits, part, ten_gib));
    volume.set(100 * kGB, need + margin - 1);
    auto shortage = check_disk_room(limits, part, ten_gib);
    ASSERT_TRUE(shortage);
    EXPECT_EQ(shortage->file, "a.gguf.part");
    EXPECT_EQ(shortage->volume, (root / "m").string());
    EXPECT_DOUBLE_EQ(shortage->need, static_cast<double>(need) / 1073741824.0);
    // "have" is the free space less the margin, which is why both numbers print as 12.2: they
    // differ by one byte. The raw free space would read 30.8 GiB.
    EXPECT_EQ(display(ModelFetchError{*shortage}),
              "a.gguf.part: need 12.2 GiB free on " + (root / "m").string() + ", have 12.2 GiB");

    // A budget of 0 refuses even 0 bytes; no disk at all lets everything through.
    volume.set(100 * kGB, 1);
    EXPECT_TRUE(check_disk_room(limits, part, 0));
    // With no disk known there is nothing to measure against, and refusing would block each
    // download on a machine whose disks can't be listed.
    volume.remove();
    EXPECT_FALSE(check_disk_room(limits, part, UINT64_MAX));
}

// Follows the shortage record through its life: set by a failed attempt, marked, cleared by a
// later success.
TEST_F(StoreTest, MakingRoomSetsAndClearsTheShortage) {
    write_bytes(root / "old" / "x.gguf", random_bytes(1000, 14));
    auto huge = file_of("h.gguf", "x");
    huge.bytes = 50ull << 30;
    const auto big = model_of("big", {huge});
    // The 50 GiB model needs about 56.9 GB, far more than the 10 GB of room, so even removing the
    // old folder would not help.
    volume.set(100 * kGB, 30 * kGB);  // 10 GB of room above the margin
    EXPECT_FALSE(make_room_for_model(*store, big, false));
    auto s = read_disk_shortage(*store);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->needs_free_bytes, need_of(50ull << 30));
    // The record holds the raw free space, not the room left after the margin.
    EXPECT_EQ(s->free_bytes, std::optional<std::uint64_t>(30 * kGB));
    EXPECT_FALSE(s->over_link);
    EXPECT_EQ(logs.count("Not enough disk for the model without removing the ones on disk"), 1u);
    EXPECT_TRUE(fs::exists(root / "old"));  // nothing removed without leave

    // Marking changes a record that is there. It must come after the failed attempt, since without
    // a record it does nothing, as the end of this test shows.
    mark_disk_need_over_link(*store);
    EXPECT_TRUE(read_disk_shortage(*store)->over_link);

    auto small = file_of("s.gguf", "x");
    small.bytes = 1 << 20;
    // 1 MiB needs about 2.15 GB with its extras and fits into the 10 GB, which also clears the
    // record.
    EXPECT_TRUE(make_room_for_model(*store, model_of("small", {small}), false));
    EXPECT_FALSE(read_disk_shortage(*store));
    mark_disk_need_over_link(*store);
    EXPECT_FALSE(read_disk_shortage(*store));
}

// The last argument gives leave to remove the other models, which happens because the download
// would not fit beside them.
TEST_F(StoreTest, MakingRoomRemovesTheOtherModelsWhenThatIsEnough) {
    const std::string bytes = random_bytes(1000, 15);
    write_bytes(root / "old" / "x.gguf", bytes);
    save_verified_cache(*store, (root / "old" / "x.gguf").string(),
                        VerifiedEntry{1000, 1, "ab", 1});
    auto f = file_of("n.gguf", "x");
    f.bytes = 1 << 20;
    const auto model = model_of("new", {f});
    // Room only once the old model's bytes count: free + on disk - margin.
    const std::uint64_t need = need_of(f.bytes);
    // The room for new bytes is need - 500, just too little. The 1000 bytes of the old model raise
    // it to need + 500, so removing it is exactly what makes the difference.
    volume.set(100 * kGB, 20 * kGB + need - 500);
    EXPECT_TRUE(make_room_for_model(*store, model, true));
    EXPECT_FALSE(fs::exists(root / "old"));
    EXPECT_EQ(logs.count("Disk short: removing the old models before the download"), 1u);
    EXPECT_EQ(logs.count("Removed a model the pool no longer uses"), 1u);
    // The removed file's check has to go from memory and from disk; a stale entry could vouch for
    // a later file at the same path.
    EXPECT_TRUE(store->verified.empty());
    EXPECT_EQ(*parse_verified_cache(cache_file()), VerifiedMap{});
}

// "k" is kept by name. Among the rest b is partial, and a and c tie at 10 bytes, so the later one,
// c, becomes the reserve and the others go.
TEST_F(StoreTest, RemovingUnusedModelsKeepsAReserveAndPrunesByComponents) {
    write_bytes(root / "a" / "f", std::string(10, 'a'));
    write_bytes(root / "b" / "f.part", std::string(20, 'b'));
    write_bytes(root / "c" / "f", std::string(10, 'c'));
    write_bytes(root / "k" / "f", std::string(5, 'k'));
    write_bytes(root / "ab" / "f", std::string(3, 'x'));
    volume.remove();  // no budget: no bound on the reserve
    const std::string r = root.string();
    // The key "a/../c/g" begins like a path in a, which is removed, but resolves into c, which
    // stays. Pruning by text would drop it.
    for (const std::string& key :
         {r + "/a/f", r + "/b/f", r + "/c/f", r + "/ab/f", r + "/a/../c/g", r + "/k/f"})
        save_verified_cache(*store, key, VerifiedEntry{1, 1, "ab", 1});

    const auto removed = remove_unused_models(*store, "k");
    // The caller gets what was removed as it was scanned, sorted by id.
    EXPECT_EQ(removed,
              (std::vector<ScannedModel>{{"a", 10, false}, {"ab", 3, false}, {"b", 20, true}}));
    EXPECT_TRUE(fs::exists(root / "c"));
    EXPECT_TRUE(fs::exists(root / "k"));
    EXPECT_EQ(logs.count("Keeping one smaller model as the reserve"), 1u);
    std::vector<std::string> keys;
    const auto on_disk = parse_verified_cache(cache_file());
    // Stops before the loop, which reads through the optional.
    ASSERT_TRUE(on_disk);
    for (const auto& [key, e] : *on_disk)
        keys.push_back(key);
    // "a/../c/g" lies in c, whatever its text begins with.
    EXPECT_EQ(keys, (std::vector<std::string>{r + "/a/../c/g", r + "/c/f", r + "/k/f"}));
    EXPECT_FALSE(fs::exists(root / "verified.json.tmp"));
}

// Ids and names come from the catalog, so each entry point has to check them itself before it
// builds a path.
TEST_F(StoreTest, UnsafeNamesNeverLeaveTheModelsFolder) {
    // Lies one level above the models folder, with the very bytes that the model asks for: with
    // the id ".." an unchecked path would find it, and size and digest would match.
    write_bytes(root.parent_path() / "secret.gguf", "secret");
    for (const auto& [id, name] :
         std::vector<std::pair<std::string, std::string>>{{"..", "secret.gguf"},
                                                          {".", "x"},
                                                          {"m", "../secret.gguf"},
                                                          {"a/b", "x"},
                                                          {"m", "c:x"},
                                                          {"m", "a\\b"}}) {
        auto f = file_of(name, "secret");
        // A URL is given so that the refusal can't come from a lack of sources. The error must
        // begin with "io: model", which shows that it came before any request.
        f.urls = {"http://127.0.0.1:9/never"};
        const auto model = model_of(id, {f});
        EXPECT_FALSE(existing_copies_of_file(*store, model, f)) << id << " " << name;
        EXPECT_FALSE(link_shared_model_file(*store, model, f)) << id << " " << name;
        auto r = ensure(model);
        ASSERT_FALSE(r) << id << " " << name;
        EXPECT_TRUE(display(r.error()).starts_with("io: model ")) << display(r.error());
        // The download is called directly as well, since ensure has already failed and would hide
        // a missing check here.
        auto d = run_async(download_model_file(store, model, f, {}));
        ASSERT_FALSE(d);
        EXPECT_TRUE(display(d.error()).starts_with("io: model ")) << display(d.error());
    }
    EXPECT_EQ(read_bytes(root.parent_path() / "secret.gguf"), "secret");
}

// One catalog with a half-loaded model, a present one and one without files, seen through each
// summary in turn.
TEST_F(StoreTest, SummariesOfTheStore) {
    // The store of the fixture was opened without known models, so it has no needs to report.
    EXPECT_TRUE(build_disk_report(*store).needs.empty());

    auto p1 = file_of("p1.gguf", "x");
    p1.bytes = 4'000'000'000;
    auto p2 = file_of("p2.gguf", "y");
    p2.bytes = 3'000'000'000;
    const std::string here = random_bytes(64, 16);
    const std::vector<protocol::ModelSpec> catalog = {model_of("two", {p1, p2}),
                                                      model_of("here", {file_of("a.gguf", here)}),
                                                      model_of("nofiles", {})};
    // The known models are fixed at opening, while the files are written afterwards: the reports
    // scan the folder when they are built.
    store = open({}, known_models(catalog));
    write_bytes(root / "here" / "a.gguf", here);
    write_bytes(root / "two" / "p1.gguf.part", "12");

    volume.set(2 * kTB, 400 * kGB);
    const DiskReport report = build_disk_report(*store);
    // Needs are the full catalog sizes, 4 + 3 = 7 GB for "two", in catalog order. What is already
    // on disk is not taken off, so "here" still shows 64.
    EXPECT_EQ(report.needs, (std::vector<KnownModel>{{"two", "Model two", 7'000'000'000},
                                                     {"here", "Model here", 64},
                                                     {"nofiles", "Model nofiles", 0}}));
    EXPECT_EQ(report.free_bytes, std::optional<std::uint64_t>(400 * kGB));
    EXPECT_EQ(report.total_bytes, std::optional<std::uint64_t>(2 * kTB));
    EXPECT_EQ(report.margin_bytes, std::optional<std::uint64_t>(50 * kGB));
    // 66 is the 64 bytes of "here" and the 2 of the part file. The margin is 50 GB, as a tenth of
    // 2 TB would be 200.
    EXPECT_EQ(report.limit_bytes, std::optional<std::uint64_t>(400 * kGB + 66 - 50 * kGB));
    EXPECT_EQ(report.models_dir, root.string());
    EXPECT_FALSE(report.short_);
    // Just folders found on disk are listed here; "nofiles" has none.
    EXPECT_EQ(report.models.size(), 2u);

    EXPECT_EQ(models_disk_usage(*store), (DiskUsage{66, 400 * kGB, 400 * kGB + 66 - 50 * kGB}));
    // A model without files lacks nothing and counts as present, while "two" has just a part file
    // and does not.
    EXPECT_EQ(models_on_disk(*store, catalog), (std::vector<std::string>{"here", "nofiles"}));

    volume.set(120 * kGB, 100 * kGB);
    // A tenth of 120 GB is 12, so the lower bound of 20 GB applies.
    EXPECT_EQ(build_disk_report(*store).margin_bytes, std::optional<std::uint64_t>(20 * kGB));
    volume.remove();
    // Without a volume the figures that depend on it are absent rather than 0, which would read as
    // a full disk. The 66 bytes in use come from the scan and stay.
    const DiskReport nowhere = build_disk_report(*store);
    EXPECT_FALSE(nowhere.free_bytes || nowhere.total_bytes || nowhere.margin_bytes ||
                 nowhere.limit_bytes);
    EXPECT_EQ(models_disk_usage(*store), (DiskUsage{66, std::nullopt, std::nullopt}));
}

// Two stores in one process, each on its own volume: the limits, the shortage
// record and the known models of one never show in the other, also when the
// owner's settings change the percentage of one.
TEST(TwoStores, KeepTheirLimitsShortagesAndKnownModelsApart) {
    // Both stores live at the same time and are used in turns, so a value kept for the whole
    // process would show up as one store's figure in the other.
    velnor::testing::TempDir tmp;
    LogCapture logs;
    fs::create_directories(tmp.path / "a");
    fs::create_directories(tmp.path / "b");
    FakeVolume volume_a{tmp.path / "a", kTB, 500 * kGB};
    FakeVolume volume_b{tmp.path / "b", kTB, 500 * kGB};
    // Both volumes have 1 TB, so 10 percent is 100 GB for a, against a fixed 200 GB for b. With a
    // 50 GB margin the room is 450 GB, which leaves the limits to decide.
    auto limits_a = volume_a.limits();
    set_disk_pct_limit(*limits_a, 10);
    auto limits_b = volume_b.limits();
    set_max_disk_gb(*limits_b, 200);

    auto huge = file_of("h.gguf", "x");
    // With its extras this needs about 155 GB, between the two limits.
    huge.bytes = 150 * kGB;
    const auto big = model_of("big", {huge});
    const auto small = model_of("small", {file_of("s.gguf", "s")});
    auto open_on = [&](const char* dir, std::shared_ptr<StoreLimits> limits,
                       std::vector<KnownModel> known) {
        StoreOptions options;
        options.home = tmp.path / "home";
        options.limits = std::move(limits);
        options.known = std::move(known);
        auto s = open_model_store(tmp.path / dir / "models", {}, options);
        EXPECT_TRUE(s);
        return *s;
    };
    auto a = open_on("a", limits_a, known_models({big}));
    auto b = open_on("b", limits_b, known_models({small}));

    EXPECT_EQ(build_disk_report(*a).limit_bytes, std::optional<std::uint64_t>(100 * kGB));
    EXPECT_EQ(build_disk_report(*b).limit_bytes, std::optional<std::uint64_t>(200 * kGB));

    // 150 GB do not fit a's 100 GB but fit b's 200 GB.
    EXPECT_FALSE(make_room_for_model(*a, big, false));
    EXPECT_TRUE(make_room_for_model(*b, big, false));
    EXPECT_TRUE(read_disk_shortage(*a));
    EXPECT_FALSE(read_disk_shortage(*b));
    // b has no record to mark, and the call must not reach the one in a.
    mark_disk_need_over_link(*b);
    EXPECT_FALSE(read_disk_shortage(*a)->over_link);

    const DiskReport report_a = build_disk_report(*a);
    const DiskReport report_b = build_disk_report(*b);
    EXPECT_EQ(report_a.needs, (std::vector<KnownModel>{{"big", "Model big", 150 * kGB}}));
    EXPECT_EQ(report_b.needs, (std::vector<KnownModel>{{"small", "Model small", 1}}));
    EXPECT_TRUE(report_a.short_);
    EXPECT_FALSE(report_b.short_);

    // The settings path the run wires to a's limits: a change reaches a only.
    const fs::path state = tmp.path / "state";
    fs::create_directories(state);
    // The settings know nothing of the store; they hold a setter bound to a's limits, which the
    // open store shares.
    SharedSettings shared(runtime::make_watch(Settings{}).first, state, disk_pct_setter(limits_a));
    // 20 percent of 1 TB is 200 GB, effective at once and without opening the store again. That is
    // now enough for the big model, and the success clears a's shortage.
    ASSERT_TRUE(apply_settings_change(shared, {.disk_pct = 20}));
    EXPECT_EQ(build_disk_report(*a).limit_bytes, std::optional<std::uint64_t>(200 * kGB));
    EXPECT_EQ(build_disk_report(*b).limit_bytes, std::optional<std::uint64_t>(200 * kGB));
    EXPECT_TRUE(make_room_for_model(*a, big, false));
    EXPECT_FALSE(read_disk_shortage(*a));
    // Each store still has just its own kind of limit set; the other one stays at 0.
    EXPECT_EQ(disk_pct_limit(*b->limits), 0u);
    EXPECT_EQ(max_disk_gb_limit(*a->limits), 0u);
}

// The machine's own disk list: some mounted volume holds the temporary folder.
TEST(MachineDisks, SomeVolumeHoldsTheTemporaryFolder) {
    velnor::testing::TempDir tmp;
    // Default limits ask the machine for its disks, so this can check relations between the
    // figures but no exact values.
    const StoreLimits machine;  // no stand-in lister
    const auto space = volume_space(machine, tmp.path);
    ASSERT_TRUE(space);
    EXPECT_GT(space->total, 0u);
    EXPECT_LE(space->free, space->total);
    const std::string label = volume_label(machine, tmp.path);
    // The label is "/" or a mount point that the temporary path begins with.
    EXPECT_TRUE(label == "/" || fs::path(tmp.path).string().starts_with(label)) << label;
}

// Fixes the JSON member for member: names in alphabetical order, whatever order the struct is
// filled in.
TEST(DiskReport, GoldenJson) {
    DiskReport r;
    r.free_bytes = 400'000'000'000;
    r.total_bytes = 2'000'000'000'000;
    r.limit_bytes = 350'000'000'066;
    r.margin_bytes = 50'000'000'000;
    // In order: the bytes needed, the bytes free, the volume and the over-link mark.
    r.short_ = protocol::DiskShortage{12'000'000'000, 5'000'000'000, "/data", true};
    r.models_dir = "/home/u/.velnor/models";
    r.needs = {{"two", "Model Two", 7'000'000'000}};
    r.models = {{"here", 64, false}, {"two", 2, true}};
    EXPECT_EQ(json::to_text(serialize_disk_report(r), {json::Style::pretty}),
              R"({
  "free_bytes": 400000000000,
  "limit_bytes": 350000000066,
  "margin_bytes": 50000000000,
  "models": [
    {
      "bytes": 64,
      "id": "here",
      "partial": false
    },
    {
      "bytes": 2,
      "id": "two",
      "partial": true
    }
  ],
  "models_dir": "/home/u/.velnor/models",
  "needs": [
    {
      "bytes": 7000000000,
      "id": "two",
      "name": "Model Two"
    }
  ],
  "short": {
    "free_bytes": 5000000000,
    "needs_free_bytes": 12000000000,
    "over_link": true,
    "volume": "/data"
  },
  "total_bytes": 2000000000000
})");

    // Absent figures of the report are written as null. Inside "short" an absent free_bytes and a
    // false over_link are left out instead, so readers have to handle both forms.
    DiskReport bare;
    bare.models_dir = "/m";
    bare.short_ = protocol::DiskShortage{1, std::nullopt, "/", false};
    EXPECT_EQ(json::to_text(serialize_disk_report(bare)),
              R"({"free_bytes":null,"limit_bytes":null,"margin_bytes":null,"models":[],)"
              R"("models_dir":"/m","needs":[],"short":{"needs_free_bytes":1,"volume":"/"},)"
              R"("total_bytes":null})");
    // Without a shortage the member is missing altogether and not null, so its presence alone says
    // that there is one.
    bare.short_.reset();
    EXPECT_EQ(json::to_text(serialize_disk_report(bare)).find("short"), std::string::npos);
}

}  // namespace
}  // namespace velnor::node::pool::models
