/*
 * Builds the records for one request out of the shared context, which is the one place where a
 * handler's needs are matched to the node's members. State that changes while the node runs is
 * mostly handed over as a pointer into the context, so a handler sees the current value when it
 * reads. The larger records reuse the smaller ones: hub_caller feeds route_lookup and
 * status_sources, and route_lookup feeds completion_sources.
 */
#include "pool/local_api/sources.hpp"

namespace velnor::node::pool::local_api {

namespace {

// A pointer to a member of the context that keeps the whole context alive.
template <class T>
std::shared_ptr<T> member_of(const std::shared_ptr<PoolContext>& ctx, T& member) {
    // The aliasing constructor of shared_ptr points at the member but shares the count of ctx, so
    // the member can't be destroyed while a record still holds it.
    return std::shared_ptr<T>(ctx, &member);
}

}  // namespace

HubCaller hub_caller(const std::shared_ptr<PoolContext>& ctx) {
    return HubCaller{
        .hub_url = ctx->hub_url,
        .identity = member_of(ctx, ctx->identity),
        .limits = ctx->hub_requests,
        .node_id = ctx->node_id,
    };
}

RouteLookup route_lookup(const std::shared_ptr<PoolContext>& ctx) {
    return RouteLookup{
        .hub = hub_caller(ctx),
        .ordinary = member_of(ctx, ctx->route_cache),
        .trusted = member_of(ctx, ctx->trusted_route_cache),
    };
}

NodeControls node_controls(const std::shared_ptr<PoolContext>& ctx) {
    return NodeControls{
        .settings = member_of(ctx, ctx->settings),
        .machine = ctx->machine,
        .start_free_ram = ctx->start_free_ram,
        .power = member_of(ctx, ctx->power),
        .memory_pressure = member_of(ctx, ctx->memory_pressure),
        .turn = turn_node(ctx),
        .wallet = wallet_store(ctx),
        .shutdown = ctx->shutdown,
    };
}

// StatusSources declares its pointers to const, so the status handler can read the live state but
// not change it. The name, machine, free RAM and state folder are copied by value.
StatusSources status_sources(const std::shared_ptr<PoolContext>& ctx) {
    return StatusSources{
        .hub = hub_caller(ctx),
        .name = ctx->name,
        .machine = ctx->machine,
        .start_free_ram = ctx->start_free_ram,
        .state_dir = ctx->state_dir,
        .settings = member_of(ctx, ctx->settings),
        .power = member_of(ctx, ctx->power),
        .memory_pressure = member_of(ctx, ctx->memory_pressure),
        .wallet = member_of(ctx, ctx->wallet),
        .engine = member_of(ctx, ctx->engine),
        .head = member_of(ctx, ctx->head),
        .model_store = member_of(ctx, ctx->model_store),
        .updates = member_of(ctx, ctx->updates),
    };
}

// The link parameters start with the hub access and the purpose api; the other fields are left
// empty, null or zero here.
CompletionSources completion_sources(const std::shared_ptr<PoolContext>& ctx) {
    return CompletionSources{
        .routes = route_lookup(ctx),
        .head = member_of(ctx, ctx->head),
        .remote_slots = member_of(ctx, ctx->remote_slots),
        .forwarder = member_of(ctx, ctx->local_forwarder),
        .remote_http = ctx->remote_http,
        .answer_limits = ctx->answer_limits,
        .shutdown = ctx->shutdown,
        .api_link =
            dispatch::LinkParams{
                .to = {},
                .hub = hub_access(ctx),
                .direct = std::nullopt,
                .stats = nullptr,
                .generation = 0,
                .purpose = protocol::LinkPurpose::api,
            },
    };
}

}  // namespace velnor::node::pool::local_api
