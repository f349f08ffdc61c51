#include "pool/engine/files.hpp"

#include <cstdint>
#include <span>
#include <system_error>

#include "base/log.hpp"
#include "base/sysinfo.hpp"
#include "base/text.hpp"
#include "pool/engine/binaries.hpp"

namespace velnor::node::pool::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelMarker = ".model";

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
