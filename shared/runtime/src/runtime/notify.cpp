// Notify state: one stored permit and the waiting tasks, oldest first.
#include "runtime/notify.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/wait_list.hpp"

namespace velnor::runtime {

namespace detail {

struct NotifyState final : WaitList {
    bool permit = false;  // guarded by mutex_

    void notify() {
        std::optional<WaitPending> woken;
        {
            std::lock_guard lock(mutex_);
            woken = take_first_locked();
            if (!woken) {
                permit = true;
                return;
            }
        }
        // The notification now belongs to this waiter.
        std::move(*woken).complete(error_code{});
    }
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify() const {
    state_->notify();
}

boost::asio::awaitable<void> Notify::notified() const {
    // The state is held by this frame for as long as the wait lasts.
    std::shared_ptr<detail::NotifyState> state = state_;
    detail::NotifyState* s = state.get();
    co_await s->async_wait(
        [s] {
            if (!s->permit) {
                return false;
            }
            s->permit = false;
            return true;
        },
        boost::asio::use_awaitable);
    // Woken, but cancelled before this coroutine ran again: whoever cancelled
    // us will drop our result (the losing branch of `||` runs to its end
    // regardless), so the notification would be lost. Hand it on instead.
    auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
        s->notify();
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

}  // namespace velnor::runtime
