// The listening socket of a stand-in engine, opened as the real engines open
// theirs (address reuse on), with the error instead of an exception, so that
// each stand-in can end as its real engine does when the port is taken.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace standin {

inline boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                           const std::string& host, unsigned short port,
                                           int backlog) {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    const tcp::endpoint endpoint(boost::asio::ip::make_address(host, ec), port);
    if (!ec)
        (void)acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        (void)acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        (void)acceptor.bind(endpoint, ec);
    }
    if (!ec)
        (void)acceptor.listen(backlog, ec);
    return ec;
}

}  // namespace standin
