// An asynchronous counting semaphore: a fixed number of permits that tasks
// hold across waits (a forwarded request until its answer has been relayed),
// taken by waiting instead of blocking a thread.
//
//   runtime::AsyncSemaphore slots(4);
//   auto permit = co_await slots.acquire();   // held until `permit` goes away
//
// Waiters get permits in the order they asked for them; a released permit
// goes straight to the oldest waiter, so nobody who arrives later slips in.
//
// An `acquire()` wait that is cancelled (the losing branch of `||`, a
// dropped task) leaves the queue cleanly; if a permit had already been
// handed to it, the permit passes on. A copyable handle: copies share the
// permits. Safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace velnor::runtime {

namespace detail {
struct SemaphoreState;
}

class AsyncSemaphore {
  public:
    // One permit; gives it back when destroyed or released. Move-only.
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&& other) noexcept;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

        bool holds() const { return state_ != nullptr; }
        // Gives the permit back now (does nothing when holding none).
        void release();

      private:
        friend class AsyncSemaphore;
        explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::SemaphoreState> state_;
    };

    explicit AsyncSemaphore(std::size_t permits);

    // Waits for a permit. Throws operation_aborted when the wait itself is
    // cancelled; no permit is then held.
    boost::asio::awaitable<Permit> acquire() const;

    // A permit when one is free right now and nobody waits for one.
    std::optional<Permit> try_acquire() const;

    // Permits free at this moment (for tests and logs; may be stale at once).
    std::size_t available() const;
    // Tasks waiting for a permit at this moment (for tests and logs).
    std::size_t waiting() const;

  private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace velnor::runtime
