/*
 * Fetches a model's files in a background task, ahead of the role that will need them.
 * begin_prefetch checks the request against the session's catalog and keeps at most one task in
 * the session's prefetch slot. The task takes the store and transport from the session, lets the
 * session go, makes room on disk and downloads, sending progress as role events tagged with the
 * generation. A failed download is only logged, because the role fetches again.
 */
#include "pool/prefetch.hpp"

#include <exception>

#include "base/log.hpp"
#include "pool/models/copies.hpp"
#include "pool/models/ensure.hpp"
#include "pool/models/shortage.hpp"
#include "pool/session/assignment_state.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool {

namespace {

void send_progress(const EventSender& events, std::uint64_t generation, std::uint64_t done,
                   std::uint64_t total) {
    events.send(RoleEvent{RoleEvent::Engine{
        generation, protocol::EngineState{protocol::EngineState::Downloading{done, total}}, 0}});
}

// Arguments come by value: the coroutine outlives the call that made it, so references to the
// caller's variables could dangle at the first suspension.
boost::asio::awaitable<void> fetch_whole_model(protocol::ModelSpec model, EventSender events,
                                               std::uint64_t generation,
                                               std::shared_ptr<models::ModelStore> store) {
    // Generation 0 is no real copy: it never removes another model.
    auto make_room = [store, model, may_remove = generation != 0] {
        return models::make_room_for_model(*store, model, may_remove);
    };
    try {
        co_await runtime::run_blocking(make_room);
    } catch (const std::exception&) {
        // The fetch below finds out whether there is room after all.
    }
    models::ProgressReporter progress = [events, generation](std::uint64_t done,
                                                             std::uint64_t total) {
        send_progress(events, generation, done, total);
    };
    auto fetched = co_await models::ensure_model_file(store, model, std::move(progress));
    if (fetched) {
        LOG_INFO(kSessionLogTarget, "Model fetched ahead of the head's role",
                 log::kv("model", model.id));
    } else {
        LOG_WARN(kSessionLogTarget, "Prefetch failed; the role will fetch again",
                 log::kv("model", model.id), log::kv("error", models::display(fetched.error())));
    }
}

}  // namespace

// WorkerShare needs all three: layers that start past device 0, the relay transport and something
// missing. With first_device 12 over relay, 1000 missing bytes give WorkerShare and 0 give
// WholeModel.
PrefetchPlan choose_prefetch_plan(const std::optional<protocol::WorkerLayers>& layers,
                                  config::PoolTransport transport, std::uint64_t missing_bytes) {
    if (!layers || layers->first_device == 0)
        return PrefetchPlan::WholeModel;
    if (transport != config::PoolTransport::relay)
        return PrefetchPlan::WholeModel;
    if (missing_bytes == 0)
        return PrefetchPlan::WholeModel;
    return PrefetchPlan::WorkerShare;
}

boost::asio::awaitable<void> prefetch_role(protocol::ModelSpec model,
                                           std::optional<protocol::WorkerLayers> layers,
                                           EventSender events, std::uint64_t generation,
                                           std::shared_ptr<SessionContext> sctx) {
    std::shared_ptr<models::ModelStore> store = sctx->store;
    if (!store)
        co_return;
    const config::PoolTransport transport = sctx->transport;
    // The session holds this task in its prefetch slot, and the task held the session. Letting go
    // here breaks that circle, so a long download does not keep the session alive; nothing below
    // may use sctx.
    sctx.reset();
    std::uint64_t missing = 0;
    // The same tests as in choose_prefetch_plan, to be kept in step with it. Where they fail the
    // plan is WholeModel whatever is missing, so the disk check is spared.
    if (layers && layers->first_device != 0 && transport == config::PoolTransport::relay) {
        auto check = [store, model] { return models::model_files_available(*store, model); };
        missing = (co_await runtime::run_blocking(check)).missing;
    }
    if (choose_prefetch_plan(layers, transport, missing) == PrefetchPlan::WorkerShare) {
        // A worker's share is planned from the model's signed shard index
        // with the worker's layers (pool/seed/share_fetch.hpp); until the
        // layer plan uses it here, the share is fetched as the whole model.
        LOG_DEBUG(kSessionLogTarget, "No shard index; fetching the whole model",
                  log::kv("model", model.id));
    }
    co_await fetch_whole_model(std::move(model), std::move(events), generation, std::move(store));
}

void begin_prefetch(const boost::asio::any_io_executor& executor,
                    const std::shared_ptr<SessionContext>& sctx, std::uint64_t generation,
                    const protocol::ModelSpec& model, std::optional<protocol::WorkerLayers> layers,
                    EventSender events) {
    const protocol::ModelSpec* known = protocol::find_model(sctx->catalog, model.id);
    if (known == nullptr || !protocol::same_model_files(*known, model)) {
        LOG_WARN(kSessionLogTarget, "Prefetch of a model this node does not know; ignored",
                 log::kv("model", model.id));
        return;
    }
    // The catalog's file list carries the download addresses.
    protocol::ModelSpec wanted = model;
    wanted.files = known->files;
    sctx->prefetch.write([&](std::optional<PrefetchTask>& running) {
        // A repeated request leaves the running task alone, with the generation it started with.
        // Another model, or a finished task, goes on to be replaced.
        if (running && running->model_id == model.id && !running->task.is_finished())
            return;
        if (running) {
            running->task.abort();
            running.reset();
        }
        LOG_INFO(kSessionLogTarget, "Head of a forming copy: fetching the model now",
                 log::kv("generation", generation), log::kv("model", model.id));
        // This only builds the coroutine; an asio awaitable runs nothing until spawn_task starts
        // it.
        auto body = prefetch_role(std::move(wanted), std::move(layers), std::move(events),
                                  generation, sctx);
        running =
            PrefetchTask{model.id, runtime::spawn_task(executor, std::move(body), "prefetch")};
    });
}

}  // namespace velnor::node::pool
