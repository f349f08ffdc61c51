/*
 * Opens a listening acceptor on the loopback address and then parks the coroutine until shutdown,
 * accepting nothing; the acceptor is a local, so its lifetime is what holds the port.
 */
#include "pool/local_api.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"

namespace velnor::node::pool {

namespace {
constexpr std::string_view kApiTarget = "velnor_node::pool::api";
}

boost::asio::awaitable<void> serve_local_api(std::shared_ptr<PoolContext> ctx, std::uint16_t port,
                                             runtime::CancellationToken shutdown) {
    namespace ip = boost::asio::ip;
    boost::asio::ip::tcp::acceptor acceptor(co_await boost::asio::this_coro::executor);
    boost::system::error_code ec;
    const ip::tcp::endpoint at(ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(at.protocol(), ec);
    // Each step runs only while ec is clear, so the log below gets the first failure; address
    // reuse has to be set before bind to count.
    if (!ec)
        acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(at, ec);
    if (!ec)
        acceptor.listen(ip::tcp::socket::max_listen_connections, ec);
    if (ec) {
        LOG_WARN(kApiTarget, "Could not bind the local API", log::kv("port", port),
                 log::kv("error", ec.message()));
        co_return;
    }
    (void)ctx;
    // Returning from here destroys the acceptor, which closes the port.
    co_await shutdown.wait();
}

}  // namespace velnor::node::pool
