// The worker role start when the model is not on disk and the loopback
// mirror serves its signed shard indexes: only the worker's own layers are
// fetched tensor by tensor before the engine starts, an index without a plan
// for the worker fetches nothing, a disk without room sends the share over
// the link, and a model on disk never asks the mirror.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "context_test_support.hpp"
#include "engine_test_support.hpp"
#include "pool/engine/process.hpp"
#include "pool/models/shortage.hpp"
#include "pool/roles/layer_plan.hpp"
#include "pool/roles/role_parts.hpp"
#include "pool/roles/start_role.hpp"
#include "pool/seed/seeding.hpp"
#include "pool/seed/tensor_hash.hpp"
#include "pool/session/session_context.hpp"
#include "roles_fetch_support.hpp"
#include "runtime/runtime.hpp"
#include "test_waits.hpp"

namespace velnor::node::pool {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using models::testing::field_of;
using models::testing::names_in;
using namespace pool::testing;
using namespace std::chrono_literals;
using velnor::testing::can_connect;
using velnor::testing::EngineFolder;
using velnor::testing::free_port;
using velnor::testing::read_record;
using velnor::testing::wait_on;
using velnor::testing::wait_until;
using State = protocol::EngineState;
using Downloading = State::Downloading;

constexpr std::uint64_t kGeneration = 7;
constexpr std::string_view kFromMirror =
    "Worker share from the mirror, only the tensors this machine gets (POOL71)";
constexpr std::string_view kPrefetching = "Prefetching this worker's layers";
constexpr std::string_view kLayersOnDisk = "Worker layers on disk";
constexpr std::string_view kNoRoom = "No room on disk for the model; the share comes over the link";

protocol::Assignment worker_assignment(const protocol::ModelSpec& model,
                                       std::optional<protocol::WorkerLayers> layers) {
    return protocol::Assignment{
        kGeneration, model, protocol::Role{protocol::Role::Worker{1, 0, {}, std::move(layers)}}};
}

struct MirrorRouteTest : MirrorTest {
    velnor::testing::ContextFixture context;
    EngineFolder engines;
    std::optional<runtime::Runtime> rt;
    EventChannel events = make_event_channel();
    std::vector<State> seen;
    // The whole-model fetch the last started role left running, if any.
    std::optional<runtime::TaskHandle> fetch_after_serving;
    const fs::path state = context.dir.path;
    const fs::path worker_record = state / "worker.record";
    const fs::path rpc_cache = state / "llama-cache" / "rpc";
    // The middle one of three equal devices.
    const protocol::WorkerLayers middle{{1'000, 1'000, 1'000}, 1, 1};

    void SetUp() override {
        MirrorTest::SetUp();
        auto built = runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 8});
        ASSERT_TRUE(built) << built.error();
        rt.emplace(std::move(*built));
        fs::create_directories(state / "logs");
        EngineFolder::control(engines.rpc_server, {{"FAKE_RECORD", worker_record.string()}});
    }

    void TearDown() override {
        // A task's handle goes before the runtime that runs it.
        fetch_after_serving.reset();
        if (rt)
            rt->shutdown();
    }

    // A relay session whose catalog holds `model`; the fetch after serving
    // looks at once, so that its start shows.
    std::shared_ptr<SessionContext> session(const protocol::ModelSpec& model) {
        SessionContextInit init;
        init.engines = engines.resolve();
        init.ctx = context.ctx;
        init.catalog = {model};
        init.store = store;
        init.rpc_port = free_port();
        init.head_port = free_port();
        init.transport = config::PoolTransport::relay;
        init.roles = roles::engine_role_runtime();
        init.shard_source = source();
        init.role_times.fetch_after_serving = std::chrono::seconds(0);
        return make_session_context(std::move(init));
    }

