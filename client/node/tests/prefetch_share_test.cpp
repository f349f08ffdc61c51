// The prefetch of a coming role against the loopback mirror: a worker's
// share fetched tensor by tensor for its own layers only, a repeat that asks
// for nothing, the cases that fetch the whole model instead, a share for
// which the disk has no room, and a whole-model prefetch that gives the
// store up to a role start.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pool/models/ensure.hpp"
#include "pool/models/shortage.hpp"
#include "pool/roles/layer_plan.hpp"
#include "pool/roles/prefetch.hpp"
#include "pool/roles/start_role.hpp"
#include "pool/seed/tensor_hash.hpp"
#include "roles_fetch_support.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_waits.hpp"

namespace velnor::node::pool {
namespace {

using models::testing::field_of;
using models::testing::names_in;
using models::testing::run_async;
using namespace pool::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Downloading = protocol::EngineState::Downloading;

// Log texts that tell the outcomes apart: share fetched, whole model fetched, or failed. The tests
// count these lines, so the wording must match what the prefetch logs.
constexpr std::string_view kShareDone = "Worker share fetched ahead";
constexpr std::string_view kWholeDone = "Model fetched ahead of the head's role";
constexpr std::string_view kFailed = "Prefetch failed; the role will fetch again";

// Runs prefetch_role against the mirror and gathers what it leaves behind: files under models_dir,
// requests seen by the server, log lines and progress events. The expected share is worked out
// apart from the run, from the index the mirror serves.
struct PrefetchShareTest : MirrorTest {
    protocol::ModelSpec model;
    EventChannel events = make_event_channel();
    // The middle one of three equal devices.
    protocol::WorkerLayers middle{{1'000, 1'000, 1'000}, 1, 1};

    // The base is set up first, because served_model needs the mirror in place. Its arguments are
    // the id, the number of layers and a seed for the content.
    void SetUp() override {
        MirrorTest::SetUp();
        model = served_model("m", 6, 1);
    }

    // Builds a new context per call around the same store. What a second prefetch in one test
    // finds already fetched therefore comes from the store and not from session state.
    std::shared_ptr<SessionContext> session(
        config::PoolTransport transport = config::PoolTransport::relay) {
        SessionContextInit init;
        init.roles = velnor::node::pool::roles::engine_role_runtime();
        init.store = store;
        init.transport = transport;
        init.shard_source = source();
        return make_session_context(std::move(init));
    }

    void prefetch(const protocol::ModelSpec& m, std::optional<protocol::WorkerLayers> layers,
                  config::PoolTransport transport = config::PoolTransport::relay) {
        // Blocks until the prefetch has ended, so a test can check files and logs straight after.
        // The 5 is the generation that progress() expects in the events.
        run_async(prefetch_role(m, std::move(layers), events.sender, 5, session(transport)));
    }

    // The progress sent so far, for generation 5 only.
    std::vector<Downloading> progress() {
        std::vector<Downloading> out;
        // Empties the channel, so a later call returns just the events sent since this one.
        while (auto event = events.receiver.try_recv()) {
            const auto* engine = std::get_if<RoleEvent::Engine>(&event->value);
            if (engine == nullptr || engine->generation != 5) {
                ADD_FAILURE() << "an event of another kind or generation";
                continue;
            }
            if (const auto* d = std::get_if<Downloading>(&engine->state.value))
                out.push_back(*d);
        }
        return out;
    }

    seed::ShardIndex index_of(const std::string& name) {
        return *seed::read_shard_index(index_json(name));
    }

    // The hashes of the worker's layers and their bytes, as planned from
    // the served index.
    struct Share {
        // A set, so a hash shared by several tensors is one name, and iteration is in sorted
        // order, as the comparison with the folder listing needs.
        std::set<std::string> names;
        std::uint64_t bytes = 0;
    };
    // Uses the planning functions themselves instead of fixed numbers. The tests thus check that
    // the planned tensors are the ones fetched, not that the split into layers is right.
    Share expected_share(const std::string& name, const protocol::WorkerLayers& layers) {
        const std::vector<std::pair<std::string, seed::ShardIndex>> indexes = {
            {server->url(mirror_path(name)), index_of(name)}};
        // The index must have layers: the optional is dereferenced unchecked, so this helper does
        // not suit a model like "flat".
        const std::uint32_t n = *roles::layer_count(indexes);
        const auto wanted =
            roles::worker_layers(layers.split_bytes, n, layers.first_device, layers.devices);
        Share share;
        for (const std::uint64_t hash : roles::share_tensor_hashes(wanted, n, indexes))
            share.names.insert(seed::tensor_hash_name(hash));
        for (const seed::ShardEntry& entry : indexes[0].second.tensors)
            if (share.names.contains(entry.h))
                share.bytes += entry.n;
        return share;
    }

