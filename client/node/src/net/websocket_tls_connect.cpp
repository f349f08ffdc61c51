// wss:// connections: resolve, connect and the TLS handshake.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "net/websocket_stream_connect.hpp"
#include "net/websocket_tls.hpp"

namespace velnor::net::detail {

namespace ssl = boost::asio::ssl;

asio::awaitable<Status<WsError>> TlsTraits::secure(Next& next, const WsUrl& url) {
    TlsStream::Ssl& stream = next.ssl();
    SSL* ssl = stream.native_handle();
    error_code not_ip;
    (void)asio::ip::make_address(url.host, not_ip);
    // The certificate must name the host: an IP address among its
    // addresses, a name among its DNS names. SNI carries names only.
    if (not_ip) {
        SSL_set_tlsext_host_name(ssl, url.host.c_str());
        SSL_set1_host(ssl, url.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    }
    stream.set_verify_mode(ssl::verify_peer);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    if (ec) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            co_return Err(WsError{WsErrorKind::tls,
                                  fmt::format("TLS handshake with {}: certificate verify "
                                              "failed: {}",
                                              url.host, X509_verify_cert_error_string(verify))});
        co_return Err(WsError{WsErrorKind::tls,
                              fmt::format("TLS handshake with {}: {}", url.host, ec.message())});
    }
    co_return Ok{};
}

template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::connect_steps(const WsUrl&);

}  // namespace velnor::net::detail
