// Watch channel: one current value that senders replace and receivers
// observe, for state that changes now and then (lending settings, power
// state, memory pressure) and that tasks must react to without polling.
//
//   auto [tx, rx] = make_watch<Settings>(initial);
//   tx.send(next);                           // wakes every receiver
//   co_await (token.wait() || rx.changed());  // marks the new value seen
//   Settings now = rx.borrow();
//
// Only the latest value is kept: a receiver that missed several sends sees
// the last one. Every send counts as a change, also one with an equal value.
//
// A change is never lost to a race: `changed()` marks the value seen only
// when its caller resumes with the result, so a `changed()` that loses a
// `||` race (even one already woken) leaves it unseen for the next call.
//
// Senders and receivers are copyable handles and safe to use from any
// thread. One receiver object belongs to one task at a time (copy it for
// another task: the copy starts with the same seen mark) and must outlive
// its `changed()` wait.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/result.hpp"
#include "runtime/wait_list.hpp"

namespace velnor::runtime {

// The error of `changed()` once every sender is gone and the receiver has
// seen the last value.
struct WatchClosed {
    static constexpr const char* kText = "channel closed";
};

template <typename T>
class WatchReceiver;
template <typename T>
class WatchSender;

namespace detail {

template <typename T>
class WatchState final : public WaitList {
  public:
    explicit WatchState(T initial) : value_(std::move(initial)) {}

    template <typename F>
    void modify(F&& f) {
        std::vector<WaitPending> woken;
        {
            std::lock_guard lock(mutex_);
            std::forward<F>(f)(value_);
            ++version_;
            woken = take_all_locked();
        }
        complete_all(woken);
    }

    void close() {
        std::vector<WaitPending> woken;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            woken = take_all_locked();
        }
        complete_all(woken);
    }

    std::pair<T, std::uint64_t> read() {
        std::lock_guard lock(mutex_);
        return {value_, version_};
    }

    std::uint64_t version() {
        std::lock_guard lock(mutex_);
        return version_;
    }

    // Waits until the version differs from `seen` or the channel is closed.
    static boost::asio::awaitable<void> wait_past(std::shared_ptr<WatchState> self,
                                                  std::uint64_t seen) {
        WatchState* s = self.get();
        co_await s->async_wait([s, seen] { return s->version_ != seen || s->closed_; },
                               boost::asio::use_awaitable);
    }

    // The current version when it differs from `seen`; nullopt when it does
    // not (the channel is then closed).
    std::optional<std::uint64_t> version_past(std::uint64_t seen) {
        std::lock_guard lock(mutex_);
        if (version_ != seen) {
            return version_;
        }
        return std::nullopt;
    }

  private:
    T value_;
    std::uint64_t version_ = 0;  // counts sends
    bool closed_ = false;        // no sender left
};

}  // namespace detail

template <typename T>
class WatchReceiver {
  public:
    // A copy of the current value; does not mark it seen.
    T borrow() const { return state_->read().first; }

    // A copy of the current value, which this receiver then counts as seen.
    T borrow_and_update() {
        auto [value, version] = state_->read();
        seen_ = version;
        return value;
    }

    // True when a value was sent since this receiver last marked one seen.
    bool has_changed() const { return state_->version() != seen_; }

    // Completes at once when a value was sent that this receiver has not
    // seen, else waits for the next send, and marks the current value seen.
    // After the last sender is gone (and every value was seen) it gives
    // WatchClosed. Throws operation_aborted when the wait itself is
    // cancelled; the value then stays unseen.
    boost::asio::awaitable<Status<WatchClosed>> changed() {
        std::shared_ptr<detail::WatchState<T>> state = state_;  // kept by the frame
        const std::uint64_t seen = seen_;
        co_await detail::WatchState<T>::wait_past(state, seen);
        // Woken, but cancelled before this coroutine ran again: the caller
        // drops our result, so the change must stay unseen.
        auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
        if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        if (auto version = state->version_past(seen)) {
            seen_ = *version;
            co_return Ok{};
        }
        co_return Err(WatchClosed{});
    }

  private:
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <typename T>
class WatchSender {
  public:
    // Replaces the value and wakes every receiver.
    void send(T value) const {
        link_->state->modify([&value](T& current) { current = std::move(value); });
    }

    // A copy of the current value.
    T borrow() const { return link_->state->read().first; }

    // A new receiver that counts the current value as seen.
    WatchReceiver<T> subscribe() const {
        return WatchReceiver<T>(link_->state, link_->state->version());
    }

  private:
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    // Shared by the copies of one sender; the channel closes when the last
    // copy goes away.
    struct Link {
        explicit Link(std::shared_ptr<detail::WatchState<T>> s) : state(std::move(s)) {}
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;
        ~Link() { state->close(); }
        std::shared_ptr<detail::WatchState<T>> state;
    };

    explicit WatchSender(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    std::shared_ptr<Link> link_;
};

// A channel holding `initial`; the receiver starts with it marked seen.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    using Link = typename WatchSender<T>::Link;
    WatchSender<T> sender(std::make_shared<Link>(state));
    WatchReceiver<T> receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace velnor::runtime
