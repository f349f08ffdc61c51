// The parking place shared by every waitable primitive of the runtime
// (cancellation tokens, watch channels, notifications).
//
// A waiter is an Asio completion handler kept in a list until its condition
// holds. Three things release it, each exactly once:
//   - a waker (any thread) takes it out and posts success;
//   - the waiter's own cancellation slot (for example the losing branch of
//     `a || b`) takes it out and posts operation_aborted;
//   - the io_context it belongs to shuts down and destroys it, so that
//     coroutine frames parked here are dropped with their runtime even when
//     the list itself is still referenced (often by the very frame waiting
//     on it, which would otherwise be a reference cycle).
// Completions are always posted to the handler's own executor, never invoked
// from the thread that woke them (as continuations: see continuation.hpp).
//
// Internal to the runtime library: use the primitives, not this.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/continuation.hpp"

namespace velnor::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A type-erased handler with the executor it must complete on. The executor
// counts as outstanding work, so an io_context does not run out of work while
// one of its coroutines is parked. The executor is kept as any_io_executor
// rather than taken from the erased handler because posting needs a
// never-blocking executor: a blocking-possibly one would resume the waiter
// inline when the waker already runs on the waiter's strand.
template <typename Signature>
struct Pending {
    asio::any_completion_handler<Signature> handler;
    asio::any_io_executor executor;

    template <typename... Args>
    void complete(Args&&... args) && {
        asio::any_io_executor ex = std::move(executor);
        // The woken task follows on from its waker: on the waker's event
        // thread, right after it, without waking another thread for it.
        post_continuation(ex, [h = std::move(handler),
                               values = std::make_tuple(std::forward<Args>(args)...)]() mutable {
            std::apply([&](auto&&... v) { std::move(h)(std::move(v)...); }, std::move(values));
        });
    }
};

template <typename Signature, typename Handler>
Pending<Signature> make_pending(Handler&& handler) {
    asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler),
                                            asio::execution::outstanding_work.tracked);
    return Pending<Signature>{
        asio::any_completion_handler<Signature>(std::forward<Handler>(handler)), std::move(ex)};
}

using WaitPending = Pending<void(error_code)>;

class WaitList : public std::enable_shared_from_this<WaitList> {
  public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    virtual ~WaitList() = default;

    // Completes with success once `ready()` returns true; `ready` runs under
    // the list's mutex (it may also consume what it found, such as a permit).
    // Completes with operation_aborted when the handler's cancellation slot
    // fires first.
    template <typename Ready, typename CompletionToken>
    auto async_wait(Ready ready, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(error_code)>(
            [self = shared_from_this(), ready = std::move(ready)](auto handler) mutable {
                auto slot = asio::get_associated_cancellation_slot(handler);
                WaitPending pending = make_pending<void(error_code)>(std::move(handler));
                // Declared after `pending`: unlocks before a refused handler
                // is destroyed, since destroying it may drop coroutine frames.
                std::unique_lock lock(self->mutex_);
                if (ready()) {
                    lock.unlock();
                    std::move(pending).complete(error_code{});
                    return;
                }
                // The slot handler is installed under the lock so a waker on
                // another thread cannot complete the waiter (and let it reuse
                // its slot) before installation is finished.
                std::uint64_t id = self->next_id_++;
                if (slot.is_connected()) {
                    slot.template emplace<CancelParked>(self, id);
                }
                self->park_locked(id, pending);
            },
            token);
    }

    // Removes the waiter `id` (if still parked) and completes it with
    // operation_aborted.
    void abort(std::uint64_t id);

    // Called by the io_context's shutdown: destroys the waiters that belong
    // to `context` without completing them.
    void drop_context(asio::execution_context* context);

  protected:
    std::size_t parked_count_locked() const { return parked_.size(); }
    std::vector<WaitPending> take_all_locked();
    std::optional<WaitPending> take_first_locked();
    static void complete_all(std::vector<WaitPending>& woken, error_code ec = {});

    // Guards the parked waiters and, in derived classes, the state their
    // conditions read.
    std::mutex mutex_;

  private:
    struct CancelParked {
        CancelParked(const std::shared_ptr<WaitList>& list, std::uint64_t id)
            : list(list), id(id) {}
        void operator()(asio::cancellation_type_t type) {
            if (type == asio::cancellation_type::none) {
                return;
            }
            if (auto l = list.lock()) {
                l->abort(id);
            }
        }
        std::weak_ptr<WaitList> list;
        std::uint64_t id;
    };

    struct Parked {
        WaitPending pending;
        asio::execution_context* context = nullptr;
    };

    // Moves `pending` into the list unless its io_context is shutting down
    // (then `pending` is left for the caller to destroy after unlocking).
    void park_locked(std::uint64_t id, WaitPending& pending);

    std::map<std::uint64_t, Parked> parked_;  // ordered by arrival
    std::uint64_t next_id_ = 0;
    // io_contexts whose shutdown registry knows this list.
    std::vector<asio::execution_context*> contexts_;
};

}  // namespace velnor::runtime::detail
