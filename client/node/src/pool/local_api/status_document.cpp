/*
 * Gathers the node's state into a StatusFacts and writes that as one JSON object.
 * build_status_document leads: it reads what is at hand in the context, asks the hub, has the disk
 * examined, and adds the update state and logs last. The two slow steps run one after the other on
 * the blocking pool. No lock spans the gathering, so the members can stem from slightly different
 * moments. A hub that can't be reached costs only the pool member, which becomes null.
 */
#include "pool/local_api/status_document.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "pool/models/paths.hpp"
#include "pool/models/report.hpp"
#include "pool/models/shortage.hpp"
#include "pool/models/store.hpp"
#include "pool/node/lending_state.hpp"
#include "protocol/json.hpp"
#include "protocol/lending.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool::local_api {

namespace fs = std::filesystem;

namespace {

template <class T>
json::Value or_null(const std::optional<T>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
}

// The keys are appended in ascending byte order, as in the other writers here; a new key belongs
// in its sorted place.
json::Value link_entry(const stream::LinkStatsEntry& entry) {
    json::Value out = json::Value::object();
    out.append("ms_per_wait", stream::ms_per_wait(entry));
    out.append("node_id", entry.node_id);
    out.append("path", entry.path);
    out.append("rtt_ms", entry.rtt_ms);
    return out;
}

// The update status as update_status_json writes it; an install root that
// is not UTF-8 is written with U+FFFD in place of its bad bytes, so that
// the document stays whole.
json::Value update_json(UpdateStatus status) {
    // The status is this function's own copy, so replacing install_root for the second writing
    // leaves the shared update state as it was.
    auto written = update_status_json(status);
    if (written)
        return std::move(*written);
    status.install_root = fs::path(models::path_text(*status.install_root));
    return update_status_json(status).value();
}

struct DiskFacts {
    json::Value report;
    std::optional<protocol::DiskShortage> shortage;
};

// The store's disk report and its shortage; a context without a store (one
// that is still starting) shows its models folder with nothing known.
DiskFacts disk_facts(const StatusSources& sources) {
    // This holds its own shared_ptr, so the store stays alive during the walk even if the
    // context's pointer is replaced meanwhile.
    const auto store = sources.model_store->get();
    if (!store) {
        models::DiskReport empty;
        empty.models_dir = models::path_text(sources.state_dir / "models");
        return {models::serialize_disk_report(empty), std::nullopt};
    }
    json::Value report = models::serialize_disk_report(models::build_disk_report(*store));
    return {std::move(report), models::read_disk_shortage(*store)};
}

}  // namespace

json::Value pool_status_json(const std::optional<protocol::PoolStatus>& status) {
    return status ? protocol::pool_status_to_value(*status) : json::Value(nullptr);
}

json::Value engine_state_json(const std::optional<protocol::EngineState>& state) {
    return state ? protocol::engine_state_to_value(*state) : json::Value(nullptr);
}

json::Value hub_link_state_json(const EngineStatus& engine) {
    json::Value out = json::Value::object();
    out.append("connected", engine.connected);
    out.append("generation", or_null(engine.generation));
    out.append("model_id", or_null(engine.model_id));
    out.append("role", or_null(engine.role));
    out.append("state", engine_state_json(engine.state));
    return out;
}

json::Value status_links_json(const stream::LinkList& links) {
    json::Value out = json::Value::array();
    for (const stream::LinkStatsEntry& entry : stream::link_stats_list(links))
        out.push_back(link_entry(entry));
    return out;
}

json::Value status_logs_json(const fs::path& state_dir,
                             const std::optional<fs::path>& install_root) {
    // Stays null without an install root, or when the log file is missing or can't be examined:
    // the error_code overload then returns false instead of throwing.
    json::Value node = nullptr;
    if (install_root) {
        const fs::path log = *install_root / "logs" / "node.log";
        std::error_code ec;
        if (fs::is_regular_file(log, ec))
            node = models::path_text(log);
    }
    json::Value out = json::Value::object();
    out.append("engines_dir", models::path_text(state_dir / "logs"));
    out.append("journal", nullptr);
    out.append("node", std::move(node));
    return out;
}

std::string dashboard_url(std::string_view hub_url, std::string_view node_id) {
    // Only the local view shrinks, not the caller's string: "hub//" with node "n1" gives
    // "hub/node/n1". An address made of slashes alone ends up empty, which also ends the loop.
    while (hub_url.ends_with('/'))
        hub_url.remove_suffix(1);
    return fmt::format("{}/node/{}", hub_url, node_id);
}

std::uint64_t status_ram_budget_bytes(const protocol::Machine& machine,
                                      std::uint64_t start_free_ram, float ram_fraction) {
    // Starts from default settings, so of the node's own settings only the fraction passed in
    // affects the result.
    Settings lending_now;
    lending_now.lending = true;
    lending_now.ram_fraction = ram_fraction;
    return ram_budget_bytes(lending_now, /*paused=*/false, machine, start_free_ram);
}

