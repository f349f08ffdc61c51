#include "pool/run.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "pool/context.hpp"
#include "pool/engine/binaries.hpp"
#include "pool/engine/files.hpp"
#include "pool/host.hpp"
#include "pool/local_api.hpp"
#include "pool/memory.hpp"
#include "pool/models/disk_budget.hpp"
#include "pool/models/report.hpp"
#include "pool/models/store.hpp"
#include "pool/node_lock.hpp"
#include "pool/power.hpp"
#include "pool/session/session.hpp"
#include "pool/settings.hpp"
#include "pool/state_dir.hpp"
#include "pool/task.hpp"
#include "pool/telemetry.hpp"
#include "protocol/catalog.hpp"
#include "protocol/identity.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kP2pTarget = "velnor_node::pool::p2p";

std::string transport_debug(config::PoolTransport t) {
    return t == config::PoolTransport::direct ? "Direct" : "Relay";
}

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

}  // namespace

boost::asio::awaitable<Status<AppError>> run_pool_node(const config::NodeConfig& cfg,
                                                       runtime::CancellationToken shutdown,
                                                       PoolRunTiming timing) {
    const fs::path state_dir = cfg.pool.state_dir ? *cfg.pool.state_dir : default_state_dir();

    // 1. State folder.
    auto logs = ensure_logs_dir(state_dir);
    if (!logs)
        co_return Err(AppError(std::move(logs.error())));
    {
        std::error_code ec;
        fs::create_directories(state_dir, ec);
        if (ec)
            co_return Err(AppError(platform::io_error_from_code(ec)));
    }

    // 2. The lock, held until the very end of the run.
    const bool restarted = platform::env_text("VELNOR_RESTARTED").has_value() ||
                           std::getenv("VELNOR_RESTARTED") != nullptr;
    auto lock =
        co_await acquire_node_lock(state_dir, node_lock_attempts(restarted), timing.lock_retry);
    if (!lock)
        co_return Err(AppError(std::move(lock.error())));
    platform::LockFile node_lock = std::move(*lock);

    // 3. Identity.
    auto identity = load_or_create_identity(state_dir);
    if (!identity)
        co_return Err(AppError(std::move(identity.error())));
    const std::string node_id = protocol::node_id_hex(*identity);

    // 4. Settings.
    Settings settings = load_settings(state_dir, default_settings(cfg.pool));
    if (apply_cli_lending(settings, cfg.pool)) {
        auto saved = save_settings(state_dir, settings);
        if (!saved)
            co_return Err(AppError(std::move(saved.error())));
    }

    // 5, 6. Leftover engines, engines and the machine.
    engine::kill_leftover_engines(*logs);
    std::optional<engine::EngineBinaries> engines;
    {
        // Pinned engines are hashed: blocking work.
        std::optional<std::string> engine_dir;
        if (cfg.pool.engine_dir)
            engine_dir = cfg.pool.engine_dir->string();
        auto resolve = [engine_dir] { return engine::resolve_engines(engine_dir); };
        auto found = co_await runtime::run_blocking(resolve);
        if (found)
            engines = std::move(*found);
        else
            LOG_WARN(kPoolLogTarget, "Engine binaries missing; this node can spend but not lend",
                     log::kv("error", found.error()));
    }
    // Tools are named before the co_await: g++ 12 destroys a temporary
    // aggregate built in the awaiting statement twice.
    const ProbeTools tools{};
    protocol::Machine machine = co_await probe_machine(tools);

    // 7. The device probe.
    std::optional<EngineDevice> device;
    if (engines) {
        auto devices = co_await probe_engine_devices(engines->llama_server, tools);
        device = first_gpu_device(std::move(devices));
        if (!device)
            LOG_ERROR(kPoolLogTarget,
                      "The engine lists no device: it does not start here or sees no GPU; this "
                      "node will not head a copy",
                      log::kv("engine", engines->llama_server.path.string()));
    }
    // 9. A GPU the engine sees makes this a CUDA machine.
    machine = with_engine_device(std::move(machine), device);

    // 10, 11. Hub address and the watch channels.
    const std::string hub_url = trim_trailing_slashes(cfg.coordinator_url);
    auto read_power = [] { return read_power_source(); };
    PowerState power{};
    try {
        power = co_await runtime::run_blocking(read_power);
    } catch (const std::exception&) {
        power = PowerState{};
    }
    auto [settings_tx, settings_rx] = runtime::make_watch<Settings>(settings);
    auto [power_tx, power_rx] = runtime::make_watch<PowerState>(power);
    auto [pressure_tx, pressure_rx] = runtime::make_watch<bool>(false);

    // 12, 13. The wallet and the context.
    PoolContextInit init{
        .machine = machine,
        .name = cfg.name,
        .hub_url = hub_url,
        .state_dir = state_dir,
        .identity = *identity,
        .settings = settings_tx,
        .power = power_tx,
        .memory_pressure = pressure_tx,
        .shutdown = shutdown,
        .wallet = cfg.pool.wallet ? cfg.pool.wallet : read_saved_wallet(state_dir),
        .start_free_ram = available_ram_bytes(),
        .set_disk_pct_limit = models::set_disk_pct_limit,
    };
    auto ctx = make_pool_context(std::move(init));

    // 14.
    const auto paused = pause_reason(*ctx);
    LOG_INFO(kPoolLogTarget, "Pool node starting", log::kv("version", build::version_text()),
             log::kv("node", short_id(node_id)),
             log::kv("accelerator", protocol::debug_text(machine.accelerator)),
             log::kv("device", device ? device->name : std::string("none")),
             log::kv("ram_gib", machine.total_ram_bytes >> 30),
             log::kv("lending", settings.lending),
             log::kv("pause_on_battery", settings.pause_on_battery),
             log::kv("pause_on_low_power", settings.pause_on_low_power),
             log::kv("paused", paused ? std::string(*paused) : std::string("no")),
             log::kv("budget_gib", static_cast<double>(lending_budget_bytes(*ctx)) /
                                       static_cast<double>(std::uint64_t{1} << 30)),
             log::kv("transport", transport_debug(cfg.pool.transport)));

    // 15, 16. Catalog and the start instant.
    auto catalog = protocol::load_catalog_from_environment();
    if (!catalog)
        co_return Err(AppError(std::move(catalog.error())));
    mark_pool_start();

    // 17. The store's limits, then the store itself.
    models::set_max_disk_gb(cfg.pool.max_disk_gb);
    models::set_known_models(*catalog);
    models::set_disk_pct_limit(settings.disk_pct);
    auto open_store = [dir = models_dir(state_dir), files = cfg.pool.model_files] {
        return models::open_model_store(dir, files);
    };
    auto store = co_await runtime::run_blocking(open_store);
    if (!store)
        co_return Err(AppError(std::move(store.error())));
    (*store)->own_sources_only = cfg.pool.own_sources_only;

    // 18. Long-lived tasks.
    const auto executor = co_await boost::asio::this_coro::executor;
    TaskHandle local_api = spawn_task(
        executor, serve_local_api(ctx, cfg.pool.local_api_port, shutdown.child()), "local api");
    // No packaged install is found by this build: no updater runs.
    const PowerWatchTiming power_timing{};
    const MemoryWatchTiming memory_timing{};
    spawn_task(executor, power_watch_loop(ctx, shutdown.child(), power_timing), "power watch");
    spawn_task(executor, memory_watch_loop(ctx, shutdown.child(), memory_timing), "memory watch");

    // 19. Direct links. This build has no QUIC endpoint: links go through
    // the hub.
    if (cfg.pool.transport == config::PoolTransport::relay) {
        auto key = load_or_create_p2p_key(state_dir / "p2p.key");
        if (!key)
            LOG_WARN(kP2pTarget, "No p2p key; direct links off",
                     log::kv("error", platform::display(key.error())));
        else
            LOG_WARN(kP2pTarget, "Could not bind the p2p endpoint; direct links off",
                     log::kv("error", std::string("no QUIC endpoint in this build")));
    }

    // 20.
    SessionContextInit sinit;
    sinit.engines = engines;
    if (device)
        sinit.device = device->name;
    sinit.advertise_host = cfg.pool.advertise_host;
    sinit.ctx = ctx;
    sinit.catalog = std::move(*catalog);
    sinit.store = std::move(*store);
    sinit.rpc_port = cfg.pool.rpc_port;
    sinit.head_port = cfg.pool.head_port;
    sinit.transport = cfg.pool.transport;
    auto sctx = make_session_context(std::move(sinit));

    // The build's hub key and the silence limit reach the sessions from here.
    SessionOptions session_options{.hub_order_key = std::string(build::hub_order_key()),
                                   .backoff = timing.backoff};
    session_options.timing.silence = pong_secs_from(platform::env_text("VELNOR_POOL_PONG_SECS"));
    co_await run_session_loop(sctx, shutdown, std::move(session_options));

    // Shutdown, in order. A role parked between sessions must not outlive
    // the node: stop it and wait for its engine.
    co_await stop_parked_role(*sctx);
    sctx.reset();
    try {
        co_await local_api.join();
    } catch (const std::exception&) {
    }
    Status<AppError> result = Ok{};
    if (auto build = take_pending_build(ctx->updates)) {
        // No updater exists yet, so nothing ever sets a pending build; a
        // build that cannot be started must not end as success.
        const std::string error = "no updater in this build";
        LOG_WARN(kPoolLogTarget, "Could not start the new build", log::kv("exe", build->string()),
                 log::kv("error", error));
        result = Err(
            AppError(fmt::format("could not start the new build {}: {}", build->string(), error)));
    }
    ctx.reset();
    node_lock.release();
    co_return result;
}

}  // namespace velnor::node::pool
