/*
 * Tries to lock a file in the state folder, waiting between tries without blocking the thread, and
 * ends with the lock, an error, or nothing when shutdown comes first.
 */
#include "pool/node_lock.hpp"

#include <fmt/format.h>

#include "runtime/race.hpp"

namespace velnor::node::pool {

namespace fs = std::filesystem;

int node_lock_attempts(bool restarted) {
    return restarted ? 60 : 1;
}

std::string node_lock_held_text(const fs::path& state_dir) {
    return fmt::format("another node runs from {} (node.lock held); not starting a second one",
                       state_dir.string());
}

boost::asio::awaitable<Result<std::optional<platform::LockFile>, platform::IoError>> take_node_lock(
    fs::path state_dir, int attempts, std::chrono::milliseconds retry_wait,
    runtime::CancellationToken shutdown) {
    const auto path = state_dir / "node.lock";
    for (int attempt = 1;; ++attempt) {
        auto lock = platform::try_lock_file(path);
        if (lock) {
            co_return std::optional<platform::LockFile>(std::move(*lock));
        }
        if (lock.error().kind != platform::IoErrorKind::WouldBlock) {
            co_return Err(std::move(lock.error()));
        }
        // Checked before the wait, so the last try is not followed by a useless pause: 1 attempt
        // fails at once, 60 attempts wait at most 59 times.
        if (attempt >= attempts) {
            co_return Err(platform::io_error(platform::IoErrorKind::WouldBlock,
                                             node_lock_held_text(state_dir)));
        }
        // A false result means shutdown ended the wait. The empty optional is a success value, so
        // callers must test for it apart from the error.
        if (!co_await runtime::sleep_for(retry_wait, shutdown)) {
            co_return std::optional<platform::LockFile>();
        }
    }
}

}  // namespace velnor::node::pool
