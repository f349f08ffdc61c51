// Downloads against the loopback file server: resume after a broken
// connection, a 200 to a range request, the back-off on a shortened clock,
// the verdict on each kind of answer, digest and size faults, a certificate
// the system does not trust, the proxy from the environment, cancellation in
// the middle of a transfer and of a back-off pause, and the runtime's
// shutdown in the middle of a transfer. Also the order in which models get
// the store.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models_test_support.hpp"
#include "pool/models/download.hpp"
#include "pool/models/ensure.hpp"
#include "pool/models/paths.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using namespace testing;

// Runs model downloads against a local file server and judges them by four traces: the server's
// request log, the captured log lines, the progress values and what is left on disk. The fixture
// writes random bytes under `served`, takes size and digest from those bytes for the catalog
// record, and fetches into `root`. The fault a test wants is written into the URL path. Tests that
// need other timings replace `store` before they download. Transfer tests call
// download_model_file, the proxy test calls run_attempt directly, and the tests about the store
// lock run ensure_model_file inside a coroutine beside the one that cancels or competes with it.
constexpr std::uint64_t kMiB = 1024 * 1024;

using Downloaded = Result<fs::path, ModelFetchError>;
using Ensured = Result<std::vector<fs::path>, ModelFetchError>;

// Suspends the calling coroutine instead of blocking its thread, so that others on the same
// executor go on while a test polls. The timer lives in the coroutine frame until the wait is
// over.
awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

// Polls `done` every few milliseconds, for at most `limit`.
awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit) {
    // The steady clock keeps the deadline right when the system time is changed during a test.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            co_return true;
        co_await sleep_ms(5);
    }
    // One more look after the deadline: a condition that came true during the last sleep still
    // counts, and a limit of zero still tests it once.
    co_return done();
}

// `tmp` has to stay the first member: the paths and the volume are initialised from it, and as
// members are destroyed in reverse order the directory outlives the server and the store that work
// in it.
struct DownloadTest : ::testing::Test {
    velnor::testing::TempDir tmp;
    fs::path served = tmp.path / "served";
    fs::path root = tmp.path / "models";
    // The second figure is large enough that disk space plays no part in the other tests; the
    // shortage test lowers it to 1000.
    FakeVolume volume{tmp.path, 1'000'000'000'000, 500'000'000'000};
    LogCapture logs;
    std::unique_ptr<FileServer> server;
    std::shared_ptr<ModelStore> store;
    // Shared because the sink copies the pointer: a late progress call would still write to a live
    // vector. It is not cleared between two downloads of one test.
    std::shared_ptr<std::vector<std::uint64_t>> progress =
        std::make_shared<std::vector<std::uint64_t>>();

    void SetUp() override {
        fs::create_directories(served);
        server = std::make_unique<FileServer>(served);
        // The second duration is how long an attempt waits for data before it fails. The third is
        // the length of one back-off second: at 1 ms, a pause logged as 2 seconds lasts 2 ms.
        store =
            open(DownloadTiming{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                                std::chrono::milliseconds(1), std::chrono::milliseconds(10)});
    }

    // Keeps root, home and volume the same and changes the timings alone. Assign the result to
    // `store` before the first download of a test, as download() passes on whichever store is set
    // at that moment.
    std::shared_ptr<ModelStore> open(DownloadTiming timing) {
        StoreOptions options;
        options.home = tmp.path / "home";
        options.timing = timing;
        options.limits = volume.limits();
        auto s = open_model_store(root, {}, options);
        EXPECT_TRUE(s);
        return *s;
    }

    // A file of `size` random bytes served as `name`; its catalog record.
    protocol::ModelFile serve(const std::string& name, std::size_t size, unsigned seed = 1) {
        // Another seed gives a file of the same size with another digest, which the digest test
        // relies on.
        const std::string bytes = random_bytes(size, seed);
        write_bytes(served / name, bytes);
        protocol::ModelFile f;
        f.name = name;
        f.bytes = size;
        // Taken from the bytes in memory, so the record states what the file should hold,
        // independent of the server.
        f.sha256 = sha_of(bytes);
        return f;
    }

    // Takes the record by value, so one result of serve() can be reused with other paths. The URLs
    // keep the order of `paths`, which is the order in which sources are tried.
    protocol::ModelSpec model(const std::string& id, protocol::ModelFile f,
                              std::vector<std::string> paths) {
        for (const auto& p : paths)
            f.urls.push_back(server->url(p));
        protocol::ModelSpec m;
        m.id = id;
        m.files = {std::move(f)};
        return m;
    }

    // Blocks until the download has ended and passes the first file of the model. The sink
    // captures a local copy of the pointer rather than `this`, so it does not depend on the
    // fixture.
    Downloaded download(const protocol::ModelSpec& m) {
        auto progress_log = progress;
        ProgressSink sink = [progress_log](std::uint64_t n) { progress_log->push_back(n); };
        return run_async(download_model_file(store, m, m.files.front(), sink));
    }

    std::string downloaded_bytes(const std::string& id, const std::string& name) {
        return read_bytes(root / id / name);
    }
};

TEST_F(DownloadTest, ADroppedConnectionResumesWithARange) {
    const auto f = serve("a.gguf", 20 * kMiB);
    // The drop comes after 7 MiB of 20 MiB, and times=1 limits it to the first request. The second
    // one asks from byte 7340032 and gets the remaining 13 MiB.
    const auto m = model("m", f, {"/f/drop=7340032,times=1/a.gguf"});
    auto r = download(m);
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(*r, root / "m" / "a.gguf");
    EXPECT_EQ(sha_of(downloaded_bytes("m", "a.gguf")), f.sha256);
    EXPECT_FALSE(fs::exists(root / "m" / "a.gguf.part"));
    EXPECT_EQ(server->requests(), (std::vector<std::string>{
                                      "GET /f/drop=7340032,times=1/a.gguf range=-",
                                      "GET /f/drop=7340032,times=1/a.gguf range=bytes=7340032-"}));
    const auto broke = logs.with("Download broke; resuming");
    ASSERT_EQ(broke.size(), 1u);
    EXPECT_NE(broke[0].find("attempt=1"), std::string::npos);
    // The log states the pause in nominal seconds, whatever the shortened clock makes of it; here
    // it really lasts 2 ms.
    EXPECT_NE(broke[0].find("retry_in_secs=2"), std::string::npos);
    EXPECT_NE(broke[0].find("after 7340032 of 20971520 bytes"), std::string::npos) << broke[0];
    const auto done = logs.with("Model file downloaded and verified");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("source=upstream"), std::string::npos);
    ASSERT_FALSE(progress->empty());
    // Progress counts from the start of the file, not of the attempt: the last value is 20 MiB
    // although the second attempt fetched 13 MiB.
    EXPECT_EQ(progress->back(), 20 * kMiB);
    // Recorded as verified with the file's own size.
    auto entry = find_verified(*store, path_text(root / "m" / "a.gguf"));
    // Must be an ASSERT, since the lines below dereference the entry.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, 20 * kMiB);
    EXPECT_EQ(entry->sha256, f.sha256);
    EXPECT_GT(entry->checked_at, 0u);
}

