// The TLS identity of QUIC endpoints, on plain TLS 1.3 over in-memory byte
// queues: without the QUIC layer's configuration the handshake is ordinary
// TLS, so these cases exercise our certificates and peer checks alone.
#include "pool/quic/tls_identity.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace velnor::node::pool::quic;
using velnor::protocol::SigningKey;

constexpr const char* kRpcAlpn = "loomvale-llm/rpc/1";

SigningKey key_from(std::uint8_t fill) {
    velnor::crypto::Ed25519Seed seed;
    seed.fill(fill);
    return SigningKey(seed);
}

EndpointId id_of(const SigningKey& key) {
    return key.public_key();
}

std::shared_ptr<TlsIdentity> identity_of(const SigningKey& key) {
    auto identity = TlsIdentity::create(key);
    EXPECT_TRUE(identity) << (identity ? "" : identity.error());
    EXPECT_EQ((*identity)->id(), id_of(key));
    return *identity;
}

// One end of an in-memory connection: what it reads comes from `in`, what
// it writes goes to `out`.
struct End {
    explicit End(gnutls_session_t s = nullptr) : session(s) {}
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    gnutls_session_t session = nullptr;
    std::deque<unsigned char> inbox;  // what the peer sent, not yet read
    End* peer = nullptr;
    int rc = GNUTLS_E_AGAIN;

    ~End() {
        if (session != nullptr) {
            gnutls_deinit(session);
        }
    }
    bool running() const { return rc != 0 && gnutls_error_is_fatal(rc) == 0; }
};

ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
    auto* end = static_cast<End*>(ptr);
    const auto* bytes = static_cast<const unsigned char*>(data);
    end->peer->inbox.insert(end->peer->inbox.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
}

ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
    auto* end = static_cast<End*>(ptr);
    if (end->inbox.empty()) {
        gnutls_transport_set_errno(end->session, EAGAIN);
        return -1;
    }
    const size_t n = std::min(size, end->inbox.size());
    std::copy_n(end->inbox.begin(), n, static_cast<unsigned char*>(data));
    end->inbox.erase(end->inbox.begin(), end->inbox.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<ssize_t>(n);
}

// Steps both handshakes until each has finished or failed, or neither can
// move. A side that fails tells the other with an alert, as a real
// connection would.
void handshake(End& client, End& server) {
    client.peer = &server;
    server.peer = &client;
    for (End* end : {&client, &server}) {
        gnutls_transport_set_ptr(end->session, end);
        gnutls_transport_set_push_function(end->session, push);
        gnutls_transport_set_pull_function(end->session, pull);
    }
    for (int round = 0; round < 100 && (client.running() || server.running()); ++round) {
        const size_t queued = client.inbox.size() + server.inbox.size();
        bool stepped = false;
        for (End* end : {&client, &server}) {
            if (end->running() && (round == 0 || !end->inbox.empty())) {
                end->rc = gnutls_handshake(end->session);
                stepped = true;
                if (gnutls_error_is_fatal(end->rc) != 0) {
                    gnutls_alert_send_appropriate(end->session, end->rc);
                }
            }
        }
        if (!stepped && queued == client.inbox.size() + server.inbox.size()) {
            break;
        }
    }
}

gnutls_session_t client_session(const TlsIdentity& identity, TlsSessionData& data,
                                std::string_view alpn, const EndpointId& expected) {
    auto session = new_client_session(identity, data, alpn, expected);
    EXPECT_TRUE(session) << (session ? "" : session.error());
    return session ? *session : nullptr;
}

gnutls_session_t server_session(const TlsIdentity& identity, TlsSessionData& data) {
    const std::vector<std::string> alpns{kRpcAlpn};
    auto session = new_server_session(identity, data, alpns);
    EXPECT_TRUE(session) << (session ? "" : session.error());
    return session ? *session : nullptr;
}

TEST(QuicTls, HandshakeNamesEachPeerByItsKey) {
    const auto server_key = key_from(1);
    const auto client_key = key_from(2);
    const auto stranger_key = key_from(3);
    const auto server_identity = identity_of(server_key);
    const auto client_identity = identity_of(client_key);

    struct Case {
        const char* name;
        EndpointId dialled;
        std::string offered_alpn;
        bool completes;
        std::string agreed_alpn;
        std::string client_failure;
    };
    const Case cases[] = {
        {"the dialled server, our protocol", id_of(server_key), kRpcAlpn, true, kRpcAlpn, ""},
        // The server does not insist on its protocols: the application
        // closes such a connection itself, with a reason the peer can read.
        {"the dialled server, another protocol", id_of(server_key), "other/1", true, "", ""},
        {"a server that is not the one dialled", id_of(stranger_key), kRpcAlpn, false, "",
         "the peer's key is not the endpoint it was dialled as"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsSessionData client_data;
        TlsSessionData server_data;
        End client{client_session(*client_identity, client_data, c.offered_alpn, c.dialled)};
        End server{server_session(*server_identity, server_data)};
        ASSERT_TRUE(client.session && server.session);
        handshake(client, server);

        EXPECT_EQ(client.rc == 0, c.completes) << gnutls_strerror(client.rc);
        EXPECT_EQ(server.rc == 0, c.completes) << gnutls_strerror(server.rc);
        EXPECT_EQ(client_data.failure, c.client_failure);
        EXPECT_EQ(server_data.failure, "");
        if (c.completes) {
            EXPECT_EQ(client_data.peer, id_of(server_key));
            EXPECT_EQ(server_data.peer, id_of(client_key));
            EXPECT_EQ(selected_alpn(client.session), c.agreed_alpn);
            EXPECT_EQ(selected_alpn(server.session), c.agreed_alpn);
            EXPECT_EQ(gnutls_protocol_get_version(client.session), GNUTLS_TLS1_3);
        } else {
            EXPECT_EQ(client_data.peer, std::nullopt);
        }
    }
}

// Clients that are not QUIC endpoints of ours: the server refuses them and
// names no peer.
TEST(QuicTls, ServerRefusesClientsWithoutTls13OrCertificate) {
    const auto server_key = key_from(1);
    const auto client_key = key_from(2);
    const auto server_identity = identity_of(server_key);
    const auto client_identity = identity_of(client_key);
    gnutls_certificate_credentials_t no_certificate = nullptr;
    ASSERT_EQ(gnutls_certificate_allocate_credentials(&no_certificate), 0);

    struct Case {
        const char* name;
        const char* priority;
        gnutls_certificate_credentials_t credentials;
    };
    const Case cases[] = {
        {"TLS 1.2 only", "NORMAL:-VERS-ALL:+VERS-TLS1.2", client_identity->credentials()},
        {"TLS 1.3 without a certificate", "NORMAL:-VERS-ALL:+VERS-TLS1.3", no_certificate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsSessionData server_data;
        End server{server_session(*server_identity, server_data)};
        End client;
        ASSERT_EQ(gnutls_init(&client.session, GNUTLS_CLIENT), 0);
        ASSERT_EQ(gnutls_priority_set_direct(client.session, c.priority, nullptr), 0);
        ASSERT_EQ(gnutls_credentials_set(client.session, GNUTLS_CRD_CERTIFICATE, c.credentials), 0);
        handshake(client, server);

        // A TLS 1.3 client finishes before the server has read its (empty)
        // certificate, so only the server's side can be asserted on.
        EXPECT_NE(server.rc, 0);
        EXPECT_EQ(server_data.peer, std::nullopt);
    }
    gnutls_certificate_free_credentials(no_certificate);
}

}  // namespace
