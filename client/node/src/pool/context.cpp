/*
 * Builds the two long-lived records of a pool run by moving their init structs into them, filling
 * in defaults for whatever was left empty. The pool record comes first, because the session record
 * holds a shared pointer to it. The small helpers read or reset the pool record's locked slots,
 * and make the event channel and shard index source that sessions use.
 */
#include "pool/context.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "pool/head/engine_client.hpp"
#include "pool/local_api/remote_head.hpp"
#include "pool/seed/path_locks.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string without_trailing_slashes(std::string url) {
    // The empty check comes first because back() on an empty string is undefined; a string of
    // slashes alone ends up empty.
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// node_id is computed from init.identity before identity moves it away, so identity must stay
// declared after node_id. state_dir is copied, not moved, because settings needs it too.
PoolContext::PoolContext(PoolContextInit init)
    : machine(init.machine),
      node_id(protocol::node_id_hex(init.identity)),
      name(std::move(init.name)),
      hub_url(without_trailing_slashes(std::move(init.hub_url))),
      state_dir(init.state_dir),
      settings(std::move(init.settings), init.state_dir, std::move(init.set_disk_pct_limit)),
      power(std::move(init.power)),
      memory_pressure(std::move(init.memory_pressure)),
      shutdown(std::move(init.shutdown)),
      updates(std::move(init.version)),
      identity(std::move(init.identity)),
      wallet(std::move(init.wallet)),
      start_free_ram(init.start_free_ram),
      started(init.started),
      hub_requests(init.hub_requests),
      answer_limits(init.answer_limits),
      engine_http(init.engine_http ? std::move(init.engine_http) : head::make_engine_http_client()),
      remote_http(init.remote_http ? std::move(init.remote_http)
                                   : local_api::make_remote_http_client()) {}

std::shared_ptr<PoolContext> make_pool_context(PoolContextInit init) {
    return std::make_shared<PoolContext>(std::move(init));
}

// The returned pointer shares ownership, so the engine record stays alive for the caller even if
// the slot is emptied or replaced meanwhile. Check it for null before use.
std::shared_ptr<HeadEngine> current_head(const PoolContext& ctx) {
    return ctx.head.get();
}

// Each slot has its own lock, so the two are not cleared as one step: another thread may find the
// ordinary route gone and the trusted one still there.
void clear_cached_routes(PoolContext& ctx) {
    ctx.route_cache.set(std::nullopt);
    ctx.trusted_route_cache.set(std::nullopt);
}

// ---- SessionContext ---------------------------------------------------------------------------

EventChannel make_event_channel() {
    auto [sender, receiver] = runtime::make_channel<RoleEvent>();
    return EventChannel{std::move(sender), std::move(receiver)};
}

// An empty start_role is replaced, so calling the stored one never throws bad_function_call; the
// replacement fails each start with kNoRoleRuntime. path_locks is created here and not taken from
// init, so tasks must share this context to share its locks.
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
      start_role(init.start_role ? std::move(init.start_role) : no_role_runtime()),
      shard_source(std::move(init.shard_source)),
      role_times(init.role_times),
      path_locks(std::make_shared<seed::PathLocks>()) {}

// The prefix is plain concatenation, so a mirror setting that ended in a slash would give two in a
// row.
ShardIndexSource build_shard_index_source() {
    return ShardIndexSource{
        .mirror_prefix = std::string(build::model_mirror()) + "/models/",
        .release_key_hex = std::string(build::release_key()),
    };
}

std::shared_ptr<SessionContext> make_session_context(SessionContextInit init) {
    return std::make_shared<SessionContext>(std::move(init));
}

}  // namespace velnor::node::pool