    fs::path shard_dir(const std::string& id) const { return models_dir / id / "shard"; }
};

TEST_F(PrefetchShareTest, AWorkerFetchesTheTensorsOfItsOwnLayersOnly) {
    const Share share = expected_share("m.gguf", middle);
    const std::size_t all_tensors = index_of("m.gguf").tensors.size();
    // Guards for the checks below: with an empty share, or one that covers all tensors, they could
    // not show that tensors of other layers are left out.
    ASSERT_FALSE(share.names.empty());
    ASSERT_LT(share.names.size(), all_tensors);

    prefetch(model, middle);
    const std::vector<std::string> kept = names_in(shard_dir("m"));
    EXPECT_EQ(kept, std::vector<std::string>(share.names.begin(), share.names.end()));
    // One range request per tensor of the share, none for the others.
    EXPECT_EQ(file_requests("m.gguf"), share.names.size());
    for (const std::string& line : server->requests()) {
        if (line.starts_with("GET /models/m.gguf ")) {
            EXPECT_EQ(line.find("range=-"), std::string::npos) << line;
        }
    }
    EXPECT_FALSE(fs::exists(models_dir / "m" / "m.gguf"));  // not the whole file

    const std::vector<Downloading> sent = progress();
    // One event at zero before the first tensor, then one per tensor, hence the + 1.
    ASSERT_EQ(sent.size(), share.names.size() + 1);
    EXPECT_EQ(sent.front(), (Downloading{0, share.bytes}));
    EXPECT_EQ(sent.back(), (Downloading{share.bytes, share.bytes}));

    const auto done = logs.with(std::string(kShareDone));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(field_of(done[0], "model"), "m");
    EXPECT_EQ(field_of(done[0], "generation"), "5");
    EXPECT_NE(done[0].find("velnor_node::pool::session"), std::string::npos) << done[0];
    const double gib = std::stod(field_of(done[0], "gib"));
    // The logged figure is in units of 2^30 bytes. A tolerance of 1e-9 of that is about 1.07
    // bytes, so the log must carry nearly the exact size.
    EXPECT_NEAR(gib, static_cast<double>(share.bytes) / (1024.0 * 1024.0 * 1024.0), 1e-9);
    EXPECT_EQ(logs.count(std::string(kWholeDone)), 0u);

    // Again: the index is asked for again, no tensor is.
    prefetch(model, middle);
    // The server's count runs on from the first prefetch, so an unchanged number means that no
    // tensor was requested again.
    EXPECT_EQ(file_requests("m.gguf"), share.names.size());
    // A prefetch that gets as far as reading the index makes two index requests, so two runs make
    // four.
    EXPECT_EQ(index_requests("m.gguf"), 4u);
    const auto again = logs.with(std::string(kShareDone));
    ASSERT_EQ(again.size(), 2u);
    // The figure is the size of the whole share, not of what this run downloaded, which was
    // nothing.
    EXPECT_EQ(field_of(again[1], "gib"), field_of(again[0], "gib"));
    EXPECT_EQ(progress().back(), (Downloading{share.bytes, share.bytes}));
}

TEST_F(PrefetchShareTest, OtherwiseTheWholeModelIsFetched) {
    // One reason to fetch the whole model. index_requests tells how far the prefetch got before it
    // turned to that: 0 if it never asked, 1 if the index was absent, 2 if it was fetched and then
    // refused.
    struct Case {
        std::string id;
        std::optional<protocol::WorkerLayers> layers;
        config::PoolTransport transport = config::PoolTransport::relay;
        std::size_t index_requests = 0;
        std::function<void(PrefetchShareTest&)> prepare = {};
    };
    // The same split as middle, but starting at device 0. That position alone makes the prefetch
    // take the whole model.
    const protocol::WorkerLayers head{{1'000, 1'000, 1'000}, 0, 1};
    const std::vector<Case> cases = {
        {"no-layers", std::nullopt},
        {"head", head},
        {"direct", middle, config::PoolTransport::direct},
        // Complete on disk: no index is asked for.
        {"complete", middle, config::PoolTransport::relay, 0,
         [](PrefetchShareTest& t) {
             write_bytes(t.models_dir / "complete" / "complete.gguf",
                         read_bytes(t.served / "models" / "complete.gguf"));
         }},
        // No index on the mirror.
        {"no-index", middle, config::PoolTransport::relay, 1,
         [](PrefetchShareTest& t) {
             // Takes away the index and leaves the model file served, so the whole fetch can still
             // succeed.
             fs::remove(t.served / "models" / "no-index.gguf.shards.json");
         }},
        // A signature that fails.
        {"bad-signature", middle, config::PoolTransport::relay, 2,
         [](PrefetchShareTest& t) {
             t.put_index("bad-signature.gguf", t.index_json("bad-signature.gguf"),
                         std::string(128, 'a'));
         }},
    };
    // Raised before use, so the cases get seeds 11 to 16 and no two models share their content.
    unsigned seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Files of their own: a verified copy of another case's file would
        // make the model complete.
        const protocol::ModelSpec m = served_model(c.id, 4, ++seed);
        // Has to come after served_model, which puts the files in place that a prepare step
        // copies, removes or replaces, and before the prefetch that meets them.
        if (c.prepare)
            c.prepare(*this);
        // The log is kept across the cases, so the check is for one line more than before and not
        // for a fixed count.
        const std::size_t before = logs.count(std::string(kWholeDone));
        prefetch(m, c.layers, c.transport);
        const auto done = logs.with(std::string(kWholeDone));
        ASSERT_EQ(done.size(), before + 1);
        EXPECT_EQ(field_of(done.back(), "model"), c.id);
        EXPECT_EQ(index_requests(c.id + ".gguf"), c.index_requests);
        EXPECT_EQ(read_bytes(models_dir / c.id / (c.id + ".gguf")),
                  read_bytes(served / "models" / (c.id + ".gguf")));
        // Turning to the whole model must leave no shard folder behind.
        EXPECT_FALSE(fs::exists(shard_dir(c.id)));
        const std::vector<Downloading> sent = progress();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().done_bytes, m.files[0].bytes);
        EXPECT_EQ(sent.back().total_bytes, m.files[0].bytes);
    }
    // Counted over all cases together: taking the whole model instead of a share is a normal
    // outcome and is not logged as a failure.
    EXPECT_EQ(logs.count(std::string(kShareDone)), 0u);
    EXPECT_EQ(logs.count(std::string(kFailed)), 0u);
}

TEST_F(PrefetchShareTest, AnIndexWithoutLayersFetchesTheWholeModel) {
    // Zero layers: the index is served and both index requests are made, but there is nothing to
    // split among devices, so the whole file is fetched.
    const protocol::ModelSpec flat = served_model("flat", 0, 3);
    prefetch(flat, middle);
    EXPECT_EQ(index_requests("flat.gguf"), 2u);
    EXPECT_EQ(logs.count(std::string(kWholeDone)), 1u);
    EXPECT_TRUE(fs::exists(models_dir / "flat" / "flat.gguf"));
    EXPECT_FALSE(fs::exists(shard_dir("flat")));
}

TEST_F(PrefetchShareTest, AShareWithoutRoomOnDiskFetchesNothing) {
    // A volume of 10^12 bytes with 10^6 free, too little for the share to be accepted.
    volume.set(1'000'000'000'000, 1'000'000);
    prefetch(model, middle);
    const auto failed = logs.with(std::string(kFailed));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(field_of(failed[0], "model"), "m");
    EXPECT_NE(failed[0].find("not enough disk for the model"), std::string::npos) << failed[0];
    // The room is checked before the first tensor is requested, so neither a download, nor a shard
    // folder, nor even the opening progress event appears.
    EXPECT_EQ(file_requests("m.gguf"), 0u);
    EXPECT_FALSE(fs::exists(shard_dir("m")));
    EXPECT_TRUE(progress().empty());
    EXPECT_EQ(logs.count(std::string(kShareDone)), 0u);
    // A share that does not fit must not lead to the whole model, which would need still more
    // room.
    EXPECT_EQ(logs.count(std::string(kWholeDone)), 0u);
    // The store recorded the shortage, and removed nothing for it.
    EXPECT_TRUE(models::read_disk_shortage(*store));
}

TEST_F(PrefetchShareTest, AWholeModelPrefetchGivesTheStoreUpToARoleStart) {
    // The prefetch here has to stay unfinished while the test goes on, so it runs as a task on a
    // runtime of its own and not through the blocking prefetch() helper.
    auto built = runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 8});
    ASSERT_TRUE(built);
    runtime::Runtime& rt = *built;

