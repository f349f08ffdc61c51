// The records the local API's handlers get, each built from the node's
// context for one request. Only the route table (the wiring) builds them,
// and the tests that run a handler on its own: a handler never sees the
// whole context, only what its record names.
#pragma once

#include <memory>

#include "pool/local_api/completions.hpp"
#include "pool/local_api/control.hpp"
#include "pool/local_api/route.hpp"
#include "pool/local_api/status_document.hpp"
#include "pool/node/context.hpp"

namespace velnor::node::pool::local_api {

HubCaller hub_caller(const std::shared_ptr<PoolContext>& ctx);
RouteLookup route_lookup(const std::shared_ptr<PoolContext>& ctx);
NodeControls node_controls(const std::shared_ptr<PoolContext>& ctx);
StatusSources status_sources(const std::shared_ptr<PoolContext>& ctx);
CompletionSources completion_sources(const std::shared_ptr<PoolContext>& ctx);

}  // namespace velnor::node::pool::local_api
