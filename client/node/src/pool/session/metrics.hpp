// The head engine's metrics for the hub: while this node heads a copy, a
// poller reads the engine's Prometheus counters every few seconds, adds the
// head proxy's request counters and the links' meters, and hands the result
// to the hub session as a stats event.
//
//   runtime::spawn(ex, poll_engine_metrics(head, events), "metrics poller");
//
// Nothing here logs: a request that fails only leaves the engine's counters
// out of that report. Requests that fail one after another for a minute,
// though, mean the engine no longer answers anyone: the poller then tells
// the role's task, which stops the engine and reports the role failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pool/head/head_engine.hpp"
#include "pool/session/session_context.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool {

// What the hub is told of the engine's own counters; 0 for a metric the text
// lacks.
struct EngineMetrics {
    std::uint64_t prompt_tokens_total = 0;
    std::uint64_t predicted_tokens_total = 0;
    double predicted_tps = 0;

    bool operator==(const EngineMetrics&) const = default;
};

// Reads "llamacpp:prompt_tokens_total", "llamacpp:tokens_predicted_total" and
// "llamacpp:predicted_tokens_seconds" from the exposition text, one sample
// per line as "<name> <value>". Comments, samples with labels, other names
// and values that do not read as one number are skipped; the last sample of
// a name counts. Counters saturate into u64 (NaN and negatives give 0,
// fractions are cut off); a speed that is not finite gives 0.
EngineMetrics parse_engine_metrics(std::string_view text);

struct MetricsPollTimes {
    std::chrono::milliseconds period{5'000};
    // For one request to the engine, answer included.
    std::chrono::milliseconds request_limit{3'000};
    // How long the requests may go unanswered before the engine counts as
    // not answering: long enough that a busy engine, slow to read its
    // counters now and then, is never taken for a hung one.
    std::chrono::milliseconds silence_limit{60'000};
};

// The text the role fails with when its head engine stopped answering.
inline constexpr std::string_view head_engine_not_answering = "head engine not answering";

// The run of unanswered requests the poller is in, if any.
struct EngineSilence {
    std::optional<std::chrono::steady_clock::time_point> since;  // when its first was sent
};

// After a request sent at `sent`: whether the engine now counts as not
// answering, that is whether every request from `silence.since` to this one
// went unanswered and they span at least `limit`. Any answer, whatever its
// status, ends the run.
bool engine_not_answering(EngineSilence& silence, bool answered,
                          std::chrono::steady_clock::time_point sent,
                          std::chrono::nanoseconds limit);

// Reports at once, then every period (a tick missed while a report was late
// fires at once), until the session's end of `events` is gone, the engine
// counts as not answering (engine_not_answering) or the task is aborted.
// Each report carries the handle's counters at that moment, the engine's
// token totals (0 when the engine could not be read), the last positive
// speed read (kept in the handle) and a snapshot of its links. When the
// engine stops answering, `not_answering` is cancelled after the last
// report was sent.
boost::asio::awaitable<void> poll_engine_metrics(std::shared_ptr<HeadEngine> head,
                                                 EventSender events, MetricsPollTimes times = {},
                                                 runtime::CancellationToken not_answering = {});

}  // namespace velnor::node::pool
