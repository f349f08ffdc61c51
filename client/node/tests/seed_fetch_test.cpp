// Range fetches against the loopback file server: tensors kept in the share
// folder and checked against the signed index, seeding of the engine cache
// (hard link, copy across volumes, concurrent seedings of one tensor), share
// pieces written in place, the bound on fetches in flight, the prefetch's
// progress, warnings and cancellation, and the signed shard index from the
// mirror.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models_test_support.hpp"
#include "pool/seed/gguf.hpp"
#include "pool/seed/range_fetch.hpp"
#include "pool/seed/seeding.hpp"
#include "pool/seed/share_fetch.hpp"
#include "pool/seed/tensor_hash.hpp"
#include "protocol/crypto.hpp"
#include "protocol/manifest.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool::seed {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using models::testing::FileServer;
using models::testing::LogCapture;
using models::testing::names_in;
using models::testing::random_bytes;
using models::testing::read_bytes;
using models::testing::run_async;
using models::testing::write_bytes;
using namespace std::chrono_literals;

// Full text of a refused tensor. It covers a short transfer, a wrong FNV-1a key and an SHA-256
// that does not match as text, so the tests can't tell these apart by message.
constexpr std::string_view kTensorMismatch = "a fetched tensor does not match its signed index";
// Text of a refused share piece. For pieces it also covers an answer longer than the range, which
// for tensors is a separate, retried error.
constexpr std::string_view kPieceMismatch = "a fetched piece does not match its signed index";

using PieceOutcome = Result<PieceDone, platform::IoError>;

// Suspends only the calling coroutine. Because the thread is not blocked, a prefetch on the same
// executor keeps running while a canceller waits.
awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

std::string text_of(const platform::IoError& e) {
    return platform::display(e);
}

// A model file on the loopback server and tables over its byte ranges.
struct SeedFetchTest : ::testing::Test {
    // Must stay the first member: the paths below are built from tmp.path in their initialisers,
    // and members are initialised in declaration order. It is also destroyed last, after the
    // server that reads from it.
    velnor::testing::TempDir tmp;
    fs::path served = tmp.path / "served";
    fs::path share = tmp.path / "models" / "m" / "shard";
    fs::path cache = tmp.path / "engine" / "rpc";
    // 262,144 bytes. The ranges the tests lay out have to fit: the last of the ten tensors ends at
    // 1000 + 9 * 20,000 + 15,000 = 196,000.
    std::string model = random_bytes(256 * 1024, 7);
    std::unique_ptr<FileServer> server;
    // The 1 ms unit keeps cases that use up their attempts fast. With the default unit the waits
    // before the second and third attempt would be 4000 and 8000 ms, twelve seconds for each
    // failing case.
    std::shared_ptr<RangeClient> client = std::make_shared<RangeClient>(
        RangeClient{.connect_timeout = 5000ms, .read_timeout = 5000ms, .retry_unit = 1ms});
    // One table for every seeding of the test, as the session has.
    std::shared_ptr<PathLocks> locks = std::make_shared<PathLocks>();
    LogCapture logs;

    // The model is written before the server exists, so the file is there for the first request.
    // Derived fixtures call this first because their own setup needs the file or the server's
    // port.
    void SetUp() override {
        write_bytes(served / "m.bin", model);
        server = std::make_unique<FileServer>(served);
    }

    std::string bytes_at(std::uint64_t offset, std::uint64_t len) const {
        // substr cuts a range at the end of the model, as the server does: 101 bytes asked from
        // size - 100 give 100. An offset past the end throws instead.
        return model.substr(offset, len);
    }
    // The tensor [offset, offset + len) of the file as the index gives it.
    RemoteTensor remote(const std::string& path, std::uint64_t offset, std::uint64_t len) const {
        // The digest is taken over the bytes that exist, while len is stored as given. For a range
        // running past the end the digest therefore fits what the server sends, and only the
        // length is wrong.
        return RemoteTensor{server->url(path), offset, len,
                            crypto::sha256_hex(bytes_at(offset, len))};
    }
    // The key of a tensor in the table. It comes from the bytes alone, so the same range has the
    // same key whichever URL path serves it, and tensor_hash_name turns it into the file name in
    // the share and in the cache.
    std::uint64_t hash_at(std::uint64_t offset, std::uint64_t len) const {
        return fnv1a64(bytes_at(offset, len));
    }
    // Builds a table on the fixture's share folder, client and locks. Two pairs with the same hash
    // leave one entry, the later one.
    std::shared_ptr<SeedTable> table_of(
        std::vector<std::pair<std::uint64_t, RemoteTensor>> tensors) const {
        auto t = std::make_shared<SeedTable>();
        t->dir = share;
        t->client = client;
        t->locks = locks;
        for (auto& [hash, tensor] : tensors)
            t->tensors.insert_or_assign(hash, std::move(tensor));
        return t;
    }
    // Starts with no local parts; tests that need them fill ctx->local.parts afterwards. A null
    // table is accepted and stands for a session without remote tensors.
    std::shared_ptr<SeedContext> context_of(std::shared_ptr<const SeedTable> table) const {
        auto ctx = std::make_shared<SeedContext>();
        ctx->local.cache_dir = cache;
        ctx->table = std::move(table);
        // The same lock table as in table_of, so seedings through a context and direct fetches
        // through the table meet on the same paths.
        ctx->locks = locks;
        return ctx;
    }
    // Ten tensors of 15,000 bytes across the file.
    std::vector<std::pair<std::uint64_t, RemoteTensor>> ten_tensors(const std::string& path) const {
        std::vector<std::pair<std::uint64_t, RemoteTensor>> out;
        for (std::uint64_t i = 0; i < 10; ++i) {
            // Offsets run 1000, 21,000 and so on to 181,000. Each range ends 5,000 bytes before
            // the next begins, so no two tensors share bytes.
            const std::uint64_t offset = 1000 + i * 20'000;
            out.emplace_back(hash_at(offset, 15'000), remote(path, offset, 15'000));
        }
        return out;
    }
    // Counts every request since SetUp, retries included. Tests that loop over cases take the
    // count before each case and compare the difference.
    std::size_t requests() const { return server->requests().size(); }
};

