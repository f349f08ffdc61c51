// The blocking pool, kept as a service of the io_context it serves so that
// any coroutine can reach it from its own executor.
#include "runtime/blocking.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velnor::runtime::detail {

namespace {

class BlockingPool final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit BlockingPool(asio::execution_context& context)
        : BlockingPool(context, kDefaultBlockingThreads) {}
    BlockingPool(asio::execution_context& context, std::size_t threads)
        : service(context), threads_(threads == 0 ? kDefaultBlockingThreads : threads) {}

    void post(std::unique_ptr<BlockingJob> job) {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;  // shut down: `job` (and the caller's frame) is dropped after unlocking
        }
        // The threads start with the first job: most runs of the program
        // (version, help, ctl) never need them, and starting dozens of
        // threads is a visible part of a short run's time.
        if (!pool_) pool_ = std::make_unique<asio::thread_pool>(threads_);
        asio::post(*pool_, [job = std::move(job)] { job->run(); });
    }

    void stop() {
        std::unique_ptr<asio::thread_pool> pool;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            pool.swap(pool_);
        }
        // Destroying the pool waits for running jobs and drops the queued
        // ones. It must happen here, while the io_context and its services
        // are still whole: the dropped jobs hold coroutine frames whose
        // destruction goes through their executors.
    }

  private:
    void shutdown() override { stop(); }

    std::mutex mutex_;
    const std::size_t threads_;
    bool stopped_ = false;
    std::unique_ptr<asio::thread_pool> pool_;
};

asio::execution_context::id BlockingPool::id;

}  // namespace

void install_blocking_pool(asio::execution_context& context, std::size_t threads) {
    if (!asio::has_service<BlockingPool>(context)) {
        asio::make_service<BlockingPool>(context, threads);
    }
}

void shutdown_blocking_pool(asio::execution_context& context) {
    if (asio::has_service<BlockingPool>(context)) {
        asio::use_service<BlockingPool>(context).stop();
    }
}

void post_blocking(asio::execution_context& context, std::unique_ptr<BlockingJob> job) {
    asio::use_service<BlockingPool>(context).post(std::move(job));
}

}  // namespace velnor::runtime::detail
