#include "pool/roles/start_role.hpp"

namespace velnor::node::pool::roles {

RoleStarter engine_role_runtime() {
    return no_role_runtime();
}

}  // namespace velnor::node::pool::roles
