// The worker role: the share check, where the share's tensors come from
// (the signed shard indexes on the mirror, the whole model on disk, or the
// head over the link), the engine's tensor cache cleared of files that do
// not match their names, then the RPC server engine and its port.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "pool/engine/files.hpp"
#include "pool/engine/process.hpp"
#include "pool/engine/readiness.hpp"
#include "pool/models/copies.hpp"
#include "pool/models/ensure.hpp"
#include "pool/models/fetch_error.hpp"
#include "pool/models/hashing.hpp"
#include "pool/models/shortage.hpp"
#include "pool/models/store.hpp"
#include "pool/node/lending_state.hpp"
#include "pool/roles/fetch_after_serving.hpp"
#include "pool/roles/layer_plan.hpp"
#include "pool/roles/role_parts.hpp"
#include "pool/roles/shard_index_fetch.hpp"
#include "pool/roles/start_plan.hpp"
#include "pool/seed/range_fetch.hpp"
#include "pool/seed/rpc_index.hpp"
#include "pool/seed/seeding.hpp"
#include "pool/seed/share_fetch.hpp"
#include "pool/session/assignment_state.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"

namespace velnor::node::pool::roles {

namespace {

namespace fs = std::filesystem;

// What a route leaves for the engine start: the footing, and the seeding
// context of a share whose tensors have an index (none otherwise).
struct Route {
    Footing footing = Footing::OverLink;
    std::shared_ptr<const seed::SeedContext> seeder;
};

using RouteOutcome = Result<Route, std::string>;

boost::asio::awaitable<std::uint64_t> missing_bytes(std::shared_ptr<models::ModelStore> store,
                                                    protocol::ModelSpec model) {
    auto job = [store, model] { return models::model_files_available(*store, model).missing; };
    co_return co_await runtime::run_blocking(job);
}

boost::asio::awaitable<bool> make_room(std::shared_ptr<models::ModelStore> store,
                                       protocol::ModelSpec model, bool may_remove) {
    auto job = [store, model, may_remove] {
        return models::make_room_for_model(*store, model, may_remove);
    };
    co_return co_await runtime::run_blocking(job);
}

boost::asio::awaitable<void> remove_unused(std::shared_ptr<models::ModelStore> store,
                                           std::string keep) {
    auto job = [store, keep] { (void)models::remove_unused_models(*store, keep); };
    co_await runtime::run_blocking(job);
}

boost::asio::awaitable<void> clear_tensor_cache(fs::path rpc_cache, std::string model_id) {
    auto job = [rpc_cache, model_id] {
        (void)engine::clear_tensor_cache_for_model(rpc_cache, model_id);
    };
    co_await runtime::run_blocking(job);
}

// The disk has no room for the model: the share comes from the head over
// the link, and the hub hears that the node would take the model if it had
// the room.
boost::asio::awaitable<void> give_up_disk(const RoleStart& s, std::uint64_t missing) {
    SessionContext& sctx = *s.sctx;
    LOG_WARN(kSessionLogTarget, "No room on disk for the model; the share comes over the link",
             log::kv("model", s.assignment.model.id), log::kv("missing_gib", missing >> 30));
    models::mark_disk_need_over_link(*sctx.store);
    report_disk_short(sctx);
    co_await remove_unused(sctx.store, s.assignment.model.id);
}

void keep_seeder(SessionContext& sctx, std::uint64_t generation,
                 std::shared_ptr<const seed::SeedContext> seeder) {
    sctx.seeding.set(seed::SeedingSlot{generation, std::move(seeder)});
}

// Only this worker's tensors, from the model's source, checked against the
// signed shard indexes.
boost::asio::awaitable<RouteOutcome> mirror_route(const RoleStart& s, const WorkerStartPlan& plan,
                                                  const std::vector<ShardedFile>& indexes) {
    SessionContext& sctx = *s.sctx;
    const protocol::ModelSpec& model = s.assignment.model;
    const fs::path& rpc_cache = plan.rpc_cache;
    // The tensors of the share land in the model's folder too: the disk
    // must have room for them as for the whole model.
    bool room = true;
    if (plan.makes_room)
        room = co_await make_room(sctx.store, model, false);
    report_disk_short(sctx);
    const DiskUse use = plan_disk_use(sctx.transport, room);
    if (use.give_up_disk) {
        const std::uint64_t missing = co_await missing_bytes(sctx.store, model);
        co_await give_up_disk(s, missing);
    }
    co_await clear_tensor_cache(rpc_cache, model.id);
    if (use.footing == Footing::OverLink)
        co_return Route{Footing::OverLink, nullptr};

    auto client = std::make_shared<seed::RangeClient>();
    client->connect_timeout = std::chrono::seconds(15);
    auto share_dir = seed::shard_dir_path(sctx.store->root, model.id);
    if (!share_dir)
        co_return Err(fmt::format("model {} is not in this node's catalog", model.id));
    auto table = std::make_shared<const seed::SeedTable>(
        seed::build_seed_table(std::move(*share_dir), std::move(client), indexes, sctx.path_locks));
    LOG_INFO(kSessionLogTarget,
             "Worker share from the mirror, only the tensors this machine gets (POOL71)",
             log::kv("model", model.id));
    auto seeder = std::make_shared<const seed::SeedContext>(seed::SeedContext{
        seed::LocalTensorIndex{{}, rpc_cache}, std::move(table), sctx.path_locks});

    const auto& worker = std::get<protocol::Role::Worker>(s.assignment.role.value);
    if (auto share = plan_share_prefetch(worker, indexes)) {
        LOG_INFO(kSessionLogTarget, "Prefetching this worker's layers",
                 log::kv("layers", share->layers.size()),
                 log::kv("tensors", share->tensors.size()));
        const auto started = std::chrono::steady_clock::now();
        seed::PrefetchProgress progress = downloading_reporter(s.events, s.generation);
        auto prefetch = seed::prefetch_share_tensors(seeder, std::move(share->tensors),
                                                     std::move(progress), s.cancel);
        const auto done = co_await std::move(prefetch);
        if (!done)
            co_return Err(std::string(kRoleStartCancelled));
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
        LOG_INFO(kSessionLogTarget, "Worker layers on disk",
                 log::kv("gib", static_cast<double>(*done) / static_cast<double>(1ull << 30)),
                 log::kv("secs", secs));
    }
    co_return Route{Footing::ShareOnDisk, std::move(seeder)};
}

// The whole model on disk when it fits (never with the direct transport,
// whose engines take every tensor from the head).
boost::asio::awaitable<RouteOutcome> disk_route(const RoleStart& s, const WorkerStartPlan& plan) {
    SessionContext& sctx = *s.sctx;
    const protocol::ModelSpec& model = s.assignment.model;
    const fs::path& rpc_cache = plan.rpc_cache;
    bool room = true;
    if (plan.makes_room)
        room = co_await make_room(sctx.store, model, false);
    report_disk_short(sctx);
    const std::uint64_t missing = co_await missing_bytes(sctx.store, model);
    const DiskUse use = plan_disk_use(sctx.transport, room);
    if (use.give_up_disk)
        co_await give_up_disk(s, missing);
    co_await clear_tensor_cache(rpc_cache, model.id);
    if (use.footing == Footing::OverLink)
        co_return Route{Footing::OverLink, nullptr};

    models::ProgressReporter progress = downloading_reporter(s.events, s.generation);
    auto ensure = models::ensure_model_file(sctx.store, model, std::move(progress));
    auto fetched = co_await runtime::with_cancel(s.cancel, std::move(ensure));
    if (!fetched)
        co_return Err(std::string(kRoleStartCancelled));
    if (!*fetched)
        co_return Err(models::display(fetched->error()));
    std::vector<fs::path> files = std::move(**fetched);
    co_await remove_unused(sctx.store, model.id);
    report_disk_short(sctx);

    // Hashing a part of many gigabytes takes minutes: a stop of the role, or
    // of the whole runtime, ends it within one read buffer.
    auto stop = models::make_stop_flag();
    models::RaiseOnExit raise(stop);
    auto index_job = [files, rpc_cache, stop](std::stop_token shutting_down) {
        std::stop_callback stop_at_shutdown(shutting_down, [stop] { stop->store(true); });
        return seed::index_local_parts(files, rpc_cache, stop.get());
    };
    std::optional<std::optional<Result<seed::LocalTensorIndex, platform::IoError>>> indexed;
    try {
        auto indexing = runtime::run_blocking(std::move(index_job));
        indexed.emplace(co_await runtime::with_cancel(s.cancel, std::move(indexing)));
    } catch (const std::exception& e) {
        co_return Err(std::string(e.what()));
    }
    if (!*indexed)
        co_return Err(std::string(kRoleStartCancelled));
    Result<seed::LocalTensorIndex, platform::IoError>& index = **indexed;
    if (!index) {
        LOG_WARN(kSessionLogTarget, "No tensor index; the share comes over the link",
                 log::kv("error", platform::display(index.error())));
        co_return Route{Footing::ShareOnDisk, nullptr};
    }
    co_return Route{Footing::ShareOnDisk,
                    std::make_shared<const seed::SeedContext>(
                        seed::SeedContext{std::move(*index), nullptr, sctx.path_locks})};
}

// The engine loads a cached tensor by its name alone, so a file there whose
// bytes do not match its name (or the length the share's indexes list) goes
// before the engine starts.
boost::asio::awaitable<Status<std::string>> check_cache(const RoleStart& s, fs::path rpc_cache,
                                                        engine::CachedTensorLengths lengths) {
    auto stop = models::make_stop_flag();
    models::RaiseOnExit raise(stop);
    auto check_job = [rpc_cache, lengths = std::move(lengths),
                      stop](std::stop_token shutting_down) {
        std::stop_callback stop_at_shutdown(shutting_down, [stop] { stop->store(true); });
        return engine::check_tensor_cache(rpc_cache, lengths, stop.get());
    };
    std::optional<std::optional<Result<engine::CacheCheck, platform::IoError>>> checked;
    try {
        auto checking = runtime::run_blocking(std::move(check_job));
        checked.emplace(co_await runtime::with_cancel(s.cancel, std::move(checking)));
    } catch (const std::exception& e) {
        co_return Err(std::string(e.what()));
    }
    if (!*checked)
        co_return Err(std::string(kRoleStartCancelled));
    const Result<engine::CacheCheck, platform::IoError>& removed = **checked;
    if (!removed)
        co_return Err(platform::display(removed.error()));
    if (removed->files > 0)
        LOG_INFO(kSessionLogTarget, "Removed tensor cache files that do not match their names",
                 log::kv("files", removed->files), log::kv("bytes", removed->bytes));
    co_return Ok{};
}

std::optional<std::uint32_t> logical_processors() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// Whether another program holds the port: the RPC server then ends at once
// with status 0 while its port answers, which would pass for ready.
bool port_taken(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec)
        return false;  // the engine says what it makes of the host
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    const boost::asio::ip::tcp::endpoint endpoint(address, port);
    if (probe.open(endpoint.protocol(), ec))
        return false;
    (void)probe.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    (void)probe.bind(endpoint, ec);
    return ec == boost::asio::error::address_in_use;
}

// The RPC server with the share, and its port open.
boost::asio::awaitable<RoleOutcome> start_worker_engine(const RoleStart& s, Footing footing,
                                                        const fs::path& cache) {
    SessionContext& sctx = *s.sctx;
    const auto& worker = std::get<protocol::Role::Worker>(s.assignment.role.value);
    // The waits before this one are not all raced with the cancellation: a
    // stop that came during them must not start an engine.
    if (s.cancel.is_cancelled())
        co_return cancelled_outcome();
    send_engine_state(s.events, s.generation, {protocol::EngineState::Starting{}});

    const WorkerEnginePlan plan = plan_worker_engine({
        .worker = worker,
        .generation = s.generation,
        .transport = sctx.transport,
        .rpc_host = sctx.rpc_host.get(),
        .rpc_port = sctx.rpc_port,
        .device = s.device,
        .logical_processors = logical_processors(),
        .footing = footing,
        .cache = cache,
        .logs_dir = s.logs_dir,
        .program = sctx.engines->rpc_server,
    });
    if (plan.ram_split)
        LOG_INFO(kSessionLogTarget, "Worker share on the GPU and in system RAM",
                 log::kv("gpu_gib", plan.ram_split->gpu_gib),
                 log::kv("ram_gib", plan.ram_split->ram_gib));
    if (port_taken(plan.host, plan.port))
        co_return Err(fmt::format("RPC port {} is in use by another program", plan.port));
    auto spawned = co_await engine::spawn_engine(plan.spawn);
    if (!spawned)
        co_return Err(std::move(spawned.error()));
    engine::EngineHandle handle = std::move(*spawned);

    if (sctx.direct)
        gate_for_head(sctx, *sctx.direct, s.generation,
                      gate_head_peer(worker, s.generation, sctx.worker_head.get()));
    std::optional<runtime::TaskHandle> fetching;
    if (plan.fetch_after_serving)
        fetching = spawn_fetch_after_serving(co_await boost::asio::this_coro::executor, sctx,
                                             s.assignment.model, s.cancel);

    auto listening = engine::wait_port_open(handle, plan.address, kReadinessLimit);
    auto open = co_await runtime::with_cancel(s.cancel, std::move(listening));
    if (!open) {
        co_await engine::stop_engine(std::move(handle));
        co_return cancelled_outcome();
    }
    if (!*open)
        co_return Err(std::move(open->error()));  // the handle goes, and stops the engine
    co_return RunningRole{std::move(handle), {}, nullptr, std::move(fetching)};
}

}  // namespace

