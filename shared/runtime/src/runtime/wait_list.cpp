// Parking of waiters, and the per-io_context registry that drops parked
// waiters when their io_context shuts down.
#include "runtime/wait_list.hpp"

#include <algorithm>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>

namespace velnor::runtime::detail {

namespace {

// Knows every list that ever parked a waiter of this io_context. On shutdown
// it makes each of them destroy those waiters, the way Asio's own services
// destroy their pending operations.
class ParkedRegistry final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit ParkedRegistry(asio::execution_context& context) : service(context) {}

    // False once the context is shutting down: nothing may park there any more.
    bool add(const std::shared_ptr<WaitList>& list) {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            return false;
        }
        // Lists die without telling us; sweep their entries now and then so
        // the vector stays proportional to the live lists.
        if (lists_.size() >= sweep_at_) {
            std::erase_if(lists_, [](const std::weak_ptr<WaitList>& w) { return w.expired(); });
            sweep_at_ = std::max<std::size_t>(64, lists_.size() * 2);
        }
        lists_.push_back(list);
        return true;
    }

  private:
    void shutdown() override {
        std::vector<std::weak_ptr<WaitList>> lists;
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            lists.swap(lists_);
        }
        for (auto& weak : lists) {
            if (auto list = weak.lock()) {
                list->drop_context(&context());
            }
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<WaitList>> lists_;
    std::size_t sweep_at_ = 64;
    bool shut_down_ = false;
};

asio::execution_context::id ParkedRegistry::id;

}  // namespace

void WaitList::park_locked(std::uint64_t id, WaitPending& pending) {
    asio::execution_context* context = &asio::query(pending.executor, asio::execution::context);
    if (std::find(contexts_.begin(), contexts_.end(), context) == contexts_.end()) {
        // Lock order is always list, then registry: the registry never holds
        // its own mutex while it takes a list's.
        if (!asio::use_service<ParkedRegistry>(*context).add(shared_from_this())) {
            return;
        }
        contexts_.push_back(context);
    }
    parked_.emplace(id, Parked{std::move(pending), context});
}

void WaitList::abort(std::uint64_t id) {
    std::optional<WaitPending> aborted;
    {
        std::lock_guard lock(mutex_);
        auto it = parked_.find(id);
        if (it == parked_.end()) {
            return;  // already woken: the waker's completion stands
        }
        aborted.emplace(std::move(it->second.pending));
        parked_.erase(it);
    }
    std::move(*aborted).complete(error_code(asio::error::operation_aborted));
}

void WaitList::drop_context(asio::execution_context* context) {
    std::vector<WaitPending> dropped;
    {
        std::lock_guard lock(mutex_);
        std::erase(contexts_, context);
        for (auto it = parked_.begin(); it != parked_.end();) {
            if (it->second.context == context) {
                dropped.push_back(std::move(it->second.pending));
                it = parked_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // `dropped` is destroyed here, outside the lock.
}

std::vector<WaitPending> WaitList::take_all_locked() {
    std::vector<WaitPending> taken;
    taken.reserve(parked_.size());
    for (auto& [id, parked] : parked_) {
        taken.push_back(std::move(parked.pending));
    }
    parked_.clear();
    return taken;
}

std::optional<WaitPending> WaitList::take_first_locked() {
    if (parked_.empty()) {
        return std::nullopt;
    }
    auto it = parked_.begin();
    std::optional<WaitPending> taken(std::move(it->second.pending));
    parked_.erase(it);
    return taken;
}

void WaitList::complete_all(std::vector<WaitPending>& woken, error_code ec) {
    for (auto& pending : woken) {
        std::move(pending).complete(ec);
    }
    woken.clear();
}

}  // namespace velnor::runtime::detail
