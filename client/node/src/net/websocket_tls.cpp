// wss:// connections: the websocket over TLS, checked against the system's
// certificate store.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_stream.hpp"

namespace velnor::net::detail {

namespace {

namespace ssl = boost::asio::ssl;

struct TlsTraits {
    using Next = ssl::stream<tcp::socket>;
    struct Extra {
        ssl::context context{ssl::context::tls_client};
    };

    static Next make_next(const asio::any_io_executor& strand, Extra& extra) {
        return Next(strand, extra.context);
    }

    static asio::awaitable<Status<WsError>> secure(Next& stream, const WsUrl& url) {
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
                co_return Err(
                    WsError{WsErrorKind::tls,
                            fmt::format("TLS handshake with {}: certificate verify "
                                        "failed: {}",
                                        url.host, X509_verify_cert_error_string(verify))});
            co_return Err(WsError{WsErrorKind::tls, fmt::format("TLS handshake with {}: {}",
                                                                url.host, ec.message())});
        }
        co_return Ok{};
    }

    static bool is_truncated(const error_code& ec) { return ec == ssl::error::stream_truncated; }
};

}  // namespace

std::shared_ptr<WsConnection> make_tls_connection(asio::any_io_executor strand,
                                                  const WsOptions& options) {
    auto extra = std::make_unique<TlsTraits::Extra>();
    // The system's store; a failure to find it shows up as a certificate the
    // handshake cannot verify, which names the problem well enough.
    error_code ignored;
    extra->context.set_default_verify_paths(ignored);
    SSL_CTX_set_min_proto_version(extra->context.native_handle(), TLS1_2_VERSION);
    return std::make_shared<StreamConnection<TlsTraits>>(std::move(strand), options,
                                                         std::move(extra));
}

}  // namespace velnor::net::detail
