/*
 * Runs the node against a coordinator from registration to deregistration. Registration is retried
 * with growing waits and has to succeed before anything else starts, since the rest works through
 * the client it yields. The heartbeat, the websocket worker and the layer training worker are then
 * started beside a loop that polls for chat tasks, all given the same shutdown token. A semaphore
 * permit limits how many chat tasks run, while a shared counter and a notification let the
 * shutdown wait for them. Once the token is cancelled, the node deregisters first and then waits,
 * within limits, for the tasks and the websocket worker.
 */
#include "coordinator/run.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/build_settings.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "coordinator/client.hpp"
#include "coordinator/heartbeat.hpp"
#include "coordinator/python_lookup.hpp"
#include "coordinator/ws_worker.hpp"
#include "net/http_client.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace velnor::node::coordinator {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velnor_node";
constexpr std::string_view kClientTarget = "velnor_node::coordinator_client";

// Longer poll intervals are taken as this one: more milliseconds would not
// fit the clock's nanoseconds.
constexpr std::uint64_t kLongestPollIntervalMs = 10ull * 365 * 24 * 3600 * 1000;

// The websocket worker with the layer scripts found from `places`.
runtime::TaskHandle start_websocket_worker(const ScriptPlaces& places,
                                           const asio::any_io_executor& executor,
                                           WsWorkerInputs inputs,
                                           runtime::CancellationToken shutdown) {
    WsWorkerConfig config;
    config.coordinator_url = std::move(inputs.base_address);
    config.node_name = std::move(inputs.node_name);
    config.hardware_info = std::move(inputs.hardware_info);
    config.model_folder = std::move(inputs.model_folder);
    config.has_gpu = inputs.has_gpu;
    // The lookups are stored and called after this function has returned, so each lambda keeps its
    // own copy of `places`. They search again at each call, so a worker started later sees the
    // files present by then.
    config.scripts.find_worker_script = [places](std::string_view script) {
        return find_worker_script(places, script);
    };
    config.scripts.find_worker_python = [places] { return find_worker_python(places); };
    return runtime::spawn_task(
        executor,
        run_ws_worker(std::move(config), std::make_shared<WsWorkerShared>(), std::move(shutdown)),
        "websocket worker");
}

// Waits for the websocket worker to end, at most `limit`.
asio::awaitable<void> wait_for_ws_worker(const runtime::TaskHandle& worker,
                                         std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The first of the two to finish ends the wait and cancels the other. Index 1 is the timer, so
    // a worker that ended in time gives index 0 and no warning.
    auto ended = co_await (worker.join() || timer.async_wait(asio::use_awaitable));
    if (ended.index() == 1)
        LOG_WARN(kTarget, "The websocket worker did not stop in time");
}

