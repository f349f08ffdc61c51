/*
 * Gives tests a reserved port and coroutines that open loopback connections or drain a stream.
 * Failures travel in two ways: tcp_pair throws them, while connect_local and read_to_end hand them
 * back as Err values.
 */
#include "loopback_test_support.hpp"

#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_ports.hpp"

namespace velnor::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

std::uint16_t closed_port() {
    // Not one the system picks for a moment: a server of another test
    // running beside this one could be given it next.
    return reserve_port();
}

asio::awaitable<TcpPair> tcp_pair() {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket near(executor);
    // Connecting before accepting does not block: the acceptor already listens, so the system
    // completes the connection and queues it until the accept below.
    co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket far = co_await acceptor.async_accept(asio::use_awaitable);
    co_return TcpPair{std::move(near), std::move(far)};
}

asio::awaitable<Result<net::ByteStreamHalves, platform::IoError>> connect_local(
    std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return Err(net::io_error_from(ec));
    co_return net::tcp_byte_stream(std::move(socket));
}

asio::awaitable<Result<std::string, platform::IoError>> read_to_end(net::ByteReader& reader) {
    std::string got;
    std::vector<char> buffer(65536);
    for (;;) {
        auto n = co_await reader.read_some(buffer);
        if (!n)
            co_return Err(n.error());
        // Zero bytes without an error marks the end of the stream. On an error, what was read so
        // far is dropped.
        if (*n == 0)
            co_return got;
        got.append(buffer.data(), *n);
    }
}

}  // namespace velnor::testing
