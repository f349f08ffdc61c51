// Cancellation token state: a flag, the parked waiters and the children.
#include "runtime/cancellation.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace velnor::runtime {

namespace detail {

struct TokenState final : WaitList {
    // Written under mutex_; also read without it by is_cancelled().
    std::atomic<bool> cancelled{false};
    // Children made before cancellation; the weak references let a child go
    // away without telling its parent.
    std::vector<std::weak_ptr<TokenState>> children;
    // Keeps the chain up to the root alive for as long as this token is:
    // a grandchild must hear of its grandparent's cancellation even when
    // nobody holds the child in between any more.
    std::shared_ptr<TokenState> parent;
    std::size_t sweep_at = 16;

    void cancel() {
        std::vector<WaitPending> woken;
        std::vector<std::weak_ptr<TokenState>> kids;
        {
            std::lock_guard lock(mutex_);
            if (cancelled.load(std::memory_order_relaxed)) {
                return;
            }
            cancelled.store(true, std::memory_order_release);
            woken = take_all_locked();
            kids.swap(children);
        }
        complete_all(woken);
        for (auto& weak : kids) {
            if (auto kid = weak.lock()) {
                kid->cancel();
            }
        }
    }

    // Links `kid` under this token, or cancels it at once when this token
    // already is (so a child is never left behind its parent).
    void adopt(const std::shared_ptr<TokenState>& kid) {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled.load(std::memory_order_relaxed)) {
                if (children.size() >= sweep_at) {
                    std::erase_if(children,
                                  [](const std::weak_ptr<TokenState>& w) { return w.expired(); });
                    sweep_at = std::max<std::size_t>(16, children.size() * 2);
                }
                children.push_back(kid);
                return;
            }
        }
        kid->cancel();
    }

    boost::asio::awaitable<void> wait() {
        return async_wait([this] { return cancelled.load(std::memory_order_relaxed); },
                          boost::asio::use_awaitable);
    }
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
    state_->cancel();
}

bool CancellationToken::is_cancelled() const {
    return state_->cancelled.load(std::memory_order_acquire);
}

boost::asio::awaitable<void> CancellationToken::wait() const {
    return state_->wait();
}

CancellationToken CancellationToken::child() const {
    CancellationToken kid;
    kid.state_->parent = state_;
    state_->adopt(kid.state_);
    return kid;
}

}  // namespace velnor::runtime