// Registers, waiting 2^min(failures, 5) units after each failure, until it
// succeeds or the token is cancelled during a wait (then the last error).
asio::awaitable<Result<CoordinatorClient, NodeError>> register_with_backoff(
    const config::NodeConfig& cfg, const runtime::CancellationToken& shutdown,
    const CoordinatorRunOptions& options) {
    std::uint32_t failures = 0;
    while (true) {
        // Only a placeholder, because the result needs some value: each path that reaches the
        // error log below has replaced it by then.
        Result<CoordinatorClient, NodeError> attempt = Err(transport_error(""));
        // Checked within the loop, so a failed HTTP set-up is retried with the same waits as a
        // refused registration and does not end the run.
        if (auto ready = net::http_global_init(); !ready) {
            attempt = Err(transport_error(fmt::format("HTTP client error: {}", ready.error())));
        } else {
            auto http = make_coordinator_http_client();
            std::string base = coordinator_base_address(cfg.coordinator_url, options.hosted_domain);
            RegisterRequest request{
                cfg.hardware_info, cfg.max_concurrent_tasks, {std::string(kModelName)}, cfg.name};
            auto registered = co_await register_node(http, base, request, options.request_limit);
            if (registered) {
                LOG_INFO(kClientTarget, "Registered with coordinator",
                         log::kv("node_id", registered->node_id),
                         log::kv("heartbeat_interval", registered->heartbeat_interval.count()));
                // The HTTP client and base address of the successful attempt move into the result,
                // and failed attempts drop theirs. The node id sits behind a shared pointer, so
                // those who hold the pointer, such as the layer training worker, refer to one
                // identity object.
                co_return CoordinatorClient{
                    std::move(base), std::make_shared<NodeIdentity>(registered->node_id),
                    cfg.name,        registered->heartbeat_interval,
                    std::move(http), options.request_limit};
            }
            attempt = Err(std::move(registered.error()));
        }
        failures += 1;
        // The count is raised first, so the first failure already waits 2 units, the third 8, and
        // the fifth and later ones 32. With the default unit of one second these are seconds,
        // which is what delay_secs in the log line states.
        const std::uint64_t units = registration_backoff_units(failures);
        LOG_ERROR(kTarget,
                  fmt::format("Connection failed: {}, retrying...",
                              config::fmt_node_error(attempt.error())),
                  log::kv("attempt", failures), log::kv("delay_secs", units));
        // A false result means the token was cancelled. The token is not passed to register_node,
        // so a cancellation during a request takes effect only after that request has returned.
        if (!co_await runtime::sleep_for(options.backoff_unit * static_cast<std::int64_t>(units),
                                         shutdown))
            co_return Err(std::move(attempt.error()));
    }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits until no chat task runs. Each task notifies `ended` after it gave
// its slot back, and a notification with nobody waiting is kept, so none is
// missed between the look at the counter and the wait.
asio::awaitable<void> all_tasks_ended(ActiveTaskCounter active, runtime::Notify ended) {
    // The counter is read again after each notification, because one ended task does not mean that
    // all have ended. With nothing running it returns without waiting.
    while (active->load() > 0)
        co_await ended.notified();
}

// The same, at most `limit`.
asio::awaitable<void> wait_for_tasks(ActiveTaskCounter active, runtime::Notify ended,
                                     std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // Gives no result, so the caller carries on the same way whether the tasks ended or the time
    // ran out.
    co_await (all_tasks_ended(std::move(active), std::move(ended)) || pause(limit));
}

}  // namespace

CoordinatorRunOptions default_run_options() {
    CoordinatorRunOptions options;
    options.hosted_domain = std::string(build::hosted_coordinator_domain());
    options.training.places = read_script_places();
    // The lambda takes its own copy of the places. Changing options.training.places afterwards
    // affects the training worker but not the websocket worker.
    options.start_ws_worker = [places = options.training.places](
                                  const asio::any_io_executor& executor, WsWorkerInputs inputs,
                                  runtime::CancellationToken shutdown) {
        return start_websocket_worker(places, executor, std::move(inputs), std::move(shutdown));
    };
    return options;
}

std::uint64_t registration_backoff_units(std::uint32_t failures) {
    // Limiting the exponent before the shift caps the wait and also keeps the shift below the 64
    // bits of the type, beyond which it would be undefined. 0 gives 1, 4 gives 16, 5 and 100 both
    // give 32.
    return std::uint64_t{1} << std::min<std::uint32_t>(failures, 5);
}

asio::awaitable<Status<AppError>> run_coordinator_node(const config::NodeConfig& cfg,
                                                       runtime::CancellationToken shutdown) {
    co_return co_await run_coordinator_node(cfg, std::move(shutdown), default_run_options());
}

