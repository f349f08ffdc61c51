// What the local API keeps in the pool context for completions that go to a
// remote head: the one loopback forwarder to that head, reused by every
// request for the same head and generation, and the "remote slots" that let
// at most four such requests be forwarded at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/async_mutex.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/semaphore.hpp"

namespace velnor::node::pool {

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
