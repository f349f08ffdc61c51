/*
 * Builds the record that the pool's tasks share and hands out narrow views of it. The constructor
 * takes over the start-up values and makes an HTTP client where none was given. turn_node,
 * wallet_store and hub_access return pointers to single members that share ownership of the whole
 * context, so whoever holds one keeps the context and its locks alive.
 */
#include "pool/node/context.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "pool/head/engine_client.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Removes all slashes at the end, not just one: "host//" becomes "host", and a text of slashes
// alone becomes empty.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

}  // namespace

// Members are initialised in the order the struct declares them, and several read the same field
// of init. node_id needs the identity before it is moved into its own member, and state_dir is
// copied because settings reads it again afterwards. Moving a declaration or adding a move can
// hand a later member an emptied value.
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
      remote_http(init.remote_http ? std::move(init.remote_http) : make_remote_http_client()) {}

std::shared_ptr<net::HttpClient> make_remote_http_client() {
    return std::make_shared<net::HttpClient>(net::HttpClientSettings{
        .connect_timeout = remote_connect_timeout,
        .idle_connection_life = remote_idle_connection_life,
        .tcp_nodelay = true,
        .max_idle_connections = remote_idle_connections,
    });
}

// The views below take a shared_ptr to the context, so it has to be created as a shared object,
// not on the stack.
std::shared_ptr<PoolContext> make_pool_context(PoolContextInit init) {
    return std::make_shared<PoolContext>(std::move(init));
}

std::shared_ptr<HeadEngine> current_head(const PoolContext& ctx) {
    // The caller's reference keeps the engine object alive even if the slot is emptied or refilled
    // right after.
    return ctx.head.get();
}

TurnNode turn_node(const std::shared_ptr<PoolContext>& ctx) {
    return TurnNode{
        .updates = std::shared_ptr<UpdateState>(ctx, &ctx->updates),
        .head =
            std::shared_ptr<const runtime::RwLocked<std::shared_ptr<HeadEngine>>>(ctx, &ctx->head),
        .state_dir = ctx->state_dir,
    };
}

WalletStore wallet_store(const std::shared_ptr<PoolContext>& ctx) {
    return WalletStore{
        .wallet = std::shared_ptr<runtime::RwLocked<std::optional<std::string>>>(ctx, &ctx->wallet),
        .save = std::shared_ptr<std::mutex>(ctx, &ctx->wallet_save),
        .changed = std::shared_ptr<const runtime::Notify>(ctx, &ctx->wallet_changed),
        .state_dir = ctx->state_dir,
    };
}

link::HubAccess hub_access(const std::shared_ptr<PoolContext>& ctx) {
    // The signing key is reached through the context rather than copied, so no second copy of it
    // is made here.
    return link::HubAccess{ctx->hub_url,
                           std::shared_ptr<const protocol::SigningKey>(ctx, &ctx->identity),
                           ctx->shutdown};
}

}  // namespace velnor::node::pool
