// The running head engine as the pool run publishes it: where it listens,
// the key it was started with, and its request counters. The head role
// creates it once its engine is ready and shares it by reference counting
// with the head proxy, the local API and the updater (which waits for
// requests in flight before a restart).
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pool/link/link_stats.hpp"

namespace velnor::node::pool {

struct HeadEngine {
    std::string base_url;    // "http://127.0.0.1:<port>", no trailing slash
    std::string engine_key;  // the engine's API key: a secret, never logged
    // How long a streamed request may wait for the answer head, and for each
    // next chunk of the answer.
    std::chrono::nanoseconds answer_limit{std::chrono::seconds(315'360'000)};
    std::uint64_t generation = 0;  // of the assignment that started the head
    // The links to the head's workers, in the order of its worker peers;
    // fixed once the head is published.
    link::LinkList links;
    std::atomic<std::uint64_t> requests_total{0};
    std::atomic<std::uint32_t> requests_in_flight{0};
    // The last positive generation speed the metrics poller read from the
    // engine, in tokens per second, as the bits of a double; 0 until one was
    // read. Written by the poller alone.
    std::atomic<std::uint64_t> last_tps_bits{0};
};

inline std::uint32_t head_requests_in_flight(const HeadEngine& head) {
    return head.requests_in_flight.load();
}

inline double head_last_tps(const HeadEngine& head) {
    return std::bit_cast<double>(head.last_tps_bits.load());
}

inline void set_head_last_tps(HeadEngine& head, double tps) {
    head.last_tps_bits.store(std::bit_cast<std::uint64_t>(tps));
}

}  // namespace velnor::node::pool
