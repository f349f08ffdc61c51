/*
 * Decides whether a model's files fit the disk budget and deletes other model folders when they do
 * not. make_room_for_model goes from cheap to costly: a check of what is there, links from shared
 * copies, then removal. Each of its returns first sets or clears the shortage record, which is
 * guarded by its own mutex because other threads may read it. remove_unused_models is the separate
 * cleanup that spares a reserve; both delete through remove_folders, which keeps the verification
 * cache in step.
 */
#include "pool/models/shortage.hpp"

#include <limits>
#include <mutex>
#include <system_error>

#include "base/log.hpp"
#include "pool/models/copies.hpp"
#include "pool/models/paths.hpp"

namespace velnor::node::pool::models {

namespace {

constexpr double kGiB = 1073741824.0;

// Rounds down, so 1.9 GiB is logged as 1; the decisions use exact bytes.
std::uint64_t whole_gib(std::uint64_t bytes) {
    return bytes >> 30;
}

// Deletes one model folder with all it holds; logs either way.
bool remove_model_folder(const ModelStore& store, const ScannedModel& m) {
    const fs::path dir = store.root / m.id;
    std::error_code ec;
    // A scanned id is one component read from the folder itself; the check
    // only guards against a listing that says otherwise.
    if (!is_plain_name(m.id)) {
        // An empty id would make `dir` the store root itself, and ".." its parent. Setting the
        // error by hand sends the refusal through the same warning as a failed delete.
        ec = std::make_error_code(std::errc::invalid_argument);
    } else {
        // A folder that is already gone is no error here and counts as removed; a failure midway
        // can leave it partly deleted.
        fs::remove_all(dir, ec);
    }
    if (ec) {
        LOG_WARN(kLogTarget, "Could not remove an old model", log::kv("path", dir.string()),
                 log::kv("error", platform::display(platform::io_error_from_code(ec))));
        return false;
    }
    LOG_INFO(kLogTarget, "Removed a model the pool no longer uses", log::kv("model", m.id),
             log::kv("gib", static_cast<double>(m.bytes) / kGiB));
    return true;
}

// Removes, in scan order, every folder `drop` accepts; prunes the cache.
template <typename Drop>
std::vector<ScannedModel> remove_folders(ModelStore& store, Drop drop) {
    std::vector<ScannedModel> removed;
    for (const ScannedModel& m : scan_model_store(store.root)) {
        if (drop(m) && remove_model_folder(store, m))
            removed.push_back(m);
    }
    // Only folders whose removal succeeded are pruned; one that failed keeps its cache entries.
    if (!removed.empty()) {
        std::vector<std::string> ids;
        for (const auto& m : removed)
            ids.push_back(m.id);
        prune_verified_cache(store, ids);
    }
    return removed;
}

}  // namespace

void set_disk_shortage(ModelStore& store, std::optional<DiskShortage> shortage) {
    std::lock_guard lock(store.shortage_mutex);
    store.shortage = std::move(shortage);
}

std::optional<DiskShortage> read_disk_shortage(const ModelStore& store) {
    std::lock_guard lock(store.shortage_mutex);
    return store.shortage;
}

// Edits the record under a single lock; a read followed by a set could overwrite a newer record
// stored in between.
void mark_disk_need_over_link(ModelStore& store) {
    std::lock_guard lock(store.shortage_mutex);
    if (store.shortage)
        store.shortage->over_link = true;
}

bool make_room_for_model(ModelStore& store, const protocol::ModelSpec& model,
                         bool removals_allowed) {
    if (model_files_available(store, model).fits) {
        set_disk_shortage(store, std::nullopt);
        return true;
    }
    const auto scan = scan_model_store(store.root);
    const std::uint64_t held = scanned_bytes(scan);
    const auto budget = disk_budget(*store.limits, store.root);
    // Clamped because the subtraction is unsigned: budget 100 and held 70 leave 30, while held 120
    // leaves 0 instead of wrapping. Without a budget the room is 0 too.
    const std::uint64_t room = budget && *budget > held ? *budget - held : 0;

    // A link gives the file a copy without a download. The result is dropped because the recount
    // below looks for the copies again, whatever happened here.
    for (const protocol::ModelFile& file : model.files) {
        if (!existing_copies_of_file(store, model, file))
            (void)link_shared_model_file(store, model, file);
    }
    std::uint64_t missing = 0;
    for (const protocol::ModelFile& file : model.files) {
        if (!existing_copies_of_file(store, model, file)) {
            // Adds up full file sizes and stops at the largest value, so huge catalog sizes cannot
            // wrap to a small need.
            missing = file.bytes > std::numeric_limits<std::uint64_t>::max() - missing
                          ? std::numeric_limits<std::uint64_t>::max()
                          : missing + file.bytes;
        }
    }
    const std::uint64_t need = need_of(missing);
    // `missing` is tested on its own so that a model with every file present passes even when the
    // room is 0.
    if (missing == 0 || room >= need) {
        set_disk_shortage(store, std::nullopt);
        return true;
    }
    std::uint64_t others = 0;
    for (const ScannedModel& m : scan) {
        if (m.id != model.id)
            others = m.bytes > std::numeric_limits<std::uint64_t>::max() - others
                         ? std::numeric_limits<std::uint64_t>::max()
                         : others + m.bytes;
    }
    // With room 30 and others 50, a need of 70 is covered and one of 90 is not. The first test
    // keeps the sum from wrapping.
    const bool enough_after_removal =
        others <= std::numeric_limits<std::uint64_t>::max() - room && others + room >= need;
    // Refuses before anything is deleted, also when removal is allowed but would free too little,
    // so no model is lost for a download that still would not fit.
    if (!removals_allowed || !enough_after_removal) {
        DiskShortage s;
        s.needs_free_bytes = need;
        // This is the volume's free space, whereas free_gib in the log is the room left in the
        // budget; the two can differ. It stays unset when the volume cannot be read.
        if (auto space = volume_space(*store.limits, store.root))
            s.free_bytes = space->free;
        s.volume = volume_label(*store.limits, store.root);
        s.over_link = false;
        set_disk_shortage(store, std::move(s));
        LOG_WARN(kLogTarget,
                 "Not enough disk for the model without removing the ones on disk; keeping them",
                 log::kv("model", model.id), log::kv("need_gib", whole_gib(need)),
                 log::kv("free_gib", whole_gib(room)), log::kv("others_gib", whole_gib(others)),
                 log::kv("may_remove", removals_allowed));
        return false;
    }
    LOG_INFO(kLogTarget, "Disk short: removing the old models before the download",
             log::kv("model", model.id), log::kv("freed_gib", whole_gib(others)));
    (void)remove_folders(store, [&](const ScannedModel& m) { return m.id != model.id; });
    set_disk_shortage(store, std::nullopt);
    return true;
}

std::optional<std::size_t> choose_reserve(const std::vector<ScannedModel>& scan,
                                          std::string_view keep,
                                          std::optional<std::uint64_t> budget) {
    // Stays 0 when `keep` has no folder in the scan; a candidate is then measured against the
    // budget alone.
    std::uint64_t kept = 0;
    for (const ScannedModel& m : scan) {
        if (m.id == keep) {
            kept = m.bytes;
            break;
        }
    }
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < scan.size(); ++i) {
        const ScannedModel& m = scan[i];
        if (m.id == keep || m.partial || m.bytes == 0)
            continue;
        // With budget 100 and 60 kept, a folder of 30 qualifies and one of 50 does not. A sum that
        // would overflow counts as over budget.
        if (budget && (m.bytes > std::numeric_limits<std::uint64_t>::max() - kept ||
                       kept + m.bytes > *budget))
            continue;
        // ">=": of equal sizes the later one wins.
        if (!best || m.bytes >= scan[*best].bytes)
            best = i;
    }
    return best;
}

std::vector<ScannedModel> remove_unused_models(ModelStore& store, std::string_view keep) {
    const auto scan = scan_model_store(store.root);
    const auto budget = disk_budget(*store.limits, store.root);
    std::optional<std::string> reserve;
    if (auto i = choose_reserve(scan, keep, budget)) {
        // Remembered by id, not by index, because remove_folders scans again and positions may
        // have shifted.
        reserve = scan[*i].id;
        LOG_INFO(kLogTarget, "Keeping one smaller model as the reserve",
                 log::kv("keep", std::string(keep)), log::kv("reserve", *reserve));
    }
    return remove_folders(store, [&](const ScannedModel& m) {
        return m.id != keep && (!reserve || m.id != *reserve);
    });
}

}  // namespace velnor::node::pool::models
