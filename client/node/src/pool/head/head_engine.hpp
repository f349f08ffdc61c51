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

#include "net/http_client.hpp"
#include "pool/head/engine_client.hpp"
#include "pool/stream/link_stats.hpp"

namespace velnor::node::pool {

// How long a request to a head may wait for its answer, on the head (its
// own engine) and on a node that forwards to a remote head. A user waits
// about a minute for a first byte or the next one before giving up; an
// answer that is not streamed comes whole only once it has been generated,
// which can take minutes, so it gets the ten minutes that the usual OpenAI
// clients wait by default themselves.
struct AnswerLimits {
    // The answer head of a streamed request, and every gap between two
    // pieces of any answer.
    std::chrono::nanoseconds answer{std::chrono::seconds(60)};
    // The answer head of a request that is not streamed.
    std::chrono::nanoseconds whole_answer{std::chrono::seconds(600)};
    // Added to the answer head's limit on a node that forwards to a remote
    // head: its link may take this long to open before the head's own limit
    // starts, and the head's own failure, the more telling one, should come
    // first.
    std::chrono::nanoseconds link_allowance{std::chrono::seconds(15)};
};

struct HeadEngine {
    std::string base_url;    // "http://127.0.0.1:<port>", no trailing slash
    std::string engine_key;  // the engine's API key: a secret, never logged
    // What every request to the engine goes through: the run's engine
    // client, given by the role that publishes the record.
    std::shared_ptr<net::HttpClient> client = head::make_engine_http_client();
    // How long a streamed request may wait for the answer head, and any
    // request for each next piece of the answer.
    std::chrono::nanoseconds answer_limit = AnswerLimits{}.answer;
    // How long a request that is not streamed may wait for the answer head.
    std::chrono::nanoseconds whole_answer_limit = AnswerLimits{}.whole_answer;
    std::uint64_t generation = 0;  // of the assignment that started the head
    // The links to the head's workers, in the order of its worker peers;
    // fixed once the head is published.
    stream::LinkList links;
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
