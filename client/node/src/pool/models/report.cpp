/*
 * Collects what the folder scan, the disk limits, the shortage record and the catalog say about
 * the model store, and writes the disk part as JSON. build_disk_report fills a plain struct that
 * serialize_disk_report later turns into JSON without going back to the store. The append calls
 * are written in name order, which gives the sorted members the header promises, so a new member
 * has to go in at its alphabetical place.
 */
#include "pool/models/report.hpp"

#include <limits>
#include <system_error>

#include "pool/models/copies.hpp"
#include "pool/models/paths.hpp"
#include "pool/models/shortage.hpp"

namespace velnor::node::pool::models {

namespace {

// An absent number becomes an explicit null, so the key stays in the report; disk_need_json
// instead leaves an unknown free_bytes out.
json::Value optional_number(const std::optional<std::uint64_t>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

json::Value disk_need_json(const std::optional<protocol::DiskShortage>& shortage) {
    if (!shortage)
        return nullptr;
    const protocol::DiskShortage& s = *shortage;
    json::Value out = json::Value::object();
    if (s.free_bytes)
        out.append("free_bytes", *s.free_bytes);
    out.append("needs_free_bytes", s.needs_free_bytes);
    if (s.over_link)
        out.append("over_link", true);
    out.append("volume", s.volume);
    return out;
}

std::vector<KnownModel> known_models(const std::vector<protocol::ModelSpec>& catalog) {
    std::vector<KnownModel> list;
    list.reserve(catalog.size());
    // The sizes come from the catalog's weights, not from the disk, so a model that was never
    // fetched has one too.
    for (const protocol::ModelSpec& m : catalog)
        list.push_back(KnownModel{m.id, m.name, protocol::weight_bytes(m)});
    return list;
}

// The values are read one after another, not as one snapshot: a download running meanwhile can
// make the free space and the scanned sizes disagree slightly.
DiskReport build_disk_report(const ModelStore& store) {
    const fs::path& models_dir = store.root;
    DiskReport r;
    const auto space = volume_space(*store.limits, models_dir);
    r.models_dir = path_text(models_dir);
    // Goes through the locked reader, which copies the record; reading store.shortage directly
    // would race with a planner that replaces it.
    r.short_ = read_disk_shortage(store);
    if (space) {
        r.free_bytes = space->free;
        r.total_bytes = space->total;
        r.margin_bytes = disk_margin(space->total);
    }
    r.limit_bytes = disk_budget(*store.limits, models_dir);
    r.needs = store.known;
    r.models = scan_model_store(models_dir);
    return r;
}

json::Value serialize_disk_report(const DiskReport& report) {
    json::Value out = json::Value::object();
    out.append("free_bytes", optional_number(report.free_bytes));
    out.append("limit_bytes", optional_number(report.limit_bytes));
    out.append("margin_bytes", optional_number(report.margin_bytes));
    json::Value models = json::Value::array();
    for (const ScannedModel& m : report.models) {
        json::Value o = json::Value::object();
        o.append("bytes", m.bytes);
        o.append("id", m.id);
        o.append("partial", m.partial);
        models.push_back(std::move(o));
    }
    out.append("models", std::move(models));
    out.append("models_dir", report.models_dir);
    json::Value needs = json::Value::array();
    for (const KnownModel& k : report.needs) {
        json::Value o = json::Value::object();
        o.append("bytes", k.bytes);
        o.append("id", k.id);
        o.append("name", k.name);
        needs.push_back(std::move(o));
    }
    out.append("needs", std::move(needs));
    // Without this test the member would appear as null, because disk_need_json maps an absent
    // record to null.
    if (report.short_)
        out.append("short", disk_need_json(report.short_));
    out.append("total_bytes", optional_number(report.total_bytes));
    return out;
}

DiskUsage models_disk_usage(const ModelStore& store) {
    DiskUsage u;
    u.models_bytes = scanned_bytes(scan_model_store(store.root));
    if (auto space = volume_space(*store.limits, store.root))
        u.free_bytes = space->free;
    u.limit_bytes = disk_budget(*store.limits, store.root);
    return u;
}

std::vector<std::string> models_on_disk(const ModelStore& store,
                                        const std::vector<protocol::ModelSpec>& catalog) {
    std::vector<std::string> ids;
    for (const protocol::ModelSpec& m : catalog) {
        // Starts true so that a model without files passes; the first file without a copy rules
        // the model out and ends the search.
        bool all = true;
        for (const protocol::ModelFile& f : m.files) {
            if (!existing_copies_of_file(store, m, f)) {
                all = false;
                break;
            }
        }
        if (all)
            ids.push_back(m.id);
    }
    return ids;
}

// Works on a scan the caller already made, so the sizes are as old as that scan, while shard
// counts and completeness are looked up now.
std::vector<CachedModel> cached_models(const std::vector<ScannedModel>& folders, ModelStore& store,
                                       const std::vector<protocol::ModelSpec>& catalog) {
    std::vector<CachedModel> out;
    out.reserve(folders.size());
    for (const ScannedModel& folder : folders) {
        CachedModel c;
        c.id = folder.id;
        c.bytes = folder.bytes;
        // The id becomes part of a path below, so one that is not a plain name is not listed and
        // its shard count keeps the default.
        if (is_plain_name(folder.id)) {
            std::error_code ec;
            fs::directory_iterator it(store.root / folder.id / "shard", ec);
            // A missing shard folder sets ec at once and leaves the count alone; an error midway
            // ends the loop and keeps what was counted so far.
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                // Unfinished entries are skipped: "t0", "t1" and "t2.part" add 2.
                if (!path_text(it->path().filename()).ends_with(".part"))
                    ++c.shard_tensors;
            }
        }
        // A partial folder, or one whose id the catalog does not have, keeps the default for
        // `complete`; otherwise no file may be missing.
        if (!folder.partial) {
            if (const protocol::ModelSpec* m = protocol::find_model(catalog, folder.id))
                c.complete = model_files_available(store, *m).missing == 0;
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace velnor::node::pool::models