boost::asio::awaitable<RoleOutcome> start_worker_role(RoleStart s) {
    SessionContext& sctx = *s.sctx;
    const auto& worker = std::get<protocol::Role::Worker>(s.assignment.role.value);
    if (auto fits = check_worker_parts(worker.mem_limit_bytes, worker.ram_bytes, s.budget,
                                       ram_budget_bytes(*sctx.ctx));
        !fits)
        co_return Err(std::move(fits.error()));
    if (!sctx.store)
        co_return Err(std::string("the model store is not open"));

    const std::uint64_t missing = co_await missing_bytes(sctx.store, s.assignment.model);
    const WorkerStartPlan plan = plan_worker_start(missing, sctx.transport, sctx.ctx->state_dir);
    const fs::path& rpc_cache = plan.rpc_cache;
    std::optional<RouteOutcome> route;
    if (plan.route == WorkerRoute::Mirror) {
        auto fetch = fetch_shard_index(s.assignment.model, sctx.shard_source);
        auto indexes = co_await std::move(fetch);
        if (indexes)
            route.emplace(co_await mirror_route(s, plan, *indexes));
    }
    if (!route)
        route.emplace(co_await disk_route(s, plan));
    if (!*route)
        co_return Err(std::move(route->error()));
    if (s.cancel.is_cancelled())
        co_return cancelled_outcome();
    engine::CachedTensorLengths lengths;
    if ((*route)->seeder)
        lengths = seed::seedable_tensor_lengths(*(*route)->seeder);
    if (auto checked = co_await check_cache(s, rpc_cache, std::move(lengths)); !checked)
        co_return Err(std::move(checked.error()));
    if ((*route)->seeder)
        keep_seeder(sctx, s.generation, (*route)->seeder);
    co_return co_await start_worker_engine(s, (*route)->footing, plan.cache);
}

}  // namespace velnor::node::pool::roles
