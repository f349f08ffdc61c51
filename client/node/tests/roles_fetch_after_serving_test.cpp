// The whole model fetched to disk after a worker has served for a while, on
// a shortened clock: cancelled while it waits, fetched with the unused
// models removed, no room, a failed fetch, and the spawn from a session's
// context.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pool/roles/fetch_after_serving.hpp"
#include "pool/roles/start_role.hpp"
#include "roles_fetch_support.hpp"
#include "runtime/runtime.hpp"
#include "test_waits.hpp"

namespace velnor::node::pool::roles {
namespace {

namespace asio = boost::asio;
using models::testing::run_async;
using namespace pool::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kStarted =
    "The copy serves: fetching the model to disk for the next start";
constexpr std::string_view kFailed = "Fetching the model after serving failed";

// The fixture takes the mirror, the store and the log capture from MirrorTest and adds a served
// model "m" plus two models on disk that the pool does not list.
struct FetchAfterServingTest : MirrorTest {
    protocol::ModelSpec model;
    fs::path old_model = models_dir / "old" / "old.gguf";
    fs::path reserve_model = models_dir / "reserve" / "reserve.gguf";

    void SetUp() override {
        // The base goes first: served_model writes under the mirror's directory and asks its
        // server for a URL, and neither exists before this call.
        MirrorTest::SetUp();
        model = served_model("m", 2, 1);
        // Models the pool no longer uses: the larger one stays as the
        // reserve.
        write_bytes(old_model, std::string(1000, 'x'));
        write_bytes(reserve_model, std::string(2000, 'r'));
    }
    fs::path model_file() const { return models_dir / "m" / "m.gguf"; }

    // The checks after a call read the disk and the log straight away, so they rely on the fetch
    // having finished when this returns.
    void run(runtime::CancellationToken cancel, std::chrono::milliseconds wait) {
        run_async(fetch_after_serving(model, std::move(cancel), store, wait));
    }
};

TEST_F(FetchAfterServingTest, ARoleThatEndsWhileItWaitsFetchesNothing) {
    auto built = runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 4});
    ASSERT_TRUE(built);
    runtime::CancellationToken cancel;
    // The lambda captures nothing and takes the fixture and the token as parameters, because a
    // coroutine keeps copies of its parameters in its frame while captures stay in the lambda
    // object.
    auto waiting = [](FetchAfterServingTest* t,
                      runtime::CancellationToken cancel) -> asio::awaitable<bool> {
        auto canceller = [](runtime::CancellationToken c) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
            co_await timer.async_wait(asio::use_awaitable);
            c.cancel();
        };
        // Spawned before the fetch is awaited; afterwards this coroutine would be suspended for
        // the hour and nothing would cancel the wait.
        runtime::spawn(co_await asio::this_coro::executor, canceller(cancel), "cancel");
        auto body = fetch_after_serving(t->model, cancel, t->store, std::chrono::hours(1));
        co_await std::move(body);
        co_return true;
    };
    // Ends soon after the cancellation, not after the hour.
    EXPECT_TRUE(velnor::testing::wait_on(*built, waiting(this, cancel), 30s));
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(logs.count(std::string(kStarted)), 0u);
    EXPECT_FALSE(fs::exists(model_file()));
    // The unused model survives too, so neither the removal nor the fetch runs ahead of the wait.
    EXPECT_TRUE(fs::exists(old_model));

    // Cancelled before it starts: the same.
    runtime::CancellationToken done;
    done.cancel();
    // With no wait at all, only the cancelled token can hold the fetch back.
    run(done, 0ms);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(logs.count(std::string(kStarted)), 0u);
}

