/*
 * Counts the holders and waiters of each key under the table's own mutex, and leaves the waiting
 * itself to the entry's async lock, after that mutex is released.
 */
#include "pool/seed/path_locks.hpp"

#include <cassert>
#include <utility>

#include <fmt/format.h>

namespace velnor::node::pool::seed {

std::size_t PathLocks::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

PathClaim::PathClaim(std::shared_ptr<PathLocks> table, std::string key)
    : table_(std::move(table)), key_(std::move(key)) {
    assert(table_);
    std::lock_guard lock(table_->mutex_);
    PathLocks::Entry& entry = table_->entries_[key_];
    ++entry.users;
    lock_ = entry.lock;
}

PathClaim::~PathClaim() {
    std::lock_guard lock(table_->mutex_);
    const auto it = table_->entries_.find(key_);
    if (it != table_->entries_.end() && --it->second.users == 0)
        table_->entries_.erase(it);
}

boost::asio::awaitable<PathHoldPtr> hold_path(std::shared_ptr<PathLocks> table,
                                              std::string_view kind,
                                              const std::filesystem::path& path) {
    // Making the hold counts this caller before it waits, so the holder ahead of it cannot erase
    // the entry on leaving, and later callers still meet the same lock.
    auto hold = std::make_shared<PathHold>(
        std::move(table), fmt::format("{}:{}", kind, path.lexically_normal().string()));
    hold->guard = co_await hold->claim.lock().lock();
    co_return hold;
}

}  // namespace velnor::node::pool::seed
