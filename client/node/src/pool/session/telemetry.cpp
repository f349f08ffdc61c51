/*
 * Assembles the periodic report from the engine status, the newest engine log and the platform's
 * figures. The log passes through stages: pick the newer file, read its tail, repair the UTF-8,
 * split and trim to the last lines, then clean each one. What cannot be read is left empty or
 * unset, so a report is still built.
 */
#include "pool/session/telemetry.hpp"

#include <algorithm>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "pool/engine/log_text.hpp"
#include "pool/node/lending_state.hpp"
#include "pool/node/state_dir.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kWaitingText = "waiting for a place in a copy";

// Rounds down, so 3 of 8 gives 300 / 8 = 37. The product saturates instead of wrapping, and a
// total of 0 is taken as 1 to avoid dividing by zero. The result is not capped at 100.
std::uint64_t percent(std::uint64_t done, std::uint64_t total) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t scaled = done > kMax / 100 ? kMax : done * 100;
    return scaled / std::max<std::uint64_t>(total, 1);
}

std::string state_word_text(const protocol::EngineState& state) {
    if (const auto* d = std::get_if<protocol::EngineState::Downloading>(&state.value)) {
        return fmt::format("downloading {}%", percent(d->done_bytes, d->total_bytes));
    }
    return std::string(protocol::state_word(state));
}

// The last `limit` bytes of the file (all of it when its length is unknown);
// whatever a failed seek or read leaves.
std::optional<std::string> read_tail(const fs::path& path, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto length = fs::file_size(path, ec);
    // Only a longer file is seeked: with 20,000 bytes and a limit of 16,384 reading starts at
    // 3,616, which may fall inside a line or a character.
    if (!ec && length > limit) {
        in.seekg(static_cast<std::streamoff>(length - limit));
        if (!in) {
            // Without clearing the failed state, every read below would fail at once and the
            // result would be empty.
            in.clear();
        }
    }
    std::string bytes;
    char buffer[4096];
    // The last, short block fails the read yet still delivers bytes: a 5,000-byte file gives
    // 4,096, then 904 through `gcount`, then 0, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return bytes;
}

}  // namespace

std::string telemetry_state_text(const EngineStatus& status,
                                 std::optional<std::string_view> pause_reason) {
    // A pause reason counts only while no role runs; a role that has not reported a state yet
    // still reads as waiting.
    if (!status.role) {
        if (pause_reason) {
            return fmt::format("paused ({})", *pause_reason);
        }
        return std::string(kWaitingText);
    }
    if (!status.state) {
        return std::string(kWaitingText);
    }
    return fmt::format("{}: {}", *status.role, state_word_text(*status.state));
}

std::vector<std::string> last_lines(std::string_view text, std::size_t max_lines) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // An unterminated last line empties `text`, which ends the loop. Such a line keeps a
        // trailing "\r", since only a full "\r\n" is removed.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!text::trim(line).empty()) {
            lines.emplace_back(line);
        }
    }
    if (lines.size() > max_lines) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
    }
    return lines;
}

std::vector<std::string> engine_log_tail(const fs::path& logs_dir,
                                         std::optional<std::string_view> home) {
    std::optional<PathMetadata> newest;
    for (const char* name : {"engine-head.log", "engine-worker.log"}) {
        auto meta = path_metadata(logs_dir / name);
        // With `>=` the later name in the list wins a tie; a strict comparison would favour the
        // head's log.
        if (meta && (!newest || meta->modified >= newest->modified)) {
            newest = std::move(meta);
        }
    }
    if (!newest) {
        return {};
    }
    auto bytes = read_tail(newest->path, kTelemetryLogTailBytes);
    if (!bytes) {
        return {};
    }
    // Lines are cut to the limit before cleaning, so `strip_ansi` runs on no more than
    // `kTelemetryLogLines` of them.
    std::vector<std::string> lines = last_lines(utf8_lossy(*bytes), kTelemetryLogLines);
    for (std::string& line : lines) {
        line = engine::strip_ansi(line, home);
    }
    return lines;
}

protocol::ToHub::Telemetry build_telemetry(const SessionContext& session) {
    const PoolContext& ctx = *session.ctx;
    // One copy of the status serves both the role check and the text, so the two cannot disagree
    // if the engine changes meanwhile.
    const EngineStatus status = ctx.engine.get();

    protocol::ToHub::Telemetry report;
    report.state = telemetry_state_text(status, status.role ? std::nullopt : pause_reason(ctx));

    const std::optional<fs::path> home = platform::home_dir();
    const std::optional<std::string> home_text =
        home ? std::optional<std::string>(home->string()) : std::nullopt;
    report.engine_log = engine_log_tail(logs_dir(ctx.state_dir), home_text);

    if (auto memory = platform::read_memory_status()) {
        report.free_ram_bytes = memory->available_bytes;
    }
    // The model store is not part of this build: it has no model on disk to
    // report, so `models` stays empty.
    const auto up = Clock::now() - ctx.started;
    // A start that is not in the past reports 0; a negative count cast to unsigned would become a
    // huge uptime.
    report.uptime_secs = up > Clock::duration::zero()
                             ? static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(up).count())
                             : 0;
    return report;
}

}  // namespace velnor::node::pool
