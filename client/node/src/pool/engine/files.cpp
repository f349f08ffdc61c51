#include "pool/engine/files.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/sysinfo.hpp"
#include "base/text.hpp"
#include "pool/engine/binaries.hpp"
#include "pool/seed/tensor_hash.hpp"

namespace velnor::node::pool::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelMarker = ".model";
// Large reads keep a cache of several gigabytes at disk speed.
constexpr std::size_t kCacheHashBufferBytes = 8 * 1024 * 1024;

// A file of the cache that passed the length check, to be hashed: `len` is
// the listed length, or the file's own for a hash no index lists.
struct CachedTensor {
    std::filesystem::path path;
    std::uint64_t hash = 0;
    std::uint64_t len = 0;
};

// The tensor hash a cache file's name gives, only in the exact form the
// engine writes.
std::optional<std::uint64_t> hash_of_cache_name(const std::string& name) {
    const std::optional<std::uint64_t> hash = seed::parse_tensor_hash(name);
    if (!hash || seed::tensor_hash_name(*hash) != name)
        return std::nullopt;
    return hash;
}

Status<platform::IoError> remove_cache_file(const fs::path& path, std::uint64_t size,
                                            CacheCheck& removed) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec)
        return Err(platform::io_error_from_code(ec));
    ++removed.files;
    removed.bytes += size;
    return Ok{};
}

platform::IoError stopped() {
    return platform::io_error(platform::IoErrorKind::Interrupted, "stopped");
}

void write_marker(const fs::path& cache_dir, std::string_view model_id) {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    (void)platform::write_file(cache_dir / kModelMarker, model_id);
}

}  // namespace

fs::path pid_file_for(const fs::path& log_path) {
    fs::path p = log_path;
    p.replace_extension("pid");
    return p;
}

fs::path rotated_log_for(const fs::path& log_path) {
    fs::path p = log_path;
    p.replace_extension("log.1");
    return p;
}

void rotate_engine_log(const fs::path& path, std::uint64_t limit) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size <= limit) {
        return;
    }
    const fs::path rotated = rotated_log_for(path);
    fs::remove(rotated, ec);
    fs::rename(path, rotated, ec);
}

Status<platform::IoError> write_line_file(const fs::path& path, std::string_view text) {
    std::string line(text);
    line += '\n';
    return platform::replace_file_atomic(path, line, platform::Access::OwnerOnly);
}

bool is_engine_process_name(std::string_view name) {
    std::string lower = text::to_lower_ascii(name);
    constexpr std::string_view kExe = ".exe";
    if (lower.size() > kExe.size() &&
        lower.compare(lower.size() - kExe.size(), kExe.size(), kExe) == 0) {
        lower.resize(lower.size() - kExe.size());
    }
    for (auto names : {std::span<const std::string_view>(kLlamaServerNames),
                       std::span<const std::string_view>(kRpcServerNames)}) {
        for (std::string_view engine : names) {
            if (lower == engine) {
                return true;
            }
        }
    }
    return false;
}

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
    auto n = text::parse_u64(text::trim(text));
    if (!n || *n > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*n);
}

void kill_leftover_engines(const fs::path& logs_dir) {
    std::error_code ec;
    fs::directory_iterator it(logs_dir, ec);
    if (ec) {
        return;
    }
    for (const fs::directory_entry& entry : it) {
        if (entry.path().extension() != ".pid") {
            continue;
        }
        auto content = platform::read_file(entry.path());
        std::optional<std::uint32_t> pid;
        if (content) {
            pid = parse_pid_text(*content);
        }
        std::error_code rm;
        fs::remove(entry.path(), rm);
        if (!pid) {
            continue;
        }
        // The check and the signal go to the same process (see
        // kill_process_if): an id that was reused by something else since
        // the pid file was written is left alone.
        auto report = sysinfo::kill_process_if(
            *pid, [](const sysinfo::ProcessInfo& p) { return is_engine_process_name(p.name); });
        if (report.outcome == sysinfo::KillOutcome::killed ||
            report.outcome == sysinfo::KillOutcome::failed) {
            LOG_WARN(kLogTarget, "Killing engine left by a previous run", log::kv("pid", *pid),
                     log::kv("name", text::to_lower_ascii(report.info->name)));
        }
    }
}

