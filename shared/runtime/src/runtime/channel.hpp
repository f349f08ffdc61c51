// An unbounded multi-producer, single-consumer channel: how tasks hand
// messages to the hub session (its outbound queue, the role events).
//
//   auto [tx, rx] = make_channel<ToHub>();
//   tx.send(message);                       // false once the receiver is gone
//   std::optional<ToHub> next = co_await rx.recv();   // none once every sender is gone
//
// Messages come out in the order they were sent (per sender and overall).
// Dropping the receiver drops what is still queued, and later sends fail, so
// nothing piles up for a session that has ended.
//
// `recv()` races cleanly as a losing branch of `||`: a message is taken off
// the queue only when the caller resumes with it, never by a wait that lost
// (even one that lost to a branch ready at the same moment). Senders are copyable and safe from any
// thread; the receiver is one task's, moved, not copied.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/notify.hpp"

namespace velnor::runtime {

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_open = true;
    // One stored permit is enough: the receiver looks at the queue after
    // every wake-up, so several sends before it wakes need only one.
    Notify wake;
};

}  // namespace detail

template <typename T>
class ChannelSender {
  public:
    // Queues the message; false (and the message dropped) when the receiver
    // is gone.
    bool send(T message) const {
        auto& s = *link_->state;
        {
            std::lock_guard lock(s.mutex);
            if (!s.receiver_open) {
                return false;
            }
            s.queue.push_back(std::move(message));
        }
        s.wake.notify();
        return true;
    }

    // True when the receiver is gone.
    bool is_closed() const {
        auto& s = *link_->state;
        std::lock_guard lock(s.mutex);
        return !s.receiver_open;
    }

    // True when both handles feed the same channel.
    bool same_channel(const ChannelSender& other) const {
        return link_->state == other.link_->state;
    }

  private:
    template <typename U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();

    // Shared by the copies of one sender; the last copy of the last sender
    // wakes the receiver so that it sees the end.
    struct Link {
        explicit Link(std::shared_ptr<detail::ChannelState<T>> s) : state(std::move(s)) {
            std::lock_guard lock(state->mutex);
            ++state->senders;
        }
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;
        ~Link() {
            {
                std::lock_guard lock(state->mutex);
                --state->senders;
            }
            state->wake.notify();
        }
        std::shared_ptr<detail::ChannelState<T>> state;
    };

    explicit ChannelSender(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    std::shared_ptr<Link> link_;
};

template <typename T>
class ChannelReceiver {
  public:
    ChannelReceiver(ChannelReceiver&& other) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { close(); }

    // The next message without waiting, if one is queued.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        T message = std::move(state_->queue.front());
        state_->queue.pop_front();
        return message;
    }

    // The next message; none once the queue is empty and every sender is
    // gone. Throws operation_aborted when the wait itself is cancelled; the
    // message then stays queued.
    boost::asio::awaitable<std::optional<T>> recv() {
        std::shared_ptr<detail::ChannelState<T>> state = state_;  // kept by the frame
        // Never take a message without suspending first. Inside `a || b`
        // with `a` already complete, a receive that popped at once would
        // complete second and have its message thrown away; after one turn
        // of the executor the race's cancellation has reached us instead.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
        for (;;) {
            auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
            if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
            {
                std::lock_guard lock(state->mutex);
                if (!state->queue.empty()) {
                    T message = std::move(state->queue.front());
                    state->queue.pop_front();
                    co_return std::optional<T>(std::move(message));
                }
                if (state->senders == 0) {
                    co_return std::nullopt;
                }
            }
            co_await state->wake.notified();
        }
    }

  private:
    template <typename U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();

    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)) {}

    void close() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_open = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
        // `dropped` goes here, outside the lock: a message may own handles
        // whose destructors take locks of their own.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    using Link = typename ChannelSender<T>::Link;
    return {ChannelSender<T>(std::make_shared<Link>(state)), ChannelReceiver<T>(state)};
}

}  // namespace velnor::runtime
