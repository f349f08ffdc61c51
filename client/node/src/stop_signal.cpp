#include "stop_signal.hpp"

#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velnor_node";

asio::awaitable<void> wait_stop_signal(std::shared_ptr<asio::signal_set> signals,
                                       runtime::CancellationToken shutdown) {
    boost::system::error_code ec;
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return;  // the runtime is going away
    shutdown.cancel();
    // Give the signals back to the system: nothing listens any more, so a
    // second one during a slow shutdown ends the process at once.
    signals->clear(ec);
}

}  // namespace

asio::awaitable<void> start_stop_signal_task(runtime::CancellationToken shutdown) {
    auto ex = co_await asio::this_coro::executor;
    auto signals = std::make_shared<asio::signal_set>(ex);
    boost::system::error_code ec;
    for (const int sig : platform::stop_signals()) {
        signals->add(sig, ec);
        if (ec)
            break;
    }
    if (ec) {
        // Without the signal the node still runs; it stops through its local
        // API or when it is killed.
        LOG_WARN(kTarget, "Could not register the stop signal; the node runs without it",
                 log::kv("error", ec.message()));
        co_return;
    }
    runtime::spawn(ex, wait_stop_signal(std::move(signals), std::move(shutdown)), "stop signal");
}

}  // namespace velnor::node
