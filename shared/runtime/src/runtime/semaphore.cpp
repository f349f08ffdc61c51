// The permits left and the queue of waiters, oldest first. A released
// permit never goes back to the count while someone waits: it moves to the
// oldest waiter directly.
#include "runtime/semaphore.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/wait_list.hpp"

namespace velnor::runtime {

namespace detail {

struct SemaphoreState final : WaitList {
    explicit SemaphoreState(std::size_t permits) : free(permits) {}

    std::size_t free;  // guarded by mutex_

    bool try_take() {
        std::lock_guard lock(mutex_);
        if (free == 0) {
            return false;
        }
        --free;
        return true;
    }

    void give_back() {
        std::optional<WaitPending> next;
        {
            std::lock_guard lock(mutex_);
            next = take_first_locked();
            if (!next) {
                ++free;
                return;
            }
        }
        // The permit now belongs to this waiter.
        std::move(*next).complete(error_code{});
    }

    std::size_t available() {
        std::lock_guard lock(mutex_);
        return free;
    }

    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return parked_count_locked();
    }
};

}  // namespace detail

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncSemaphore::Permit::~Permit() {
    release();
}

void AsyncSemaphore::Permit::release() {
    if (auto state = std::move(state_)) {
        state->give_back();
    }
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() const {
    std::shared_ptr<detail::SemaphoreState> state = state_;  // kept by the frame
    detail::SemaphoreState* s = state.get();
    co_await s->async_wait(
        [s] {
            if (s->free == 0) {
                return false;
            }
            --s->free;
            return true;
        },
        boost::asio::use_awaitable);
    // From here on the permit is ours: the Permit gives it back on every way out.
    Permit permit(state);
    // Woken, but cancelled before this coroutine ran again: whoever cancelled
    // us drops our result, so pass the permit on instead of keeping it.
    auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return permit;
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() const {
    if (!state_->try_take()) {
        return std::nullopt;
    }
    return Permit(state_);
}

std::size_t AsyncSemaphore::available() const {
    return state_->available();
}

std::size_t AsyncSemaphore::waiting() const {
    return state_->waiting();
}

}  // namespace velnor::runtime
