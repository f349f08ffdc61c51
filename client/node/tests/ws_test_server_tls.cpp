// The test websocket server's TLS connections: the handshake, the SNI name
// it saw, then the upgrade request over TLS.
#include <openssl/ssl.h>

#include "net/websocket_tls_stream.hpp"
#include "ws_test_server_websocket.hpp"

namespace velnor::testing::ws_server {

using net::detail::TlsStream;

awaitable<void> serve_tls(tcp::socket socket, ssl::context& tls, Serving& serving) {
    TlsStream stream(std::move(socket), tls);
    auto [ec] = co_await stream.ssl().async_handshake(ssl::stream_base::server, kTuple);
    const char* name = SSL_get_servername(stream.ssl().native_handle(), TLSEXT_NAMETYPE_host_name);
    serving.log.with([&](Log& l) { l.server_names.push_back(name != nullptr ? name : ""); });
    if (ec) {
        serving.log.with([&](Log& l) { l.ends.push_back("tls: " + ec.message()); });
        co_return;
    }
    co_await run_websocket(std::move(stream), serving);
}

}  // namespace velnor::testing::ws_server
