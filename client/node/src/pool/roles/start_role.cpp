/*
 * Supplies the pool's role start, which vets an assignment against this node before any role code
 * runs. It needs engine binaries, a catalog model with the same files and a supported accelerator,
 * in that order, and the first one lacking ends the start with an error text. What passes is
 * gathered into one RoleStart and handed to the head's or the worker's coroutine.
 */
#include "pool/roles/start_role.hpp"
#include "pool/roles/prefetch.hpp"

#include <fmt/format.h>

#include "pool/host/host.hpp"
#include "pool/node/lending_state.hpp"
#include "pool/roles/role_parts.hpp"
#include "protocol/catalog.hpp"

namespace velnor::node::pool::roles {

namespace {

// The checks every role makes, then the worker's or the head's own start.
// Arguments by value: the coroutine owns what it uses.
boost::asio::awaitable<RoleOutcome> start_role(std::shared_ptr<SessionContext> sctx,
                                               protocol::Assignment assignment,
                                               runtime::CancellationToken cancel,
                                               EventSender events, std::uint64_t generation) {
    if (!sctx->engines)
        co_return Err(std::string("engine binaries missing"));
    const protocol::ModelSpec* known = protocol::find_model(sctx->catalog, assignment.model.id);
    if (known == nullptr || !protocol::same_model_files(*known, assignment.model))
        co_return Err(fmt::format("model {} is not in this node's catalog", assignment.model.id));
    // The catalog's download addresses, never the ones the hub sent.
    assignment.model.files = known->files;
    auto device = accelerator_device_name(sctx->device, sctx->ctx->machine);
    if (!device)
        co_return Err(std::string("no supported accelerator"));

    // sctx is copied rather than moved because the budget and the log folder below still read
    // through it. The assignment is moved, so from here on the role must be read from start.
    RoleStart start{.sctx = sctx,
                    .assignment = std::move(assignment),
                    .cancel = std::move(cancel),
                    .events = std::move(events),
                    .generation = generation,
                    .device = std::move(*device),
                    .budget = effective_budget_bytes(*sctx->ctx),
                    .logs_dir = sctx->ctx->state_dir / "logs"};
    if (std::holds_alternative<protocol::Role::Head>(start.assignment.role.value))
        co_return co_await start_head_role(std::move(start));
    co_return co_await start_worker_role(std::move(start));
}

}  // namespace

std::string host_port_text(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

RoleRuntime engine_role_runtime() {
    return RoleRuntime{.start = start_role, .prefetch = begin_prefetch};
}

}  // namespace velnor::node::pool::roles
