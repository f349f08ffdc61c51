// The model store: the node's record of where the catalog's model files lie
// on its disk. Pool mode opens it once, after the catalog is loaded, and
// shares it (std::shared_ptr) with every task that touches model files.
//
// Layout of the models folder ("models" in the state folder):
//   verified.json          the verification cache (verified.hpp)
//   <model id>/<file name> a model's files, split parts side by side
//   <model id>/<name>.part a download in progress
//   <model id>/shard/      the pieces of a head or worker share
// Copies outside it are used in place: paths the pool configuration names
// (`model_files`) and Ollama's blob folder (~/.ollama/models/blobs).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "pool/models/disk_budget.hpp"
#include "pool/models/sources.hpp"
#include "pool/models/verified.hpp"
#include "protocol/to_hub.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool::models {

// The waits of model downloads. Real defaults here; tests shorten them.
struct DownloadTiming {
    // Connecting (TCP and TLS) gives up after this.
    std::chrono::milliseconds connect_timeout{15'000};
    // A transfer that brings no data for this long fails (no limit on a
    // whole transfer: model files take hours on slow lines).
    std::chrono::milliseconds read_timeout{60'000};
    // The length of one second of the back-off table (2, 4, ... 60).
    std::chrono::milliseconds backoff_second{1'000};
    // Progress is reported at most this often while a body streams.
    std::chrono::milliseconds progress_interval{1'000};
};

// A catalog model as the disk report lists what the store is meant to hold.
struct KnownModel {
    std::string id;
    std::string name;
    std::uint64_t bytes = 0;  // the sum of its files' catalog sizes

    bool operator==(const KnownModel&) const = default;
};

struct StoreOptions {
    // Where to look for ".ollama/models/blobs"; none: the user's home folder.
    std::optional<std::filesystem::path> home;
    DownloadTiming timing;
    SourceHosts hosts = build_source_hosts();
    // How long a verified file is trusted without hashing it again.
    std::uint64_t reverify_secs = kDefaultReverifySecs;
    // Shared with whoever changes the limits later; none: a record without
    // limits that reads the system's disks.
    std::shared_ptr<StoreLimits> limits;
    std::vector<KnownModel> known;
};

// Part files that a transfer is writing right now. A transfer abandoned by
// its task runs on until it notices; the next one for the same part waits
// for it, so two writers never append to one file.
struct PartWriters {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> busy;
};

// Fetches waiting for the store while a background fetch holds it: a
// background fetch gives the store up when a role asks, and queues again.
struct FetchTurns {
    std::atomic<int> roles_waiting{0};
    runtime::WatchSender<std::uint64_t> role_asked = runtime::make_watch<std::uint64_t>(0).first;
};

struct ModelStore {
    std::filesystem::path root;
    std::optional<std::filesystem::path> ollama_blobs;
    std::map<std::string, std::filesystem::path> model_files;
    DownloadTiming timing;
    SourceHosts hosts;
    std::uint64_t reverify_secs = kDefaultReverifySecs;
    // Never null. Its percentage moves with the owner's settings.
    std::shared_ptr<StoreLimits> limits;
    // One entry per catalog model, in catalog order; fixed once opened.
    std::vector<KnownModel> known;

    // The verification cache. Held for lookups, scans of the map and whole
    // saves (file written and renamed); never across a wait, never with
    // another lock.
    std::mutex verified_mutex;
    VerifiedMap verified;

    // Serialises making models present (ensure_model_file): guards no data.
    runtime::AsyncMutex fetch_lock;
    FetchTurns turns;
    PartWriters part_writers;

    // The current disk shortage that the hub and the status document show
    // (shortage.hpp); absent at start.
    mutable std::mutex shortage_mutex;
    std::optional<protocol::DiskShortage> shortage;

    // Set by pool mode right after opening, before any task uses the store.
    std::atomic<bool> own_sources_only{false};
};

// Creates the models folder (with parents), loads "verified.json" (an
// unusable file gives an empty cache, silently), finds the Ollama blob
// folder and sets up the download client.
Result<std::shared_ptr<ModelStore>, platform::IoError> open_model_store(
    const std::filesystem::path& models_dir,
    std::map<std::string, std::filesystem::path> model_files, StoreOptions options = {});

std::filesystem::path verified_cache_path(const ModelStore& store);

// Records `entry` under `key` (replacing any) and rewrites "verified.json"
// atomically through "verified.json.tmp". A failed write is ignored: the
// in-memory entry stays. Blocking (the file is written and flushed): tasks
// call it from the blocking pool.
void save_verified_cache(ModelStore& store, const std::string& key, VerifiedEntry entry);

// A copy of the entry under `key`.
std::optional<VerifiedEntry> find_verified(ModelStore& store, const std::string& key);

// Drops every entry whose path lies inside one of the removed model folders
// and rewrites "verified.json" atomically. Failures to write are ignored.
void prune_verified_cache(ModelStore& store, const std::vector<std::string>& removed_ids);

}  // namespace velnor::node::pool::models