// Does no reading of its own, so the same facts give the same document. The append order is the
// byte order of the keys: "pause_on_battery" comes before "paused" because the underscore sorts
// before "d".
json::Value status_document(const StatusFacts& f) {
    const Settings& s = f.settings;
    json::Value doc = json::Value::object();
    doc.append("budget_bytes", f.budget_bytes);
    doc.append("dashboard", dashboard_url(f.hub_url, f.node_id));
    doc.append("disk", f.disk);
    doc.append("disk_pct", s.disk_pct);
    doc.append("disk_short", models::disk_need_json(f.disk_short));
    doc.append("engine", hub_link_state_json(f.engine));
    doc.append("host", protocol::machine_to_value(f.machine));
    doc.append("lending", s.lending);
    doc.append("links", f.links);
    doc.append("logs", f.logs);
    doc.append("memory_fraction", json::Value::from_f32(s.memory_fraction));
    doc.append("memory_pressure", f.memory_pressure);
    doc.append("name", f.name);
    doc.append("node_id", f.node_id);
    doc.append("pause_on_battery", s.pause_on_battery);
    doc.append("pause_on_low_power", s.pause_on_low_power);
    doc.append("paused", f.paused ? json::Value(*f.paused) : json::Value(nullptr));
    doc.append("pool", pool_status_json(f.pool));
    doc.append("power", power_state_json(f.power));
    doc.append("ram_budget_bytes", f.ram_budget_bytes);
    doc.append("ram_fraction", json::Value::from_f32(s.ram_fraction));
    doc.append("update", f.update);
    doc.append("version", f.version);
    doc.append("wallet", or_null(f.wallet));
    return doc;
}

net::HttpRequest pool_status_request(std::string_view hub_url, const HubRequestLimits& limits) {
    net::HttpRequest request;
    request.method = "GET";
    request.url = std::string(hub_url) + std::string(kPoolStatusPath);
    // The status answer waits for this request, so these two limits also bound how long a silent
    // hub can hold it up.
    request.connect_timeout = limits.connect;
    request.timeout = limits.whole;
    return request;
}

std::optional<protocol::PoolStatus> pool_status_of(
    const Result<net::HttpResponse, net::HttpError>& answer) {
    if (!answer)
        return std::nullopt;
    // The body alone decides: an error page doesn't parse as a pool status and gives none, just
    // like a failed request.
    auto status = json::read<protocol::PoolStatus>(answer->body);
    if (!status)
        return std::nullopt;
    return std::move(*status);
}

boost::asio::awaitable<std::optional<protocol::PoolStatus>> fetch_pool_status(HubCaller hub) {
    // The job holds the finished request by value, so the blocking thread needs nothing from the
    // hub record.
    auto job = [request = pool_status_request(hub.hub_url, hub.limits)] {
        return net::http_send(request);
    };
    const auto answer = co_await runtime::run_blocking(job);
    co_return pool_status_of(answer);
}

StatusFacts read_context_facts(const StatusSources& sources) {
    StatusFacts f;
    f.settings = sources.settings->current();
    f.engine = sources.engine->get();
    f.node_id = sources.hub.node_id;
    f.hub_url = sources.hub.hub_url;
    f.wallet = sources.wallet->get();
    f.name = sources.name;
    f.version = std::string(build::version_text());
    f.machine = sources.machine;
    f.budget_bytes =
        protocol::budget_for_fraction(sources.machine, sources.settings->current().memory_fraction);
    // Uses the settings already copied into the facts, so this budget always matches the
    // ram_fraction shown beside it, unlike budget_bytes above.
    f.ram_budget_bytes =
        status_ram_budget_bytes(sources.machine, sources.start_free_ram, f.settings.ram_fraction);
    // Reads power and memory pressure itself, before they are read again for their own members. If
    // one changes in between, the document can show a pause reason that no longer fits the power
    // state beside it.
    f.paused = pause_reason_for(sources.settings->current(), sources.memory_pressure->borrow(),
                                sources.power->borrow());
    f.power = sources.power->borrow();
    f.memory_pressure = sources.memory_pressure->borrow();
    // The local pointer keeps the head alive while its links are listed. Without a running head,
    // links stays the empty array it starts as.
    if (const auto head = sources.head->get())
        f.links = status_links_json(head->links);
    return f;
}

boost::asio::awaitable<json::Value> build_status_document(StatusSources sources) {
    // Taken before any waiting, so by the time the document is written these values are as old as
    // the hub request and the disk walk took together.
    StatusFacts facts = read_context_facts(sources);
    auto fetching = fetch_pool_status(sources.hub);
    facts.pool = co_await std::move(fetching);
    // The sources are captured by copy, so the walk on the other thread shares ownership of the
    // context by itself.
    auto walk = [sources] { return disk_facts(sources); };
    DiskFacts disk = co_await runtime::run_blocking(walk);
    facts.disk = std::move(disk.report);
    facts.disk_short = std::move(disk.shortage);
    facts.update = update_json(sources.updates->status.get());
    // Reads the install root afresh from the shared state, since update_json may have replaced bad
    // bytes in its copy and the log file can be found only under the real path.
    const auto install_root = sources.updates->status.read(
        [](const UpdateStatus& status) { return status.install_root; });
    facts.logs = status_logs_json(sources.state_dir, install_root);
    co_return status_document(facts);
}

}  // namespace velnor::node::pool::local_api
