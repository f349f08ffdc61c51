// What the session asks of the engine roles, which it does not know: a
// starter that turns an assignment into a running role, and a prefetch.
// The pool run gives the engine roles' own (roles/start_role.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/engine/process.hpp"
#include "pool/head/head_engine.hpp"
#include "pool/session/role_events.hpp"
#include "protocol/assignment.hpp"
#include "protocol/catalog.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool {

struct SessionContext;

// A forwarder the head runs for one of its workers: the loopback address
// its engine dials, and the task carrying each connection to the worker.
struct RoleForwarder {
    std::string address;  // "127.0.0.1:<port>"
    runtime::TaskHandle task;
};

// A role that stands: its engine, running and ready. A head also holds its
// forwarders (aborted when the role ends) and the engine record it
// publishes for the local API and the metrics poller.
struct RunningRole {
    engine::EngineHandle engine;
    std::vector<RoleForwarder> forwarders;
    std::shared_ptr<HeadEngine> head;
    // The model fetch a worker started to run once its copy serves (see
    // roles/fetch_after_serving.hpp); the assignment's cancellation ends it.
    std::optional<runtime::TaskHandle> fetch_after_serving;
};

// Turns an assignment into a running role (the engine started and ready),
// or gives the text of why it could not. It watches `cancel` while it
// waits. A starter must not capture anything its coroutine uses after the
// first suspension: the std::function that holds it may go first, so what
// the coroutine needs travels in its parameters.
using RoleStarter = std::function<boost::asio::awaitable<Result<RunningRole, std::string>>(
    std::shared_ptr<SessionContext> sctx, protocol::Assignment assignment,
    runtime::CancellationToken cancel, EventSender events, std::uint64_t generation)>;

// Starts fetching a model (or a worker's layers of it) ahead of an
// assignment, replacing a prefetch in progress; reports through `events`.
using PrefetchStarter = std::function<void(
    const boost::asio::any_io_executor& executor, const std::shared_ptr<SessionContext>& sctx,
    std::uint64_t generation, const protocol::ModelSpec& model,
    std::optional<protocol::WorkerLayers> layers, EventSender events)>;

// Both, as the pool run hands them to the session context.
struct RoleRuntime {
    RoleStarter start;
    PrefetchStarter prefetch;
};

}  // namespace velnor::node::pool