    // Starts the role and waits until it serves; the engine is stopped again.
    std::shared_ptr<SessionContext> serve(const protocol::ModelSpec& model,
                                          std::optional<protocol::WorkerLayers> layers) {
        auto sctx = session(model);
        auto started =
            wait_on(*rt,
                    roles::engine_role_runtime().start(sctx, worker_assignment(model, layers), {},
                                                       events.sender, kGeneration),
                    120s);
        if (!started) {
            ADD_FAILURE() << started.error();
            return sctx;
        }
        fetch_after_serving = started->fetch_after_serving;
        EXPECT_TRUE(can_connect("127.0.0.1", sctx->rpc_port)) << "nothing listens on the RPC port";
        EXPECT_TRUE(read_record(worker_record)) << "the RPC server was not started";
        auto stopping = [](engine::EngineHandle h) -> asio::awaitable<bool> {
            co_await engine::stop_engine(std::move(h));
            co_return true;
        };
        (void)wait_on(*rt, stopping(std::move(started->engine)), 60s);
        return sctx;
    }

    // The engine states sent so far, all of this generation.
    std::vector<State> states() {
        while (auto event = events.receiver.try_recv()) {
            const auto* engine = std::get_if<RoleEvent::Engine>(&event->value);
            if (engine == nullptr || engine->generation != kGeneration) {
                ADD_FAILURE() << "an event of another kind or generation";
                continue;
            }
            seen.push_back(engine->state);
        }
        return seen;
    }

    // The hashes of the worker's layers and their bytes, as planned from
    // the served index.
    struct Share {
        std::set<std::string> names;
        std::uint64_t bytes = 0;
        std::size_t layers = 0;
    };
    Share expected_share(const std::string& name, const protocol::WorkerLayers& layers) {
        const std::vector<std::pair<std::string, seed::ShardIndex>> indexes = {
            {server->url(mirror_path(name)), *seed::read_shard_index(index_json(name))}};
        const std::uint32_t n = *roles::layer_count(indexes);
        const auto wanted =
            roles::worker_layers(layers.split_bytes, n, layers.first_device, layers.devices);
        Share share;
        share.layers = wanted.size();
        for (const std::uint64_t hash : roles::share_tensor_hashes(wanted, n, indexes))
            share.names.insert(seed::tensor_hash_name(hash));
        for (const seed::ShardEntry& entry : indexes[0].second.tensors)
            if (share.names.contains(entry.h))
                share.bytes += entry.n;
        return share;
    }

    fs::path shard_dir(const std::string& id) const { return models_dir / id / "shard"; }

