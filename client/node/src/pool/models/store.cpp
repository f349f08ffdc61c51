/*
 * Opens the model store and keeps its map of verified files in step with the copy on disk.
 * open_model_store makes the folder, fills a new store from the options, loads the saved cache,
 * looks for the blob folder and readies the HTTP library; a failure of the folder or the library
 * means the caller gets an error and no store. Afterwards lookups, saves and prunes hold
 * verified_mutex for their whole body, and the two that change the map write it out before letting
 * go.
 */
#include "pool/models/store.hpp"

#include <system_error>

#include "net/http_client.hpp"
#include "pool/models/paths.hpp"

namespace velnor::node::pool::models {

namespace {

// Writes the map while the caller holds verified_mutex, so two saves never
// interleave their files and the file always shows one state of the map.
void write_cache_locked(const ModelStore& store) {
    const std::string text = verified_cache_text(store.verified);
    const fs::path target = verified_cache_path(store);
    // The temporary file lies in the same folder as its target, so the rename that ends the save
    // stays within one file system.
    fs::path temp = target;
    temp += ".tmp";
    (void)platform::replace_file_atomic_through(target, temp, text);
}

}  // namespace

fs::path verified_cache_path(const ModelStore& store) {
    return store.root / "verified.json";
}

Result<std::shared_ptr<ModelStore>, platform::IoError> open_model_store(
    const fs::path& models_dir, std::map<std::string, fs::path> model_files, StoreOptions options) {
    // With an error_code the file system calls report failures instead of throwing. A folder that
    // already exists is not an error.
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec)
        return Err(platform::io_error_from_code(ec));

    auto store = std::make_shared<ModelStore>();
    store->root = models_dir;
    store->model_files = std::move(model_files);
    store->timing = options.timing;
    store->hosts = std::move(options.hosts);
    store->reverify_secs = options.reverify_secs;
    store->limits = options.limits ? std::move(options.limits) : make_store_limits();
    store->known = std::move(options.known);

    if (auto text = platform::read_file(verified_cache_path(*store))) {
        if (auto cache = parse_verified_cache(*text))
            store->verified = std::move(*cache);
    }

    const std::optional<fs::path> home = options.home ? options.home : platform::home_dir();
    if (home) {
        // A missing folder gives the type not_found rather than directory, so ollama_blobs stays
        // unset and opening goes on.
        fs::path blobs = *home / ".ollama" / "models" / "blobs";
        // A link to a folder does not count: the blobs are used in place,
        // so they must be the folder itself.
        if (fs::symlink_status(blobs, ec).type() == fs::file_type::directory)
            store->ollama_blobs = std::move(blobs);
    }

    if (auto ready = net::http_global_init(); !ready)
        return Err(platform::io_error(platform::IoErrorKind::Other, ready.error()));
    return store;
}

void save_verified_cache(ModelStore& store, const std::string& key, VerifiedEntry entry) {
    std::lock_guard lock(store.verified_mutex);
    store.verified[key] = std::move(entry);
    write_cache_locked(store);
}

std::optional<VerifiedEntry> find_verified(ModelStore& store, const std::string& key) {
    std::lock_guard lock(store.verified_mutex);
    auto it = store.verified.find(key);
    if (it == store.verified.end())
        return std::nullopt;
    // Copied while the lock is still held, so a later save or prune cannot change what the caller
    // has.
    return it->second;
}

void prune_verified_cache(ModelStore& store, const std::vector<std::string>& removed_ids) {
    std::lock_guard lock(store.verified_mutex);
    std::erase_if(store.verified, [&](const auto& item) {
        const fs::path key(item.first);
        for (const std::string& id : removed_ids) {
            // With root /m and the removed id a, the entry for /m/a/x.bin goes, while those for
            // /m/b/x.bin and for files outside /m stay.
            if (is_inside(store.root / id, key))
                return true;
        }
        return false;
    });
    // Runs even when nothing matched, so a prune also retries a save that failed before.
    write_cache_locked(store);
}

}  // namespace velnor::node::pool::models
