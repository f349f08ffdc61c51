/*
 * Finds the local address by letting the system choose a route: the host is resolved, a UDP socket
 * is connected to the first result, and the socket is asked for its own address. Each failing step
 * ends in nullopt, without saying which one failed.
 */
#include "net/local_address.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnor::net {

namespace asio = boost::asio;
using asio::ip::udp;

asio::awaitable<std::optional<std::string>> local_address_towards(std::string host,
                                                                  std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    udp::resolver resolver(ex);
    auto [resolve_error, results] = co_await resolver.async_resolve(
        host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (resolve_error || results.empty())
        co_return std::nullopt;
    const udp::endpoint target = results.begin()->endpoint();
    boost::system::error_code ec;
    udp::socket socket(ex);
    // The socket's family must match the target's, since an IPv4 socket cannot connect to an IPv6
    // address.
    const bool v4 = target.address().is_v4();
    socket.open(v4 ? udp::v4() : udp::v6(), ec);
    if (ec)
        co_return std::nullopt;
    socket.bind(udp::endpoint(v4 ? udp::v4() : udp::v6(), 0), ec);
    if (ec)
        co_return std::nullopt;
    // A UDP connect only picks the route and the local address.
    socket.connect(target, ec);
    if (ec)
        co_return std::nullopt;
    // Must come after connect: until then the socket is bound to the wildcard address, such as
    // 0.0.0.0.
    const auto local = socket.local_endpoint(ec);
    if (ec)
        co_return std::nullopt;
    co_return local.address().to_string();
}

}  // namespace velnor::net
