/*
 * Downloads a model, or just one worker's tensors of it, before the role that needs them is
 * assigned. begin_prefetch vets the order and puts a task into the session's single prefetch slot;
 * the task runs prefetch_role, which chooses between the two fetches. The share path first plans
 * from the shard indexes and falls back to the whole model only when no plan can be made. Progress
 * goes out as engine events, while failures of the fetch are only logged, because the role fetches
 * again by itself.
 */
#include "pool/roles/prefetch.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "pool/models/copies.hpp"
#include "pool/models/ensure.hpp"
#include "pool/models/shortage.hpp"
#include "pool/roles/layer_plan.hpp"
#include "pool/roles/shard_index_fetch.hpp"
#include "pool/seed/range_fetch.hpp"
#include "pool/seed/seeding.hpp"
#include "pool/seed/shard_index.hpp"
#include "pool/seed/share_fetch.hpp"
#include "pool/session/assignment_state.hpp"
#include "runtime/blocking.hpp"
#include "runtime/boundary.hpp"

namespace velnor::node::pool {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kShareConnectTimeout{15'000};
constexpr double kGib = 1024.0 * 1024.0 * 1024.0;
// The error of a share for which the model's volume has no room.
constexpr std::string_view kNoRoomText = "not enough disk for the model";

// Both fetch paths report through here, so a listener sees the same Downloading event whether
// `total` covers the model or a share.
void send_progress(const EventSender& events, std::uint64_t generation, std::uint64_t done,
                   std::uint64_t total) {
    events.send(RoleEvent{RoleEvent::Engine{
        generation, protocol::EngineState{protocol::EngineState::Downloading{done, total}}, 0}});
}

// Parameters are taken by value because the task outlives the call that started it. The outcome
// goes to the log alone.
boost::asio::awaitable<void> fetch_whole_model(protocol::ModelSpec model, EventSender events,
                                               std::uint64_t generation,
                                               std::shared_ptr<models::ModelStore> store) {
    // Generation 0 is no real copy: it never removes another model.
    auto make_room = [store, model, may_remove = generation != 0] {
        return models::make_room_for_model(*store, model, may_remove);
    };
    // The fetch below finds out whether there is room after all.
    auto making_room = runtime::run_blocking(make_room);
    // An exception from making room is caught here, so it cannot end the prefetch before the
    // download has been tried.
    co_await runtime::caught_at_boundary(kSessionLogTarget, "making room for the model",
                                         std::move(making_room));
    models::ProgressReporter progress = [events, generation](std::uint64_t done,
                                                             std::uint64_t total) {
        send_progress(events, generation, done, total);
    };
    // Background priority: a role start that needs the store meanwhile takes
    // it first; this fetch queues again behind it.
    auto fetching = models::ensure_model_file(store, model, std::move(progress),
                                              models::FetchPriority::Background);
    auto fetched = co_await std::move(fetching);
    if (fetched) {
        LOG_INFO(kSessionLogTarget, "Model fetched ahead of the head's role",
                 log::kv("model", model.id));
    } else {
        LOG_WARN(kSessionLogTarget, "Prefetch failed; the role will fetch again",
                 log::kv("model", model.id), log::kv("error", models::display(fetched.error())));
    }
}

// The worker's share as planned from the model's signed shard indexes.
struct SharePlan {
    // Holds the table of the model's tensors and the path locks; `hashes` names those to fetch.
    std::shared_ptr<const seed::SeedContext> seeder;
    // Can be empty, when the split puts no layers on this worker's devices, and can hold
    // duplicates.
    std::vector<std::uint64_t> hashes;
};

// Nothing when the share cannot be planned: no indexes, no layers in them,
// no client, or a model id that names no folder.
boost::asio::awaitable<std::optional<SharePlan>> plan_worker_share(
    const protocol::ModelSpec& model, const protocol::WorkerLayers& layers,
    const models::ModelStore& store, seed::ShardIndexSource source,
    std::shared_ptr<seed::PathLocks> locks) {
    auto index_fetch = roles::fetch_shard_index(model, std::move(source));
    std::optional<std::vector<roles::ShardedFile>> indexes = co_await std::move(index_fetch);
    if (!indexes)
        co_return std::nullopt;
    // One past the last block, which is also the number of the output layer. With 32 blocks, 0 to
    // 31 are blocks and 32 is the output, so the same value serves as n for worker_layers and as
    // output_layer for share_tensor_hashes.
    const std::optional<std::uint32_t> count = roles::layer_count(*indexes);
    if (!count)
        co_return std::nullopt;
    // The model id becomes part of a path, so an id that yields no folder ends the planning before
    // a client is made or a table built.
    const std::optional<fs::path> shard_dir = seed::shard_dir_path(store.root, model.id);
    if (!shard_dir)
        co_return std::nullopt;
    // Connecting gives up after 15 s; a whole tensor may take as long as it
    // takes.
    auto client = std::make_shared<seed::RangeClient>();
    client->connect_timeout = kShareConnectTimeout;
    const std::vector<std::uint32_t> wanted =
        roles::worker_layers(layers.split_bytes, *count, layers.first_device, layers.devices);
    SharePlan plan;
    plan.hashes = roles::share_tensor_hashes(wanted, *count, *indexes);
    // Filled while still mutable, then stored in the plan as a pointer to const.
    auto seeder = std::make_shared<seed::SeedContext>();
    // `locks` is copied here and moved only in the next statement; the other way round, the table
    // would be built with a null pointer. Both use the session's own lock set, so they agree with
    // its other users on who holds a path.
    seeder->table = std::make_shared<const seed::SeedTable>(
        seed::build_seed_table(*shard_dir, std::move(client), *indexes, locks));
    seeder->locks = std::move(locks);
    plan.seeder = std::move(seeder);
    co_return plan;
}

// Fetches the planned tensors into the model's shard folder, when the
// model's volume has room for it (the shortage is recorded otherwise).
boost::asio::awaitable<void> fetch_worker_share(protocol::ModelSpec model, SharePlan plan,
                                                EventSender events, std::uint64_t generation,
                                                std::shared_ptr<models::ModelStore> store) {
    // The share is part of the model: it takes the same room check as the
    // whole model, but never removes another model for it.
    auto make_room = [store, model] { return models::make_room_for_model(*store, model, false); };
    auto checking = runtime::run_blocking(make_room);
    // Three results are possible: room, no room, or empty after an exception. Only a definite "no
    // room" stops the share; the empty case goes on as if there were room.
    const std::optional<bool> checked = co_await runtime::caught_at_boundary(
        kSessionLogTarget, "making room for the share", std::move(checking));
    // Unknown: the fetches find out.
    const bool room = checked.value_or(true);
    if (!room) {
        LOG_WARN(kSessionLogTarget, "Prefetch failed; the role will fetch again",
                 log::kv("model", model.id), log::kv("error", kNoRoomText));
        // Ends without trying the whole model, which would need at least as much of the same
        // volume.
        co_return;
    }
    seed::PrefetchProgress progress = [events, generation](std::uint64_t done,
                                                           std::uint64_t total) {
        send_progress(events, generation, done, total);
    };
    // The token is new and no one else holds it, so the fetch is not cancelled through it. A
    // prefetch is ended by aborting its task, as begin_prefetch does.
    auto fetching = seed::prefetch_share_tensors(std::move(plan.seeder), std::move(plan.hashes),
                                                 std::move(progress), runtime::CancellationToken());
    const std::optional<std::uint64_t> done = co_await std::move(fetching);
    // An empty result is logged as 0. For example, 1610612736 bytes come out as 1.5.
    const double gib = static_cast<double>(done.value_or(0)) / kGib;
    LOG_INFO(kSessionLogTarget, "Worker share fetched ahead", log::kv("model", model.id),
             log::kv("generation", generation), log::kv("gib", gib));
}

}  // namespace

PrefetchPlan choose_prefetch_plan(const std::optional<protocol::WorkerLayers>& layers,
                                  config::PoolTransport transport, std::uint64_t missing_bytes) {
    // Device 0 belongs to the head, which needs the complete model on disk; without layers there
    // is nothing to narrow the fetch by.
    if (!layers || layers->first_device == 0)
        return PrefetchPlan::WholeModel;
    if (transport != config::PoolTransport::relay)
        return PrefetchPlan::WholeModel;
    // For example, on relay with first device 1, 5 missing bytes give the worker's share and 0
    // missing bytes give the whole model, whose files are then already there.
    if (missing_bytes == 0)
        return PrefetchPlan::WholeModel;
    return PrefetchPlan::WorkerShare;
}

// Returns quietly without a store, as there is nowhere to put the files.
boost::asio::awaitable<void> prefetch_role(protocol::ModelSpec model,
                                           std::optional<protocol::WorkerLayers> layers,
                                           EventSender events, std::uint64_t generation,
                                           std::shared_ptr<SessionContext> sctx) {
    std::shared_ptr<models::ModelStore> store = sctx->store;
    if (!store)
        co_return;
    const config::PoolTransport transport = sctx->transport;
    seed::ShardIndexSource source = sctx->shard_source;
    std::shared_ptr<seed::PathLocks> locks = sctx->path_locks;
    // What is needed later has been copied out above. The session context holds the slot with this
    // very task, so keeping the pointer would let a long download keep the context alive.
    sctx.reset();
    std::uint64_t missing = 0;
    // The disk is looked at only when the answer can change the choice. The condition mirrors the
    // first two tests of choose_prefetch_plan and must stay in step with them: where it is false,
    // `missing` stays 0, which means the whole model.
    if (layers && layers->first_device != 0 && transport == config::PoolTransport::relay) {
        auto check = [store, model] { return models::model_files_available(*store, model); };
        missing = (co_await runtime::run_blocking(check)).missing;
    }
    if (choose_prefetch_plan(layers, transport, missing) == PrefetchPlan::WorkerShare) {
        // Planning borrows the model, the layers and the store by reference, and this frame holds
        // them until it is done. They are not moved from, so the whole-model path below can still
        // use them when no plan comes back.
        auto planning =
            plan_worker_share(model, *layers, *store, std::move(source), std::move(locks));
        std::optional<SharePlan> plan = co_await std::move(planning);
        // Once planned, the share never falls back to the whole model.
        if (plan) {
            auto share = fetch_worker_share(std::move(model), std::move(*plan), std::move(events),
                                            generation, std::move(store));
            co_await std::move(share);
            co_return;
        }
    }
    auto whole =
        fetch_whole_model(std::move(model), std::move(events), generation, std::move(store));
    co_await std::move(whole);
}

void begin_prefetch(const boost::asio::any_io_executor& executor,
                    const std::shared_ptr<SessionContext>& sctx, std::uint64_t generation,
                    const protocol::ModelSpec& model, std::optional<protocol::WorkerLayers> layers,
                    EventSender events) {
    const protocol::ModelSpec* known = protocol::find_model(sctx->catalog, model.id);
    // Checked before the slot is touched, so an order that is ignored does not disturb a prefetch
    // already running.
    if (known == nullptr || !protocol::same_model_files(*known, model)) {
        LOG_WARN(kSessionLogTarget, "Prefetch of a model this node does not know; ignored",
                 log::kv("model", model.id));
        return;
    }
    // The catalog's file list carries the download addresses.
    protocol::ModelSpec wanted = model;
    wanted.files = known->files;
    // Looking at the slot, aborting the old task and storing the new one happen within one write
    // access, so two orders arriving together cannot both start a download.
    sctx->prefetch.write([&](std::optional<PrefetchTask>& running) {
        // Only the model id is compared. A repeat with another generation or other layers leaves
        // the running task as it is, and its progress keeps the generation it started with. A
        // finished task does not block a new one.
        if (running && running->model_id == model.id && !running->task.is_finished())
            return;
        if (running) {
            // The abort is not waited for; the slot is emptied and refilled straight away.
            running->task.abort();
            running.reset();
        }
        LOG_INFO(kSessionLogTarget, "Head of a forming copy: fetching the model now",
                 log::kv("generation", generation), log::kv("model", model.id));
        // Calling the coroutine only creates it; its body starts once spawn_task has it. It gets
        // its own reference to the session, which it drops early.
        auto body = prefetch_role(std::move(wanted), std::move(layers), std::move(events),
                                  generation, sctx);
        running =
            PrefetchTask{model.id, runtime::spawn_task(executor, std::move(body), "prefetch")};
    });
}

}  // namespace velnor::node::pool
