// TLS's own asynchronous operations under the websocket, compiled once.
#include "net/websocket_tls_stream.hpp"

#include <boost/beast/websocket/ssl.hpp>

namespace velnor::net::detail {

// Only the list of buffers is handed over: the memory they point to stays the caller's and must
// remain valid until the handler runs.
void TlsStream::read_some(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler) {
    ssl_.async_read_some(buffers, std::move(handler));
}

void TlsStream::write_some(std::vector<boost::asio::const_buffer> buffers, IoHandler handler) {
    ssl_.async_write_some(buffers, std::move(handler));
}

// The using-declaration brings in Beast's overload for ssl::stream; without it the name would find
// this two-argument member and the call would not compile.
void TlsStream::teardown(boost::beast::role_type role, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, ssl_, ec);
}

void TlsStream::async_teardown(boost::beast::role_type role, DoneHandler handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, ssl_, std::move(handler));
}

}  // namespace velnor::net::detail
