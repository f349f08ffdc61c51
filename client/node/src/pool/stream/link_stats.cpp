/*
 * Keeps a link's meter and turns it into plain entries for reports. The wait functions pair a
 * start with an end under one mutex and add the result to atomic counters, which snapshots read
 * without that mutex. A snapshot may therefore see a wait counted whose length is not yet added.
 */
#include "pool/stream/link_stats.hpp"

namespace velnor::node::pool::stream {

std::shared_ptr<LinkStats> new_link_stats() {
    return std::make_shared<LinkStats>();
}

void set_link_path(LinkStats& meter, std::string_view path) {
    std::lock_guard lock(meter.path_mutex);
    meter.path.assign(path);
}

void set_link_net(LinkStats& meter, std::string_view net) {
    std::lock_guard lock(meter.net_mutex);
    meter.net.assign(net);
}

void link_wait_started(LinkStats& meter, LinkClock::time_point now) {
    std::lock_guard lock(meter.wait_mutex);
    if (!meter.wait_start)
        meter.wait_start = now;
}

// Ending without a running wait does nothing, so several reply chunks in a row count once. Request
// chunks at 100 and 105 ms and a reply at 130 ms give one wait of 30,000 us.
void link_wait_ended(LinkStats& meter, LinkClock::time_point now) {
    std::lock_guard lock(meter.wait_mutex);
    if (!meter.wait_start)
        return;
    const LinkClock::time_point start = *meter.wait_start;
    meter.wait_start.reset();
    // Clamped because a negative length cast to unsigned would wreck the sum.
    const auto elapsed = now > start ? now - start : LinkClock::duration::zero();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    meter.waits.fetch_add(1, std::memory_order_relaxed);
    meter.wait_us.fetch_add(static_cast<std::uint64_t>(us), std::memory_order_relaxed);
}

LinkStatsEntry link_stats_snapshot(LinkStats& meter, std::string_view node_id) {
    LinkStatsEntry entry;
    entry.node_id.assign(node_id);
    {
        std::lock_guard path_lock(meter.path_mutex);
        entry.path = meter.path;
        // Both locks are held to the end of the block; code taking both must keep this order or
        // risk deadlock.
        std::lock_guard net_lock(meter.net_mutex);
        entry.net = meter.net;
        entry.rtt_ms = meter.rtt_ms.load(std::memory_order_relaxed);
        entry.waits = meter.waits.load(std::memory_order_relaxed);
        // Dividing the sum keeps short waits: three of 400 us give 1 ms, not 0.
        entry.wait_ms = meter.wait_us.load(std::memory_order_relaxed) / 1000;
    }
    return entry;
}

std::vector<LinkStatsEntry> link_stats_list(const LinkList& links) {
    std::vector<LinkStatsEntry> entries;
    entries.reserve(links.size());
    for (const auto& [node_id, meter] : links)
        entries.push_back(link_stats_snapshot(*meter, node_id));
    return entries;
}

double ms_per_wait(const LinkStatsEntry& entry) {
    if (entry.waits == 0)
        return 0.0;
    return static_cast<double>(entry.wait_ms) / static_cast<double>(entry.waits);
}

protocol::LinkReport link_report(const LinkStatsEntry& entry) {
    // The values are matched by position, so swapping two of the integers would still compile.
    return protocol::LinkReport{entry.node_id, entry.path,  entry.net,
                                entry.rtt_ms,  entry.waits, entry.wait_ms};
}

}  // namespace velnor::node::pool::stream