// Runs the fetch to its end and hands back one of three outcomes: an error, an empty value when
// the table lacks the hash, or the path of the kept copy, whether it was fetched now or was there
// before.
SeedOutcome fetch(std::shared_ptr<const SeedTable> table, std::uint64_t hash) {
    return run_async(fetch_tensor_to_cache(std::move(table), hash));
}

// Same three outcomes as fetch, but the path is the cache file, and an empty value also means that
// a cache file was already there. A path is returned only to the call that created the file.
SeedOutcome seed(std::shared_ptr<const SeedContext> ctx, std::uint64_t hash) {
    return run_async(seed_tensor_to_cache(std::move(ctx), hash));
}

// ---- Tensors into the share folder ---------------------------------------------

TEST_F(SeedFetchTest, KeepsAVerifiedCopyAndFetchesItOnce) {
    const std::uint64_t hash = hash_at(4096, 30'000);
    auto table = table_of({{hash, remote("/m.bin", 4096, 30'000)}});
    const fs::path kept = share / tensor_hash_name(hash);

    auto first = fetch(table, hash);
    ASSERT_TRUE(first) << text_of(first.error());
    ASSERT_TRUE(*first);
    EXPECT_EQ(**first, kept);
    EXPECT_EQ(read_bytes(kept), bytes_at(4096, 30'000));
    // The end of an HTTP byte range is inclusive: 4096 + 30,000 - 1 = 34,095.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"GET /m.bin range=bytes=4096-34095"}));
    EXPECT_EQ(names_in(share), (std::vector<std::string>{tensor_hash_name(hash)}));

    // A kept copy of the right length costs no request.
    auto again = fetch(table, hash);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(requests(), 1u);

    // One of another length is fetched again and replaced.
    write_bytes(kept, "short");
    auto refetched = fetch(table, hash);
    ASSERT_TRUE(refetched && *refetched);
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(read_bytes(kept), bytes_at(4096, 30'000));
}

TEST_F(SeedFetchTest, HashNotInTheTableIsNothing) {
    auto table = table_of({{hash_at(0, 100), remote("/m.bin", 0, 100)}});
    auto r = fetch(table, 12345);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(requests(), 0u);
    // An unknown hash ends before any work on disk, so not even the share folder is created.
    EXPECT_FALSE(fs::exists(share));
}

TEST_F(SeedFetchTest, FailedFetchesAreRetriedOrRefusedAtOnce) {
    const std::uint64_t size = model.size();
    struct Case {
        std::string name;
        std::string path;
        std::uint64_t offset;
        std::uint64_t len;
        // Changes the index entry (and its key) before the fetch.
        std::function<void(std::uint64_t&, RemoteTensor&)> tamper;
        platform::IoErrorKind kind;
        std::string error;  // "{url}" stands for the tensor's URL
        std::size_t requests;
    };
    // The request count separates two kinds of failure. A wrong status or surplus bytes are tried
    // three times and reported as Other. An answer that ends within the range but fails a check is
    // refused after one request as InvalidData, as asking again would bring the same bytes.
    const std::vector<Case> cases = {
        {"200 to a range request", "/f/norange/m.bin", 1000, 5000, nullptr,
         platform::IoErrorKind::Other, "{url}: HTTP 200 OK", 3},
        {"503", "/f/status=503/m.bin", 1000, 5000, nullptr, platform::IoErrorKind::Other,
         "{url}: HTTP 503 Service Unavailable", 3},
        {"one byte more than the range", "/f/extra=1/m.bin", 1000, 5000, nullptr,
         platform::IoErrorKind::Other, "more bytes than the range", 3},
        // The range runs one byte past the end of the file: the server cuts it.
        {"one byte short", "/m.bin", size - 100, 101, nullptr, platform::IoErrorKind::InvalidData,
         std::string(kTensorMismatch), 1},
        {"SHA-256 right, FNV-1a wrong", "/m.bin", 1000, 5000,
         [](std::uint64_t& hash, RemoteTensor&) { hash ^= 1; }, platform::IoErrorKind::InvalidData,
         std::string(kTensorMismatch), 1},
        {"upper-case SHA-256", "/m.bin", 1000, 5000,
         [](std::uint64_t&, RemoteTensor& t) {
             // The digest keeps its value and changes only in letter case, so this case pins down
             // that the comparison is made on lower-case text. The cast to unsigned char is needed
             // because toupper is undefined for negative char values.
             for (char& c : t.sha256)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         platform::IoErrorKind::InvalidData, std::string(kTensorMismatch), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a share folder, so a file found after the fetch can only come
        // from that case.
        fs::remove_all(share);
        const std::size_t before = requests();
        // For the case that runs past the end this gives min(101, 100) = 100 bytes, the ones the
        // server really sends. Hash and SHA-256 then both fit, and the length is the only thing
        // left to refuse.
        std::uint64_t hash = hash_at(c.offset, std::min(c.len, size - c.offset));
        RemoteTensor tensor = remote(c.path, c.offset, c.len);
        if (c.tamper)
            c.tamper(hash, tensor);
        const std::string url = tensor.url;
        auto r = fetch(table_of({{hash, tensor}}), hash);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        // The URL holds the server's port, known only at run time, so the table of cases carries a
        // placeholder. The 5 below is the length of "{url}".
        std::string expected = c.error;
        if (const auto at = expected.find("{url}"); at != std::string::npos)
            expected.replace(at, 5, url);
        EXPECT_EQ(text_of(r.error()), expected);
        EXPECT_EQ(requests() - before, c.requests);
        // Neither a kept copy nor a temporary file stays behind.
        EXPECT_EQ(names_in(share), std::vector<std::string>{});
    }
}

TEST_F(SeedFetchTest, ARequestThatGetsNoAnswerIsRetriedWithTheClientsText) {
    // A port nobody listens on: connecting is refused at once.
    const std::string url = "http://127.0.0.1:1/m.bin";
    auto table = table_of({{hash_at(0, 10), RemoteTensor{url, 0, 10, std::string(64, '0')}}});
    auto r = fetch(table, hash_at(0, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, platform::IoErrorKind::Other);
    // Only the start of the text is compared, which leaves open how the cause of the refused
    // connection is worded after the URL.
    EXPECT_TRUE(text_of(r.error()).starts_with("error sending request for url (" + url + ")"))
        << text_of(r.error());
}

// ---- Seeding the engine cache --------------------------------------------------

TEST_F(SeedFetchTest, SeedingLinksTheKeptCopyIntoTheCache) {
    const std::uint64_t hash = hash_at(2000, 40'000);
    auto ctx = context_of(table_of({{hash, remote("/m.bin", 2000, 40'000)}}));
    // The length comes from the table entry alone: nothing has been fetched yet, and a hash the
    // table lacks gives 0 rather than an error.
    EXPECT_EQ(seeded_tensor_len(*ctx, hash), 40'000u);
    EXPECT_EQ(seeded_tensor_len(*ctx, hash + 1), 0u);

    auto r = seed(ctx, hash);
    ASSERT_TRUE(r) << text_of(r.error());
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, cache / tensor_hash_name(hash));
    EXPECT_EQ(**r, cache_file_path(*ctx, hash));
    EXPECT_EQ(read_bytes(**r), bytes_at(2000, 40'000));
    // Equivalence shows that both names lead to one file, not to two equal ones. The link count of
    // 2 is the share name plus the cache name, so no further temporary link is left.
    EXPECT_TRUE(fs::equivalent(**r, share / tensor_hash_name(hash)));
    EXPECT_EQ(fs::hard_link_count(**r), 2u);
    EXPECT_EQ(requests(), 1u);

    // Seeding again finds the cache file and leaves it alone.
    auto again = seed(ctx, hash);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(requests(), 1u);

    // With the cache file gone, the kept copy is linked without a request.
    fs::remove(cache / tensor_hash_name(hash));
    auto relinked = seed(ctx, hash);
    ASSERT_TRUE(relinked && *relinked);
    EXPECT_EQ(requests(), 1u);
}

TEST_F(SeedFetchTest, SeedingCopiesWhenTheCacheIsOnAnotherVolume) {
    // Hard links cannot cross file systems, so the copy path needs a cache on another device than
    // the temporary folder. Where /dev/shm is missing or on the same device the test is skipped,
    // since seeding would simply link.
    struct stat shm {};
    struct stat here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path.c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second volume at /dev/shm";
    // The name of the temporary folder is part of this path, which keeps test runs at the same
    // time apart in the shared /dev/shm.
    const fs::path other = fs::path("/dev/shm") / ("velnor-seed-" + tmp.path.filename().string());
    // This folder lies outside tmp and needs its own removal. A destructor also runs when a failed
    // ASSERT returns early, and the error_code overload keeps it from throwing.
    struct RemoveAll {
        fs::path path;
        ~RemoveAll() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{other};

    const std::uint64_t hash = hash_at(0, 50'000);
    auto ctx = context_of(table_of({{hash, remote("/m.bin", 0, 50'000)}}));
    // Neither this folder nor its parent exists yet, so seeding has to create both before it can
    // copy.
    ctx->local.cache_dir = other / "rpc";
    auto r = seed(ctx, hash);
    ASSERT_TRUE(r) << text_of(r.error());
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, other / "rpc" / tensor_hash_name(hash));
    EXPECT_EQ(read_bytes(**r), bytes_at(0, 50'000));
    EXPECT_FALSE(fs::equivalent(**r, share / tensor_hash_name(hash)));
    // The final name is the only entry, so the copy leaves no temporary file next to it.
    EXPECT_EQ(names_in(other / "rpc"), (std::vector<std::string>{tensor_hash_name(hash)}));
}

TEST_F(SeedFetchTest, AnExistingCacheFileOfAnySizeIsLeftAlone) {
    const std::uint64_t hash = hash_at(0, 1000);
    auto ctx = context_of(table_of({{hash, remote("/m.bin", 0, 1000)}}));
    // An empty file where 1,000 bytes belong. Seeding still treats it as present: it returns
    // nothing, keeps the file and sends no request.
    write_bytes(cache / tensor_hash_name(hash), "");
    auto r = seed(ctx, hash);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(read_bytes(cache / tensor_hash_name(hash)), "");
    EXPECT_EQ(requests(), 0u);
}

TEST_F(SeedFetchTest, NoTableAndNoLocalPartIsNothing) {
    auto ctx = context_of(nullptr);
    auto r = seed(ctx, 42);
    ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_FALSE(*r);
    EXPECT_EQ(seeded_tensor_len(*ctx, 42), 0u);
    EXPECT_FALSE(fs::exists(cache / tensor_hash_name(42)));
}

TEST_F(SeedFetchTest, ALocalPartComesFirstAndNeverCausesAFetch) {
    const std::uint64_t hash = hash_at(5000, 20'000);
    auto ctx = context_of(table_of({{hash, remote("/m.bin", 5000, 20'000)}}));
    const fs::path part_a = tmp.path / "parts" / "a.gguf";
    const fs::path part_b = tmp.path / "parts" / "b.gguf";
    write_bytes(part_a, "not this one");
    write_bytes(part_b, model);
    // Hash 7 is in both parts with different ranges. Parts are searched in their order, so the
    // first one gives the range, and seeded_tensor_len(7) is 2 and not 40.
    RpcTensorMap first{{7, TensorRange{1, 2}}};
    RpcTensorMap second{{hash, TensorRange{5000, 20'000}}, {7, TensorRange{30, 40}}};
    ctx->local.parts = {{part_a, first}, {part_b, second}};
    EXPECT_EQ(find_local_tensor(ctx->local, 7), (LocalTensor{part_a, 1, 2}));
    EXPECT_EQ(find_local_tensor(ctx->local, hash), (LocalTensor{part_b, 5000, 20'000}));
    EXPECT_EQ(find_local_tensor(ctx->local, 8), std::nullopt);
    EXPECT_EQ(seeded_tensor_len(*ctx, 7), 2u);
    EXPECT_EQ(seeded_tensor_len(*ctx, hash), 20'000u);

    auto r = seed(ctx, hash);
    ASSERT_TRUE(r) << text_of(r.error());
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, cache / tensor_hash_name(hash));
    EXPECT_EQ(read_bytes(**r), bytes_at(5000, 20'000));
    // The hash is in the table as well, so the zero requests and the absent share folder show that
    // the local part was used before the table was looked at.
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(fs::exists(share));

    // A hash in the table that no part holds is fetched.
    const std::uint64_t other = hash_at(0, 100);
    // A second context with the same parts, cache and locks but a table that knows only this other
    // hash. The parts miss it, so the search goes on to the table.
    auto ctx2 = context_of(table_of({{other, remote("/m.bin", 0, 100)}}));
    ctx2->local.parts = ctx->local.parts;
    auto fetched = seed(ctx2, other);
    ASSERT_TRUE(fetched && *fetched);
    EXPECT_EQ(requests(), 1u);

    // A part that fails to copy is the outcome; nothing is fetched instead.
    fs::remove(**r);
    // Both removals are needed. With the cache file still there seeding would return nothing at
    // once; with the part gone the copy gives NotFound, although the table could have served the
    // same hash.
    fs::remove(part_b);
    auto failed = seed(ctx, hash);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, platform::IoErrorKind::NotFound);
    EXPECT_EQ(requests(), 1u);
}

TEST_F(SeedFetchTest, ConcurrentSeedingsAndPrefetchesOfOneTensorFetchItOnce) {
    const std::uint64_t hash = hash_at(3000, 60'000);
    // The delay keeps the first fetch in flight while the others arrive.
    auto table = table_of({{hash, remote("/f/delay=200/m.bin", 3000, 60'000)}});
    auto ctx = context_of(table);
    // The mutex guards both vectors, as the eight tasks may be resumed on more than one thread.
    struct Results {
        std::mutex mutex;
        std::vector<SeedOutcome> seeds;
        std::vector<SeedOutcome> fetches;
    };
    auto results = std::make_shared<Results>();
    run_async([](std::shared_ptr<SeedContext> ctx, std::shared_ptr<SeedTable> table,
                 std::shared_ptr<Results> results, std::uint64_t hash) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<runtime::TaskHandle> tasks;
        for (int i = 0; i < 8; ++i) {
            // The lambda captures nothing and takes all it needs as parameters. Parameters are
            // copied into the coroutine's frame, while captures would live in this lambda object,
            // which is gone at the end of the loop pass, long before the task ends.
            auto task = [](bool seeding, std::shared_ptr<SeedContext> ctx,
                           std::shared_ptr<SeedTable> table, std::shared_ptr<Results> results,
                           std::uint64_t hash) -> awaitable<void> {
                if (seeding) {
                    SeedOutcome r = co_await seed_tensor_to_cache(ctx, hash);
                    // The lock is taken after the await has finished, so it is never held while
                    // the coroutine is suspended.
                    std::lock_guard lock(results->mutex);
                    results->seeds.push_back(std::move(r));
                } else {
                    SeedOutcome r = co_await fetch_tensor_to_cache(table, hash);
                    std::lock_guard lock(results->mutex);
                    results->fetches.push_back(std::move(r));
                }
            };
            // Even i seeds and odd i fetches, four tasks of each kind, started in turn so that
            // both kinds compete for the same tensor.
            tasks.push_back(
                runtime::spawn_task(ex, task(i % 2 == 0, ctx, table, results, hash), "seed"));
        }
        // Waits for each task before the coroutine returns, so the checks below see complete
        // vectors and can read them without the mutex.
        for (const auto& t : tasks)
            co_await t.join();
    }(ctx, table, results, hash));

    EXPECT_EQ(requests(), 1u);
    ASSERT_EQ(results->seeds.size(), 4u);
    ASSERT_EQ(results->fetches.size(), 4u);
    // The two kinds report differently. Of the four seedings only the one that made the cache file
    // returns a path, while all four fetches return the path of the kept copy, no matter which
    // task brought it.
    int created = 0;
    for (const auto& r : results->seeds) {
        ASSERT_TRUE(r) << text_of(r.error());
        if (*r) {
            ++created;
            EXPECT_EQ(**r, cache / tensor_hash_name(hash));
        }
    }
    EXPECT_EQ(created, 1);  // the others found the cache file there
    for (const auto& r : results->fetches) {
        ASSERT_TRUE(r) << text_of(r.error());
        ASSERT_TRUE(*r);
        EXPECT_EQ(**r, share / tensor_hash_name(hash));
    }
    EXPECT_EQ(read_bytes(share / tensor_hash_name(hash)), bytes_at(3000, 60'000));
    EXPECT_EQ(read_bytes(cache / tensor_hash_name(hash)), bytes_at(3000, 60'000));
    EXPECT_EQ(names_in(share), (std::vector<std::string>{tensor_hash_name(hash)}));
    EXPECT_EQ(names_in(cache), (std::vector<std::string>{tensor_hash_name(hash)}));
    // Every lock was let go: no path stays in the session's table.
    EXPECT_EQ(locks->size(), 0u);
}

TEST(SeedFetchTable, BuildsTheTableFromTheIndexesInOrder) {
    ShardIndex a;
    // Keys are parsed as hex numbers, so "00000000000000ff" here and "ff" in the second index are
    // one key, and "AB" becomes 0xab. "not hex" is passed over without an error. Four entries thus
    // leave two.
    a.tensors = {ShardEntry{"00000000000000ff", 10, 20, "sa1", "x"},
                 ShardEntry{"not hex", 30, 40, "sa2", "y"}, ShardEntry{"AB", 50, 60, "sa3", "z"}};
    ShardIndex b;
    b.tensors = {ShardEntry{"ff", 70, 80, "sb1", ""}};
    std::vector<std::pair<std::string, ShardIndex>> files = {{"http://m/a", a}, {"http://m/b", b}};
    auto client = std::make_shared<RangeClient>();
    auto locks = std::make_shared<PathLocks>();
    const SeedTable table = build_seed_table("/share", client, files, locks);
    EXPECT_EQ(table.dir, fs::path("/share"));
    EXPECT_EQ(table.client, client);
    EXPECT_EQ(table.locks, locks);
    ASSERT_EQ(table.tensors.size(), 2u);
    // A later entry of the same hash replaces the earlier one.
    EXPECT_EQ(table.tensors.at(0xff), (RemoteTensor{"http://m/b", 70, 80, "sb1"}));
    EXPECT_EQ(table.tensors.at(0xab), (RemoteTensor{"http://m/a", 50, 60, "sa3"}));
}

TEST(SeedFetchTable, RetryWaitsDoubleFromTheUnit) {
    // The wait before retry n is the unit times 2^(n - 1), and there is none before the first
    // attempt. With three attempts only the values for 1 and 2 come into use, 12 seconds together.
    const RangeClient defaults;
    EXPECT_EQ(retry_wait(defaults, 0), 0ms);
    EXPECT_EQ(retry_wait(defaults, 1), 4000ms);
    EXPECT_EQ(retry_wait(defaults, 2), 8000ms);
    EXPECT_EQ(defaults.attempts, 3);
}

// ---- Share pieces ----------------------------------------------------------------

struct SeedFetchPieceTest : SeedFetchTest {
    // Lies beside the shard folder, not in it. Tensors are kept there as one file per hash, while
    // pieces are written into this one file at their offsets.
    fs::path share_file = tmp.path / "models" / "m" / "m.bin";

    void SetUp() override {
        SeedFetchTest::SetUp();
        // The file must exist at full size first, because pieces are written into it in place. The
        // zeros make each range that was not written easy to recognise.
        write_bytes(share_file, std::string(model.size(), '\0'));
    }
    // The digest is that of the real model bytes whatever the path, so a path that makes the
    // server misbehave fails for the answer and not for the expectation.
    SharePiece piece(const std::string& path, std::uint64_t offset, std::uint64_t len) const {
        return SharePiece{share_file, server->url(path), offset, len,
                          crypto::sha256_hex(bytes_at(offset, len))};
    }
    PieceOutcome fetch_piece(SharePiece p) {
        return run_async(fetch_share_piece(client, std::move(p)));
    }
    std::string on_disk(std::uint64_t offset, std::uint64_t len) const {
        return read_bytes(share_file).substr(offset, len);
    }
};

TEST_F(SeedFetchPieceTest, PiecesAreWrittenInPlace) {
    auto header = fetch_piece(piece("/m.bin", 0, 777));
    ASSERT_TRUE(header) << text_of(header.error());
    EXPECT_EQ(*header, (PieceDone{share_file, 0, 777}));
    auto tensor = fetch_piece(piece("/m.bin", 100'000, 12'345));
    ASSERT_TRUE(tensor) << text_of(tensor.error());
    EXPECT_EQ(*tensor, (PieceDone{share_file, 100'000, 12'345}));

    EXPECT_EQ(fs::file_size(share_file), model.size());
    EXPECT_EQ(on_disk(0, 777), bytes_at(0, 777));
    EXPECT_EQ(on_disk(100'000, 12'345), bytes_at(100'000, 12'345));
    // The thousand bytes right behind the first piece are still zero, so the write stopped exactly
    // at its length.
    EXPECT_EQ(on_disk(777, 1000), std::string(1000, '\0'));
    EXPECT_EQ(server->requests(),
              (std::vector<std::string>{"GET /m.bin range=bytes=0-776",
                                        "GET /m.bin range=bytes=100000-112344"}));
}

TEST_F(SeedFetchPieceTest, BadPiecesAreRefusedAndNothingIsWritten) {
    const std::uint64_t size = model.size();
    struct Case {
        std::string name;
        SharePiece piece;
        platform::IoErrorKind kind;
        std::string error;
        std::size_t requests;
    };
    SharePiece wrong_sha = piece("/m.bin", 5000, 3000);
    wrong_sha.sha256 = crypto::sha256_hex("something else");
    // Built with length 100 and changed afterwards, so the digest matches the 100 bytes that
    // arrive. Only the check of the length can refuse this piece.
    SharePiece short_by_one = piece("/m.bin", size - 100, 100);
    short_by_one.len = 101;  // the server cuts the range at the end of the file
    // Two differences from tensor fetches show here: a surplus byte is a mismatch after one
    // request instead of a retried error, and the HTTP errors don't name the URL. A 404 is tried
    // three times like any other wrong status.
    const std::vector<Case> cases = {
        {"one byte long", piece("/f/extra=1/m.bin", 5000, 3000), platform::IoErrorKind::InvalidData,
         std::string(kPieceMismatch), 1},
        {"one byte short", short_by_one, platform::IoErrorKind::InvalidData,
         std::string(kPieceMismatch), 1},
        {"another digest", wrong_sha, platform::IoErrorKind::InvalidData,
         std::string(kPieceMismatch), 1},
        {"200 to a range request", piece("/f/norange/m.bin", 5000, 3000),
         platform::IoErrorKind::Other, "HTTP 200 OK", 3},
        {"404", piece("/f/status=404/m.bin", 5000, 3000), platform::IoErrorKind::Other,
         "HTTP 404 Not Found", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = requests();
        auto r = fetch_piece(c.piece);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(text_of(r.error()), c.error);
        EXPECT_EQ(requests() - before, c.requests);
        // The whole file is compared, not just the piece's range. As it has to be all zeros after
        // each case, the next one needs no reset.
        EXPECT_EQ(read_bytes(share_file), std::string(size, '\0'));
    }
}

TEST_F(SeedFetchPieceTest, WriteChunkAtNeitherCreatesNorTruncates) {
    const fs::path missing = tmp.path / "missing.bin";
    // A missing file is an error and is not created, so whoever writes pieces has to make the file
    // beforehand.
    auto r = write_chunk_at(missing, "abc", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, platform::IoErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(missing));

    const fs::path file = tmp.path / "f.bin";
    write_bytes(file, "0123456789");
    ASSERT_TRUE(write_chunk_at(file, "ab", 3));
    ASSERT_TRUE(write_chunk_at(file, "xy", 12));  // past the end: the gap reads as zeros
    // The length is passed because the text holds zero bytes, at which a plain literal would end
    // after ten characters. It is ten old bytes, a gap of two and the two new ones: 14.
    EXPECT_EQ(read_bytes(file), std::string("012ab56789\0\0xy", 14));
}

TEST_F(SeedFetchPieceTest, AtMostFourPiecesInFlightAndEveryOneDone) {
    std::vector<SharePiece> pieces;
    for (std::uint64_t i = 0; i < 10; ++i)
        pieces.push_back(piece("/f/delay=150/m.bin", i * 20'000, 15'000));
    auto done = std::make_shared<std::vector<PieceOutcome>>();
    // The callback runs once per finished piece, and returning true lets the rest go on. The
    // vector is shared because the callback holds its own copy of the pointer.
    run_async(fetch_share_pieces(client, pieces, [done](const PieceOutcome& r) {
        done->push_back(r);
        return true;
    }));
    ASSERT_EQ(done->size(), 10u);
    for (const auto& r : *done)
        ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_EQ(requests(), 10u);
    // Equality and not an upper limit: the delay of 150 ms makes transfers overlap, so the test
    // also fails if fewer than four run together.
    EXPECT_EQ(server->peak_in_flight(), 4u);
    for (const SharePiece& p : pieces)
        EXPECT_EQ(on_disk(p.offset, p.len), bytes_at(p.offset, p.len));
}

TEST_F(SeedFetchPieceTest, AFailedPieceStopsTheRestAndKeepsWhatWasWritten) {
    std::vector<SharePiece> pieces;
    for (std::uint64_t i = 0; i < 10; ++i)
        pieces.push_back(piece("/f/delay=100/m.bin", i * 20'000, 15'000));
    pieces[3].sha256 = crypto::sha256_hex("not this piece");
    auto done = std::make_shared<std::vector<PieceOutcome>>();
    run_async(fetch_share_pieces(client, pieces, [done](const PieceOutcome& r) {
        done->push_back(r);
        // Returning false on the first failure is what stops the fetch; the callback decides this,
        // not the failure itself.
        return bool(r);
    }));
    ASSERT_FALSE(done->empty());
    ASSERT_FALSE(done->back());
    // The failure has to be the last outcome, so nothing is reported after the callback returned
    // false. The loop below leaves it out and expects a success in every earlier slot.
    EXPECT_EQ(text_of(done->back().error()), kPieceMismatch);
    EXPECT_LT(done->size(), 10u);
    for (std::size_t i = 0; i + 1 < done->size(); ++i) {
        const PieceOutcome& r = (*done)[i];
        ASSERT_TRUE(r);
        EXPECT_EQ(on_disk(r->offset, r->len), bytes_at(r->offset, r->len));
    }
    EXPECT_EQ(on_disk(pieces[3].offset, pieces[3].len), std::string(15'000, '\0'));
    // No piece after the failure started.
    EXPECT_LE(requests(), 8u);
}

// ---- Tensor prefetch -------------------------------------------------------------

struct Progress {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // The returned function holds a pointer to this object, so the Progress must outlive the
    // prefetch. The tests declare it before run_async, which returns only when the work has ended.
    PrefetchProgress sink() {
        return [this](std::uint64_t done, std::uint64_t total) {
            std::lock_guard lock(mutex);
            calls.emplace_back(done, total);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

TEST_F(SeedFetchTest, PrefetchReportsEachFinishedTensor) {
    auto tensors = ten_tensors("/m.bin");
    tensors.resize(5);
    std::vector<std::uint64_t> hashes;
    for (const auto& [hash, t] : tensors)
        hashes.push_back(hash);
    // An unknown hash in the middle of the list must neither stop the prefetch nor count towards
    // its total.
    hashes.insert(hashes.begin() + 2, 999);  // not in the table
    auto ctx = context_of(table_of(tensors));
    Progress progress;
    auto r = run_async(
        prefetch_share_tensors(ctx, hashes, progress.sink(), runtime::CancellationToken()));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 5u * 15'000);
    // One call at the start and one per hash, the unknown one included: 1 + 6 = 7. That call adds
    // no bytes, which is why the check below allows equal neighbours. The total of 75,000 counts
    // just the five tensors in the table.
    ASSERT_EQ(progress.calls.size(), 7u);
    EXPECT_EQ(progress.calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 75'000}));
    EXPECT_EQ(progress.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{75'000, 75'000}));
    for (std::size_t i = 1; i < progress.calls.size(); ++i)
        EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
    EXPECT_EQ(logs.count("Prefetching a tensor failed"), 0u);
    EXPECT_EQ(requests(), 5u);
    for (const auto& [hash, t] : tensors)
        EXPECT_EQ(read_bytes(share / tensor_hash_name(hash)), bytes_at(t.offset, t.len));
}

TEST_F(SeedFetchTest, PrefetchKeepsAtMostFourInFlight) {
    auto tensors = ten_tensors("/f/delay=150/m.bin");
    std::vector<std::uint64_t> hashes;
    for (const auto& [hash, t] : tensors)
        hashes.push_back(hash);
    Progress progress;
    auto r = run_async(prefetch_share_tensors(context_of(table_of(tensors)), hashes,
                                              progress.sink(), runtime::CancellationToken()));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 10u * 15'000);
    EXPECT_EQ(requests(), 10u);
    // Exactly four, so the bound is reached as well as kept. The eleven progress calls are the
    // start and one for each tensor.
    EXPECT_EQ(server->peak_in_flight(), 4u);
    EXPECT_EQ(progress.count(), 11u);
}

TEST_F(SeedFetchTest, AFailedTensorIsLoggedAndTheOthersGoOn) {
    auto tensors = ten_tensors("/m.bin");
    tensors.resize(4);
    // The key stays right and only the SHA-256 is wrong, so the transfer runs to its end and is
    // then refused without a retry.
    tensors[1].second.sha256 = crypto::sha256_hex("not this tensor");
    std::vector<std::uint64_t> hashes;
    for (const auto& [hash, t] : tensors)
        hashes.push_back(hash);
    Progress progress;
    auto r = run_async(prefetch_share_tensors(context_of(table_of(tensors)), hashes,
                                              progress.sink(), runtime::CancellationToken()));
    ASSERT_TRUE(r);
    // The sum holds only tensors that were really kept: 45,000 of 60,000 bytes. Progress still
    // gets a call for the failed one, hence five calls for four tensors.
    EXPECT_EQ(*r, 3u * 15'000);
    EXPECT_EQ(progress.count(), 5u);
    const auto warned = logs.with("Prefetching a tensor failed; the head's request fetches it");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("hash=" + tensor_hash_name(tensors[1].first)), std::string::npos)
        << warned[0];
    EXPECT_NE(warned[0].find(std::string(kTensorMismatch)), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("velnor_node::pool::seed"), std::string::npos) << warned[0];
    EXPECT_FALSE(fs::exists(share / tensor_hash_name(tensors[1].first)));
}

TEST_F(SeedFetchTest, ACancelledPrefetchReturnsNothingAndReportsNoMore) {
    // Each answer is held long enough for the cancellation to come first.
    auto tensors = ten_tensors("/f/delay=3000/m.bin");
    std::vector<std::uint64_t> hashes;
    for (const auto& [hash, t] : tensors)
        hashes.push_back(hash);
    Progress progress;
    runtime::CancellationToken cancel;
    // Taken outside run_async, so the time includes winding down the runtime and not just the
    // return of the prefetch.
    const auto started = std::chrono::steady_clock::now();
    auto r =
        run_async([](std::shared_ptr<SeedContext> ctx, std::vector<std::uint64_t> hashes,
                     PrefetchProgress sink,
                     runtime::CancellationToken cancel) -> awaitable<std::optional<std::uint64_t>> {
            auto ex = co_await asio::this_coro::executor;
            // The token is passed by value, and cancelling this copy must reach the one the
            // prefetch holds. The test relies on copies sharing one state.
            auto canceller = [](runtime::CancellationToken cancel) -> awaitable<void> {
                co_await sleep_ms(200);
                cancel.cancel();
            };
            runtime::spawn_task(ex, canceller(cancel), "cancel");
            co_return co_await prefetch_share_tensors(ctx, hashes, sink, cancel);
        }(context_of(table_of(tensors)), hashes, progress.sink(), cancel));
    // An empty value means cancelled. It differs from a value of 0, which a prefetch without a
    // table returns.
    EXPECT_FALSE(r);
    // The runtime's end waited for the dropped transfers; they stopped long
    // before the server would have answered.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms);
    EXPECT_EQ(progress.count(), 1u);  // the start only
    EXPECT_EQ(names_in(share), std::vector<std::string>{});
}

TEST_F(SeedFetchTest, PrefetchWithoutATableDoesNothing) {
    Progress progress;
    auto r = run_async(prefetch_share_tensors(context_of(nullptr), {1, 2, 3}, progress.sink(),
                                              runtime::CancellationToken()));
    // Success with 0 bytes, and not even the opening progress call is made, since there is no
    // total to report.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(progress.count(), 0u);
}

// ---- The signed shard index ------------------------------------------------------

struct SeedFetchIndexTest : SeedFetchTest {
    crypto::Ed25519Seed release_secret{};
    std::string release_key;
    models::SourceHosts hosts;

    void SetUp() override {
        SeedFetchTest::SetUp();
        // A fixed pattern gives the same key pair in each run. The seed has 32 bytes, so the
        // largest value is 31 * 7 + 1 = 218 and fits a byte.
        for (std::size_t i = 0; i < release_secret.size(); ++i)
            release_secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
        // Derived from the same secret that sign uses, so an index signed here passes unless its
        // bytes change afterwards.
        release_key = protocol::release_public_key_hex(release_secret);
        // The host of a URL, as the source rules compare it, carries the port.
        hosts.mirror_host = fmt::format("127.0.0.1:{}", server->port());
    }
    // The index of m.bin with one tensor, as the release tool writes it.
    ShardIndex index_of(const std::string& file, std::uint64_t bytes) const {
        ShardIndex index;
        index.file = file;
        index.bytes = bytes;
        index.tensors = {ShardEntry{tensor_hash_name(hash_at(1000, 5000)), 1000, 5000,
                                    crypto::sha256_hex(bytes_at(1000, 5000)), "w"}};
        // The header covers the bytes before the first tensor, which starts at offset 1000. Name
        // and size are parameters so that a test can sign an index that belongs to another file.
        index.header_len = 1000;
        index.header_sha = crypto::sha256_hex(bytes_at(0, 1000));
        return index;
    }
    std::string index_json(const std::string& file, std::uint64_t bytes) const {
        return write_shard_index(index_of(file, bytes));
    }
    // Puts index and signature next to the model, under its name plus .shards.json and
    // .shards.json.sig, where the fetch looks for them. Publishing again replaces both, which lets
    // one test go through several indexes.
    void publish(const std::string& json, std::string signature) {
        write_bytes(served / "m.bin.shards.json", json);
        write_bytes(served / "m.bin.shards.json.sig", signature);
    }
    // Signs the exact text, so the string given here has to be the very one that is published;
    // writing the index out a second time is no substitute for that.
    std::string sign(const std::string& json) const {
        return sign_shard_index(release_secret, json);
    }
    // The mirror is deliberately the second source. The index has to come from the URL whose host
    // and port equal hosts.mirror_host, not from the first in the list.
    protocol::ModelFile catalog_file() const {
        return protocol::ModelFile{"m.bin",
                                   model.size(),
                                   crypto::sha256_hex(model),
                                   {"http://upstream.example/m.bin", server->url("/m.bin")}};
    }
    std::optional<ShardIndex> fetch_index(protocol::ModelFile file) {
        return run_async(fetch_shard_index(client, hosts, std::move(file), release_key));
    }
};

TEST_F(SeedFetchIndexTest, ASignedIndexOfTheFileIsKept) {
    const std::string json = index_json("m.bin", model.size());
    publish(json, sign(json));
    auto index = fetch_index(catalog_file());
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, index_of("m.bin", model.size()));
    // The index is asked for before its signature, and both as whole files: "range=-" stands for a
    // request without a range. The upstream URL is not used for either.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"GET /m.bin.shards.json range=-",
                                                            "GET /m.bin.shards.json.sig range=-"}));
}

TEST_F(SeedFetchIndexTest, AnIndexThatFailsItsSignatureIsDropped) {
    std::string json = index_json("m.bin", model.size());
    const std::string signature = sign(json);
    // Turns the first 1000 into 2000. The text stays well-formed JSON of the same length, so the
    // signature check is what drops it and not the parser.
    json[json.find("1000")] = '2';  // one byte changed after signing
    publish(json, signature);
    EXPECT_FALSE(fetch_index(catalog_file()));
    const auto warned = logs.with("A shard index fails its signature; using the whole file");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("velnor_node::pool::seed"), std::string::npos) << warned[0];
}

TEST_F(SeedFetchIndexTest, AnIndexOfAnotherFileIsDropped) {
    // Either field alone is enough to drop the index: another name with the right size, then the
    // right name with 262,145 bytes. Both are properly signed, so the signature does not decide
    // here.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"other.bin", model.size()}, {"m.bin", model.size() + 1}}) {
        SCOPED_TRACE(name + " " + std::to_string(bytes));
        const std::string json = index_json(name, bytes);
        publish(json, sign(json));
        // The log keeps its lines for the whole test, so each pass compares with the count before
        // it.
        const std::size_t before =
            logs.count("A shard index names another file; using the whole file");
        EXPECT_FALSE(fetch_index(catalog_file()));
        EXPECT_EQ(logs.count("A shard index names another file; using the whole file"), before + 1);
    }
}

TEST_F(SeedFetchIndexTest, WithoutAMirrorSourceOrAReadableIndexThereIsNone) {
    const std::string json = index_json("m.bin", model.size());
    publish(json, sign(json));
    protocol::ModelFile upstream_only = catalog_file();
    // With only the upstream URL left there is no mirror to ask, and the index is given up without
    // a request or a detour to another host.
    upstream_only.urls = {"http://upstream.example/m.bin"};
    EXPECT_FALSE(fetch_index(upstream_only));
    EXPECT_EQ(requests(), 0u);

    // The index itself is still served. An absent signature alone counts as a failed fetch, so an
    // index is never used unsigned.
    fs::remove(served / "m.bin.shards.json.sig");
    EXPECT_FALSE(fetch_index(catalog_file()));
    const auto warned = logs.with("A shard index cannot be fetched; using the whole file");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("HTTP 404 Not Found"), std::string::npos) << warned[0];

    // Signed, but not an index.
    const std::string not_an_index = R"({"file":"m.bin"})";
    // The signature holds this time, so the refusal comes from reading the index: the JSON is
    // valid but has nothing beyond the file name.
    publish(not_an_index, sign(not_an_index));
    EXPECT_FALSE(fetch_index(catalog_file()));
    EXPECT_EQ(logs.count("A shard index cannot be read; using the whole file"), 1u);

    // Signed, but with more entries than any model file has tensors.
    ShardIndex crowded = index_of("m.bin", model.size());
    // Copies of the first entry fill the list up to 65,537, one more than allowed. The rest of the
    // index is valid and signed, so only the number of entries is at fault.
    crowded.tensors.resize(kMaxModelTensors + 1, crowded.tensors.front());
    const std::string crowded_json = write_shard_index(crowded);
    publish(crowded_json, sign(crowded_json));
    EXPECT_FALSE(fetch_index(catalog_file()));
    const auto unread = logs.with("A shard index cannot be read; using the whole file");
    // The first of the two lines comes from the unreadable index above, so the message about the
    // limit is looked for in the second.
    ASSERT_EQ(unread.size(), 2u);
    EXPECT_NE(unread[1].find("more than 65536 tensors"), std::string::npos) << unread[1];
}

}  // namespace
}  // namespace velnor::node::pool::seed
