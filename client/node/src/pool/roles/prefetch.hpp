// Fetching ahead what a coming role will need, so that the role starts
// without a long download: the hub sends `prefetch` while a serving copy is
// still forming.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pool/session/session_context.hpp"
#include "protocol/assignment.hpp"
#include "protocol/catalog.hpp"

namespace velnor::node::pool {

// Checks the order's model against the catalog (an unknown model, or one
// whose files differ, is ignored with a warning), keeps at most one prefetch
// running (a repeat for the same model while it runs is ignored; another
// model aborts the running one) and starts prefetch_role.
void begin_prefetch(const boost::asio::any_io_executor& executor,
                    const std::shared_ptr<SessionContext>& sctx, std::uint64_t generation,
                    const protocol::ModelSpec& model, std::optional<protocol::WorkerLayers> layers,
                    EventSender events);

// What a prefetch fetches.
enum class PrefetchPlan { WholeModel, WorkerShare };

// The choice in its order: no layers, the head's device, a transport other
// than relay, or nothing missing on disk each mean the whole model.
PrefetchPlan choose_prefetch_plan(const std::optional<protocol::WorkerLayers>& layers,
                                  config::PoolTransport transport, std::uint64_t missing_bytes);

// The task body: fetches the model (or the worker's share of it), reporting
// Downloading progress for `generation` on `events`. Nothing waits for it.
boost::asio::awaitable<void> prefetch_role(protocol::ModelSpec model,
                                           std::optional<protocol::WorkerLayers> layers,
                                           EventSender events, std::uint64_t generation,
                                           std::shared_ptr<SessionContext> sctx);

}  // namespace velnor::node::pool
