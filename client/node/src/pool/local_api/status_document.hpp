// The status document of GET "/status": one JSON object that tells who the
// node is, what the hub says about the pool, where its engine stands, its
// lending settings and the budgets that follow from them, power and memory
// pressure, the running head's links, the disk, the update state and where
// the logs lie. The tray app polls it every few seconds and `ctl` prints it.
//
// The document is built as a tree of JSON values and written with the keys
// of every object in ascending byte order, compactly; the two
// single-precision fractions are written as the doubles that equal them
// (a stored 0.6 reads 0.6000000238418579).
//
//   json::Value document = co_await build_status_document(std::move(sources));
//   co_return json_answer(200, document);
//
// The writers of the pool status and the engine state are shared with
// other answers of the local API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "pool/host/power.hpp"
#include "pool/local_api/route.hpp"
#include "pool/node/context.hpp"
#include "pool/node/engine_status.hpp"
#include "pool/node/settings.hpp"
#include "pool/stream/link_stats.hpp"
#include "pool/updates/updates.hpp"
#include "protocol/engine_state.hpp"
#include "protocol/json_value.hpp"
#include "protocol/machine.hpp"
#include "protocol/routes.hpp"
#include "protocol/to_hub.hpp"
#include "runtime/locked.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool::local_api {

// The hub's status route, asked without a signature.
inline constexpr std::string_view kPoolStatusPath = "/pool/v1/status";

// ---- Writers of the records other answers reuse -----------------------------------

// The hub's pool status; null when there is none.
json::Value pool_status_json(const std::optional<protocol::PoolStatus>& status);
// The engine state tagged by `state`; null when none was recorded.
json::Value engine_state_json(const std::optional<protocol::EngineState>& state);
// The member `engine`: connected, generation, model_id, role and state, the
// absent ones as null.
json::Value hub_link_state_json(const EngineStatus& engine);
// (The disk shortage's writer, disk_need_json, lives with the disk report
// in pool/models/report.hpp.)

// ---- The document's own members ----------------------------------------------------

// One entry per link of the running head, in its order: the peer, the
// path label, the round-trip time and the average wait in milliseconds.
json::Value status_links_json(const stream::LinkList& links);

// Where the logs lie: the engines' folder ("logs" in the state folder), the
// node's log of a packaged install ("logs/node.log" under the install root,
// when that file exists) and `journal`, always null.
json::Value status_logs_json(const std::filesystem::path& state_dir,
                             const std::optional<std::filesystem::path>& install_root);

// "{hub}/node/{node id}", the hub address without its trailing slashes.
std::string dashboard_url(std::string_view hub_url, std::string_view node_id);

// The RAM the node would lend beside its GPU at this `ram_fraction`, whether
// or not it lends or is paused now: the rule of ram_budget_bytes
// (settings.hpp) with lending taken as on and nothing pausing it.
std::uint64_t status_ram_budget_bytes(const protocol::Machine& machine,
                                      std::uint64_t start_free_ram, float ram_fraction);

// ---- The document ------------------------------------------------------------------

// Where the document's values are read. The pointers share the ownership of
// the node's context, so a request that is still gathering keeps them alive.
struct StatusSources {
    HubCaller hub;
    std::string name;
    protocol::Machine machine;
    std::uint64_t start_free_ram = 0;
    std::filesystem::path state_dir;
    std::shared_ptr<const SharedSettings> settings;
    std::shared_ptr<const runtime::WatchSender<PowerState>> power;
    std::shared_ptr<const runtime::WatchSender<bool>> memory_pressure;
    std::shared_ptr<const runtime::RwLocked<std::optional<std::string>>> wallet;
    std::shared_ptr<const runtime::RwLocked<EngineStatus>> engine;
    std::shared_ptr<const runtime::RwLocked<std::shared_ptr<HeadEngine>>> head;
    std::shared_ptr<const runtime::Locked<std::shared_ptr<const models::ModelStore>>> model_store;
    std::shared_ptr<const UpdateState> updates;
};

// Everything the document shows, as read one value after another.
struct StatusFacts {
    std::string node_id;
    std::string hub_url;
    std::optional<std::string> wallet;
    std::string name;
    std::string version;
    protocol::Machine machine;
    Settings settings;
    // Of the memory fraction as read again for it, so it may differ from
    // `settings` when a change came in between.
    std::uint64_t budget_bytes = 0;
    std::uint64_t ram_budget_bytes = 0;
    std::optional<std::string_view> paused;
    PowerState power;
    bool memory_pressure = false;
    EngineStatus engine;
    json::Value links = json::Value::array();  // status_links_json
    std::optional<protocol::PoolStatus> pool;
    json::Value disk = json::Value::object();
    std::optional<protocol::DiskShortage> disk_short;
    json::Value update = json::Value::object();
    json::Value logs = json::Value::object();
};

// The document's 24 members; json_answer (errors.hpp) writes it.
json::Value status_document(const StatusFacts& facts);

// ---- The hub's pool status -------------------------------------------------------------

// GET "{hub}/pool/v1/status" with the node's hub limits, no signature and
// no body.
net::HttpRequest pool_status_request(std::string_view hub_url, const HubRequestLimits& limits);

// The pool status an answer carries, whatever its HTTP status; none for a
// failed request or a body that is not a pool status.
std::optional<protocol::PoolStatus> pool_status_of(
    const Result<net::HttpResponse, net::HttpError>& answer);

// Asks the hub on the blocking pool; none on any failure.
boost::asio::awaitable<std::optional<protocol::PoolStatus>> fetch_pool_status(HubCaller hub);

// ---- Gathering -------------------------------------------------------------------------

// What the node tells without waiting, each value read under its own lock
// or channel and released at once: the settings (once for the document,
// again for `budget_bytes` and again for the pause reason), the engine
// record, the wallet, the pause reason, power, memory pressure and the
// running head's links. The pool status, the disk, the update state and
// the logs are left for the caller.
StatusFacts read_context_facts(const StatusSources& sources);

// The whole document: the node's facts, the hub's pool status, the disk
// report of the node's model store (walked on the blocking pool) and its
// shortage, the update state and the logs.
boost::asio::awaitable<json::Value> build_status_document(StatusSources sources);

}  // namespace velnor::node::pool::local_api