TEST_F(DownloadTest, A200ToARangeRequestStartsOverFromByteZero) {
    const auto f = serve("a.gguf", 3 * kMiB);
    // A part file whose bytes are not the file's: appended to, the digest
    // would be wrong.
    write_bytes(root / "m" / "a.gguf.part", random_bytes(kMiB, 99));
    auto r = download(model("m", f, {"/f/norange/a.gguf"}));
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(sha_of(downloaded_bytes("m", "a.gguf")), f.sha256);
    // The 1 MiB part leads to a range from 1048576. A single request shows that the body of the
    // 200 itself is used from its first byte, without asking again.
    EXPECT_EQ(server->requests(),
              std::vector<std::string>{"GET /f/norange/a.gguf range=bytes=1048576-"});
}

TEST_F(DownloadTest, BackOffOnAShortenedClock) {
    const auto f = serve("a.gguf", 1000);
    // Seven answers of 503, then the file: seven pauses and eight requests.
    auto r = download(model("m", f, {"/f/status=503,times=7/a.gguf"}));
    ASSERT_TRUE(r) << display(r.error());
    std::vector<std::string> waits;
    for (const auto& line : logs.with("Download broke; resuming")) {
        const auto at = line.find("retry_in_secs=");
        // 14 is the length of "retry_in_secs=". The value runs to the next space or line end; if
        // neither follows, substr clamps the count and takes the rest of the line.
        waits.push_back(line.substr(at + 14, line.find_first_of(" \n", at + 14) - at - 14));
        EXPECT_NE(line.find("error=HTTP 503 Service Unavailable"), std::string::npos) << line;
    }
    // The pause doubles from 2 and is capped at 60, where 64 would have come next. The sum of 182
    // nominal seconds passes in about 182 ms on this clock.
    EXPECT_EQ(waits, (std::vector<std::string>{"2", "4", "8", "16", "32", "60", "60"}));
    EXPECT_EQ(server->requests().size(), 8u);
}

