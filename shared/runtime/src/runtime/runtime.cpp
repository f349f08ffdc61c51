// Runtime threads, task spawning and the order of shutdown.
#include "runtime/runtime.hpp"

#include <atomic>
#include <cassert>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "base/sysinfo.hpp"
#include "runtime/blocking.hpp"

namespace velnor::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "velnor_runtime";

void run_worker(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            // A handler outside any task threw. Keep the thread serving: the
            // other tasks must not lose a worker over it.
            LOG_ERROR(kLogTarget, "Handler failed",
                      ::velnor::log::kv("error", describe_exception(std::current_exception())));
        }
    }
}

// The event loops of one runtime, and the turn of the next new task.
struct Loops {
    std::vector<asio::io_context*> contexts;
    std::atomic<std::size_t> next{0};

    asio::io_context& next_context() {
        return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    }
};

// Marks an io_context built by a Runtime, so that `spawn` can reach it and
// its sibling loops from any of its executors whatever they wrap (a strand,
// tracked work, ...).
class RuntimeMark final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;
    explicit RuntimeMark(asio::execution_context& context) : service(context) {}
    RuntimeMark(asio::execution_context& context, std::shared_ptr<Loops> loops)
        : service(context), loops(std::move(loops)) {}

    const std::shared_ptr<Loops> loops;

  private:
    void shutdown() override {}
};

asio::execution_context::id RuntimeMark::id;

// An io_context whose services can be shut down before it is destroyed:
// the loops of a runtime hold each other's sockets and strands, so every
// one of them is shut down (its handlers and the task frames in them
// destroyed) before any one is freed.
class EventLoop : public asio::io_context {
  public:
    using asio::execution_context::shutdown;
    using asio::io_context::io_context;
};

void spawn_on(asio::any_io_executor strand, asio::awaitable<void> task, std::string_view name) {
    // Posted rather than co_spawned from here: co_spawn dispatches, and from
    // an event thread that runs the new task inline up to its first wait,
    // inside the caller (holding the caller's thread and whatever it locked).
    asio::post(strand, [strand, task = std::move(task), name = std::string(name)]() mutable {
        asio::co_spawn(strand, std::move(task), [name = std::move(name)](std::exception_ptr error) {
            if (error) {
                LOG_ERROR(kLogTarget, "Task failed", ::velnor::log::kv("task", name),
                          ::velnor::log::kv("error", describe_exception(error)));
            }
        });
    });
}

}  // namespace

asio::any_io_executor fresh_strand(const asio::any_io_executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (asio::has_service<RuntimeMark>(context)) {
        return asio::make_strand(static_cast<asio::io_context&>(context));
    }
    if (const auto* io = executor.target<asio::io_context::executor_type>()) {
        return asio::make_strand(*io);
    }
    return asio::make_strand(executor);
}

asio::any_io_executor spread_strand(const asio::any_io_executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (asio::has_service<RuntimeMark>(context)) {
        if (const auto& loops = asio::use_service<RuntimeMark>(context).loops)
            return asio::make_strand(loops->next_context());
    }
    return fresh_strand(executor);
}

struct Runtime::Impl {
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;
    std::shared_ptr<Loops> placement = std::make_shared<Loops>();

    ~Impl() { shutdown(); }

    void shutdown() {
        if (loops.empty()) {
            return;
        }
        for ([[maybe_unused]] auto& t : workers) {
            assert(t.get_id() != std::this_thread::get_id() && "shutdown from a runtime thread");
        }
        work.clear();
        for (auto& loop : loops) {
            loop->stop();
        }
        for (auto& t : workers) {
            t.join();
        }
        workers.clear();
        // Blocking jobs first: the queued ones hold frames that must be
        // dropped while the loops still exist. The running ones are told
        // through their stop token before the pool waits for them.
        detail::shutdown_blocking_pool(*loops.front());
        // Shutting a loop down destroys every queued handler and every
        // parked waiter, and with them the frames of the tasks still
        // running. What those frames held may belong to another loop, and
        // dropping it may queue a last handler there: each loop is shut
        // down twice, all of them before any is freed.
        for (int round = 0; round < 2; ++round) {
            for (auto& loop : loops) {
                loop->shutdown();
            }
        }
        loops.clear();
        placement->contexts.clear();
    }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() = default;

Result<Runtime, std::string> Runtime::build(RuntimeOptions options) {
    std::size_t threads = options.worker_threads;
    if (threads == 0) {
        threads = sysinfo::logical_cpu_count().value_or(1);
    }
    auto impl = std::make_unique<Impl>();
    try {
        std::vector<asio::execution_context*> contexts;
        for (std::size_t i = 0; i < threads; ++i) {
            // Each loop is run by one thread: the hint lets a handler's
            // follow-on work stay on that thread without locking less.
            auto& loop = impl->loops.emplace_back(std::make_unique<EventLoop>(1));
            asio::make_service<RuntimeMark>(*loop, impl->placement);
            impl->placement->contexts.push_back(loop.get());
            contexts.push_back(loop.get());
        }
        detail::install_blocking_pool(contexts, options.blocking_threads,
                                      options.blocking_idle_exit.count() > 0
                                          ? options.blocking_idle_exit
                                          : kBlockingIdleExit);
        for (auto& loop : impl->loops) {
            impl->work.push_back(asio::make_work_guard(*loop));
        }
        for (auto& loop : impl->loops) {
            impl->workers.emplace_back([io = loop.get()] { run_worker(*io); });
        }
    } catch (const std::exception& e) {
        impl->shutdown();  // joins the threads that did start
        return Err(std::string(e.what()));
    }
    return Runtime(std::move(impl));
}

void Runtime::spawn(asio::awaitable<void> task, std::string_view name) {
    if (!impl_ || impl_->loops.empty()) {
        return;
    }
    runtime::spawn(impl_->loops.front()->get_executor(), std::move(task), name);
}

asio::any_io_executor Runtime::make_executor() {
    assert(impl_ && !impl_->loops.empty());
    return asio::make_strand(impl_->placement->next_context());
}

asio::io_context& Runtime::io_context() {
    assert(impl_ && !impl_->loops.empty());
    return *impl_->loops.front();
}

std::size_t Runtime::worker_threads() const {
    return impl_ ? impl_->loops.size() : 0;
}

void Runtime::shutdown() {
    if (impl_) {
        impl_->shutdown();
    }
}

std::exception_ptr Runtime::block_on(asio::awaitable<void> main) {
    std::promise<std::exception_ptr> done;
    std::future<std::exception_ptr> finished = done.get_future();
    asio::co_spawn(make_executor(), std::move(main),
                   [&done](std::exception_ptr error) { done.set_value(error); });
    std::exception_ptr error = finished.get();
    shutdown();
    return error;
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
           std::string_view name) {
    spawn_on(spread_strand(executor), std::move(task), name);
}

void spawn_beside(const asio::any_io_executor& executor, asio::awaitable<void> task,
                  std::string_view name) {
    spawn_on(fresh_strand(executor), std::move(task), name);
}

std::string describe_exception(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace velnor::runtime