    // A download that sends a little and then nothing more.
    protocol::ModelSpec stuck = served_model("stuck", 2, 4);
    const std::string stuck_path = "/f/hang=1000/models/stuck.gguf";
    stuck.files[0].urls = {server->url(stuck_path)};
    runtime::TaskHandle task = runtime::spawn_task(
        rt.make_executor(), prefetch_role(stuck, std::nullopt, events.sender, 5, session()),
        "prefetch");
    // Waits until the server has seen the request. Otherwise the role's fetch could come first and
    // find no background download to displace.
    ASSERT_TRUE(velnor::testing::wait_until([&] { return server->count(stuck_path) > 0; }, 30s));

    // A role start's fetch of another model takes the store at once.
    const protocol::ModelSpec other = served_model("other", 2, 5);
    // The other download can never finish by itself in this time, so success within 30 s means
    // that the role's fetch did not have to wait for it.
    auto fetched = velnor::testing::wait_on(
        rt, models::ensure_model_file(store, other, models::ProgressReporter{}), 30s);
    EXPECT_TRUE(fetched) << models::display(fetched.error());
    // The prefetch has given way without ending: it is neither finished nor logged as failed, and
    // stays ready to go on later.
    EXPECT_FALSE(task.is_finished());
    EXPECT_EQ(logs.count("A role needs the model store; the background fetch waits its turn"), 1u);
    EXPECT_EQ(logs.count(std::string(kFailed)), 0u);
    // The task would otherwise keep at a download that hangs, so the test stops it.
    task.abort();
}

}  // namespace
}  // namespace velnor::node::pool
