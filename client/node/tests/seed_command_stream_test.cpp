// The worker's RPC command stream: commands carried to the engine byte for
// byte however the link breaks them up, announcements seeded into the
// engine's cache before they reach it and their cache files removed again,
// the ends of the stream (clean, cut inside a command, failed reads and
// writes), the direct form with and without a seeding context, and one run
// over loopback TCP to a stand-in engine that answers announcements.
//
// Seeding runs for real, in both shapes of a worker's context: tensors copied
// from a local part, or kept copies in the share folder linked into the cache.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "link_test_streams.hpp"
#include "little_endian.hpp"
#include "models_test_support.hpp"
#include "net/byte_stream.hpp"
#include "pool/seed/command_stream.hpp"
#include "pool/seed/range_fetch.hpp"
#include "pool/seed/rpc_index.hpp"
#include "pool/seed/seeding.hpp"
#include "pool/seed/tensor_hash.hpp"

namespace velnor::node::pool::seed {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using models::testing::LogCapture;
using models::testing::names_in;
using models::testing::random_bytes;
using models::testing::read_bytes;
using models::testing::run_async;
using models::testing::write_bytes;
using net::testing::chunks_of;
using net::testing::RecordingWriter;
using net::testing::ScriptedReader;
using net::testing::split_at;
using net::testing::WriterFaults;
using net::testing::WriterRecord;
using platform::IoError;
using platform::IoErrorKind;
using velnor::testing::le64;

constexpr std::string_view kEnded = "RPC command stream ended";
constexpr std::string_view kSeedFailed = "Seeding a tensor failed; it comes over the link";

std::string header(std::uint8_t command, std::uint64_t size) {
    return std::string(1, static_cast<char>(command)) + le64(size);
}

// A payload of `size` bytes that ends with `hash`; what comes before is
// filled with `filler` hashes, which must not be taken for it.
std::string announcement_payload(std::uint64_t hash, std::size_t size, std::uint64_t filler) {
    std::string payload;
    while (payload.size() + 8 < size)
        payload += le64(filler);
    payload.resize(size - 8);
    return payload + le64(hash);
}

// A stream of commands with the offsets of each one.
struct Script {
    struct Command {
        std::size_t start = 0;
        std::size_t size = 0;
        bool announcement = false;
        std::size_t payload_start() const { return start + 9; }
        std::size_t end() const { return start + 9 + size; }
    };
    std::string bytes;
    std::vector<Command> commands;

    Script& add(std::uint8_t command, const std::string& payload) {
        commands.push_back(Command{bytes.size(), payload.size(),
                                   command == 7 && payload.size() >= 16 && payload.size() <= 4096});
        bytes += header(command, payload.size()) + payload;
        return *this;
    }
    Script& announce(std::uint64_t hash, std::size_t size = 16, std::uint64_t filler = 0) {
        return add(7, announcement_payload(hash, size, filler));
    }
    std::size_t start(std::size_t index) const { return commands.at(index).start; }