TEST_F(DownloadTest, VerdictsPerAnswer) {
    const auto f = serve("a.gguf", 4096);
    struct Case {
        std::vector<std::string> paths;
        std::optional<std::string> error;  // none: downloaded from a later source
        // Tells a retry from a move to the next source or a final verdict: an address that is
        // given up shows up once, a retried one again.
        std::size_t requests;
    };
    // The verdict of the last source decides the final error: 403 followed by 404 ends as "no
    // source left to try", a lone 403 as blocked. An HTML page with a 502 blocks the source if the
    // server gives no name, but is retried if it does. A blocked source does not stop the next one
    // from being tried.
    const Case cases[] = {
        {{"/f/status=404/a.gguf", "/a.gguf"}, std::nullopt, 2},
        {{"/f/status=404/a.gguf"}, "a.gguf: no source left to try (HTTP 404 Not Found)", 1},
        {{"/f/status=403/a.gguf"},
         "a.gguf: model source blocked by this network (HTTP 403: refused by the network or the "
         "source)",
         1},
        {{"/f/status=451/a.gguf"},
         "a.gguf: model source blocked by this network (HTTP 451: refused by the network or the "
         "source)",
         1},
        {{"/f/html/a.gguf"},
         "a.gguf: model source blocked by this network (HTTP 200 with an HTML page instead of "
         "the model file)",
         1},
        {{"/f/status=502,html/a.gguf"},
         "a.gguf: model source blocked by this network (HTTP 502 with an HTML page from an "
         "unnamed server)",
         1},
        {{"/f/status=403/a.gguf", "/f/status=404/a.gguf"},
         "a.gguf: no source left to try (HTTP 404 Not Found)",
         2},
        {{"/f/status=403/a.gguf", "/a.gguf"}, std::nullopt, 2},
        {{"/f/status=429,times=1/a.gguf"}, std::nullopt, 2},
        {{"/f/status=502,html,server=cloudflare,times=1/a.gguf"}, std::nullopt, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh id gives each case its own directory, so a file or part left by an earlier case
        // cannot satisfy it.
        const std::string id = "m" + std::to_string(n++);
        // The server's log grows over the whole test, so each case is measured by the difference.
        const std::size_t before = server->requests().size();
        auto r = download(model(id, f, c.paths));
        if (c.error) {
            ASSERT_FALSE(r) << c.paths[0];
            EXPECT_EQ(display(r.error()), *c.error);
            EXPECT_FALSE(fs::exists(root / id / "a.gguf"));
        } else {
            ASSERT_TRUE(r) << c.paths[0] << ": " << display(r.error());
            EXPECT_EQ(sha_of(downloaded_bytes(id, "a.gguf")), f.sha256);
        }
        EXPECT_EQ(server->requests().size() - before, c.requests) << c.paths[0];
    }
    // Six cases meet a block: 403 alone, 451, HTML with a 200, HTML with a 502 from an unnamed
    // server, and the two lists that begin with a 403. The last of these still succeeds, so the
    // line is logged per blocked source, not per failed model.
    EXPECT_EQ(logs.count("Model source blocked by the network; not retrying it"), 6u);
}

TEST_F(DownloadTest, ACertificateTheSystemDoesNotTrustBlocksTheSource) {
    const auto f = serve("a.gguf", 4096);
    FileServer tls(served, true);
    protocol::ModelSpec m;
    // Built by hand because model() takes its addresses from `server`, while this one has to point
    // at the TLS server.
    m.id = "m";
    m.files = {f};
    m.files[0].urls = {tls.url("/a.gguf")};
    auto r = download(m);
    ASSERT_FALSE(r);
    const std::string text = display(r.error());
    // Only the beginning is compared exactly. What follows the address is merely searched for the
    // word "certificate", so the precise wording of the TLS error may vary.
    EXPECT_TRUE(
        text.starts_with("a.gguf: model source blocked by this network (error sending "
                         "request for url (" +
                         tls.url("/a.gguf") + "): "))
        << text;
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    EXPECT_EQ(logs.count("Model source blocked by the network; not retrying it"), 1u);
}

TEST_F(DownloadTest, AFailureWhoseAddressNamesACertificateIsRetried) {
    // The 300 ms wait for data makes the unanswered first request fail quickly.
    store = open(DownloadTiming{std::chrono::milliseconds(5000), std::chrono::milliseconds(300),
                                std::chrono::milliseconds(1), std::chrono::milliseconds(10)});
    const auto f = serve("certificate.gguf", 4096);
    // The first answer never comes: the attempt fails without one, with the
    // address in its text.
    const std::string path = "/f/delay=20000,times=1/certificate.gguf";
    auto r = download(model("m", f, {path}));
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(sha_of(downloaded_bytes("m", "certificate.gguf")), f.sha256);
    EXPECT_EQ(server->requests().size(), 2u);
    // The file name puts the word "certificate" into the error text. A verdict drawn from a search
    // through the whole text would call this source blocked and stop after one request instead of
    // trying again.
    EXPECT_EQ(logs.count("Model source blocked by the network; not retrying it"), 0u);
    const auto broke = logs.with("Download broke; resuming");
    ASSERT_EQ(broke.size(), 1u);
    // Guards the test itself: if the address were missing from the error text, the check above
    // would prove nothing.
    EXPECT_NE(broke[0].find("certificate.gguf"), std::string::npos) << broke[0];
}

TEST_F(DownloadTest, AWrongDigestDiscardsThePartAndTheNextSourceStartsOver) {
    auto f = serve("a.gguf", 2 * kMiB, 1);
    serve("bad.gguf", 2 * kMiB, 2);  // same size, other bytes
    auto r = download(model("m", f, {"/bad.gguf", "/a.gguf"}));
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(sha_of(downloaded_bytes("m", "a.gguf")), f.sha256);
    const auto failed = logs.with("Model source failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("error=sha256 mismatch; partial file discarded"), std::string::npos);
    // The second request carries no range, so nothing of the bad part was kept. The bad source is
    // asked once: a digest mismatch moves on to the next source rather than repeating the
    // transfer.
    EXPECT_EQ(server->requests(),
              (std::vector<std::string>{"GET /bad.gguf range=-", "GET /a.gguf range=-"}));

    // A new id, because under "m" the verified file is already in place.
    auto alone = download(model("n", f, {"/bad.gguf"}));
    ASSERT_FALSE(alone);
    EXPECT_EQ(display(alone.error()),
              "a.gguf: no source left to try (sha256 mismatch; partial file discarded)");
    EXPECT_FALSE(fs::exists(root / "n" / "a.gguf.part"));
    EXPECT_FALSE(fs::exists(root / "n" / "a.gguf"));
}

TEST_F(DownloadTest, SizeFaults) {
    const auto f = serve("a.gguf", 64 * 1024);
    // One byte more than the catalog size: never written past it.
    auto longer = download(model("m1", f, {"/f/extra=1/a.gguf"}));
    // Unlike a stream that ends early, surplus bytes rule the source out, and the part is removed
    // as well.
    ASSERT_FALSE(longer);
    EXPECT_EQ(display(longer.error()),
              "a.gguf: no source left to try (server sent more bytes than the catalog size)");
    EXPECT_FALSE(fs::exists(root / "m1" / "a.gguf.part"));

    // The server's file is shorter than the catalog says: the stream ends
    // early, the resume asks past its end.
    auto shorter = f;
    // The catalog now says 65546 bytes while the server has 65536. The digest is not reached,
    // since the download cannot become complete.
    shorter.bytes += 10;
    shorter.sha256 = std::string(64, '0');
    auto r = download(model("m2", shorter, {"/a.gguf"}));
    ASSERT_FALSE(r);
    // The first attempt ends 10 bytes short and counts as a break. The resume asks from 65536,
    // just past the server's last byte, and gets a 416, which is final for this source.
    EXPECT_EQ(display(r.error()), "a.gguf: no source left to try (HTTP 416 Range Not Satisfiable)");
    const auto broke = logs.with("Download broke; resuming");
    ASSERT_EQ(broke.size(), 1u);
    EXPECT_NE(broke[0].find("error=stream ended at 65536 of 65546 bytes"), std::string::npos)
        << broke[0];
    EXPECT_EQ(fs::file_size(root / "m2" / "a.gguf.part"), 65536u);  // kept for a later resume
}

TEST_F(DownloadTest, ACompletePartFileIsFinishedWithoutARequest) {
    const auto f = serve("a.gguf", 5000);
    write_bytes(root / "m" / "a.gguf.part", read_bytes(served / "a.gguf"));
    auto r = download(model("m", f, {"/a.gguf"}));
    ASSERT_TRUE(r) << display(r.error());
    // The part already has the catalog's 5000 bytes, so checking the digest and renaming it is all
    // that remains. Progress is reported once, with the full size.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(*progress, std::vector<std::uint64_t>{5000});

    // Without a usable source the part stays a part.
    write_bytes(root / "n" / "a.gguf.part", read_bytes(served / "a.gguf"));
    // Set after the first download, so it affects the second alone: the address in the record is
    // not one of the node's own sources, which leaves an empty list.
    store->own_sources_only = true;
    auto none = download(model("n", f, {"/a.gguf"}));
    ASSERT_FALSE(none);
    EXPECT_EQ(display(none.error()),
              "a.gguf: no source left to try (no urls in catalog this node may use)");
    EXPECT_TRUE(fs::exists(root / "n" / "a.gguf.part"));
}

TEST_F(DownloadTest, AShortageBeforeTheFirstSourceMakesNoRequest) {
    const auto f = serve("a.gguf", 5000);
    // With 1000 bytes left, even the 5000-byte file does not fit. The message asks for 2.0 GiB, so
    // the check wants a reserve far beyond the file's own size.
    volume.set(100'000'000'000, 1000);
    auto r = download(model("m", f, {"/a.gguf"}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<ModelFetchError::DiskShort>(r.error().value));
    EXPECT_TRUE(display(r.error()).starts_with("a.gguf.part: need 2.0 GiB free on "));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(DownloadTest, ASilentServerTimesOutAndTheNextAttemptResumes) {
    // Shortens the wait for data to 300 ms, so the silent connection fails soon.
    store = open(DownloadTiming{std::chrono::milliseconds(5000), std::chrono::milliseconds(300),
                                std::chrono::milliseconds(1), std::chrono::milliseconds(10)});
    const auto f = serve("a.gguf", 256 * 1024);
    auto r = download(model("m", f, {"/f/hang=100000,times=1/a.gguf"}));
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(sha_of(downloaded_bytes("m", "a.gguf")), f.sha256);
    // The 100000 bytes that came before the silence survive the time-out in the part file, and the
    // next attempt asks for what follows them.
    EXPECT_EQ(server->requests().back(), "GET /f/hang=100000,times=1/a.gguf range=bytes=100000-");
    const auto broke = logs.with("Download broke; resuming");
    ASSERT_EQ(broke.size(), 1u);
    EXPECT_NE(broke[0].find("after 100000 of 262144 bytes"), std::string::npos) << broke[0];
}

// Sets environment variables (or removes those given nullopt) for one test
// and puts the old values back.
class ScopedEnv {
  public:
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            // The text behind this pointer may change or go away once the variable is set, so it
            // is copied into `saved_` before set() runs.
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    // Runs also when a failed ASSERT leaves the test early. The environment belongs to the whole
    // process, so a value left behind would reach later tests.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_)
            set(name, value);
    }
    // A copy would restore the old values a second time, possibly over newer ones.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        // A variable that was unset is removed again rather than set to an empty string, which
        // programs may treat differently. The 1 makes setenv replace an existing value.
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// The environment's proxy carries every download but those to this
// machine; a name that only starts like a loopback address is not one.
TEST_F(DownloadTest, OnlyLoopbackHostsSkipTheProxy) {
    const auto f = serve("a.gguf", 4096);
    // Stands in for a forward proxy: logs the absolute URL it is asked for
    // and serves the file itself.
    FileServer proxy(served);
    FileServer ipv6(served, false, "::1");
    // The no_proxy variables are removed because a list on the test machine could exempt these
    // hosts and hide the rule under test. Removing all_proxy leaves http_proxy as the one proxy in
    // force.
    const ScopedEnv env({{"http_proxy", proxy.url("")},
                         {"no_proxy", std::nullopt},
                         {"NO_PROXY", std::nullopt},
                         {"all_proxy", std::nullopt},
                         {"ALL_PROXY", std::nullopt}});
    const std::string port = std::to_string(server->port());
    // "127.example.com" shares its first characters with a loopback address but is a name, and the
    // proxy serves the file without resolving it. "LocalHost" checks that case is ignored, the
    // last entry that the IPv6 loopback counts too.
    const struct {
        std::string url;
        bool via_proxy;
    } cases[] = {
        {"http://127.example.com:" + port + "/a.gguf", true},
        {"http://127.0.0.1:" + port + "/a.gguf", false},
        {"http://localhost:" + port + "/a.gguf", false},
        {"http://LocalHost:" + port + "/a.gguf", false},
        {ipv6.url("/a.gguf"), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t proxied = proxy.requests().size();
        // Both direct servers are summed, so a case need not say which of the two it addresses.
        const std::size_t direct = server->requests().size() + ipv6.requests().size();
        PartWriters writers;
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> written{0};
        // A separate part file per case makes every transfer start at byte 0; a leftover part
        // would turn the expected "range=-" into a resume.
        const AttemptInput input{c.url, root / ("a" + std::to_string(n++) + ".gguf.part"), f.bytes,
                                 f.sha256, store->timing};
        const AttemptOutcome out = run_attempt(input, *store->limits, writers, stop, written);
        EXPECT_TRUE(out.complete) << out.failure.text;
        if (c.via_proxy) {
            EXPECT_EQ(proxy.requests().size(), proxied + 1);
            // A client sends a proxy the absolute URL, so the logged request holds the whole
            // address instead of the path alone.
            EXPECT_EQ(proxy.requests().back(), "GET " + c.url + " range=-");
            EXPECT_EQ(server->requests().size() + ipv6.requests().size(), direct);
        } else {
            EXPECT_EQ(proxy.requests().size(), proxied);
            EXPECT_EQ(server->requests().size() + ipv6.requests().size(), direct + 1);
        }
    }
}

// Cancelled in the middle of a body that will not come: the store is free
// at once, and the transfer ends by itself soon after, well before its read
// time-out, so the next download of the same file can write the part.
TEST_F(DownloadTest, CancellingMidTransferReleasesTheStoreAtOnce) {
    // With ten minutes to wait for data, a transfer that ends early can only have heard the
    // cancellation.
    store = open(DownloadTiming{std::chrono::milliseconds(5000), std::chrono::minutes(10),
                                std::chrono::milliseconds(1), std::chrono::milliseconds(10)});
    const auto f = serve("a.gguf", 4 * kMiB);
    const auto stuck = model("m", f, {"/f/hang=1048576,times=1/a.gguf"});
    // These coroutine lambdas take parameters instead of captures: arguments are copied into the
    // coroutine frame, while captures stay in the lambda object, which may be gone when a spawned
    // coroutine resumes.
    auto finished =
        run_async([](std::shared_ptr<ModelStore> s, protocol::ModelSpec m) -> awaitable<Ensured> {
            runtime::CancellationToken token;
            auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
            // Cancelled once the first MiB (all the server sends) has arrived.
            auto cancel_when_stuck =
                [](runtime::CancellationToken t,
                   std::shared_ptr<std::atomic<std::uint64_t>> got) -> awaitable<void> {
                // Equality is enough, since the server stops at exactly 1048576 bytes and the
                // value then stays there.
                std::function<bool()> stuck = [got] { return got->load() == kMiB; };
                // The result is ignored on purpose: after 20 seconds the token is cancelled
                // anyway, so a broken transfer ends in failed checks instead of a hang.
                co_await eventually(stuck, std::chrono::seconds(20));
                t.cancel();
            };
            runtime::spawn(co_await asio::this_coro::executor, cancel_when_stuck(token, received));
            ProgressReporter track = [received](std::uint64_t done, std::uint64_t) {
                received->store(done);
            };
            // An awaitable starts suspended, so nothing is fetched until with_cancel runs it.
            auto op = ensure_model_file(s, m, track);
            // An empty result means the token won the race. The lock tried just below must not be
            // held beyond its check, because the second ensure needs it.
            auto r = co_await runtime::with_cancel(token, std::move(op));
            EXPECT_FALSE(r.has_value()) << "the ensure ended before its cancellation";
            // Released on the way out of the dropped ensure, not later.
            EXPECT_TRUE(s->fetch_lock.try_lock().has_value());
            // The same file again: waits for the abandoned transfer to let go of
            // the part file, then resumes from what it kept.
            ProgressReporter quiet;
            co_return co_await ensure_model_file(s, m, quiet);
        }(store, stuck));
    ASSERT_TRUE(finished) << display(finished.error());
    EXPECT_EQ(sha_of(downloaded_bytes("m", "a.gguf")), f.sha256);
    EXPECT_EQ(server->requests().back(), "GET /f/hang=1048576,times=1/a.gguf range=bytes=1048576-");
}

// The runtime shuts down while a download's transfer waits for data (the
// server sends 512 KiB, then nothing) or crawls along (128 KiB a second):
// the transfer hears it at once, not after its read time-out or the rest of
// the file, and what came is in the part file (all of it still in the write
// buffer when the stop came), from which the next download resumes.
TEST_F(DownloadTest, ShutdownStopsARunningTransferAndKeepsWhatCame) {
    // Ten seconds without data would end the attempt by itself, well beyond the two seconds
    // allowed below, so the two causes cannot be confused.
    store = open(DownloadTiming{std::chrono::milliseconds(5000), std::chrono::seconds(10),
                                std::chrono::milliseconds(1), std::chrono::milliseconds(10)});
    const auto f = serve("a.gguf", 2 * kMiB);
    const std::string served_bytes = read_bytes(served / "a.gguf");
    // The first case stops at 524288 bytes, half a MiB. The second would need 16 seconds for 2 MiB
    // at 131072 bytes a second, so it is still running when its first bytes are reported.
    const struct {
        std::string path;
        std::uint64_t wait_for_bytes;  // shut down once this many arrived
    } cases[] = {
        {"/f/hang=524288/a.gguf", kMiB / 2},
        {"/f/slow=131072/a.gguf", 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string id = "m" + std::to_string(n++);
        const auto m = model(id, f, {c.path});
        auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
        // Written as the last step of the main coroutine, so the time measured below is the
        // shutdown alone and not the wait for the first bytes.
        auto main_ended = std::make_shared<std::chrono::steady_clock::time_point>();
        run_async(
            [](std::shared_ptr<ModelStore> s, protocol::ModelSpec m,
               std::shared_ptr<std::atomic<std::uint64_t>> received, std::uint64_t wanted,
               std::shared_ptr<std::chrono::steady_clock::time_point> ended) -> awaitable<void> {
                auto fetch =
                    [](std::shared_ptr<ModelStore> s, protocol::ModelSpec m,
                       std::shared_ptr<std::atomic<std::uint64_t>> received) -> awaitable<void> {
                    ProgressSink sink = [received](std::uint64_t done) { received->store(done); };
                    (void)co_await download_model_file(s, m, m.files.front(), sink);
                    ADD_FAILURE() << "the download ended before the shutdown";
                };
                auto ex = co_await asio::this_coro::executor;
                // Spawned and not awaited: the main coroutine has to end while the transfer still
                // runs, for that is what starts the shutdown.
                runtime::spawn(ex, fetch(s, m, received));
                std::function<bool()> arrived = [received, wanted] {
                    return received->load() >= wanted;
                };
                EXPECT_TRUE(co_await eventually(arrived, std::chrono::seconds(20)));
                *ended = std::chrono::steady_clock::now();
            }(store, m, received, c.wait_for_bytes, main_ended));
        // run_async returns once the runtime has shut down.
        const auto shutdown = std::chrono::steady_clock::now() - *main_ended;
        EXPECT_LT(shutdown, std::chrono::seconds(2))
            << std::chrono::duration_cast<std::chrono::milliseconds>(shutdown).count() << " ms";

        const fs::path part = root / id / "a.gguf.part";
        const std::string kept = read_bytes(part);
        // More may have been written than was last reported, but nothing reported may be missing.
        // Together with the comparison against the served bytes this shows a usable start of the
        // file without gaps.
        EXPECT_GE(kept.size(), received->load());
        EXPECT_LT(kept.size(), f.bytes);
        EXPECT_EQ(kept, served_bytes.substr(0, kept.size())) << "the part is not the file's start";

        // The next download asks for the rest only.
        auto again = download(model(id, f, {"/a.gguf"}));
        ASSERT_TRUE(again) << display(again.error());
        EXPECT_EQ(sha_of(downloaded_bytes(id, "a.gguf")), f.sha256);
        EXPECT_EQ(server->requests().back(),
                  "GET /a.gguf range=bytes=" + std::to_string(kept.size()) + "-");
    }
}

TEST_F(DownloadTest, CancellingDuringABackOffPauseEndsItAtOnce) {
    // One back-off second lasts an hour here, so the first pause of 2 cannot run out during the
    // test.
    store = open(DownloadTiming{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                                std::chrono::hours(1), std::chrono::milliseconds(10)});
    const auto f = serve("a.gguf", 1000);
    const auto m = model("m", f, {"/f/status=503/a.gguf"});
    const auto started = std::chrono::steady_clock::now();
    run_async([](std::shared_ptr<ModelStore> s, protocol::ModelSpec m,
                 LogCapture* logs) -> awaitable<void> {
        runtime::CancellationToken token;
        auto cancel_when_pausing = [](runtime::CancellationToken t,
                                      LogCapture* l) -> awaitable<void> {
            // The log line marks the failed attempt that leads into the pause, so the token is
            // cancelled there and not during the request.
            std::function<bool()> pausing = [l] {
                return l->count("Download broke; resuming") > 0;
            };
            co_await eventually(pausing, std::chrono::seconds(20));
            t.cancel();
        };
        runtime::spawn(co_await asio::this_coro::executor, cancel_when_pausing(token, logs));
        auto op = ensure_model_file(s, m, {});
        auto r = co_await runtime::with_cancel(token, std::move(op));
        EXPECT_FALSE(r.has_value());
        EXPECT_TRUE(s->fetch_lock.try_lock().has_value());
    }(store, m, &logs));
    // The pause was two hours long.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
    // The cancelled pause must not be followed by a retry: the one 503 stays the only request.
    EXPECT_EQ(server->requests().size(), 1u);
}

// The second of two role fetches starts only once the first has answered.
TEST_F(DownloadTest, RoleFetchesTakeTurns) {
    // At 20 ms per back-off second the three pauses of 2, 4 and 8 take about 280 ms, ample time
    // for the second fetch to slip in if the lock did not hold it back.
    store = open(DownloadTiming{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                                std::chrono::milliseconds(20), std::chrono::milliseconds(10)});
    const auto a = model("a", serve("a.gguf", 1000, 1), {"/f/status=503,times=3/a.gguf"});
    const auto b = model("b", serve("b.gguf", 1000, 2), {"/b.gguf"});
    run_async([](std::shared_ptr<ModelStore> s, protocol::ModelSpec a,
                 protocol::ModelSpec b) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<std::atomic<int>>(0);
        auto fetch = [](std::shared_ptr<ModelStore> s, protocol::ModelSpec m,
                        std::shared_ptr<std::atomic<int>> done) -> awaitable<void> {
            ProgressReporter quiet;
            auto r = co_await ensure_model_file(s, m, quiet);
            EXPECT_TRUE(r) << display(r.error());
            done->fetch_add(1);
        };
        runtime::spawn(ex, fetch(s, a, done));
        std::function<bool()> locked = [s] { return s->fetch_lock.is_locked(); };
        // The second fetch is spawned once the first holds the lock; started together, either
        // could win and the expected order would be left to chance.
        co_await eventually(locked, std::chrono::seconds(10));
        runtime::spawn(ex, fetch(s, b, done));
        std::function<bool()> both = [done] { return done->load() == 2; };
        EXPECT_TRUE(co_await eventually(both, std::chrono::seconds(30)));
    }(store, a, b));
    const auto requests = server->requests();
    // Three answers of 503, the first file, then the second: five requests. With the second
    // model's request last, it was not sent during any of the pauses.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests.back(), "GET /b.gguf range=-");
}

// A background fetch stuck on a failing source gives the store up when a
// role needs it, and goes back to its retries afterwards.
TEST_F(DownloadTest, ABackgroundFetchGivesWayToARole) {
    // Without a times= limit the source fails on every request, so this fetch can end by
    // cancellation alone.
    const auto stuck = model("bg", serve("a.gguf", 1000, 1), {"/f/status=503/a.gguf"});
    const auto wanted = model("role", serve("b.gguf", 1000, 2), {"/b.gguf"});
    run_async([](std::shared_ptr<ModelStore> s, protocol::ModelSpec stuck,
                 protocol::ModelSpec wanted, LogCapture* logs) -> awaitable<void> {
        runtime::CancellationToken token;
        auto background = [](std::shared_ptr<ModelStore> s, protocol::ModelSpec m,
                             runtime::CancellationToken t) -> awaitable<void> {
            auto op = ensure_model_file(s, m, {}, FetchPriority::Background);
            auto r = co_await runtime::with_cancel(t, std::move(op));
            EXPECT_FALSE(r.has_value());
        };
        auto ex = co_await asio::this_coro::executor;
        runtime::spawn(ex, background(s, stuck, token));
        std::function<bool()> retrying = [logs] {
            // Waiting for three failures makes sure the background fetch is well into its retries
            // when the role asks for the store.
            return logs->count("Download broke; resuming") >= 3;
        };
        EXPECT_TRUE(co_await eventually(retrying, std::chrono::seconds(10)));
        ProgressReporter quiet;
        // If the background fetch kept the lock through its endless retries, this call would not
        // return.
        auto role = co_await ensure_model_file(s, wanted, quiet);
        EXPECT_TRUE(role) << display(role.error());
        EXPECT_EQ(logs->count("A role needs the model store; the background fetch waits its turn"),
                  1u);
        // The background fetch took the store back and retries again.
        const std::size_t before = logs->count("Download broke; resuming");
        // Compares with a count taken after the role's fetch, so earlier retries do not pass for
        // new ones.
        std::function<bool()> again = [logs, before] {
            return logs->count("Download broke; resuming") > before;
        };
        EXPECT_TRUE(co_await eventually(again, std::chrono::seconds(10)));
        token.cancel();
        std::function<bool()> free = [s] { return !s->fetch_lock.is_locked(); };
        // Cancelling must also free the lock; waiting for it lets the background fetch wind down
        // before the runtime ends.
        EXPECT_TRUE(co_await eventually(free, std::chrono::seconds(10)));
    }(store, stuck, wanted, &logs));
}

}  // namespace
}  // namespace velnor::node::pool::models
