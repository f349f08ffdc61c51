#include "pool/roles/fetch_after_serving.hpp"

#include <exception>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "pool/models/ensure.hpp"
#include "pool/models/shortage.hpp"
#include "pool/session/assignment_state.hpp"
#include "runtime/blocking.hpp"
#include "runtime/boundary.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::roles {

boost::asio::awaitable<void> fetch_after_serving(protocol::ModelSpec model,
                                                 runtime::CancellationToken cancel,
                                                 std::shared_ptr<models::ModelStore> store,
                                                 std::chrono::steady_clock::duration wait) {
    if (!co_await runtime::sleep_for(wait, cancel))
        co_return;

    // Once started, the room check runs to its end; it records a shortage
    // and logs it itself.
    auto make_room = [store, model] { return models::make_room_for_model(*store, model, true); };
    auto checking = runtime::run_blocking(make_room);
    const std::optional<bool> room = co_await runtime::caught_at_boundary(
        kSessionLogTarget, "making room for the model", std::move(checking));
    if (!room.value_or(false))
        co_return;

    LOG_INFO(kSessionLogTarget, "The copy serves: fetching the model to disk for the next start",
             log::kv("model", model.id));
    // Background priority: a role start that needs the store takes it first.
    auto fetch = models::ensure_model_file(store, model, models::ProgressReporter{},
                                           models::FetchPriority::Background);
    auto raced = runtime::with_cancel(cancel, std::move(fetch));
    auto fetched = co_await std::move(raced);
    if (!fetched)
        co_return;  // the role ended; the store resumes what is left next time
    if (!*fetched) {
        LOG_WARN(kSessionLogTarget, "Fetching the model after serving failed",
                 log::kv("model", model.id), log::kv("error", models::display(fetched->error())));
        co_return;
    }
    auto remove = [store, keep = model.id] { (void)models::remove_unused_models(*store, keep); };
    // The removal logs what it could not remove; nothing more to do.
    auto removing = runtime::run_blocking(remove);
    co_await runtime::caught_at_boundary(kSessionLogTarget, "removing unused models",
                                         std::move(removing));
}

std::optional<runtime::TaskHandle> spawn_fetch_after_serving(
    const boost::asio::any_io_executor& executor, const SessionContext& sctx,
    protocol::ModelSpec model, runtime::CancellationToken cancel) {
    if (!sctx.store)
        return std::nullopt;
    auto body = fetch_after_serving(std::move(model), std::move(cancel), sctx.store,
                                    sctx.role_times.fetch_after_serving);
    return runtime::spawn_task(executor, std::move(body), "fetch after serving");
}

}  // namespace velnor::node::pool::roles
