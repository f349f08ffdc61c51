// A worker that started serving before the whole model was on its disk
// fetches it in the background once the copy has served for a while, so
// that the next start finds every file at hand.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pool/session/session_context.hpp"
#include "protocol/catalog.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool::roles {

// Waits `wait` (ending quietly when `cancel` fires first), makes room on the
// blocking pool (other models may go), then fetches the model at background
// priority, raced with `cancel`; on success removes the models the pool no
// longer uses. Logs "The copy serves: fetching the model to disk for the
// next start" before the fetch and "Fetching the model after serving
// failed" when it fails. Never retries.
boost::asio::awaitable<void> fetch_after_serving(protocol::ModelSpec model,
                                                 runtime::CancellationToken cancel,
                                                 std::shared_ptr<models::ModelStore> store,
                                                 std::chrono::steady_clock::duration wait);

// Starts fetch_after_serving as a task of its own on a new strand of
// `executor`'s io_context, with the session's store and its clock; nothing
// without a store. `cancel` ends it; the handle lets a caller wait for it.
std::optional<runtime::TaskHandle> spawn_fetch_after_serving(
    const boost::asio::any_io_executor& executor, const SessionContext& sctx,
    protocol::ModelSpec model, runtime::CancellationToken cancel);

}  // namespace velnor::node::pool::roles
