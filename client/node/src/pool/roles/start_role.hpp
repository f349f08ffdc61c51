// Turning one assignment into a running engine: the checks every role
// makes, then the worker's share and RPC server, or the head's whole model,
// links to its workers and llama-server.
#pragma once

#include "pool/context.hpp"

namespace velnor::node::pool::roles {

// The role start the pool run gives its sessions.
RoleStarter engine_role_runtime();

}  // namespace velnor::node::pool::roles
