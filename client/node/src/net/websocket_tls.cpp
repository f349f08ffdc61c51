// wss:// connections: made here, with their connect as a whole and its time
// limits. The steps (the TLS handshake among them), the reader and the writes
// have files of their own.
#include <openssl/ssl.h>

#include "net/websocket_stream_open.hpp"
#include "net/websocket_tls.hpp"

namespace velnor::net::detail {

template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::open(
    WsUrl, runtime::CancellationToken);
template void StreamConnection<TlsTraits>::abandon();
template std::shared_ptr<asio::steady_timer> StreamConnection<TlsTraits>::arm(
    std::chrono::milliseconds, WsError);
template asio::awaitable<void> StreamConnection<TlsTraits>::watch(
    std::shared_ptr<TlsConnection>, std::shared_ptr<asio::steady_timer>, WsError);
template asio::awaitable<void> StreamConnection<TlsTraits>::watch_token(
    std::shared_ptr<TlsConnection>, std::shared_ptr<asio::steady_timer>,
    runtime::CancellationToken);
template asio::awaitable<void> StreamConnection<TlsTraits>::run_connect_steps(
    std::shared_ptr<TlsConnection>, WsUrl, std::shared_ptr<Status<WsError>>,
    std::shared_ptr<runtime::Notify>);
template asio::awaitable<Status<WsError>> StreamConnection<TlsTraits>::open_here(
    std::shared_ptr<TlsConnection>, WsUrl, runtime::CancellationToken);

std::shared_ptr<WsConnection> make_tls_connection(asio::any_io_executor strand,
                                                  const WsOptions& options) {
    auto extra = std::make_unique<TlsTraits::Extra>();
    // The system's store; a failure to find it shows up as a certificate the
    // handshake cannot verify, which names the problem well enough.
    error_code ignored;
    extra->context.set_default_verify_paths(ignored);
    SSL_CTX_set_min_proto_version(extra->context.native_handle(), TLS1_2_VERSION);
    return std::make_shared<TlsConnection>(std::move(strand), options, std::move(extra));
}

}  // namespace velnor::net::detail
