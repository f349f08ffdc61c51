// TLS 1.3 for QUIC endpoints that are named by their Ed25519 keys. Inside
// the QUIC module only: GnuTLS stays behind this header and the packet core.
//
// Each endpoint shows a self-signed Ed25519 certificate made from its key;
// both sides must show one. Nothing about the certificate is trusted but its
// key: TLS proves the peer holds that key (CertificateVerify), and the key is
// the peer's endpoint id. A client refuses a server whose key is not the id
// it dialled; a server records whoever connected and lets the application
// decide.
//
//   auto identity = TlsIdentity::create(p2p_key);            // once per endpoint
//   TlsSessionData data;                                     // lives as long as the session
//   data.conn_ref = {get_conn, conn};
//   auto session = new_client_session(**identity, data, "loomvale-llm/rpc/1", peer_id);
//   ngtcp2_crypto_gnutls_configure_client_session(*session); // the QUIC layer's part
//   ... handshake ...
//   data.peer;                  // the key the server proved
//   selected_alpn(*session);    // "" when none was agreed
//   gnutls_deinit(*session);
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/result.hpp"
#include "pool/quic/endpoint.hpp"
#include "protocol/identity.hpp"

namespace velnor::node::pool::quic {

// The certificate and key an endpoint shows in every handshake, made once
// from the endpoint's key.
class TlsIdentity {
  public:
    // The error is GnuTLS's text.
    static Result<std::shared_ptr<TlsIdentity>, std::string> create(
        const protocol::SigningKey& key);
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    const EndpointId& id() const { return id_; }
    gnutls_certificate_credentials_t credentials() const { return credentials_; }

    TlsIdentity(EndpointId id, gnutls_certificate_credentials_t credentials)
        : id_(id), credentials_(credentials) {}

  private:
    EndpointId id_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The per-session record that the session's user pointer points at. The
// QUIC layer owns it and keeps it alive as long as the session; its first
// member is what ngtcp2's crypto helper reads from that pointer.
struct TlsSessionData {
    ngtcp2_crypto_conn_ref conn_ref{};        // must stay first
    std::optional<EndpointId> expected_peer;  // client: the id it dialled
    std::optional<EndpointId> peer;           // the key the peer proved
    std::string failure;  // why the certificate check refused the peer ("" if it did not)
};

// A client session: TLS 1.3 only, this endpoint's certificate, `alpn`
// offered; the server's key must be `expected`, else the handshake fails.
// The session's user pointer is set to `data`.
Result<gnutls_session_t, std::string> new_client_session(const TlsIdentity& identity,
                                                         TlsSessionData& data,
                                                         std::string_view alpn,
                                                         const EndpointId& expected);

// A server session: TLS 1.3 only, the client's certificate required;
// `alpns` are selected when the client offers one of them, but a client
// that offers none of them still completes the handshake (with no protocol
// agreed). The session's user pointer is set to `data`.
Result<gnutls_session_t, std::string> new_server_session(const TlsIdentity& identity,
                                                         TlsSessionData& data,
                                                         std::span<const std::string> alpns);

// The application protocol the handshake agreed on; "" when none.
std::string selected_alpn(gnutls_session_t session);

}  // namespace velnor::node::pool::quic
