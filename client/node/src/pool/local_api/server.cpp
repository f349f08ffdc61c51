/*
 * Binds a loopback port, accepts connections in a loop and hands each to a task of its own, while
 * a registry tracks the open ones. The registry limits how many are served at once by cancelling
 * the oldest one's stop token. A connection is registered before its task is spawned and leaves
 * through the destructor of its Membership, so the lists stay right however the task ends.
 * Shutdown ends the accept loop, then the listener closes, then the open connections are waited
 * for.
 */
#include "pool/local_api/server.hpp"

#include <iterator>
#include <list>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "net/byte_stream.hpp"
#include "net/http_server.hpp"
#include "pool/local_api/router.hpp"
#include "runtime/notify.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::local_api {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// With the default bind_retry of 1000 ms, 60 attempts have 59 waits between them, so a restarted
// node keeps trying for about 59 seconds.
constexpr unsigned kRestartedBindAttempts = 60;

std::string address_text(const tcp::endpoint& at) {
    return fmt::format("{}:{}", at.address().to_string(), at.port());
}

// Each step runs only if the one before it succeeded, so the returned error is that of the first
// failed step. A failure leaves the acceptor closed, ready for the next attempt.
boost::system::error_code try_bind(tcp::acceptor& acceptor, const tcp::endpoint& at) {
    boost::system::error_code ec;
    if (acceptor.is_open())
        acceptor.close(ec);
    acceptor.open(at.protocol(), ec);
    // On POSIX systems this lets the bind succeed while old connections of the port linger in
    // TIME_WAIT; it must come before the bind.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(at, ec);
    if (!ec)
        acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// True once bound; false when the budget ran out (logged) or the node
// stopped meanwhile.
asio::awaitable<bool> bind_within_budget(tcp::acceptor& acceptor, const tcp::endpoint& at,
                                         const LocalApiOptions& options,
                                         const runtime::CancellationToken& shutdown) {
    const unsigned attempts = options.bind_attempts == 0 ? 1 : options.bind_attempts;
    for (unsigned attempt = 1;; ++attempt) {
        const boost::system::error_code ec = try_bind(acceptor, at);
        if (!ec)
            co_return true;
        if (attempt >= attempts) {
            LOG_WARN(local_api_log_target, "Local API could not bind; spending disabled",
                     log::kv("addr", address_text(at)), log::kv("error", ec.message()));
            co_return false;
        }
        if (!co_await runtime::sleep_for(options.bind_retry, shutdown))
            co_return false;
    }
}

// The open connections, oldest first. Connections run on strands of their
// own, so the list sits behind a lock; every step under it is O(1).
class ConnectionRegistry {
    // asked_to_close tells which list holds the entry: serving_ while false, closing_ once true.
    // It changes together with the splice, under the lock.
    struct Entry {
        runtime::CancellationToken stop;
        bool asked_to_close = false;
    };
    using Entries = std::list<Entry>;

  public:
    // A connection's place in the registry, given up when the connection's
    // task ends (or is dropped unstarted).
    class Membership {
      public:
        Membership(std::shared_ptr<ConnectionRegistry> registry, Entries::iterator at)
            : registry_(std::move(registry)), at_(at) {}
        // The moved-from membership keeps a null registry_, so its destructor removes nothing and
        // the entry is erased once.
        Membership(Membership&& other) noexcept
            : registry_(std::move(other.registry_)), at_(other.at_) {}
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;
        Membership& operator=(Membership&&) = delete;
        ~Membership() {
            if (registry_)
                registry_->remove(at_);
        }

      private:
        std::shared_ptr<ConnectionRegistry> registry_;
        Entries::iterator at_;
    };

    // Adds a connection that ends once `stop` is cancelled; when that makes
    // more than `most` connections not yet asked to close, the oldest of
    // them is asked.
    static Membership add(const std::shared_ptr<ConnectionRegistry>& self,
                          runtime::CancellationToken stop, std::size_t most) {
        std::lock_guard lock(self->mutex_);
        self->serving_.push_back(Entry{std::move(stop)});
        const auto at = std::prev(self->serving_.end());
        // One entry comes in per call and at most one moves out: with a limit of 256, the 257th
        // connection pushes out the oldest and 256 stay. With 0 the new connection itself is asked
        // to close.
        if (self->serving_.size() > most) {
            const auto oldest = self->serving_.begin();
            oldest->stop.cancel();
            oldest->asked_to_close = true;
            // Splicing keeps the iterator held by the entry's Membership valid. Entries in
            // closing_ no longer count against the limit, so the open connections can exceed it
            // for a while.
            self->closing_.splice(self->closing_.end(), self->serving_, oldest);
        }
        return Membership(self, at);
    }

    // Returns once every connection has ended.
    asio::awaitable<void> all_ended() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (serving_.empty() && closing_.empty())
                    co_return;
            }
            // The registry can also run empty between two connections while the server still
            // accepts, so a wake-up proves nothing and the lists are checked again.
            co_await emptied_.notified();
        }
    }

  private:
    void remove(Entries::iterator at) {
        // The flag is read under the lock because add may be moving this very entry, and erasing
        // it through the wrong list is undefined behaviour.
        std::lock_guard lock(mutex_);
        (at->asked_to_close ? closing_ : serving_).erase(at);
        if (serving_.empty() && closing_.empty())
            emptied_.notify();
    }

    std::mutex mutex_;
    Entries serving_;  // oldest first
    Entries closing_;  // asked to close, still finishing an answer
    runtime::Notify emptied_;
};