    // What the engine has been given when the link is cut after `cut` bytes:
    // every whole command, and of a command cut inside its payload the bytes
    // that came, when it is streamed (an announcement is read whole before
    // any of it goes on, and a header goes on with its first payload bytes).
    std::size_t engine_bytes_at_cut(std::size_t cut) const {
        for (const Command& c : commands) {
            if (cut >= c.end())
                continue;
            if (cut <= c.payload_start() || c.announcement)
                return c.start;
            return cut;
        }
        return bytes.size();
    }
    // Every offset of every header and near each end of a payload (where
    // reads and the copy's chunks change), and one in the middle: a cut
    // anywhere else behaves as one of these.
    std::vector<std::size_t> cuts_near_boundaries() const {
        constexpr std::size_t kReach = 10;
        std::vector<std::size_t> cuts;
        auto span = [&](std::size_t from, std::size_t to) {
            for (std::size_t at = from; at <= std::min(to, bytes.size()); ++at)
                cuts.push_back(at);
        };
        for (const Command& c : commands) {
            span(c.start, c.payload_start() + kReach);
            span(c.end() > kReach ? c.end() - kReach : 0, c.end());
            cuts.push_back(c.payload_start() + c.size / 2);
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        std::erase_if(cuts, [&](std::size_t at) { return at > bytes.size(); });
        return cuts;
    }
    bool at_boundary(std::size_t cut) const {
        return cut == bytes.size() || std::any_of(commands.begin(), commands.end(),
                                                  [&](const Command& c) { return c.start == cut; });
    }
};

struct Carried {
    Result<SeedCounts, IoError> result;
    std::shared_ptr<WriterRecord> engine;
};

awaitable<Carried> carry(std::shared_ptr<const SeedContext> ctx, std::vector<std::string> chunks,
                         std::optional<IoError> end_error = std::nullopt, WriterFaults faults = {},
                         ScriptedReader::ReadHook before_read = {},
                         RecordingWriter::WriteHook before_write = {}) {
    auto record = std::make_shared<WriterRecord>();
    auto result = co_await rpc_command_stream_server(
        std::make_unique<ScriptedReader>(std::move(chunks), std::move(end_error),
                                         std::move(before_read)),
        std::make_unique<RecordingWriter>(record, std::move(faults), std::move(before_write)),
        std::move(ctx));
    co_return Carried{std::move(result), record};
}

using Names = std::vector<std::string>;

// The files of a folder by name, with their contents.
using Files = std::map<std::string, std::string>;
Files files_in(const fs::path& dir) {
    Files out;
    for (const std::string& name : names_in(dir))
        out[name] = read_bytes(dir / name);
    return out;
}

// The two shapes of a worker's seeding context: its model file on disk, or
// the share folder of tensors fetched from the model's source.
enum class Shape { LocalPart, ShareFolder };

// A worker that holds four tensors: in a local part (a model file with the
// tensors among other bytes) or as kept copies in its share folder. Seeding
// copies or links them into the cache folder, which starts empty.
struct SeedCommandStreamTest : ::testing::Test {
    velnor::testing::TempDir tmp;
    fs::path part = tmp.path / "models" / "m" / "model.gguf";
    fs::path share = tmp.path / "models" / "m" / "shard";
    fs::path cache = tmp.path / "engine" / "rpc";
    std::vector<std::string> tensors = {random_bytes(1000, 1), random_bytes(2048, 2),
                                        random_bytes(333, 3), random_bytes(4100, 4)};
    std::vector<std::uint64_t> hashes;
    RpcTensorMap part_map;
    std::shared_ptr<const SeedTable> table;
    Shape shape = Shape::ShareFolder;
    std::shared_ptr<const SeedContext> ctx;
    // No tensor anyone holds.
    std::uint64_t unknown = 0x0123456789abcdefULL;

    void SetUp() override {
        auto kept = std::make_shared<SeedTable>();
        kept->dir = share;
        // Never asked: every tensor is kept already.
        kept->client = std::make_shared<RangeClient>(
            RangeClient{.connect_timeout = std::chrono::milliseconds(200),
                        .read_timeout = std::chrono::milliseconds(200),
                        .retry_unit = std::chrono::milliseconds(0),
                        .attempts = 1});
        std::string part_bytes = random_bytes(100, 5);
        for (const std::string& t : tensors) {
            const std::uint64_t h = fnv1a64(t);
            hashes.push_back(h);
            write_bytes(share / tensor_hash_name(h), t);
            kept->tensors[h] = RemoteTensor{"http://127.0.0.1:9/model.gguf", 0, t.size(),
                                            models::testing::sha_of(t)};
            part_map[h] = TensorRange{part_bytes.size(), t.size()};
            part_bytes += t + random_bytes(77, 6);
        }
        write_bytes(part, part_bytes);
        table = kept;
        ctx = context_with_cache(cache);
    }

    std::shared_ptr<const SeedContext> context_with_cache(const fs::path& cache_dir) const {
        auto c = std::make_shared<SeedContext>();
        c->local.cache_dir = cache_dir;
        if (shape == Shape::LocalPart)
            c->local.parts.emplace_back(part, part_map);
        else
            c->table = table;
        return c;
    }

    std::string name(std::size_t tensor) const { return tensor_hash_name(hashes.at(tensor)); }
    std::uint64_t len(std::size_t tensor) const { return tensors.at(tensor).size(); }