    // The lines of a message from the session's log target.
    std::vector<std::string> session_lines(std::string_view message) const {
        auto lines = logs.with(std::string(message));
        for (const auto& l : lines)
            EXPECT_NE(l.find("velnor_node::pool::session"), std::string::npos) << l;
        return lines;
    }
};

// The worker's layers come tensor by tensor from the mirror, reported as
// Downloading, before the engine starts; the seed table stays for the
// generation and nothing is fetched after serving.
TEST_F(MirrorRouteTest, AWorkerWithLayersPrefetchesItsOwnTensorsThenServes) {
    const protocol::ModelSpec model = served_model("m", 6, 1);
    const Share share = expected_share("m.gguf", middle);
    const std::size_t all_tensors = seed::read_shard_index(index_json("m.gguf"))->tensors.size();
    ASSERT_FALSE(share.names.empty());
    ASSERT_LT(share.names.size(), all_tensors);
    // Another model's tensors in the engine's cache go.
    velnor::testing::write_text((fs::create_directories(rpc_cache), rpc_cache / ".model"), "old");
    velnor::testing::write_text(rpc_cache / "old-tensor", "x");

    auto sctx = serve(model, middle);

    EXPECT_EQ(index_requests("m.gguf"), 2u);
    // One request per tensor of the share, none for the rest of the file.
    EXPECT_EQ(file_requests("m.gguf"), share.names.size());
    EXPECT_EQ(names_in(shard_dir("m")),
              std::vector<std::string>(share.names.begin(), share.names.end()));
    EXPECT_FALSE(fs::exists(models_dir / "m" / "m.gguf"));
    EXPECT_FALSE(fs::exists(rpc_cache / "old-tensor"));
    EXPECT_EQ(velnor::testing::read_text(rpc_cache / ".model"), "m");

    const auto from_mirror = session_lines(kFromMirror);
    ASSERT_EQ(from_mirror.size(), 1u);
    EXPECT_NE(from_mirror[0].find("INFO"), std::string::npos) << from_mirror[0];
    EXPECT_EQ(field_of(from_mirror[0], "model"), "m");
    const auto prefetching = session_lines(kPrefetching);
    ASSERT_EQ(prefetching.size(), 1u);
    EXPECT_EQ(field_of(prefetching[0], "layers"), std::to_string(share.layers));
    EXPECT_EQ(field_of(prefetching[0], "tensors"), std::to_string(share.names.size()));
    const auto on_disk = session_lines(kLayersOnDisk);
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_NEAR(std::stod(field_of(on_disk[0], "gib")),
                static_cast<double>(share.bytes) / (1024.0 * 1024.0 * 1024.0), 1e-9);
    EXPECT_GE(std::stoll(field_of(on_disk[0], "secs")), 0);
    EXPECT_TRUE(logs.with(std::string(kNoRoom)).empty());

    const auto slot = sctx->seeding.get();
    EXPECT_EQ(slot.generation, kGeneration);
    ASSERT_NE(slot.seeder, nullptr) << "the seeding slot was not stored";
    EXPECT_TRUE(slot.seeder->local.parts.empty());
    EXPECT_EQ(slot.seeder->local.cache_dir, rpc_cache);
    EXPECT_NE(slot.seeder->table, nullptr) << "no seed table for the mirror route";

    // Downloading from nothing to the whole share, then Starting once.
    const std::vector<State> sent = states();
    ASSERT_GE(sent.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<State::Starting>(sent.back().value));
    std::vector<Downloading> progress;
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
        const auto* d = std::get_if<Downloading>(&sent[i].value);
        ASSERT_NE(d, nullptr) << "a state other than Downloading before Starting";
        progress.push_back(*d);
    }
    EXPECT_EQ(progress.front(), (Downloading{0, share.bytes}));
    EXPECT_EQ(progress.back(), (Downloading{share.bytes, share.bytes}));

    const auto record = read_record(worker_record);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->env.at("LLAMA_CACHE"), (state / "llama-cache").string());
    EXPECT_EQ(record->env.at("GGML_RPC_NO_RDMA"), "1");
    // The share is on disk: no whole-model fetch follows the start.
    EXPECT_FALSE(fetch_after_serving) << "a whole-model fetch follows the start";
    EXPECT_EQ(file_requests("m.gguf"), share.names.size());
}

// Without a plan for the worker (no `layers`, or an index without layers)
// the table is kept and the engine starts at once: no tensor is fetched.
TEST_F(MirrorRouteTest, AWorkerWithoutALayerPlanKeepsTheTableAndStartsAtOnce) {
    struct Case {
        std::string id;
        unsigned layers_in_file;
        std::optional<protocol::WorkerLayers> layers;
    };
    const std::vector<Case> cases = {
        {"no-layers", 4, std::nullopt},
        {"flat", 0, middle},
    };
    unsigned seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        seen.clear();
        fs::remove(worker_record);
        const protocol::ModelSpec model = served_model(c.id, c.layers_in_file, ++seed);
        const std::size_t mirror_lines = logs.count(std::string(kFromMirror));
        auto sctx = serve(model, c.layers);

        const std::string file = c.id + ".gguf";
        EXPECT_EQ(index_requests(file), 2u);
        EXPECT_EQ(file_requests(file), 0u);
        EXPECT_TRUE(names_in(shard_dir(c.id)).empty());
        EXPECT_FALSE(fs::exists(models_dir / c.id / file));
        const auto from_mirror = session_lines(kFromMirror);
        ASSERT_EQ(from_mirror.size(), mirror_lines + 1);
        EXPECT_EQ(field_of(from_mirror.back(), "model"), c.id);

        const auto slot = sctx->seeding.get();
        EXPECT_EQ(slot.generation, kGeneration);
        ASSERT_NE(slot.seeder, nullptr);
        EXPECT_TRUE(slot.seeder->local.parts.empty());
        EXPECT_NE(slot.seeder->table, nullptr);

        const std::vector<State> sent = states();
        ASSERT_EQ(sent.size(), 1u) << "anything but Starting was sent";
        EXPECT_TRUE(std::holds_alternative<State::Starting>(sent[0].value));
    }
    EXPECT_EQ(logs.count(std::string(kPrefetching)), 0u);
    EXPECT_EQ(logs.count(std::string(kLayersOnDisk)), 0u);
    EXPECT_EQ(logs.count(std::string(kNoRoom)), 0u);
}