Result<CacheCheck, platform::IoError> check_tensor_cache(const fs::path& cache_dir,
                                                         const CachedTensorLengths& lengths,
                                                         const std::atomic<bool>* stop) {
    CacheCheck removed;
    std::error_code ec;
    fs::directory_iterator it(cache_dir, ec);
    if (ec == std::errc::no_such_file_or_directory)
        return removed;
    if (ec)
        return Err(platform::io_error_from_code(ec));
    // The lengths first: one metadata call per file weeds out what a full
    // disk or a killed engine left, before any byte is read.
    std::vector<CachedTensor> to_hash;
    for (const fs::directory_entry& entry : it) {
        std::error_code e;
        const fs::file_status status = entry.symlink_status(e);
        if (e)
            return Err(platform::io_error_from_code(e));
        if (fs::is_directory(status))
            continue;
        const std::string name = entry.path().filename().string();
        if (name == kModelMarker && fs::is_regular_file(status))
            continue;
        const std::uint64_t size = fs::is_regular_file(status) ? entry.file_size(e) : 0;
        if (e)
            return Err(platform::io_error_from_code(e));
        const std::optional<std::uint64_t> hash = hash_of_cache_name(name);
        const auto listed = hash ? lengths.find(*hash) : lengths.end();
        // Nothing vouches for the length of a tensor no index lists, but no
        // tensor is empty, and an empty file named by the hash of no bytes
        // would pass its hash check.
        const bool length_fits = listed != lengths.end() ? listed->second == size : size > 0;
        if (!fs::is_regular_file(status) || !hash || !length_fits) {
            if (auto r = remove_cache_file(entry.path(), size, removed); !r)
                return Err(std::move(r).error());
            continue;
        }
        to_hash.push_back(CachedTensor{entry.path(), *hash, size});
    }
    if (to_hash.empty())
        return removed;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kCacheHashBufferBytes);
    const std::span<char> window(buffer.get(), kCacheHashBufferBytes);
    for (const CachedTensor& t : to_hash) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed))
            return Err(stopped());
        auto file = platform::open_read_only(t.path);
        if (!file)
            return Err(std::move(file).error());
        auto hash = seed::hash_file_range(file.value(), 0, t.len, window, stop);
        if (!hash && hash.error().kind == platform::IoErrorKind::Interrupted)
            return Err(std::move(hash).error());
        // A file that shrank since its length was read is as bad as one with
        // other bytes.
        if (!hash && hash.error().kind != platform::IoErrorKind::UnexpectedEof)
            return Err(std::move(hash).error());
        if (!hash || hash.value() != t.hash) {
            if (auto r = remove_cache_file(t.path, t.len, removed); !r)
                return Err(std::move(r).error());
        }
    }
    return removed;
}

std::uint64_t clear_tensor_cache_for_model(const fs::path& cache_dir, std::string_view model_id) {
    const fs::path marker = cache_dir / kModelMarker;
    auto current = platform::read_file(marker);
    if (!current) {
        write_marker(cache_dir, model_id);
        return 0;
    }
    if (text::trim(*current) == model_id) {
        return 0;
    }
    std::uint64_t freed = 0;
    std::error_code ec;
    fs::directory_iterator it(cache_dir, ec);
    if (!ec) {
        for (const fs::directory_entry& entry : it) {
            std::error_code e;
            if (!entry.is_regular_file(e) || entry.path().filename() == kModelMarker) {
                continue;
            }
            const std::uintmax_t size = entry.file_size(e);
            if (!e) {
                freed += size;
            }
            fs::remove(entry.path(), e);
        }
    }
    if (freed > 0) {
        LOG_INFO(kLogTarget, "Cleared another model's tensor cache",
                 log::kv("model", std::string(model_id)), log::kv("freed_gib", freed >> 30));
    }
    write_marker(cache_dir, model_id);
    return freed;
}

}  // namespace velnor::node::pool::engine
