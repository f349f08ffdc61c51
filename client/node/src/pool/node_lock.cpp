#include "pool/node_lock.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnor::node::pool {

int node_lock_attempts(bool restarted) {
    return restarted ? 60 : 1;
}

std::string node_lock_held_text(const std::filesystem::path& state_dir) {
    return fmt::format("another node runs from {} (node.lock held); not starting a second one",
                       state_dir.string());
}

boost::asio::awaitable<Result<platform::LockFile, platform::IoError>> acquire_node_lock(
    std::filesystem::path state_dir, int attempts, std::chrono::milliseconds retry_wait) {
    const auto path = state_dir / "node.lock";
    for (int attempt = 1;; ++attempt) {
        auto lock = platform::try_lock_file(path);
        if (lock)
            co_return std::move(*lock);
        if (lock.error().kind != platform::IoErrorKind::WouldBlock)
            co_return Err(std::move(lock.error()));
        if (attempt >= attempts)
            co_return Err(platform::io_error(platform::IoErrorKind::WouldBlock,
                                             node_lock_held_text(state_dir)));
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, retry_wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace velnor::node::pool
