// Loopback sockets and link streams for tests: a port nobody listens on,
// both ends of one TCP connection, a stream read to its end.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "net/byte_stream.hpp"

namespace velnor::testing {

// A loopback port on which nothing listens: reserved for this test process,
// which binds nothing there.
std::uint16_t closed_port();

// Two ends of one loopback TCP connection.
struct TcpPair {
    boost::asio::ip::tcp::socket near;
    boost::asio::ip::tcp::socket far;
};
// On the calling task's executor.
boost::asio::awaitable<TcpPair> tcp_pair();

// A TCP connection to `port` on 127.0.0.1, as a link stream.
boost::asio::awaitable<Result<net::ByteStreamHalves, platform::IoError>> connect_local(
    std::uint16_t port);

// Reads until the end of the stream; the first error is the result.
boost::asio::awaitable<Result<std::string, platform::IoError>> read_to_end(net::ByteReader& reader);

}  // namespace velnor::testing
