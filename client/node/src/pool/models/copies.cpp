/*
 * Finds a usable local copy of a model file before anything is downloaded, and estimates what a
 * model still lacks. verify_model_file runs two blocking jobs in turn: the first looks for a copy
 * by path and size, or links one from another model, and asks the verification cache about it; the
 * second hashes the file when the cache did not vouch for it. The cache in the store is shared
 * state, read here under verified_mutex, and each confirmed or linked copy is recorded in it.
 * model_files_available goes through the same places but neither links nor hashes.
 */
#include "pool/models/copies.hpp"

#include <chrono>
#include <limits>
#include <system_error>

#include "base/log.hpp"
#include "pool/models/disk_budget.hpp"
#include "pool/models/hashing.hpp"
#include "pool/models/paths.hpp"
#include "protocol/crypto.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool::models {

namespace {

namespace asio = boost::asio;

constexpr double kGiB = 1073741824.0;

// Compares type and size only, so a file with the right length and wrong content passes; the
// digest is settled later by the cache or a hash. A failed metadata read counts as absent.
bool present(const fs::path& path, std::uint64_t bytes) {
    auto meta = platform::file_metadata(path);
    return meta && meta->type == platform::FileType::Regular && meta->size == bytes;
}

// What verify_model_file found before any hashing.
struct Found {
    fs::path path;
    std::string key;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    std::uint64_t now = 0;
    bool trusted = false;
};

Result<std::optional<Found>, ModelFetchError> find_and_check(ModelStore& store,
                                                             const protocol::ModelSpec& model,
                                                             const protocol::ModelFile& file) {
    // Linking comes second because it removes whatever stands at the file's own path, which is
    // acceptable only once no present copy was found there.
    std::optional<fs::path> path = existing_copies_of_file(store, model, file);
    if (!path)
        path = link_shared_model_file(store, model, file);
    // Having no copy is a normal result, an empty optional inside a success, and not an error.
    if (!path)
        return std::optional<Found>();
    // Read afresh, because the search returns only a path. A file that vanished since then ends in
    // an I/O error, not in "no copy".
    auto meta = platform::file_metadata(*path);
    if (!meta)
        return Err(fetch_io(std::move(meta.error())));
    Found f;
    f.path = *path;
    f.key = path_text(*path);
    f.size = meta->size;
    f.mtime = meta->mtime_secs;
    f.now = now_unix_secs();
    const std::uint64_t interval = store.reverify_secs;
    {
        // The lock covers just the lookup and the trust rule. The outcome is kept as a bool, so no
        // iterator into the map is used after the lock is released.
        std::lock_guard lock(store.verified_mutex);
        auto it = store.verified.find(f.key);
        f.trusted = it != store.verified.end() &&
                    is_trusted(it->second, f.size, f.mtime, file.sha256, f.now, interval);
    }
    return std::optional<Found>(std::move(f));
}

}  // namespace

std::optional<fs::path> existing_copies_of_file(const ModelStore& store,
                                                const protocol::ModelSpec& model,
                                                const protocol::ModelFile& file) {
    const bool single = model.files.size() == 1;
    if (single) {
        if (auto it = store.model_files.find(file.name); it != store.model_files.end()) {
            if (present(it->second, file.bytes))
                return it->second;
        }
    }
    if (auto own = own_file_path(store.root, model, file); own && present(*own, file.bytes))
        return own;
    // The digest becomes part of a file name, so it must first be exactly 64 lower-case hex
    // digits; that rules out separators and dots.
    if (single && store.ollama_blobs && crypto::is_lower_hex_64(file.sha256)) {
        fs::path blob = *store.ollama_blobs / ("sha256-" + file.sha256);
        if (present(blob, file.bytes))
            return blob;
    }
    return std::nullopt;
}

// Call this only after existing_copies_of_file found nothing, since a file at the target path is
// removed before the link is made. Every failure gives nothing, so the caller goes on as if there
// were no copy.
std::optional<fs::path> link_shared_model_file(ModelStore& store, const protocol::ModelSpec& model,
                                               const protocol::ModelFile& file) {
    const auto target = own_file_path(store.root, model, file);
    if (!target)
        return std::nullopt;
    // Holds copies of the path and the entry, because the map may change once the lock is
    // released.
    std::optional<std::pair<fs::path, VerifiedEntry>> source;
    {
        std::lock_guard lock(store.verified_mutex);
        // The map is keyed by path, so a digest can only be found by walking the entries. The
        // comparisons in memory come first, and the disk is asked only about entries that match.
        for (const auto& [key, entry] : store.verified) {
            if (entry.sha256 != file.sha256 || entry.size != file.bytes)
                continue;
            const fs::path candidate(key);
            // The target itself is no source: it is about to be removed, and the link would then
            // have nothing to point to.
            if (!is_inside(store.root, candidate) || candidate == *target)
                continue;
            auto meta = platform::file_metadata(candidate);
            // A different modification time means the file was written to after it was hashed, so
            // its recorded digest no longer proves anything.
            if (!meta || meta->type != platform::FileType::Regular || meta->size != file.bytes ||
                meta->mtime_secs != entry.mtime)
                continue;
            source.emplace(candidate, entry);
            break;
        }
    }
    if (!source)
        return std::nullopt;
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec)
        return std::nullopt;
    // Clears a leftover, such as a file of the wrong size, that would occupy the name. The
    // removal's error is not read; the link call decides whether the step worked.
    fs::remove(*target, ec);
    if (auto r = platform::hard_link(source->first, *target); !r) {
        LOG_WARN(kLogTarget, "Could not link a shared model file; downloading it",
                 log::kv("src", source->first.string()),
                 log::kv("error", platform::display(r.error())));
        return std::nullopt;
    }
    LOG_INFO(kLogTarget, "Model file shared with another model, linked", log::kv("file", file.name),
             log::kv("from", source->first.string()));
    // Both names now lead to the same file, so size, modification time and digest in the source's
    // entry hold for the new path too, and it needs no hash of its own.
    save_verified_cache(store, path_text(*target), source->second);
    return target;
}

