// The node's shared record: what every pool task needs (watchers, hub
// sessions, role tasks, the local API). Built once by the pool run and
// shared through std::shared_ptr until shutdown. Fixed members are const;
// every changing member sits behind its own lock (held only for short
// sections that never suspend, never two at once except the session's
// EngineSlot before EngineStatus) or travels on a watch channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_settings.hpp"
#include "pool/head/head_engine.hpp"
#include "pool/host/power.hpp"
#include "pool/link/hub_link.hpp"
#include "pool/node/engine_status.hpp"
#include "pool/node/forwarder_slot.hpp"
#include "pool/node/hub_requests.hpp"
#include "pool/node/settings.hpp"
#include "pool/node/wallet.hpp"
#include "pool/updates/update_turn.hpp"
#include "pool/updates/updates.hpp"
#include "protocol/identity.hpp"
#include "protocol/machine.hpp"
#include "protocol/routes.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/locked.hpp"
#include "runtime/notify.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool::models {
struct ModelStore;
}  // namespace velnor::node::pool::models

namespace velnor::node::pool {

inline constexpr std::string_view kPoolLogTarget = "velnor_node::pool";

// What the pool run has gathered by the time it builds the context.
struct PoolContextInit {
    protocol::Machine machine;
    std::string name;
    std::string hub_url;  // trailing slashes are removed by the context
    std::filesystem::path state_dir;
    protocol::SigningKey identity;
    // The three channels, each already holding its start-up value.
    runtime::WatchSender<Settings> settings;
    runtime::WatchSender<PowerState> power;
    runtime::WatchSender<bool> memory_pressure;
    runtime::CancellationToken shutdown;
    std::optional<std::string> wallet;  // already checked
    std::uint64_t start_free_ram = 0;   // available memory at start, bytes
    DiskPctLimitSetter set_disk_pct_limit = {};
    // When pool mode started: the telemetry's uptime counts from here.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    HubRequestLimits hub_requests = {};
    // How long completions wait for a head's answer.
    AnswerLimits answer_limits = {};
    // The running program's version text, as the update status shows it.
    std::string version = std::string(build::version_text());
    // The HTTP clients of the run, kept by the context so that their
    // connections end with it. None: a new one with the settings of
    // head::make_engine_http_client and make_remote_http_client.
    std::shared_ptr<net::HttpClient> engine_http = {};
    std::shared_ptr<net::HttpClient> remote_http = {};
};

struct PoolContext {
    explicit PoolContext(PoolContextInit init);
    PoolContext(const PoolContext&) = delete;
    PoolContext& operator=(const PoolContext&) = delete;

    const protocol::Machine machine;
    const std::string node_id;  // 64 lower-case hex digits
    const std::string name;
    const std::string hub_url;  // without trailing slashes
    const std::filesystem::path state_dir;

    // Written by the local API's settings route; the sender side of the
    // channel, from which readers subscribe.
    SharedSettings settings;
    // Written by the power and memory watchers only.
    const runtime::WatchSender<PowerState> power;
    const runtime::WatchSender<bool> memory_pressure;

    const runtime::CancellationToken shutdown;
    UpdateState updates;
    const protocol::SigningKey identity;

    runtime::RwLocked<std::optional<std::string>> wallet;
    // Held by set_wallet across the file write and the store, so that two
    // changes at once leave the file and `wallet` naming the same id.
    std::mutex wallet_save;
    // Raised after every set_wallet; keeps one permit when nobody waits.
    const runtime::Notify wallet_changed;
    const std::uint64_t start_free_ram;
    const std::chrono::steady_clock::time_point started;

    runtime::RwLocked<EngineStatus> engine;
    // The running head engine; empty while no head engine is ready.
    runtime::RwLocked<std::shared_ptr<HeadEngine>> head;

    const HubRequestLimits hub_requests;
    // Given to the head engine this node starts, and applied to completions
    // it forwards to a remote head.
    const AnswerLimits answer_limits;
    // The last route of each privacy class (see local_api/route.hpp), empty at
    // the start.
    runtime::Locked<std::optional<CachedRoute>> route_cache;
    runtime::Locked<std::optional<CachedRoute>> trusted_route_cache;

    // The model store, for those that only read it (the status document's
    // disk report); set by the pool run once the store is open, before the
    // local API starts.
    runtime::Locked<std::shared_ptr<const models::ModelStore>> model_store;
    // "remote slots": completions of the local API forwarded to a remote
    // head, each holding a permit until its answer has been relayed.
    const runtime::AsyncSemaphore remote_slots{remote_slot_count};
    // The loopback forwarder those completions go through; empty at start.
    LocalForwarderSlot local_forwarder;
    // To the head engine this node starts (the head role hands it to the
    // engine's record), and to the loopback forwarder.
    const std::shared_ptr<net::HttpClient> engine_http;
    const std::shared_ptr<net::HttpClient> remote_http;
};

std::shared_ptr<PoolContext> make_pool_context(PoolContextInit init);

// A new reference to the running head engine, or none while none is ready.
std::shared_ptr<HeadEngine> current_head(const PoolContext& ctx);
// What a hub link request needs of the node; views into `ctx`.
link::HubAccess hub_access(const std::shared_ptr<PoolContext>& ctx);
// What the update turn needs of the node; shares the ownership of `ctx`.
TurnNode turn_node(const std::shared_ptr<PoolContext>& ctx);
// What a wallet change needs of the node; shares the ownership of `ctx`.
WalletStore wallet_store(const std::shared_ptr<PoolContext>& ctx);

}  // namespace velnor::node::pool
