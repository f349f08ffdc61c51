// The meter of a head's link to one worker: which path the link took, over
// which kind of network, the round-trip time of a direct path, and how often
// and how long the head's engine waited for the worker.
//
// A wait runs from the moment a request chunk of the head's engine has been
// written whole towards the worker until a reply chunk from the worker has
// been written whole to the engine; request chunks in a row belong to one
// wait, which starts with the first of them. The pumps drive it (pump.hpp):
//
//   auto meter = new_link_stats();             // one per worker, at role start
//   link_wait_started(*meter);                 // request pump, after each chunk
//   link_wait_ended(*meter);                   // reply pump, after each chunk
//   LinkStatsEntry e = link_stats_snapshot(*meter, worker_id);
//
// One meter is shared by every connection to its worker, by the role's link
// list, the metrics loop and the status document at once. Its counters only
// grow. `path`, `net` and `wait_start` each have a mutex of their own, held
// for one assignment or read; only a snapshot holds two (path, then net).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/to_hub.hpp"

namespace velnor::node::pool::stream {

using LinkClock = std::chrono::steady_clock;

struct LinkStats {
    // "none" until a connection of the link opens: "hub", or the direct
    // path's connection type ("direct", "relay", "unknown").
    std::mutex path_mutex;
    std::string path = "none";
    // The direct path's network: "internet", "lan", or empty.
    std::mutex net_mutex;
    std::string net;
    // The direct path's round-trip time in whole milliseconds; written by the
    // link task alone.
    std::atomic<std::uint64_t> rtt_ms{0};
    std::atomic<std::uint64_t> waits{0};    // completed waits
    std::atomic<std::uint64_t> wait_us{0};  // their lengths added up, in microseconds
    // The start of the wait in progress, if one runs.
    std::mutex wait_mutex;
    std::optional<LinkClock::time_point> wait_start;
};

// One link in a snapshot.
struct LinkStatsEntry {
    std::string node_id;  // the peer's node id
    std::string path;
    std::string net;
    std::uint64_t rtt_ms = 0;
    std::uint64_t waits = 0;
    std::uint64_t wait_ms = 0;  // wait_us / 1000 of the sum, not of each wait

    bool operator==(const LinkStatsEntry&) const = default;
};

// A head role's links: (peer node id, its meter), in the order of the role's
// worker peers.
using LinkList = std::vector<std::pair<std::string, std::shared_ptr<LinkStats>>>;

std::shared_ptr<LinkStats> new_link_stats();

void set_link_path(LinkStats& meter, std::string_view path);
void set_link_net(LinkStats& meter, std::string_view net);

// Starts a wait unless one runs. `now` is the monotonic clock's; tests give
// their own.
void link_wait_started(LinkStats& meter, LinkClock::time_point now = LinkClock::now());
// Ends the running wait, if any: one more wait, and its length added.
void link_wait_ended(LinkStats& meter, LinkClock::time_point now = LinkClock::now());

LinkStatsEntry link_stats_snapshot(LinkStats& meter, std::string_view node_id);
// One entry per link, in the list's order.
std::vector<LinkStatsEntry> link_stats_list(const LinkList& links);

// The status document's average: wait_ms / waits, 0 without waits.
double ms_per_wait(const LinkStatsEntry& entry);

// The entry as the hub's engine statistics message carries it.
protocol::LinkReport link_report(const LinkStatsEntry& entry);

}  // namespace velnor::node::pool::stream
