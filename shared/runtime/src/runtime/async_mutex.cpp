// The lock's state: a flag and the queue of waiters, oldest first. Unlocking
// never clears the flag while someone waits: ownership moves to the oldest
// waiter directly, so nobody can slip in between.
#include "runtime/async_mutex.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/wait_list.hpp"

namespace velnor::runtime {

namespace detail {

struct MutexState final : WaitList {
    bool locked = false;  // guarded by mutex_

    bool try_take() {
        std::lock_guard lock(mutex_);
        if (locked) {
            return false;
        }
        locked = true;
        return true;
    }

    void unlock() {
        std::optional<WaitPending> next;
        {
            std::lock_guard lock(mutex_);
            next = take_first_locked();
            if (!next) {
                locked = false;
                return;
            }
        }
        // The lock now belongs to this waiter; `locked` stays set.
        std::move(*next).complete(error_code{});
    }

    bool is_locked() {
        std::lock_guard lock(mutex_);
        return locked;
    }
};

}  // namespace detail

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    unlock();
}

void AsyncMutex::Guard::unlock() {
    if (auto state = std::move(state_)) {
        state->unlock();
    }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() const {
    std::shared_ptr<detail::MutexState> state = state_;  // kept by the frame
    detail::MutexState* s = state.get();
    co_await s->async_wait(
        [s] {
            if (s->locked) {
                return false;
            }
            s->locked = true;
            return true;
        },
        boost::asio::use_awaitable);
    // From here on the lock is ours: the guard releases it on every way out.
    Guard guard(state);
    // Woken, but cancelled before this coroutine ran again: whoever cancelled
    // us drops our result, so hand the lock on instead of keeping it.
    auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return guard;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
    if (!state_->try_take()) {
        return std::nullopt;
    }
    return Guard(state_);
}

bool AsyncMutex::is_locked() const {
    return state_->is_locked();
}

}  // namespace velnor::runtime