// The parameters are taken by value so that the coroutine owns them across its suspensions;
// references could outlive what the caller passed.
asio::awaitable<Result<std::optional<fs::path>, ModelFetchError>> verify_model_file(
    std::shared_ptr<ModelStore> store, protocol::ModelSpec model, protocol::ModelFile file) {
    using Answer = Result<std::optional<fs::path>, ModelFetchError>;
    auto find_job = [store, model, file] { return find_and_check(*store, model, file); };
    auto found = co_await runtime::run_blocking(find_job);
    if (!found)
        co_return Err(std::move(found.error()));
    if (!*found)
        co_return Answer(std::optional<fs::path>());
    const Found f = std::move(**found);
    if (f.trusted)
        co_return Answer(std::optional<fs::path>(f.path));

    LOG_INFO(kLogTarget, "Verifying model file", log::kv("path", f.path.string()),
             log::kv("gib", static_cast<double>(file.bytes) / kGiB));
    // The job keeps its own copy of the flag, so the pointer it hands to the hash function stays
    // valid even if this coroutine is destroyed while the job still runs.
    auto stop = make_stop_flag();
    RaiseOnExit raise(stop);
    auto hash_job = [store, f, sha = file.sha256, stop]() -> Answer {
        const auto started = std::chrono::steady_clock::now();
        auto digest = sha256_file_hex(f.path, stop.get());
        if (!digest)
            return Err(fetch_io(std::move(digest.error())));
        // A wrong digest is reported like a missing copy, not as an error. The file stays where it
        // is and nothing is cached for it.
        if (*digest != sha) {
            LOG_WARN(kLogTarget, "Hash mismatch; ignoring this copy",
                     log::kv("path", f.path.string()));
            return std::optional<fs::path>();
        }
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
        LOG_INFO(kLogTarget, "Model file verified", log::kv("path", f.path.string()),
                 log::kv("secs", secs));
        // The size and time read before the hash: a change while hashing
        // then fails the trust rule at the next check.
        save_verified_cache(*store, f.key, VerifiedEntry{f.size, f.mtime, sha, f.now});
        return std::optional<fs::path>(f.path);
    };
    co_return co_await runtime::run_blocking(hash_job);
}

Availability model_files_available(ModelStore& store, const protocol::ModelSpec& model) {
    std::uint64_t missing = 0;
    for (const protocol::ModelFile& file : model.files) {
        if (existing_copies_of_file(store, model, file))
            continue;
        bool shareable = false;
        {
            std::lock_guard lock(store.verified_mutex);
            for (const auto& [key, entry] : store.verified) {
                if (entry.sha256 != file.sha256 || entry.size != file.bytes)
                    continue;
                const fs::path candidate(key);
                if (!is_inside(store.root, candidate))
                    continue;
                auto meta = platform::file_metadata(candidate);
                if (meta && meta->type == platform::FileType::Regular) {
                    shareable = true;
                    break;
                }
            }
        }
        if (!shareable) {
            // Saturates instead of wrapping, as a wrapped sum could look small enough to fit.
            missing = file.bytes > std::numeric_limits<std::uint64_t>::max() - missing
                          ? std::numeric_limits<std::uint64_t>::max()
                          : missing + file.bytes;
        }
    }
    // Returns before the room check, because need_of(0) still asks for 2 GiB and a complete model
    // on a full disk would be reported as not fitting.
    if (missing == 0)
        return Availability{0, true};
    const auto folder = model_folder(store.root, model);
    // A model whose id names no folder of the store can never be placed.
    if (!folder)
        return Availability{missing, false};
    // The name "x" only supplies a last component: check_disk_room goes up two levels from it to
    // reach the models folder. The missing files are checked as one sum, so the fixed allowance is
    // counted once. A volume that cannot be determined counts as fitting.
    return Availability{missing,
                        !check_disk_room(*store.limits, *folder / "x", missing).has_value()};
}

}  // namespace velnor::node::pool::models