// No room for the model: the index was read, but no tensor is fetched and no
// table kept; the engine serves with the share coming over the link, and the
// fetch after serving looks for room again.
TEST_F(MirrorRouteTest, ADiskWithoutRoomSendsTheShareOverTheLink) {
    const protocol::ModelSpec model = served_model("m", 6, 1);
    volume.set(1'000'000'000'000, 1'000'000);
    auto sctx = serve(model, middle);

    const auto warned = session_lines(kNoRoom);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
    EXPECT_EQ(field_of(warned[0], "model"), "m");
    EXPECT_EQ(field_of(warned[0], "missing_gib"), "0");
    EXPECT_EQ(index_requests("m.gguf"), 2u);
    EXPECT_EQ(file_requests("m.gguf"), 0u);
    EXPECT_FALSE(fs::exists(shard_dir("m")));
    EXPECT_EQ(logs.count(std::string(kFromMirror)), 0u);
    EXPECT_EQ(logs.count(std::string(kPrefetching)), 0u);
    EXPECT_EQ(sctx->seeding.get().seeder, nullptr);
    // The store recorded the shortage (the fetch after serving below makes
    // the record again, so whether it is marked over the link is not looked
    // at here).
    EXPECT_TRUE(models::read_disk_shortage(*store));

    const std::vector<State> sent = states();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<State::Starting>(sent[0].value));
    // The fetch after serving runs its own room check, with removals allowed.
    ASSERT_TRUE(fetch_after_serving) << "no fetch after serving";
    auto joined = [](runtime::TaskHandle task) -> asio::awaitable<bool> {
        co_await task.join();
        co_return true;
    };
    ASSERT_TRUE(wait_on(*rt, joined(*fetch_after_serving), 30s));
    const auto room = logs.with("Not enough disk for the model");
    EXPECT_TRUE(std::any_of(room.begin(), room.end(), [](const std::string& l) {
        return field_of(l, "may_remove") == "true";
    })) << "the fetch after serving did not look for room with removals allowed";
    EXPECT_EQ(file_requests("m.gguf"), 0u);
}

// Every byte on disk: the mirror is not asked for an index and the local
// file is indexed as on the disk route.
TEST_F(MirrorRouteTest, AModelOnDiskNeverAsksTheMirror) {
    const protocol::ModelSpec model = served_model("m", 6, 1);
    write_bytes(models_dir / "m" / "m.gguf", read_bytes(served / "models" / "m.gguf"));
    auto sctx = serve(model, middle);

    EXPECT_EQ(index_requests("m.gguf"), 0u);
    EXPECT_EQ(file_requests("m.gguf"), 0u);
    EXPECT_FALSE(fs::exists(shard_dir("m")));
    EXPECT_EQ(logs.count(std::string(kFromMirror)), 0u);
    EXPECT_EQ(logs.count(std::string(kPrefetching)), 0u);
    const auto slot = sctx->seeding.get();
    EXPECT_EQ(slot.generation, kGeneration);
    ASSERT_NE(slot.seeder, nullptr);
    ASSERT_EQ(slot.seeder->local.parts.size(), 1u);
    EXPECT_EQ(slot.seeder->local.parts[0].first, models_dir / "m" / "m.gguf");
    EXPECT_EQ(slot.seeder->table, nullptr);
    const std::vector<State> sent = states();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::holds_alternative<State::Starting>(sent.back().value));
}

}  // namespace
}  // namespace velnor::node::pool
