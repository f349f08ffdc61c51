// One lock per file path written under a hash name.
//
// A prefetch and the seedings of several links may want the same tensor at
// the same moment. Each file written under a hash name (a kept copy, a cache
// file) is written by one task at a time: the second finds the first one's
// verified file instead of truncating its temporary file under it. The
// session makes one table and every seeding context of the run shares it;
// an entry lives only while someone holds or waits for its lock.
//
//   PathHoldPtr hold = co_await hold_path(locks, "tensor", target);
//   ... write target; hand `hold` to the blocking jobs that write under it ...
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"

namespace velnor::node::pool::seed {

class PathLocks {
  public:
    // Paths someone holds or waits for.
    std::size_t size() const;

  private:
    friend class PathClaim;
    struct Entry {
        runtime::AsyncMutex lock;
        std::size_t users = 0;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// Keeps a key's entry in the table while it lives. It shares the table, so
// a blocking job that ends after everyone else has let go of the table
// still releases its entry into a live one.
class PathClaim {
  public:
    PathClaim(std::shared_ptr<PathLocks> table, std::string key);
    PathClaim(const PathClaim&) = delete;
    PathClaim& operator=(const PathClaim&) = delete;
    ~PathClaim();
    const runtime::AsyncMutex& lock() const { return lock_; }

  private:
    std::shared_ptr<PathLocks> table_;
    std::string key_;
    runtime::AsyncMutex lock_;
};

// A held path lock. Shared with the blocking jobs that write under it, so
// that a dropped task releases the lock only once its job has ended too.
struct PathHold {
    PathHold(std::shared_ptr<PathLocks> table, std::string key)
        : claim(std::move(table), std::move(key)) {}
    PathClaim claim;
    runtime::AsyncMutex::Guard guard;  // released before the claim
};
using PathHoldPtr = std::shared_ptr<PathHold>;

// Waits for the lock of `kind` ("tensor", "cache") at the path.
boost::asio::awaitable<PathHoldPtr> hold_path(std::shared_ptr<PathLocks> table,
                                              std::string_view kind,
                                              const std::filesystem::path& path);

}  // namespace velnor::node::pool::seed