    // Commands of every kind: empty, announcements seeded and not, sizes
    // just outside the announcement range, payloads across the copy chunk.
    Script mixed() const {
        Script s;
        s.add(0, "")
            .announce(hashes[0])
            .add(3, random_bytes(100, 10))
            .add(7, announcement_payload(hashes[2], 15, 0))
            .add(9, random_bytes(8193, 11))
            .announce(hashes[1], 4096, hashes[3])
            .add(7, announcement_payload(hashes[2], 4097, 0))
            .announce(unknown)
            .add(7, "")
            .add(1, random_bytes(8, 12))
            .add(2, random_bytes(8192, 13));
        return s;
    }
};

// ---- Carried unchanged ---------------------------------------------------------

TEST_F(SeedCommandStreamTest, ReadsBrokenUpAnywhereCarryTheSameBytes) {
    const Script s = mixed();
    auto sweep = [&]() -> awaitable<std::vector<std::string>> {
        std::vector<std::string> failures;
        auto check = [&](const std::string& how, const Carried& c) {
            if (!c.result)
                failures.push_back(how + ": " + platform::display(c.result.error()));
            else if (c.engine->bytes != s.bytes)
                failures.push_back(how + ": bytes differ");
            else if (*c.result != SeedCounts{2, len(0) + len(1)})
                failures.push_back(how + ": counts");
            else if (c.engine->shutdowns != 1 || c.engine->wrote_after_shutdown)
                failures.push_back(how + ": shutdown");
            else if (!names_in(cache).empty())
                failures.push_back(how + ": cache files left");
        };
        for (const std::size_t cut : s.cuts_near_boundaries()) {
            const std::vector<std::size_t> cuts = {cut};
            check("cut at " + std::to_string(cut), co_await carry(ctx, split_at(s.bytes, cuts)));
        }
        check("a byte per read", co_await carry(ctx, chunks_of(s.bytes, 1)));
        check("7 bytes per write",
              co_await carry(ctx, chunks_of(s.bytes, 1000), std::nullopt, {.max_take = 7}));
        co_return failures;
    };
    const std::vector<std::string> failures = run_async(sweep());
    for (const std::string& f : failures)
        ADD_FAILURE() << f;
    EXPECT_TRUE(failures.empty());
}

TEST_F(SeedCommandStreamTest, LargePayloadStreamsThroughWithoutBeingHeld) {
    Script s;
    s.announce(hashes[0]).add(5, random_bytes(1 << 20, 20)).announce(hashes[1]).add(0, "");
    struct Case {
        std::size_t chunk;
        std::size_t max_take;
    };
    for (const Case c : {Case{1 << 21, SIZE_MAX}, Case{8192, SIZE_MAX}, Case{8193, SIZE_MAX},
                         Case{65539, SIZE_MAX}, Case{7, SIZE_MAX}, Case{1 << 21, 1000}}) {
        SCOPED_TRACE(::testing::Message() << "chunk " << c.chunk << ", take " << c.max_take);
        const Carried got = run_async(
            carry(ctx, chunks_of(s.bytes, c.chunk), std::nullopt, {.max_take = c.max_take}));
        ASSERT_TRUE(got.result) << platform::display(got.result.error());
        EXPECT_EQ(*got.result, (SeedCounts{2, len(0) + len(1)}));
        EXPECT_TRUE(got.engine->bytes == s.bytes);
        // One chunk of payload, with its header at most.
        EXPECT_LE(*std::max_element(got.engine->write_sizes.begin(), got.engine->write_sizes.end()),
                  9u + 8192u);
    }
}

TEST_F(SeedCommandStreamTest, SizeFromThePeerIsNeverAllocated) {
    // The link ends long before the claimed payload: what came goes on, then
    // the stream ends; nothing of the size's magnitude is ever reserved.
    for (const std::uint8_t command : {std::uint8_t{3}, kSetTensorHash}) {
        const std::string bytes = header(command, UINT64_MAX) + random_bytes(20000, 21);
        const Carried got = run_async(carry(ctx, {bytes}));
        ASSERT_FALSE(got.result);
        EXPECT_EQ(got.result.error().kind, IoErrorKind::UnexpectedEof);
        EXPECT_EQ(got.engine->bytes, bytes);
        EXPECT_EQ(got.engine->shutdowns, 1);
    }
}

// ---- Ends of the stream ----------------------------------------------------------

TEST_F(SeedCommandStreamTest, EndsCleanlyOnlyBetweenCommands) {
    const Script s = mixed();
    struct Case {
        const char* name;
        std::size_t cut;
        bool ok;
    };
    const std::size_t streamed = s.start(2);  // 100 bytes, command 3
    const std::size_t announced = s.start(1);
    const std::vector<Case> cases = {
        {"empty link", 0, true},
        {"after a whole command", s.start(3), true},
        {"after the whole stream", s.bytes.size(), true},
        {"5 of 9 header bytes", s.start(3) + 5, false},
        {"1 header byte", s.start(3) + 1, false},
        {"8 header bytes", s.start(3) + 8, false},
        {"header without payload", streamed + 9, false},
        {"inside a streamed payload", streamed + 9 + 40, false},
        {"inside an announcement", announced + 9 + 15, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const Carried got = run_async(carry(ctx, {s.bytes.substr(0, c.cut)}));
        EXPECT_EQ(static_cast<bool>(got.result), c.ok);
        if (!c.ok) {
            EXPECT_EQ(got.result.error().kind, IoErrorKind::UnexpectedEof);
        }
        EXPECT_EQ(got.engine->bytes, s.bytes.substr(0, s.engine_bytes_at_cut(c.cut)));
        EXPECT_EQ(got.engine->shutdowns, 1);
        EXPECT_EQ(logs.count(std::string(kEnded)), 1u);
        EXPECT_EQ(names_in(cache), Names{});
    }
}

TEST_F(SeedCommandStreamTest, LinkCutAnywhereEndsWithTheEngineSeeingOnlyWhatCame) {
    // Whatever the cut, the engine gets a prefix of the stream followed by
    // its end, and never a byte after a command that was cut short.
    const Script s = mixed();
    const IoError reset = platform::io_error(IoErrorKind::ConnectionReset, "link reset");
    const IoError eof_error = platform::io_error(IoErrorKind::UnexpectedEof, "link gone");
    auto sweep = [&]() -> awaitable<std::vector<std::string>> {
        std::vector<std::string> failures;
        for (const std::size_t cut : s.cuts_near_boundaries()) {
            for (const std::optional<IoError>& end :
                 {std::optional<IoError>{}, std::optional<IoError>{reset},
                  std::optional<IoError>{eof_error}}) {
                const std::vector<std::size_t> half = {cut / 2};
                const auto chunks = split_at(s.bytes.substr(0, cut), half);
                const Carried c = co_await carry(ctx, chunks, end);
                const bool reset_end = end && end->kind == IoErrorKind::ConnectionReset;
                const bool want_ok = s.at_boundary(cut) && !reset_end;
                const IoErrorKind want_kind =
                    reset_end ? IoErrorKind::ConnectionReset : IoErrorKind::UnexpectedEof;
                const std::string where = "cut at " + std::to_string(cut) +
                                          (end ? " with " + end->message : " with its end") + ": ";
                if (static_cast<bool>(c.result) != want_ok)
                    failures.push_back(where + "result");
                else if (!want_ok && c.result.error().kind != want_kind)
                    failures.push_back(where + "error " + platform::display(c.result.error()));
                if (c.engine->bytes != s.bytes.substr(0, s.engine_bytes_at_cut(cut)))
                    failures.push_back(where + "engine got " +
                                       std::to_string(c.engine->bytes.size()) + " bytes");
                if (c.engine->shutdowns != 1 || c.engine->wrote_after_shutdown)
                    failures.push_back(where + "shutdown");
                if (!names_in(cache).empty())
                    failures.push_back(where + "cache files left");
            }
        }
        co_return failures;
    };
    const std::vector<std::string> failures = run_async(sweep());
    for (const std::string& f : failures)
        ADD_FAILURE() << f;
    EXPECT_TRUE(failures.empty());
}

TEST_F(SeedCommandStreamTest, EngineWriteFailureEndsTheStreamWithIt) {
    Script s;
    s.add(3, random_bytes(50, 30)).announce(hashes[0]).add(5, random_bytes(100000, 31));
    const IoError pipe = platform::io_error(IoErrorKind::BrokenPipe, "engine gone");
    struct Case {
        const char* name;
        std::optional<std::size_t> fail_at;
        std::optional<IoError> error;
        IoErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"first write", 0, pipe, IoErrorKind::BrokenPipe},
        {"the seeded announcement", s.start(1), pipe, IoErrorKind::BrokenPipe},
        {"inside a large payload", s.start(2) + 5000, pipe, IoErrorKind::BrokenPipe},
        {"a write that takes nothing", s.start(2) + 5000, std::nullopt, IoErrorKind::WriteZero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const Carried got = run_async(carry(ctx, chunks_of(s.bytes, 4096), std::nullopt,
                                            {.fail_at = c.fail_at, .error = c.error}));
        ASSERT_FALSE(got.result);
        EXPECT_EQ(got.result.error().kind, c.kind);
        EXPECT_EQ(got.engine->bytes, s.bytes.substr(0, *c.fail_at));
        EXPECT_EQ(got.engine->shutdowns, 1);
        EXPECT_FALSE(got.engine->wrote_after_shutdown);
        EXPECT_EQ(logs.count(std::string(kEnded)), 1u);
        // The seeded file goes too, when the stream fails after seeding.
        EXPECT_EQ(names_in(cache), Names{});
    }
}

TEST_F(SeedCommandStreamTest, FailingEngineShutdownIsIgnored) {
    Script s;
    s.announce(hashes[0]).add(1, "x");
    const Carried got = run_async(
        carry(ctx, {s.bytes}, std::nullopt,
              {.shutdown_error = platform::io_error(IoErrorKind::Other, "not connected")}));
    ASSERT_TRUE(got.result) << platform::display(got.result.error());
    EXPECT_EQ(*got.result, (SeedCounts{1, len(0)}));
    EXPECT_EQ(got.engine->bytes, s.bytes);
}

// ---- Seeding ---------------------------------------------------------------------

struct SeedCommandStreamSeeding : SeedCommandStreamTest, ::testing::WithParamInterface<Shape> {
    void SetUp() override {
        shape = GetParam();
        SeedCommandStreamTest::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(SeedCommandStream, SeedCommandStreamSeeding,
                         ::testing::Values(Shape::LocalPart, Shape::ShareFolder),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return info.param == Shape::LocalPart ? "LocalPart" : "ShareFolder";
                         });

TEST_P(SeedCommandStreamSeeding, OnlyAnnouncementSizesAreSeededByTheirLastEightBytes) {
    // Hashes of kept tensors sit before the last 8 bytes too, and in the
    // commands outside the size range; only the announced ones are seeded.
    Script s;
    s.add(7, announcement_payload(hashes[2], 15, hashes[3]))
        .announce(hashes[0], 16, hashes[3])
        .announce(hashes[1], 4096, hashes[3])
        .add(7, announcement_payload(hashes[2], 4097, hashes[3]));
    std::map<std::size_t, Files> cache_at_write;
    LogCapture logs;
    const Carried got = run_async(carry(ctx, {s.bytes}, std::nullopt, {}, {},
                                        [&](const std::string& taken, std::span<const char>) {
                                            cache_at_write[taken.size()] = files_in(cache);
                                        }));
    ASSERT_TRUE(got.result) << platform::display(got.result.error());
    EXPECT_EQ(*got.result, (SeedCounts{2, len(0) + len(1)}));
    EXPECT_EQ(got.engine->bytes, s.bytes);
    EXPECT_EQ(cache_at_write.at(s.start(0)), Files{});
    EXPECT_EQ(cache_at_write.at(s.start(1)), (Files{{name(0), tensors[0]}}));
    EXPECT_EQ(cache_at_write.at(s.start(2)), (Files{{name(1), tensors[1]}}));
    EXPECT_EQ(cache_at_write.at(s.start(3)), Files{});
    EXPECT_EQ(names_in(cache), Names{});
    const auto ended = logs.with(std::string(kEnded));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("DEBUG"), std::string::npos) << ended[0];
    EXPECT_NE(ended[0].find("velnor_node::pool::seed"), std::string::npos) << ended[0];
    EXPECT_NE(ended[0].find("hits=2"), std::string::npos) << ended[0];
    EXPECT_NE(ended[0].find("seeded=" + std::to_string(len(0) + len(1))), std::string::npos)
        << ended[0];
}

TEST_P(SeedCommandStreamSeeding, PreviousCacheFileGoesOnceTheNextHeaderIsWhole) {
    Script s;
    s.announce(hashes[0]).announce(hashes[1]).add(4, "ab");
    const std::size_t second = s.start(1);
    // The second header arrives in two reads: 5 bytes, then 4.
    const auto chunks = split_at(s.bytes, {second, second + 5, second + 9});
    std::map<std::size_t, Names> cache_at_read;
    std::map<std::size_t, Files> cache_at_write;
    const Carried got = run_async(carry(
        ctx, chunks, std::nullopt, {},
        [&](std::size_t delivered) { cache_at_read[delivered] = names_in(cache); },
        [&](const std::string& taken, std::span<const char>) {
            cache_at_write[taken.size()] = files_in(cache);
        }));
    ASSERT_TRUE(got.result) << platform::display(got.result.error());
    EXPECT_EQ(*got.result, (SeedCounts{2, len(0) + len(1)}));
    EXPECT_EQ(cache_at_write.at(s.start(0)), (Files{{name(0), tensors[0]}}));
    // Part of the next header is not enough.
    EXPECT_EQ(cache_at_read.at(second + 5), Names{name(0)});
    // The whole header is: the first file is gone before the second is
    // read, let alone seeded.
    EXPECT_EQ(cache_at_read.at(second + 9), Names{});
    EXPECT_EQ(cache_at_write.at(second), (Files{{name(1), tensors[1]}}));
    EXPECT_EQ(cache_at_read.at(s.start(2) + 9), Names{});
    EXPECT_EQ(names_in(cache), Names{});
}

TEST_P(SeedCommandStreamSeeding, CacheFileAlreadyThereIsNotCountedAndStays) {
    write_bytes(cache / name(0), "");  // any size will do
    write_bytes(cache / name(1), "not even the tensor");
    Script s;
    s.announce(hashes[0]).announce(hashes[1]).announce(hashes[2]).add(3, "end");
    const Carried got = run_async(carry(ctx, {s.bytes}));
    ASSERT_TRUE(got.result) << platform::display(got.result.error());
    EXPECT_EQ(*got.result, (SeedCounts{1, len(2)}));
    EXPECT_EQ(got.engine->bytes, s.bytes);
    EXPECT_EQ(names_in(cache), (Names{name(0), name(1)}));
    EXPECT_EQ(read_bytes(cache / name(0)), "");
    EXPECT_EQ(read_bytes(cache / name(1)), "not even the tensor");
}

TEST_P(SeedCommandStreamSeeding, SeedingErrorWarnsOnceAndTheCommandStillGoesOn) {
    // The cache folder cannot be made: a file stands where its parent goes.
    write_bytes(tmp.path / "engine-file", "");
    const auto broken = context_with_cache(tmp.path / "engine-file" / "rpc");
    Script s;
    s.add(2, "abc").announce(hashes[0], 4096).add(2, "def");
    LogCapture logs;
    const Carried got = run_async(carry(broken, split_at(s.bytes, {5, 20, 100})));
    ASSERT_TRUE(got.result) << platform::display(got.result.error());
    EXPECT_EQ(*got.result, (SeedCounts{0, 0}));
    EXPECT_EQ(got.engine->bytes, s.bytes);
    const auto warnings = logs.with(std::string(kSeedFailed));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("WARN"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("velnor_node::pool::seed"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("error=Not a directory"), std::string::npos) << warnings[0];
}

// ---- Direct links ----------------------------------------------------------------

struct DirectCarried {
    Result<std::uint64_t, IoError> result;
    std::shared_ptr<WriterRecord> engine;
};

awaitable<DirectCarried> carry_direct(std::shared_ptr<const SeedContext> ctx,
                                      std::vector<std::string> chunks,
                                      std::optional<IoError> end_error = std::nullopt,
                                      WriterFaults faults = {}) {
    auto record = std::make_shared<WriterRecord>();
    auto result = co_await direct_rpc_command_stream_server(
        std::make_unique<ScriptedReader>(std::move(chunks), std::move(end_error)),
        std::make_unique<RecordingWriter>(record, std::move(faults)), std::move(ctx));
    co_return DirectCarried{std::move(result), record};
}

TEST_F(SeedCommandStreamTest, DirectWithoutContextCopiesEverythingUnread) {
    // Not even commands: a stream cut inside a header is copied as it is.
    const std::string bytes = mixed().bytes + random_bytes(30000, 40) + header(7, 16).substr(0, 5);
    for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{1}, std::size_t{8193}}) {
        SCOPED_TRACE(chunk);
        LogCapture logs;
        const DirectCarried got = run_async(carry_direct(nullptr, chunks_of(bytes, chunk)));
        ASSERT_TRUE(got.result) << platform::display(got.result.error());
        EXPECT_EQ(*got.result, 0u);
        EXPECT_TRUE(got.engine->bytes == bytes);
        EXPECT_EQ(got.engine->shutdowns, 1);
        EXPECT_LE(*std::max_element(got.engine->write_sizes.begin(), got.engine->write_sizes.end()),
                  8192u);
        EXPECT_EQ(logs.count(std::string(kEnded)), 0u);
        EXPECT_EQ(names_in(cache), Names{});
    }
}

TEST_F(SeedCommandStreamTest, DirectWithoutContextEndsWithReadAndWriteErrors) {
    const std::string bytes = random_bytes(20000, 41);
    const IoError reset = platform::io_error(IoErrorKind::ConnectionReset, "link reset");
    const IoError pipe = platform::io_error(IoErrorKind::BrokenPipe, "engine gone");

    const DirectCarried read_failed = run_async(carry_direct(nullptr, {bytes}, reset));
    ASSERT_FALSE(read_failed.result);
    EXPECT_EQ(read_failed.result.error().kind, IoErrorKind::ConnectionReset);
    EXPECT_EQ(read_failed.engine->bytes, bytes);
    EXPECT_EQ(read_failed.engine->shutdowns, 1);

    const DirectCarried write_failed =
        run_async(carry_direct(nullptr, {bytes}, std::nullopt, {.fail_at = 100, .error = pipe}));
    ASSERT_FALSE(write_failed.result);
    EXPECT_EQ(write_failed.result.error().kind, IoErrorKind::BrokenPipe);
    EXPECT_EQ(write_failed.engine->bytes, bytes.substr(0, 100));
    EXPECT_EQ(write_failed.engine->shutdowns, 1);
    EXPECT_FALSE(write_failed.engine->wrote_after_shutdown);
}

TEST_P(SeedCommandStreamSeeding, DirectWithContextSeedsAndReportsHits) {
    Script s;
    s.announce(hashes[0]).add(3, "x").announce(hashes[3], 4096).announce(unknown);
    LogCapture logs;
    const DirectCarried got = run_async(carry_direct(ctx, chunks_of(s.bytes, 10)));
    ASSERT_TRUE(got.result) << platform::display(got.result.error());
    EXPECT_EQ(*got.result, 2u);
    EXPECT_EQ(got.engine->bytes, s.bytes);
    EXPECT_EQ(names_in(cache), Names{});
    const auto ended = logs.with(std::string(kEnded));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("hits=2"), std::string::npos) << ended[0];
    EXPECT_NE(ended[0].find("seeded=" + std::to_string(len(0) + len(3))), std::string::npos)
        << ended[0];
}

// ---- Over loopback TCP ---------------------------------------------------------

// What the stand-in engine saw: every byte, and for each announcement
// whether its tensor was in the cache when the announcement arrived.
struct EngineSaw {
    std::string bytes;
    std::vector<bool> cached_on_arrival;
};

// A stand-in RPC server: reads commands until the end of the stream and
// answers each announcement with one byte, as the engine does, so that the
// head sends nothing more before that answer.
awaitable<EngineSaw> stand_in_engine(tcp::socket socket, fs::path cache) {
    EngineSaw saw;
    for (;;) {
        std::string head(9, '\0');
        boost::system::error_code ec;
        co_await asio::async_read(socket, asio::buffer(head),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        std::uint64_t size = 0;
        for (int i = 0; i < 8; ++i)
            size |= std::uint64_t{static_cast<unsigned char>(head[1 + i])} << (8 * i);
        std::string payload(size, '\0');
        co_await asio::async_read(socket, asio::buffer(payload), asio::use_awaitable);
        saw.bytes += head + payload;
        if (head[0] == 7 && size >= 16 && size <= 4096) {
            std::uint64_t hash = 0;
            for (int i = 0; i < 8; ++i)
                hash |= std::uint64_t{static_cast<unsigned char>(payload[size - 8 + i])} << (8 * i);
            saw.cached_on_arrival.push_back(fs::exists(cache / tensor_hash_name(hash)));
            const char answer = 1;
            co_await asio::async_write(socket, asio::buffer(&answer, 1), asio::use_awaitable);
        }
    }
    co_return saw;
}

// The head's engine: sends the commands, waits for the answer to each
// announcement, then ends its side and reads until the worker ends its own.
awaitable<bool> head_engine(tcp::socket socket, Script script) {
    std::size_t sent = 0;
    for (const Script::Command& c : script.commands) {
        co_await asio::async_write(socket, asio::buffer(script.bytes.data() + sent, c.end() - sent),
                                   asio::use_awaitable);
        sent = c.end();
        if (c.announcement) {
            char answer = 0;
            co_await asio::async_read(socket, asio::buffer(&answer, 1), asio::use_awaitable);
        }
    }
    socket.shutdown(tcp::socket::shutdown_send);
    char rest[64];
    boost::system::error_code ec;
    while (!ec)
        co_await socket.async_read_some(asio::buffer(rest),
                                        asio::redirect_error(asio::use_awaitable, ec));
    co_return true;
}

// The engine's answers back to the head, as the caller's reverse copy does.
awaitable<bool> answers_back(std::unique_ptr<net::ByteReader> engine,
                             std::unique_ptr<net::ByteWriter> link) {
    std::array<char, 256> buf;
    for (;;) {
        const net::IoCount n = co_await engine->read_some(buf);
        if (!n || *n == 0)
            break;
        if (!co_await net::write_all(*link, std::span(buf).first(*n)))
            break;
    }
    co_return static_cast<bool>(co_await link->shutdown());
}

awaitable<std::pair<tcp::socket, tcp::socket>> connected_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    co_return std::pair{std::move(client), std::move(server)};
}

TEST_P(SeedCommandStreamSeeding, OverLoopbackTcpToAStandInEngine) {
    Script s;
    s.add(0, "")
        .announce(hashes[0])
        .add(5, random_bytes(1 << 20, 50))
        .announce(hashes[1], 4096)
        .announce(unknown)
        .add(2, random_bytes(3, 51));
    auto run = [&]() -> awaitable<std::pair<Result<SeedCounts, IoError>, EngineSaw>> {
        using namespace asio::experimental::awaitable_operators;
        auto [head, worker_link] = co_await connected_pair();
        auto [worker_engine, engine] = co_await connected_pair();
        net::ByteStreamHalves link = net::tcp_byte_stream(std::move(worker_link));
        net::ByteStreamHalves to_engine = net::tcp_byte_stream(std::move(worker_engine));
        auto [counts, saw, answered, head_done] = co_await (
            rpc_command_stream_server(std::move(link.reader), std::move(to_engine.writer), ctx) &&
            stand_in_engine(std::move(engine), cache) &&
            answers_back(std::move(to_engine.reader), std::move(link.writer)) &&
            head_engine(std::move(head), s));
        EXPECT_TRUE(answered && head_done);
        co_return std::pair{std::move(counts), std::move(saw)};
    };
    LogCapture logs;
    const auto [counts, saw] = run_async(run());
    ASSERT_TRUE(counts) << platform::display(counts.error());
    EXPECT_EQ(*counts, (SeedCounts{2, len(0) + len(1)}));
    EXPECT_TRUE(saw.bytes == s.bytes);
    EXPECT_EQ(saw.cached_on_arrival, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(names_in(cache), Names{});
    EXPECT_EQ(logs.count(std::string(kEnded)), 1u);
}

}  // namespace
}  // namespace velnor::node::pool::seed