// The parameters live in the coroutine's frame: the router outlives the serve_http call that
// borrows it, and the membership is given up with the frame, even if the task never ran.
asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<net::HttpRequestHandler> router,
                                       ConnectionRegistry::Membership membership,
                                       runtime::CancellationToken stop,
                                       net::ReadDeadlines deadlines) {
    // A failed connection only ends itself; nothing to log for the caller's
    // broken socket.
    auto serving =
        net::serve_http(net::tcp_byte_stream(std::move(socket)), *router, stop, deadlines);
    (void)co_await std::move(serving);
    (void)membership;
}

}  // namespace

unsigned local_api_bind_attempts(bool restarted) {
    return restarted ? kRestartedBindAttempts : 1;
}

asio::awaitable<void> serve_local_api(std::shared_ptr<PoolContext> ctx, std::uint16_t port,
                                      runtime::CancellationToken shutdown,
                                      LocalApiOptions options) {
    auto serving =
        serve_local_router(build_local_router(std::move(ctx)), port, std::move(shutdown), options);
    co_await std::move(serving);
}

asio::awaitable<void> serve_local_router(std::shared_ptr<net::HttpRequestHandler> router,
                                         std::uint16_t port, runtime::CancellationToken shutdown,
                                         LocalApiOptions options) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    tcp::acceptor acceptor(executor);
    if (!co_await bind_within_budget(acceptor, at, options, shutdown))
        co_return;
    boost::system::error_code ec;
    // With port 0 the system picks a free port, so the endpoint is read back for the log; if that
    // fails, the requested one is shown.
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    LOG_INFO(local_api_log_target, "Local API listening",
             log::kv("addr", address_text(ec ? at : bound)));

    auto registry = std::make_shared<ConnectionRegistry>();
    while (!shutdown.is_cancelled()) {
        tcp::socket socket(executor);
        boost::system::error_code accept_error;
        // Accept errors go to accept_error instead of being thrown: the || operator waits for an
        // operation that succeeds, so after a thrown error it would wait on for shutdown. Index 1
        // means that shutdown came first.
        auto first =
            co_await (acceptor.async_accept(
                          socket, asio::redirect_error(asio::use_awaitable, accept_error)) ||
                      shutdown.wait());
        if (first.index() == 1)
            break;
        if (accept_error) {
            // Out of descriptors, say: the listener stays, and a later
            // connection may be served again.
            if (!co_await runtime::sleep_for(std::chrono::milliseconds(100), shutdown))
                break;
            continue;
        }
        runtime::CancellationToken stop = shutdown.child();
        // Registered before the task starts, so all_ended also waits for a connection whose task
        // has not run yet.
        auto membership = ConnectionRegistry::add(registry, stop, options.max_connections);
        runtime::spawn(executor,
                       serve_connection(std::move(socket), router, std::move(membership),
                                        std::move(stop), options.deadlines),
                       "local api connection");
    }
    // Closed before the wait, so the port is free for a successor while the last answers still go
    // out.
    acceptor.close(ec);
    co_await registry->all_ended();
}

}  // namespace velnor::node::pool::local_api
