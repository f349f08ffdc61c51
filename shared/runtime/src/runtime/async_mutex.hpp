// An asynchronous mutex: a lock that a task holds across waits (hashing a
// file, a download), taken by waiting instead of blocking a thread.
//
//   runtime::AsyncMutex lock;
//   auto guard = co_await lock.lock();   // held until `guard` goes away
//
// Waiters get the lock in the order they asked for it; unlocking hands it
// straight to the oldest waiter, so a task that unlocks and locks again at
// once queues behind everyone who was already waiting.
//
// A `lock()` wait that is cancelled (the losing branch of `||`, a dropped
// `with_cancel`) leaves the queue cleanly; if the lock had already been
// handed to it, it passes on to the next waiter. Dropping a task frame that
// holds a Guard releases the lock, so a cancelled holder never keeps it.
//
// A copyable handle: copies share one lock. Safe from any thread.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace velnor::runtime {

namespace detail {
struct MutexState;
}

class AsyncMutex {
  public:
    // Ownership of the lock; unlocks when destroyed or reset. Move-only.
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        bool owns_lock() const { return state_ != nullptr; }
        // Unlocks now (does nothing when not owning).
        void unlock();

      private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::MutexState> state_;
    };

    AsyncMutex();

    // Waits for the lock. Throws operation_aborted when the wait itself is
    // cancelled; the lock is then not held.
    boost::asio::awaitable<Guard> lock() const;

    // The lock when it is free right now and nobody waits for it.
    std::optional<Guard> try_lock() const;

    // Whether some task holds the lock at this moment (for tests and logs;
    // the answer may be stale by the time it is read).
    bool is_locked() const;

  private:
    std::shared_ptr<detail::MutexState> state_;
};

}  // namespace velnor::runtime
