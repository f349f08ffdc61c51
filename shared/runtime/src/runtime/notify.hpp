// Notify: a wake-up signal that keeps one pending permit, for "something
// changed, look again" events such as a new wallet.
//
// `notify()` wakes the oldest waiting task, or stores one permit when no
// task waits (several notifications with nobody waiting still store one).
// `co_await notified()` consumes the permit at once when there is one, else
// waits for the next notification.
//
// A copyable handle: copies share one state. Safe from any thread.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velnor::runtime {

namespace detail {
struct NotifyState;
}

class Notify {
  public:
    Notify();

    void notify() const;

    // Throws operation_aborted when the wait itself is cancelled (for example
    // as the losing branch of `||`); a notification that had already been
    // handed to it then passes on to the next waiter, or back to the permit.
    boost::asio::awaitable<void> notified() const;

  private:
    std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace velnor::runtime
