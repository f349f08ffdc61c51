/*
 * Runs a pool node from start-up to shutdown. run_pool_node prepares the state folder, takes the
 * node lock, and only then loads identity and settings, finds the engines and probes the machine.
 * Those results go into one shared PoolContext, which the session loop, the local API, the updater
 * and the power and memory watches all work from. Once the model store is open it starts the
 * background tasks and direct links, then stays in the session loop. Shutdown goes in a fixed
 * order: parked role, background tasks, direct endpoint, context, a pending new build, and the
 * lock last.
 */
#include "pool/run.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/build_settings.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/sysinfo.hpp"
#include "base/text.hpp"
#include "pool/dispatch/direct_accept.hpp"
#include "pool/engine/binaries.hpp"
#include "pool/engine/files.hpp"
#include "pool/head/engine_client.hpp"
#include "pool/host/host.hpp"
#include "pool/host/memory.hpp"
#include "pool/host/power.hpp"
#include "pool/local_api/server.hpp"
#include "pool/models/disk_budget.hpp"
#include "pool/models/report.hpp"
#include "pool/models/store.hpp"
#include "pool/node/lending_state.hpp"
#include "pool/node/settings.hpp"
#include "pool/node/state_dir.hpp"
#include "pool/node/wallet.hpp"
#include "pool/node_lock.hpp"
#include "pool/p2p/p2p_node.hpp"
#include "pool/p2p/relay.hpp"
#include "pool/quic/endpoint.hpp"
#include "pool/roles/start_role.hpp"
#include "pool/session/session.hpp"
#include "pool/session/session_context.hpp"
#include "pool/updates/install.hpp"
#include "pool/updates/restart.hpp"
#include "pool/updates/source_update.hpp"
#include "pool/updates/update_loop.hpp"
#include "protocol/catalog.hpp"
#include "protocol/identity.hpp"
#include "runtime/blocking.hpp"
#include "runtime/boundary.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;

