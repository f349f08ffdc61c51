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
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool::local_api {

// Completions forwarded to remote heads at once, per node.
inline constexpr std::size_t remote_slot_count = 4;

struct LocalForwarder {
    std::string head;  // the node id of the remote head it reaches
    std::uint64_t generation = 0;
    std::string addr;  // "127.0.0.1:<port>", where it listens
    runtime::TaskHandle task;
};

// Read and replaced only while `lock` is held; the lock is held across the
// bind and the start of a new forwarder, never across a forwarded request.
struct LocalForwarderSlot {
    runtime::AsyncMutex lock;
    std::optional<LocalForwarder> forwarder;
};

}  // namespace velnor::node::pool::local_api
