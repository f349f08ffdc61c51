// The blocking pool, kept as a service of each io_context it serves (one
// pool for all of a runtime's event loops) so that any coroutine can reach
// it from its own executor.
//
// Threads are started when a job finds no free one, up to the cap, and end
// after a while without work. A node at rest runs a blocking job now and
// then; a pool that started all its threads at the first job would keep them
// (and a malloc arena per thread) for the life of the process.
#include "runtime/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <thread>

namespace velnor::runtime::detail {

namespace {

class PoolThreads {
  public:
    PoolThreads(std::size_t threads, std::chrono::milliseconds idle_exit)
        : max_threads_(threads == 0 ? kDefaultBlockingThreads : threads), idle_exit_(idle_exit) {}
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;
    ~PoolThreads() { stop(); }

    void post(std::unique_ptr<BlockingJob> job) {
        std::list<Worker> ended;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return;  // shut down: `job` (and the caller's frame) is dropped after unlocking
            }
            queue_.push_back(std::move(job));
            // Every idle thread takes one queued job; a job beyond them needs
            // a thread of its own, or it would wait behind a long transfer.
            if (queue_.size() > idle_ && alive_ < max_threads_) {
                try {
                    start_thread();
                } catch (...) {
                    if (alive_ == 0) {
                        // No thread would ever run it: the caller hears why.
                        job = std::move(queue_.back());
                        queue_.pop_back();
                        throw;
                    }
                    // The threads there are take it in turn.
                }
            } else {
                wake_.notify_one();
            }
            take_ended(ended);
        }
        join(ended);
    }

    void stop() {
        std::deque<std::unique_ptr<BlockingJob>> dropped;
        std::list<Worker> workers;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            dropped.swap(queue_);
            workers.splice(workers.end(), workers_);
        }
        // Before waiting: a running job that watches the token ends early.
        stopping_.request_stop();
        wake_.notify_all();
        // The dropped jobs hold coroutine frames whose destruction goes
        // through their executors: it must happen here, while the io_context
        // and its services are still whole.
        dropped.clear();
        join(workers);
    }

    std::size_t threads() {
        std::lock_guard lock(mutex_);
        return alive_;
    }

  private:
    struct Worker {
        std::thread thread;
        bool ended = false;  // under mutex_; the thread is about to return
    };

    // Under mutex_. The new thread takes its first job once the lock is free.
    void start_thread() {
        Worker& worker = workers_.emplace_back();
        try {
            worker.thread = std::thread([this, &worker] { serve(worker); });
        } catch (...) {
            workers_.pop_back();
            throw;
        }
        ++alive_;
    }

    void serve(Worker& worker) {
        std::unique_ptr<BlockingJob> done;
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            if (done) {
                // Counted free before the caller hears of its result: a
                // caller that posts its next job at once finds this thread
                // instead of starting another.
                lock.unlock();
                done->finish();
                done.reset();  // the caller's frame may go with it: never under the lock
                lock.lock();
            }
            const bool has_job =
                wake_.wait_for(lock, idle_exit_, [this] { return stopped_ || !queue_.empty(); });
            --idle_;
            if (stopped_ || !has_job) {
                break;
            }
            done = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            done->run(stopping_.get_token());
            lock.lock();
        }
        // Threads that ended before this one are joined here, so that an
        // idle pool holds at most one finished thread (and its stack) until
        // the next job or the shutdown joins it.
        std::list<Worker> ended;
        if (!stopped_) {
            take_ended(ended);
        }
        --alive_;
        worker.ended = true;
        lock.unlock();
        join(ended);
    }

    // Under mutex_: moves the workers whose threads have returned (or are
    // returning) to `out`, for a join outside the lock.
    void take_ended(std::list<Worker>& out) {
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->ended) {
                out.splice(out.end(), workers_, it);
            }
            it = next;
        }
    }

    static void join(std::list<Worker>& workers) {
        for (Worker& w : workers) {
            if (w.thread.joinable()) {
                w.thread.join();
            }
        }
    }

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    std::stop_source stopping_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<BlockingJob>> queue_;
    std::list<Worker> workers_;
    std::size_t alive_ = 0;  // threads started and not yet returning
    std::size_t idle_ = 0;   // threads waiting for a job
    bool stopped_ = false;
};

// The pool as a service of one io_context; the contexts of one runtime
// share its threads.
class BlockingPool final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit BlockingPool(asio::execution_context& context)
        : BlockingPool(context,
                       std::make_shared<PoolThreads>(kDefaultBlockingThreads, kBlockingIdleExit)) {}
    BlockingPool(asio::execution_context& context, std::shared_ptr<PoolThreads> threads)
        : service(context), threads_(std::move(threads)) {}

    PoolThreads& threads() { return *threads_; }

  private:
    void shutdown() override { threads_->stop(); }

    std::shared_ptr<PoolThreads> threads_;
};

asio::execution_context::id BlockingPool::id;

}  // namespace

void install_blocking_pool(std::span<asio::execution_context* const> contexts, std::size_t threads,
                           std::chrono::milliseconds idle_exit) {
    auto shared = std::make_shared<PoolThreads>(threads, idle_exit);
    for (asio::execution_context* context : contexts) {
        if (!asio::has_service<BlockingPool>(*context)) {
            asio::make_service<BlockingPool>(*context, shared);
        }
    }
}

void install_blocking_pool(asio::execution_context& context, std::size_t threads,
                           std::chrono::milliseconds idle_exit) {
    asio::execution_context* const one[] = {&context};
    install_blocking_pool(one, threads, idle_exit);
}

void shutdown_blocking_pool(asio::execution_context& context) {
    if (asio::has_service<BlockingPool>(context)) {
        asio::use_service<BlockingPool>(context).threads().stop();
    }
}

std::size_t blocking_pool_threads(asio::execution_context& context) {
    return asio::use_service<BlockingPool>(context).threads().threads();
}

void post_blocking(asio::execution_context& context, std::unique_ptr<BlockingJob> job) {
    asio::use_service<BlockingPool>(context).threads().post(std::move(job));
}

}  // namespace velnor::runtime::detail
