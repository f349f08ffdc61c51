#include "pool/local_api/server.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "pool/head/http_server.hpp"
#include "pool/link/byte_stream.hpp"
#include "pool/local_api/router.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool::local_api {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr unsigned kRestartedBindAttempts = 60;

std::string address_text(const tcp::endpoint& at) {
    return fmt::format("{}:{}", at.address().to_string(), at.port());
}

boost::system::error_code try_bind(tcp::acceptor& acceptor, const tcp::endpoint& at) {
    boost::system::error_code ec;
    if (acceptor.is_open())
        acceptor.close(ec);
    acceptor.open(at.protocol(), ec);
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

asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<head::HttpRequestHandler> router,
                                       runtime::CancellationToken stop) {
    // A failed connection only ends itself; nothing to log for the caller's
    // broken socket.
    auto serving = head::serve_http(link::tcp_byte_stream(std::move(socket)), *router, stop);
    (void)co_await std::move(serving);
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

asio::awaitable<void> serve_local_router(std::shared_ptr<head::HttpRequestHandler> router,
                                         std::uint16_t port, runtime::CancellationToken shutdown,
                                         LocalApiOptions options) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    tcp::acceptor acceptor(executor);
    if (!co_await bind_within_budget(acceptor, at, options, shutdown))
        co_return;
    boost::system::error_code ec;
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    LOG_INFO(local_api_log_target, "Local API listening",
             log::kv("addr", address_text(ec ? at : bound)));

    std::vector<runtime::TaskHandle> connections;
    while (!shutdown.is_cancelled()) {
        tcp::socket socket(executor);
        boost::system::error_code accept_error;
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
        std::erase_if(connections, [](const runtime::TaskHandle& t) { return t.is_finished(); });
        connections.push_back(
            runtime::spawn_task(executor, serve_connection(std::move(socket), router, shutdown),
                                "local api connection"));
    }
    acceptor.close(ec);
    for (const runtime::TaskHandle& connection : connections) {
        try {
            co_await connection.join();
        } catch (const std::exception&) {
        }
    }
}

}  // namespace velnor::node::pool::local_api
