// wss:// connections: the websocket over TLS, checked against the system's
// certificate store. What the websocket's StreamConnection needs from the
// stream; websocket_tls*.cpp instantiate it.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include "net/websocket_stream.hpp"
#include "net/websocket_tls_stream.hpp"

namespace velnor::net::detail {

struct TlsTraits {
    using Next = TlsStream;
    struct Extra {
        boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
    };

    static Next make_next(const asio::any_io_executor& strand, Extra& extra) {
        return Next(strand, extra.context);
    }

    // The TLS handshake, the server's certificate checked for the host
    // (websocket_tls_connect.cpp).
    static asio::awaitable<Status<WsError>> secure(Next& stream, const WsUrl& url);

    static bool is_truncated(const error_code& ec) {
        return ec == boost::asio::ssl::error::stream_truncated;
    }
};

using TlsConnection = StreamConnection<TlsTraits>;

}  // namespace velnor::net::detail
