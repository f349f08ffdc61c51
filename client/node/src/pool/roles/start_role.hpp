// Turning one assignment into a running engine: the checks every role
// makes, then the worker's share and RPC server, or the head's whole model,
// links to its workers and llama-server.
#pragma once

#include "pool/session/session_context.hpp"

namespace velnor::node::pool::roles {

// The role start and the prefetch the pool run gives its sessions.
RoleRuntime engine_role_runtime();

}  // namespace velnor::node::pool::roles