namespace {

// Direct-link messages go out under their own log target, so they can be filtered apart from the
// rest of the pool's log.
constexpr std::string_view kP2pTarget = "velnor_node::pool::p2p";

// Used for the start-up log alone. Any value other than direct prints as "Relay".
std::string transport_debug(config::PoolTransport t) {
    return t == config::PoolTransport::direct ? "Direct" : "Relay";
}

// The state folder with its logs folder; the logs folder is handed back.
Result<fs::path, platform::IoError> prepare_state_dir(const fs::path& state_dir) {
    auto logs = ensure_logs_dir(state_dir);
    if (!logs) {
        return Err(std::move(logs.error()));
    }
    // create_directories returns false without an error when the folder already exists, so only
    // the error code tells failure from "nothing to do".
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    if (ec) {
        return Err(platform::io_error_from_code(ec));
    }
    return std::move(*logs);
}

// The saved settings with the command line's choices applied. A choice given
// on the command line is saved when it changes the saved record, and also on
// a first start (no settings file yet), so that the next start without the
// flag keeps it.
Result<Settings, platform::IoError> settings_for_run(const fs::path& state_dir,
                                                     const config::NodePoolConfig& pool) {
    std::error_code ec;
    // This overload of exists does not throw: a check that fails gives false and so counts as a
    // first start. It has to run before the save below, which would create the file.
    const bool first_start = !fs::exists(settings_path(state_dir), ec);
    Settings settings = load_settings(state_dir, default_settings(pool));
    // The file is written only when apply_cli_lending reports something to keep. A failed save is
    // returned as an error and ends the start, so the node does not run with choices the next
    // start would have lost.
    if (apply_cli_lending(settings, pool, first_start)) {
        auto saved = save_settings(state_dir, settings);
        if (!saved) {
            return Err(std::move(saved.error()));
        }
    }
    return settings;
}

// The engines (pinned ones are hashed: blocking work); none when they are
// missing, which leaves a node that can spend but not lend.
boost::asio::awaitable<std::optional<engine::EngineBinaries>> find_engines(
    const config::NodePoolConfig& pool, const PoolEnvironment& env) {
    // Stays empty when the configuration names no folder; resolve_engines then gets only the
    // default folders and the search path to work with.
    std::optional<std::string> engine_dir;
    if (pool.engine_dir) {
        engine_dir = pool.engine_dir->string();
    }
    // Captures copies, so the work on the blocking pool does not reach into the caller's
    // configuration or environment.
    auto resolve = [engine_dir, path = env.path] {
        return engine::resolve_engines(engine_dir,
                                       engine::EngineSearch{engine::default_engine_dirs(), path});
    };
    auto found = co_await runtime::run_blocking(resolve);
    if (!found) {
        LOG_WARN(kPoolLogTarget, "Engine binaries missing; this node can spend but not lend",
                 log::kv("error", found.error()));
        co_return std::nullopt;
    }
    co_return std::move(*found);
}

// What probing found. The device is empty both when no engines were found and when the engine
// lists no GPU; the machine record has already been adjusted for the device by the time the pair
// is returned.
struct MachineFacts {
    protocol::Machine machine;
    std::optional<EngineDevice> device;
};

// The machine, and the GPU the engine sees (which makes it a CUDA machine).
boost::asio::awaitable<MachineFacts> probe_this_machine(
    const std::optional<engine::EngineBinaries>& engines) {
    // Tools are named before the co_await: g++ 12 destroys a temporary
    // aggregate built in the awaiting statement twice.
    const ProbeTools tools{};
    MachineFacts facts;
    facts.machine = co_await probe_machine(tools);
    // Without engines there is nothing to ask for devices, so the device stays empty and no error
    // is logged here; find_engines has already warned. With engines but no GPU, the error below is
    // logged and the start still goes on.
    if (engines) {
        auto devices = co_await probe_engine_devices(engines->llama_server, tools);
        facts.device = first_gpu_device(std::move(devices));
        if (!facts.device) {
            LOG_ERROR(kPoolLogTarget,
                      "The engine lists no device: it does not start here or sees no GPU; this "
                      "node will not head a copy",
                      log::kv("engine", engines->llama_server.path.string()));
        }
    }
    // Runs in every case, also with an empty device, so the accelerator in the machine record
    // follows what the engine sees and not just what the general probe found.
    facts.machine = with_engine_device(std::move(facts.machine), facts.device);
    co_return facts;
}

// Takes one reading before the context exists, because the context's power watch needs a starting
// value. power_watch_loop is started on that watch later. The file read runs on the blocking pool,
// and the fake file's path is captured by value for it.
boost::asio::awaitable<PowerState> first_power_reading(const PoolEnvironment& env) {
    auto read = [fake = env.fake_power_file] { return read_power_source_from(fake, "/sys"); };
    auto reading = runtime::run_blocking(read);
    // The boundary wrapper logs a failure and gives an empty optional in its place, so an
    // unreadable power source cannot end the start.
    const std::optional<PowerState> state = co_await runtime::caught_at_boundary(
        kPoolLogTarget, "reading the power source", std::move(reading));
    co_return state.value_or(PowerState{});  // a failed reading counts as normal
}

// RAM is shown in whole GiB, rounded down by the shift: 34,000,000,000 bytes >> 30 gives 31. The
// budget is divided as a floating-point number instead, so a budget below 1 GiB does not show as
// 0.
void log_pool_start(const PoolContext& ctx, const Settings& settings,
                    const std::optional<EngineDevice>& device, config::PoolTransport transport) {
    const auto paused = pause_reason(ctx);
    LOG_INFO(kPoolLogTarget, "Pool node starting", log::kv("version", build::version_text()),
             log::kv("node", protocol::short_id(ctx.node_id)),
             log::kv("accelerator", protocol::debug_text(ctx.machine.accelerator)),
             log::kv("device", device ? device->name : std::string("none")),
             log::kv("ram_gib", ctx.machine.total_ram_bytes >> 30),
             log::kv("lending", settings.lending),
             log::kv("pause_on_battery", settings.pause_on_battery),
             log::kv("pause_on_low_power", settings.pause_on_low_power),
             log::kv("paused", paused ? std::string(*paused) : std::string("no")),
             log::kv("budget_gib", static_cast<double>(lending_budget_bytes(ctx)) /
                                       static_cast<double>(std::uint64_t{1} << 30)),
             log::kv("transport", transport_debug(transport)));
}

// The model store with its limits and the models it knows, opened on the
// blocking pool.
boost::asio::awaitable<Result<std::shared_ptr<models::ModelStore>, platform::IoError>>
open_store_for_run(const config::NodePoolConfig& pool, const fs::path& state_dir,
                   const std::vector<protocol::ModelSpec>& catalog,
                   std::shared_ptr<models::StoreLimits> limits, const PoolEnvironment& env) {
    models::StoreOptions options;
    options.reverify_secs = models::reverify_interval_from(env.reverify_days);
    // The same limits object is behind the context's set_disk_pct_limit, so a percentage changed
    // while the node runs and the store's own limits stay one shared state.
    options.limits = std::move(limits);
    options.known = models::known_models(catalog);
    // Owns everything the opening needs, since it runs on another thread. The options are moved in
    // and must not be used after this statement.
    auto open_store = [dir = models_dir(state_dir), files = pool.model_files,
                       options = std::move(options)] {
        return models::open_model_store(dir, files, options);
    };
    auto store = co_await runtime::run_blocking(open_store);
    // Set after opening and before the caller gets the store, so no other part of the run sees it
    // without this choice. A failed opening skips this and is handed back as it is.
    if (store) {
        (*store)->own_sources_only = pool.own_sources_only;
    }
    co_return store;
}

// The QUIC endpoint for direct links with the relay transport, and the task
// that takes its connections. Without a key or a socket the node runs on
// hub links alone.
std::shared_ptr<p2p::P2pNode> start_direct_links(const boost::asio::any_io_executor& executor,
                                                 const config::NodeConfig& cfg,
                                                 const fs::path& state_dir) {
    // A null result means "no direct links" and is not an error: it is returned for the direct
    // transport, for a missing key and for a failed bind. Callers must check for it, as
    // run_pool_node does before closing the endpoint.
    if (cfg.pool.transport != config::PoolTransport::relay) {
        return nullptr;
    }
    auto key = load_or_create_p2p_key(state_dir / "p2p.key");
    if (!key) {
        LOG_WARN(kP2pTarget, "No p2p key; direct links off",
                 log::kv("error", platform::display(key.error())));
        return nullptr;
    }
    // The key is moved into the configuration, and the configuration into bind, so neither may be
    // read again below. The relay address is derived from the coordinator's address unless
    // p2p::relay_url_or_default falls back to its default.
    quic::EndpointConfig config{.key = std::move(key->key),
                                .alpns = {std::string(p2p::kRpcAlpn)},
                                .relay_url = p2p::relay_url_or_default(cfg.coordinator_url),
                                .limits = {}};
    auto endpoint = quic::Endpoint::bind(executor, std::move(config));
    if (!endpoint) {
        LOG_WARN(kP2pTarget, "Could not bind the p2p endpoint; direct links off",
                 log::kv("error", endpoint.error()));
        return nullptr;
    }
    // From here the endpoint belongs to the shared P2pNode. The accept task's handle is not kept,
    // so stop_background_tasks does not join it; it depends on run_pool_node closing this
    // endpoint.
    auto direct = p2p::make_p2p_node(std::move(*endpoint));
    // Ends when the endpoint closes at shutdown.
    runtime::spawn_task(executor, dispatch::p2p_accept_loop(direct), "p2p accept");
    LOG_INFO(kP2pTarget, "Direct links ready",
             log::kv("id", quic::short_id(direct->endpoint->id())));
    return direct;
}

// The tasks that live as long as the run.
struct BackgroundTasks {
    // A child of the run's shutdown token. stop_background_tasks cancels it explicitly, so these
    // tasks are told to stop even if the session loop ended for some other reason, and cancelling
    // it is separate from cancelling the whole run.
    runtime::CancellationToken stop;
    std::vector<runtime::TaskHandle> tasks;
    // The updater and its mark-good task: they watch the run's own shutdown
    // token (the updater cancels it to restart) and are not waited for past
    // their next wait.
    std::vector<runtime::TaskHandle> updaters;
};

// Accepts 1 to 600,000 ms (ten minutes). Unset, unreadable, zero or larger values give nullopt,
// and start_updater then keeps the default timings: "250" gives 250 ms, while "600001" is ignored.
std::optional<std::chrono::milliseconds> mark_good_tick(const PoolEnvironment& env) {
    if (!env.test_mark_good_tick_ms)
        return std::nullopt;
    auto ms = text::parse_u64(*env.test_mark_good_tick_ms);
    if (!ms || *ms == 0 || *ms > 600'000)
        return std::nullopt;
    return std::chrono::milliseconds(*ms);
}

// The system's list of disks, each with the test's free space when a test
// build was given one; otherwise none (the store then reads the system's).
models::DiskLister disk_lister(const PoolEnvironment& env) {
    // An empty function is the signal for "no override"; text that is not a number counts the same
    // as no setting.
    if (!env.test_disk_free_bytes)
        return {};
    const auto free = text::parse_u64(*env.test_disk_free_bytes);
    if (!free)
        return {};
    // Lists the disks afresh on each call and replaces only the free space. It is capped at the
    // disk's size, so no disk claims more free than it holds: with 100 set, a disk of 80 reports
    // 80 and a disk of 500 reports 100.
    return [free = *free] {
        std::vector<platform::DiskInfo> disks = platform::list_disks();
        for (platform::DiskInfo& disk : disks)
            disk.available_bytes = std::min(free, disk.total_bytes);
        return disks;
    };
}

// Only the mirror can be replaced through the environment. The release key comes from the build in
// both cases, so a test mirror has to serve releases that fit the built-in key.
ReleaseSource release_source(const PoolEnvironment& env) {
    return ReleaseSource{
        .mirror_prefix = env.test_release_mirror ? *env.test_release_mirror
                                                 : std::string(build::release_mirror()),
        .release_key = std::string(build::release_key()),
    };
}

// The updater that fits this install: the packaged install's loop (with its
// mark-good task), else none (this program recognises no source checkout).
std::vector<runtime::TaskHandle> start_updater(const boost::asio::any_io_executor& executor,
                                               const std::shared_ptr<PoolContext>& ctx,
                                               const PoolEnvironment& env,
                                               const runtime::CancellationToken& shutdown) {
    std::vector<runtime::TaskHandle> tasks;
    const auto exe = sysinfo::current_exe();
    // The install is recognised from where the running program lies. If its path cannot be found,
    // it counts as not installed.
    const std::optional<Install> install = exe ? read_install_layout(*exe) : std::nullopt;
    if (!install) {
        // Tried only when no packaged layout was read. A detected source build gets a single
        // source_update_loop task and no mark-good task; if nothing is detected either, the list
        // stays empty and the node runs without an updater.
        if (auto source = detect_source_build(ctx->state_dir)) {
            LOG_INFO(kPoolLogTarget, "Source build; it rebuilds itself from our signed releases",
                     log::kv("repo", source->repo.string()), log::kv("target", source->target));
            SourceUpdateSettings settings;
            settings.source = release_source(env);
            settings.running_version =
                ctx->updates.status.read([](const UpdateStatus& s) { return s.running; });
            settings.tools.home = platform::home_dir();
            tasks.push_back(
                runtime::spawn_task(executor,
                                    source_update_loop(UpdaterNode{turn_node(ctx), shutdown},
                                                       std::move(*source), std::move(settings)),
                                    "source update"));
        }
        return tasks;
    }
    LOG_INFO(kPoolLogTarget, "Headless install; self-update on",
             log::kv("root", install->root.string()), log::kv("platform", install->platform));
    // exe holds a value here, because install can only be set when it does. The folder's name goes
    // to both the update loop and the mark-good task, so the two agree on which version is
    // running.
    const std::string running_folder = version_folder_of(*exe);
    UpdateLoopSettings settings;
    settings.source = release_source(env);
    settings.running_version =
        ctx->updates.status.read([](const UpdateStatus& s) { return s.running; });
    settings.running_folder = running_folder;
    settings.first_wait = first_update_wait(env.update_first_secs);
    // The launcher starts versions by their folder's name, so `good` names
    // the folder, as `current` does.
    MarkGoodTimings mark_timings;
    // A test tick scales the whole wait, as the needed time is twelve ticks: a tick of 250 ms asks
    // for 3,000 ms. Without one, both fields keep the defaults of MarkGoodTimings.
    if (auto tick = mark_good_tick(env)) {
        mark_timings.tick = *tick;
        mark_timings.needed = *tick * 12;
    }
    // Holds the context weakly, so the mark-good task does not keep it alive after the run lets go
    // of it. Once the context is gone the answer is false, the same as for a node that is not
    // connected.
    auto is_connected = [ctx = std::weak_ptr<PoolContext>(ctx)] {
        auto held = ctx.lock();
        return held && held->engine.read([](const EngineStatus& e) { return e.connected; });
    };
    // The install is passed without a move because the mark-good task below needs it too; settings
    // is not used again and is moved.
    tasks.push_back(runtime::spawn_task(
        executor,
        node_update_loop(*install, UpdaterNode{turn_node(ctx), shutdown}, std::move(settings)),
        "update"));
    tasks.push_back(
        runtime::spawn_task(executor,
                            mark_version_good(*install, running_folder, std::move(is_connected),
                                              shutdown, mark_timings),
                            "mark good"));
    return tasks;
}

BackgroundTasks start_background_tasks(const boost::asio::any_io_executor& executor,
                                       const std::shared_ptr<PoolContext>& ctx,
                                       const config::NodePoolConfig& pool,
                                       const PoolEnvironment& env,
                                       const runtime::CancellationToken& shutdown) {
    // The context must be complete before this point, the model store included, since the tasks
    // started here get it or its watches at once. The two token kinds matter: stop goes to the
    // tasks joined at shutdown, shutdown itself to the updater.
    BackgroundTasks background{shutdown.child(), {}, {}};
    const local_api::LocalApiOptions api_options{
        .bind_attempts = local_api::local_api_bind_attempts(env.restarted)};
    background.tasks.push_back(runtime::spawn_task(
        executor,
        local_api::serve_local_api(ctx, pool.local_api_port, background.stop, api_options),
        "local api"));
    background.updaters = start_updater(executor, ctx, env, shutdown);
    // Works on the context's own watch, which already holds the first reading. The memory watch
    // below has no such reading and begins from the value false set in run_pool_node.
    background.tasks.push_back(runtime::spawn_task(
        executor, power_watch_loop(ctx->power, background.stop, env.fake_power_file),
        "power watch"));
    background.tasks.push_back(runtime::spawn_task(
        executor, memory_watch_loop(ctx->memory_pressure, background.stop, env.fake_memory_file),
        "memory watch"));
    return background;
}

// Signals first and waits afterwards; joining before the cancel would wait on loops that have not
// been told to stop. Takes the struct by value, so the handles live until the last join.
boost::asio::awaitable<void> stop_background_tasks(BackgroundTasks background) {
    background.stop.cancel();
    // An update check that runs on (a download) is dropped here; what it
    // has written stays for the next start.
    for (auto& task : background.updaters)
        task.abort();
    // Aborted updaters are joined as well, so they have really ended before the caller drops the
    // context. For a packaged install that makes five joins: local API, power, memory, update and
    // mark good.
    background.tasks.insert(background.tasks.end(), background.updaters.begin(),
                            background.updaters.end());
    for (auto& task : background.tasks) {
        // Each join has its own boundary, so one task that ended with an exception does not keep
        // the remaining ones from being waited for.
        auto joining = task.join();
        co_await runtime::caught_at_boundary(kPoolLogTarget, "waiting for a background task",
                                             std::move(joining));
    }
}

// A new build that waits to be started once this node has shut down.
void start_pending_build(const fs::path& exe, const fs::path& logs, const PoolEnvironment& env) {
    const RestartEnvironment restart{.supervised = is_supervised(env.supervised),
                                     .arguments = env.arguments,
                                     .running_exe = sysinfo::current_exe()};
    // A failed start is only logged. By now the node has shut down, and run_pool_node still
    // releases its lock and returns Ok.
    auto started = restart_into(exe, logs / "node-source.log", restart);
    if (started) {
        LOG_INFO(kPoolLogTarget, "New build in place; this one exits",
                 log::kv("exe", exe.string()));
    } else {
        LOG_WARN(kPoolLogTarget, "Could not start the new build", log::kv("exe", exe.string()),
                 log::kv("error", platform::display(started.error())));
    }
}

// Collects what the sessions need for the whole run. Engines, device and direct links may each be
// absent: no engines means the node cannot lend, and a null direct leaves hub links alone. Only
// the device's name is passed on.
std::shared_ptr<SessionContext> make_run_session_context(
    const config::NodePoolConfig& pool, std::shared_ptr<PoolContext> ctx,
    std::optional<engine::EngineBinaries> engines, const std::optional<EngineDevice>& device,
    std::vector<protocol::ModelSpec> catalog, std::shared_ptr<models::ModelStore> store,
    std::shared_ptr<p2p::P2pNode> direct) {
    SessionContextInit init;
    init.engines = std::move(engines);
    if (device) {
        init.device = device->name;
    }
    init.advertise_host = pool.advertise_host;
    init.ctx = std::move(ctx);
    init.catalog = std::move(catalog);
    init.store = std::move(store);
    init.rpc_port = pool.rpc_port;
    init.head_port = pool.head_port;
    init.direct = std::move(direct);
    init.transport = pool.transport;
    init.roles = roles::engine_role_runtime();
    return make_session_context(std::move(init));
}

}  // namespace

// The configuration is taken by reference and read after several suspensions, so the caller must
// keep it alive until the coroutine has finished. Each error return comes before the background
// tasks start, so those paths have no tasks to stop.
boost::asio::awaitable<Status<AppError>> run_pool_node(const config::NodeConfig& cfg,
                                                       PoolEnvironment env,
                                                       runtime::CancellationToken shutdown,
                                                       PoolRunTiming timing) {
    const fs::path state_dir = cfg.pool.state_dir ? *cfg.pool.state_dir : default_state_dir();
    auto logs = prepare_state_dir(state_dir);
    if (!logs) {
        co_return Err(AppError(std::move(logs.error())));
    }

    // Held until the very end of the run.
    auto lock = co_await take_node_lock(state_dir, node_lock_attempts(env.restarted),
                                        timing.lock_retry, shutdown);
    // Three outcomes: an error ends the run with that error, an empty value means shutdown came
    // first and is a normal end, and a held lock lets the start go on.
    if (!lock) {
        co_return Err(AppError(std::move(lock.error())));
    }
    if (!*lock) {
        co_return Ok{};  // stopped while waiting for the lock
    }
    platform::LockFile node_lock = std::move(**lock);

    // Identity and settings may both be created or rewritten here, so they come after the lock;
    // two nodes on one state folder would otherwise write them at the same time.
    auto identity = load_or_create_identity(state_dir);
    if (!identity) {
        co_return Err(AppError(std::move(identity.error())));
    }
    auto settings = settings_for_run(state_dir, cfg.pool);
    if (!settings) {
        co_return Err(AppError(std::move(settings.error())));
    }

    // Needs the lock: while it is held, engines left in this state folder's records belong to a
    // run that has ended, not to a live node. It also comes before the free RAM is measured for
    // the context, so leftovers do not lower that figure.
    engine::kill_leftover_engines(*logs);
    auto engines = co_await find_engines(cfg.pool, env);
    MachineFacts facts = co_await probe_this_machine(engines);
    const PowerState power = co_await first_power_reading(env);
    // Made before the context: its settings changes move the percentage.
    auto store_limits =
        models::make_store_limits(settings->disk_pct, cfg.pool.max_disk_gb, disk_lister(env));

    // The watches are created with their starting values, so a reader never meets an unset one. A
    // wallet from the configuration wins over the saved one, which is read only when none is
    // configured.
    auto ctx = make_pool_context(PoolContextInit{
        .machine = facts.machine,
        .name = cfg.name,
        .hub_url = cfg.coordinator_url,
        .state_dir = state_dir,
        .identity = *identity,
        .settings = runtime::make_watch<Settings>(*settings).first,
        .power = runtime::make_watch<PowerState>(power).first,
        .memory_pressure = runtime::make_watch<bool>(false).first,
        .shutdown = shutdown,
        .wallet = cfg.pool.wallet ? cfg.pool.wallet : read_saved_wallet(state_dir),
        .start_free_ram = available_ram_bytes(),
        .set_disk_pct_limit = models::disk_pct_setter(store_limits),
        .engine_http = head::make_engine_http_client(),
        .remote_http = make_remote_http_client(),
    });
    log_pool_start(*ctx, *settings, facts.device, cfg.pool.transport);

    auto catalog = protocol::load_catalog(env.catalog);
    if (!catalog) {
        co_return Err(AppError(std::move(catalog.error())));
    }
    auto store = co_await open_store_for_run(cfg.pool, state_dir, *catalog, store_limits, env);
    if (!store) {
        co_return Err(AppError(std::move(store.error())));
    }
    // Must precede start_background_tasks: the local API serves from this context and would
    // otherwise start before the store is there.
    ctx->model_store.set(*store);

    const auto executor = co_await boost::asio::this_coro::executor;
    BackgroundTasks background = start_background_tasks(executor, ctx, cfg.pool, env, shutdown);
    auto direct = start_direct_links(executor, cfg, state_dir);

    // Engines, catalog and store are moved away here and must not be used below. direct is copied,
    // because the shutdown further down still has to close its endpoint.
    auto sctx = make_run_session_context(cfg.pool, ctx, std::move(engines), facts.device,
                                         std::move(*catalog), std::move(*store), direct);
    // The build's hub key and the silence limit reach the sessions from here.
    SessionOptions session_options{.hub_order_key = std::string(build::hub_order_key()),
                                   .backoff = timing.backoff};
    session_options.timing.silence = pong_secs_from(env.pong_secs);
    // The node spends its running life in this call; everything after it is shutdown, and its
    // order matters.
    co_await run_session_loop(sctx, shutdown, std::move(session_options));

    // A role parked between sessions must not outlive the node: stop it and
    // wait for its engine, then the run's own tasks.
    co_await stop_parked_role(*sctx);
    // Drops the run's hold on the session context, and with it that context's hold on the shared
    // one, before the tasks are stopped.
    sctx.reset();
    co_await stop_background_tasks(std::move(background));
    if (direct) {
        // Closing the endpoint is also what ends the accept loop started in start_direct_links.
        co_await direct->endpoint->close();
        direct.reset();
    }
    // Taken out by value first, because the pending path lives in the context that the next line
    // lets go.
    const std::optional<fs::path> pending = ctx->updates.pending_build.take();
    ctx.reset();
    if (pending)
        start_pending_build(*pending, *logs, env);
    // Released after a pending build has been launched, so that build may find the lock still
    // held; take_node_lock's retries, 1,000 ms apart by default, cover this short overlap.
    node_lock.release();
    co_return Ok{};
}

}  // namespace velnor::node::pool
