// The periodic telemetry report of a joined node: the models it holds, the
// tail of its newest engine log (escape sequences removed, the home folder
// masked), a one-line state, its free memory and how long pool mode has run.
#pragma once

#include "base/text.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pool/session/session_context.hpp"
#include "protocol/to_hub.hpp"

namespace velnor::node::pool {

// At most this many lines of at most 200 characters, from the last 16 KiB.
inline constexpr std::size_t kTelemetryLogLines = 20;
inline constexpr std::uint64_t kTelemetryLogTailBytes = 16'384;

// "waiting for a place in a copy", "paused (on_battery)", "worker: downloading 42%",
// "head: ready", "worker: failed" (never the failure's detail).
std::string telemetry_state_text(const EngineStatus& status,
                                 std::optional<std::string_view> pause_reason);

// The bytes as UTF-8, each malformed sequence replaced by U+FFFD.
using text::utf8_lossy;

// The last `max_lines` lines that are not blank, oldest first; a line ends at
// "\n", which goes with one "\r" before it.
std::vector<std::string> last_lines(std::string_view text, std::size_t max_lines);

// The tail of the newer of engine-head.log and engine-worker.log in the logs
// folder (the worker's on equal times), each line cleaned with strip_ansi and
// `home` masked as "~". Empty when neither exists or it cannot be read.
std::vector<std::string> engine_log_tail(const std::filesystem::path& logs_dir,
                                         std::optional<std::string_view> home);

// The report, built afresh; the uptime counts from the pool context's
// `started`. Never fails: what cannot be read is left empty. Blocking only
// briefly (a 16 KiB read and the memory figures).
protocol::ToHub::Telemetry build_telemetry(const SessionContext& session);

}  // namespace velnor::node::pool
