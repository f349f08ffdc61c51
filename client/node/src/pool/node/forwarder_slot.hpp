// What the local API keeps in the pool context for completions that go to a
// remote head: the one loopback forwarder to that head, reused by every
// request for the same head and generation, and the "remote slots" that let
// at most four such requests be forwarded at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/async_mutex.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/semaphore.hpp"

namespace velnor::net {
class HttpClient;
}  // namespace velnor::net

namespace velnor::node::pool {

// The client towards the local forwarder: a link to the head may take a
// while to open through the hub, so connecting may last 15 s; idle
// connections (each one a link) are kept 10 s, four at most.
inline constexpr std::chrono::milliseconds remote_connect_timeout{15'000};
inline constexpr std::chrono::seconds remote_idle_connection_life{10};
inline constexpr std::size_t remote_idle_connections = 4;

// A client with those settings; the pool context holds the run's one.
std::shared_ptr<net::HttpClient> make_remote_http_client();

// Completions forwarded to remote heads at once, per node.
inline constexpr std::size_t remote_slot_count = 4;

struct LocalForwarder {
    std::string head;  // the node id of the remote head it reaches
    std::uint64_t generation = 0;
    std::string addr;  // "127.0.0.1:<port>", where it listens
    // Stops its task (a child of the shutdown token). A token rather than
    // the task's handle: the slot lives as long as the pool context, which
    // may outlive the runtime the task ran on, and a token holds nothing of
    // the runtime.
    runtime::CancellationToken stop;
};

// Read and replaced only while `lock` is held; the lock is held across the
// bind and the start of a new forwarder, never across a forwarded request.
struct LocalForwarderSlot {
    runtime::AsyncMutex lock;
    std::optional<LocalForwarder> forwarder;
};

}  // namespace velnor::node::pool