TEST_F(FetchAfterServingTest, AfterTheWaitTheModelIsFetchedAndUnusedModelsGo) {
    run(runtime::CancellationToken(), 10ms);
    const auto started = logs.with(std::string(kStarted));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find("model=m"), std::string::npos) << started[0];
    EXPECT_NE(started[0].find("velnor_node::pool::session"), std::string::npos) << started[0];
    EXPECT_EQ(read_bytes(model_file()), read_bytes(served / "models" / "m.gguf"));
    // The whole directory goes, not just the file in it. The 2000-byte reserve outlasts the
    // 1000-byte model.
    EXPECT_FALSE(fs::exists(models_dir / "old"));
    EXPECT_TRUE(fs::exists(reserve_model));
    EXPECT_EQ(logs.count(std::string(kFailed)), 0u);

    // Already on disk: only verified again, and the info is logged again.
    const std::size_t asked = file_requests("m.gguf");
    // The unused model is put back so that this run shows the removal also happens when nothing
    // has to be downloaded.
    write_bytes(old_model, std::string(1000, 'x'));
    run(runtime::CancellationToken(), 0ms);
    EXPECT_EQ(logs.count(std::string(kStarted)), 2u);
    EXPECT_EQ(file_requests("m.gguf"), asked);
    EXPECT_FALSE(fs::exists(models_dir / "old"));
}

TEST_F(FetchAfterServingTest, WithoutRoomNothingIsFetchedOrLogged) {
    // The second figure falls from the fixture's 500,000,000,000 to 1,000,000. The model's tensors
    // take 7 x 4096 = 28,672 bytes, so the refusal depends on room the store wants beyond the file
    // itself.
    volume.set(1'000'000'000'000, 1'000'000);
    run(runtime::CancellationToken(), 0ms);
    EXPECT_EQ(logs.count(std::string(kStarted)), 0u);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_FALSE(fs::exists(model_file()));
}

TEST_F(FetchAfterServingTest, AFailedFetchLogsOneWarningAndKeepsTheOtherModels) {
    // The record's only URL now answers 404, so the fetch runs out of sources at the first
    // failure.
    model.files[0].urls = {server->url("/f/status=404/models/m.gguf")};
    run(runtime::CancellationToken(), 0ms);
    // The start is logged before the download is tried, so a failed fetch leaves both this line
    // and the warning.
    EXPECT_EQ(logs.count(std::string(kStarted)), 1u);
    const auto warned = logs.with(std::string(kFailed));
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("model=m"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("no source left"), std::string::npos) << warned[0];
    // Unused models are removed only after a successful fetch, so here even the smaller one stays.
    EXPECT_TRUE(fs::exists(old_model));
    EXPECT_TRUE(fs::exists(reserve_model));
    EXPECT_FALSE(fs::exists(model_file()));
}

TEST_F(FetchAfterServingTest, TheSpawnUsesTheSessionsStoreAndClock) {
    auto built = runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 4});
    ASSERT_TRUE(built);
    runtime::Runtime& rt = *built;

    // Without a store nothing starts.
    SessionContextInit bare;
    bare.roles = velnor::node::pool::roles::engine_role_runtime();
    // With a zero wait a fetch would begin at once, so the missing store is the only thing that
    // prevents it.
    bare.role_times.fetch_after_serving = 0s;
    auto no_store = make_session_context(std::move(bare));
    spawn_fetch_after_serving(rt.make_executor(), *no_store, model, runtime::CancellationToken());

    SessionContextInit init;

    init.roles = velnor::node::pool::roles::engine_role_runtime();
    init.store = store;
    init.role_times.fetch_after_serving = 1s;
    auto sctx = make_session_context(std::move(init));
    spawn_fetch_after_serving(rt.make_executor(), *sctx, model, runtime::CancellationToken());
    // The spawn hands back nothing to await, so the test polls for the effects: first the file,
    // then the removal that follows it.
    EXPECT_TRUE(velnor::testing::wait_until([&] { return fs::exists(model_file()); }, 30s));
    EXPECT_TRUE(velnor::testing::wait_until([&] { return !fs::exists(models_dir / "old"); }, 30s));
    // One line for both spawns: the context without a store added none.
    EXPECT_EQ(logs.count(std::string(kStarted)), 1u);
}

}  // namespace
}  // namespace velnor::node::pool::roles
