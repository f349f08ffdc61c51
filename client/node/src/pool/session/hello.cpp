/*
 * Gathers what the node tells the hub: the hello that answers a challenge, and the shorter lending
 * report. Both take lending, budgets and the pause reason from the same helpers, so the two
 * messages follow the same rules. build_hello also has a lasting effect, since it sets the session
 * context's RPC host, and it suspends for the address lookup, the store reading and the hardware
 * probe.
 */
#include "pool/session/hello.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/build_settings.hpp"
#include "base/log.hpp"
#include "base/unix_time.hpp"
#include "net/local_address.hpp"
#include "net/websocket.hpp"
#include "pool/host/host.hpp"
#include "pool/models/disk_budget.hpp"
#include "pool/models/report.hpp"
#include "pool/node/lending_state.hpp"
#include "pool/p2p/p2p_node.hpp"
#include "pool/p2p/peer_addr.hpp"
#include "pool/session/assignment_state.hpp"
#include "pool/session/core.hpp"
#include "pool/session/order_gate.hpp"
#include "pool/updates/update_lease.hpp"
#include "protocol/identity.hpp"
#include "protocol/lending.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool {

namespace asio = boost::asio;
using protocol::ToHub;

namespace {

// Active lending is not enough: without engines the node reports that it does not lend.
bool node_lends(const SessionContext& sctx) {
    return lending_active(*sctx.ctx) && sctx.engines.has_value();
}

std::optional<std::string> pause_text(const PoolContext& ctx) {
    if (auto reason = pause_reason(ctx))
        return std::string(*reason);
    return std::nullopt;
}

// The address this machine uses towards the hub; the loopback address when
// it cannot be found.
asio::awaitable<std::string> address_towards_hub(const std::string& hub_url) {
    // A URL that does not parse and a failed lookup end the same way, with the default host, so
    // the hello never fails for want of an address.
    auto url = net::parse_ws_url(hub_ws_url(hub_url));
    if (url) {
        auto local = co_await net::local_address_towards(url->host, url->port);
        if (local)
            co_return std::move(*local);
    }
    co_return std::string(kDefaultRpcHost);
}

}  // namespace

// `sctx` is held by reference across several suspensions, so it must outlive the coroutine; the
// nonce is taken by value and needs no such care.
asio::awaitable<ToHub::Hello> build_hello(SessionContext& sctx, std::string nonce) {
    const PoolContext& ctx = *sctx.ctx;
    ToHub::Hello hello;
    hello.protocol = kSessionProtocol;
    hello.node_id = ctx.node_id;
    hello.sig = protocol::sign_hello(ctx.identity, nonce);
    hello.name = ctx.name;
    hello.version = std::string(build::version_text());
    hello.host = ctx.machine;
    hello.budget_bytes = effective_budget_bytes(ctx);
    // Read before the awaits below, so it can be out of date when the hello leaves. The lending
    // report that follows the welcome covers this.
    hello.lending = node_lends(sctx);
    if (sctx.transport == config::PoolTransport::direct) {
        // Plain statements around the co_await: g++ 12 mishandles one inside
        // a conditional expression.
        std::string host;
        // A configured host spares the lookup but still has to pass the private-host check below.
        if (sctx.advertise_host)
            host = *sctx.advertise_host;
        else
            host = co_await address_towards_hub(ctx.hub_url);
        // Each branch sets rpc_host, so a value from an earlier session cannot linger.
        // hello.direct is filled only here; in the other cases it stays empty and the host is the
        // default one.
        if (protocol::is_private_host(host)) {
            sctx.rpc_host.set(host);
            hello.direct = protocol::DirectEndpoint{host, sctx.rpc_port};
        } else {
            LOG_WARN(kSessionLogTarget, "Direct RPC needs a private network address; using links",
                     log::kv("host", host));
            sctx.rpc_host.set(std::string(kDefaultRpcHost));
        }
    } else {
        sctx.rpc_host.set(std::string(kDefaultRpcHost));
    }
    struct StoreFacts {
        std::vector<std::string> cached;
        std::optional<std::uint64_t> disk_free;
    };
    // Without a store these stay empty: no cached models, and an unknown free space for the probe
    // at the end.
    StoreFacts facts;
    if (sctx.store) {
        // The store handle is copied, but the catalog is captured by reference; the co_await below
        // keeps this coroutine, and so its use of `sctx`, in place until the work is done.
        auto gather = [store = sctx.store, &catalog = sctx.catalog] {
            return StoreFacts{models::models_on_disk(*store, catalog),
                              models::disk_space_of(*store)};
        };
        facts = co_await runtime::run_blocking(gather);
    }
    hello.cached_models = std::move(facts.cached);
    if (sctx.direct) {
        hello.peer = p2p::peer_addr_text(sctx.direct->endpoint->address());
    }
    hello.paused = pause_text(ctx);
    hello.ram_budget_bytes = ram_budget_bytes(ctx);
    hello.running = running_for_hello(sctx);
    hello.wallet = ctx.wallet.get();
    // A lease granted before a restart tells the hub this node took its
    // turn; a small file, read on the session's task like the probes here.
    const std::string running =
        ctx.updates.status.read([](const UpdateStatus& s) { return s.running; });
    hello.lease = read_update_lease(ctx.state_dir, running, unix_now());
    const ProbeTools tools{};
    hello.caps = co_await probe_hardware(facts.disk_free, ctx.start_free_ram, tools);
    co_return hello;
}

// Gives only the report; the number of changes it covers, which LendingReading also needs, has to
// come from the caller.
ToHub::Lending read_lending(const SessionContext& sctx) {
    const PoolContext& ctx = *sctx.ctx;
    ToHub::Lending report;
    report.lending = node_lends(sctx);
    report.budget_bytes = effective_budget_bytes(ctx);
    report.paused = pause_text(ctx);
    report.ram_budget_bytes = ram_budget_bytes(ctx);
    return report;
}

}  // namespace velnor::node::pool
