/*
 * Builds the one context that a run's hub sessions and role tasks share, and hands link serving
 * its part of it. The init struct is taken by value and moved member by member; a missing engine
 * role throws during construction, so no half-usable context gets out.
 */
#include "pool/session/session_context.hpp"

#include <stdexcept>

namespace velnor::node::pool {

namespace {

// A session without the engine roles could only fail every assignment:
// whoever builds the context without them has made a mistake, found here.
RoleRuntime required(RoleRuntime roles) {
    if (!roles.start || !roles.prefetch)
        throw std::logic_error("session context built without the engine roles");
    return roles;
}

}  // namespace

SessionContext::SessionContext(SessionContextInit init)
    : engines(std::move(init.engines)),
      device(std::move(init.device)),
      advertise_host(std::move(init.advertise_host)),
      ctx(std::move(init.ctx)),
      catalog(std::move(init.catalog)),
      store(std::move(init.store)),
      rpc_port(init.rpc_port),
      head_port(init.head_port),
      transport(init.transport),
      direct(std::move(init.direct)),
      roles(required(std::move(init.roles))),
      shard_source(std::move(init.shard_source)),
      role_times(init.role_times),
      path_locks(std::make_shared<seed::PathLocks>()) {}

std::shared_ptr<SessionContext> make_session_context(SessionContextInit init) {
    return std::make_shared<SessionContext>(std::move(init));
}

dispatch::OfferServing offer_serving(const std::shared_ptr<SessionContext>& sctx) {
    return dispatch::OfferServing{
        .ctx = sctx->ctx,
        .rpc_port = sctx->rpc_port,
        .seeding = std::shared_ptr<const runtime::Locked<seed::SeedingSlot>>(sctx, &sctx->seeding),
    };
}

}  // namespace velnor::node::pool