// `cfg` is a reference used across suspensions, so the caller must keep the configuration alive
// until the awaitable has completed.
asio::awaitable<Status<AppError>> run_coordinator_node(const config::NodeConfig& cfg,
                                                       runtime::CancellationToken shutdown,
                                                       CoordinatorRunOptions options) {
    auto registered = co_await register_with_backoff(cfg, shutdown, options);
    if (!registered)
        co_return Err(AppError(std::move(registered.error())));
    const CoordinatorClient client = std::move(*registered);
    const auto ex = co_await asio::this_coro::executor;

    const auto poll_interval = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min(cfg.poll_interval_ms, kLongestPollIntervalMs)));
    const runtime::AsyncSemaphore slots(cfg.max_concurrent_tasks);
    // Shared by the heartbeat loop, the chat tasks and the shutdown wait. It is held by shared
    // pointer because a task may outlast this coroutine when the wait limit runs out.
    const ActiveTaskCounter active = std::make_shared<std::atomic<std::uint32_t>>(0);
    const runtime::Notify task_ended;

    runtime::spawn(ex,
                   coordinator_heartbeat_loop(client, client.heartbeat_interval, shutdown, active),
                   "coordinator heartbeat");

    const std::string model_folder =
        options.model_folder.value_or(model_folder_text(platform::home_dir()));
    const bool has_gpu = hardware_has_gpu(cfg.hardware_info);

    WsWorkerInputs ws{client.base_address, cfg.name, cfg.hardware_info, model_folder, has_gpu};
    // Stays empty when no starter is set, and the shutdown below then skips its wait.
    std::optional<runtime::TaskHandle> ws_worker;
    if (options.start_ws_worker)
        ws_worker = options.start_ws_worker(ex, std::move(ws), shutdown);
    else
        LOG_INFO(kTarget, "Websocket worker not started: it is not part of this build");
    runtime::spawn(ex,
                   layer_worker_task(client.base_address, client.node_id, model_folder, shutdown,
                                     options.training),
                   "layer training worker");
    LOG_INFO(kTarget, "Node running. Polling for tasks...");

    const auto cluster = make_cluster_http_client();
    // The wait comes before the poll, so the first poll happens one interval after start-up, and
    // each `continue` leads back to this wait. It returns false on cancellation, which is the
    // loop's only way out.
    while (co_await runtime::sleep_for(poll_interval, shutdown)) {
        // The slot is taken before polling, so a task the coordinator hands over has a place to
        // run. try_acquire does not wait: a full node just tries again after the next interval.
        std::optional<runtime::AsyncSemaphore::Permit> permit = slots.try_acquire();
        if (!permit)
            continue;  // every slot is busy: no poll while the node is full
        auto polled = co_await poll(client);
        if (!polled) {
            LOG_WARN(kTarget,
                     fmt::format("Poll failed: {}", config::fmt_node_error(polled.error())));
            // Released by hand, as the permit would otherwise stay taken during the pause. The
            // pause adds to the interval: with the default 2 s and an interval of 1 s, the next
            // poll comes after about 3 s. It does not watch the token, so a cancellation is
            // noticed only when it is over.
            permit->release();
            co_await pause(options.poll_failure_pause);
            continue;
        }
        // Two layers: the outer result was the request, the inner optional is the task. An empty
        // one means there was no work and is not an error.
        if (!*polled)
            continue;  // the permit goes back as it leaves this scope
        // Counted before the spawn, not inside the task. Otherwise a shutdown right after the
        // spawn could read 0 and not wait for a task that has yet to begin.
        active->fetch_add(1);
        // The permit moves into the task, so the slot stays taken after this loop pass ends and is
        // given back by the task.
        runtime::spawn(
            ex,
            execute_coordinator_task(std::move(**polled), client.node_id->get(), client, active,
                                     std::move(*permit), cluster, options.chat, task_ended),
            "chat task");
    }

    LOG_INFO(kTarget, "Node shutting down, deregistering...");
    // Comes before the waits, so the coordinator is told at once and not after the remaining tasks
    // have ended.
    co_await deregister(client);
    LOG_INFO(kClientTarget, "Deregistered from coordinator");
    co_await wait_for_tasks(active, task_ended, options.task_wait_limit);
    // The two waits run one after the other, so with the default limits they take at most 30 s +
    // 15 s = 45 s. The heartbeat and the layer training worker are not waited for here.
    if (ws_worker)
        co_await wait_for_ws_worker(*ws_worker, options.ws_worker_wait_limit);
    LOG_INFO(kTarget, "Node stopped.");
    co_return Ok{};
}

}  // namespace velnor::node::coordinator
