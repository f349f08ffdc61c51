// TLS 1.3 identities of QUIC endpoints: self-signed Ed25519 certificates.
#include "pool/quic/tls_identity.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

namespace velnor::node::pool::quic {
namespace {

// TLS 1.3 alone, with the cipher suites QUIC defines packet protection for
// (AES-128-CCM left out: nothing here needs it). Ed25519 is the only
// signature either side accepts, so a certificate of any other kind fails
// the negotiation before it reaches our check. QUIC has no use for the
// middlebox compatibility mode (its ChangeCipherSpec would break the
// handshake), hence %DISABLE_TLS13_COMPAT_MODE.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

// No session tickets: a resumed session shows no certificate, so it would
// carry no proof of the peer's key. No EndOfEarlyData: QUIC never sends it.
constexpr unsigned kSessionFlags = GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;

constexpr const char* kNoEd25519Certificate = "the peer showed no Ed25519 certificate";
constexpr const char* kNotDialledPeer = "the peer's key is not the endpoint it was dialled as";

// Owners of GnuTLS objects, each freed by its own function.
template <typename Handle, auto free_function>
struct Freer {
    void operator()(Handle handle) const { free_function(handle); }
};
template <typename Handle, auto free_function>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, Freer<Handle, free_function>>;
using CrtPtr = Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using PrivkeyPtr = Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using CredentialsPtr = Owned<gnutls_certificate_credentials_t, gnutls_certificate_free_credentials>;
using SessionPtr = Owned<gnutls_session_t, gnutls_deinit>;

Unexpected<std::string> gnutls_error(int rv) {
    return Err(std::string(gnutls_strerror(rv)));
}

gnutls_datum_t datum_of(std::span<const std::uint8_t> bytes) {
    // GnuTLS takes its inputs through non-const datums but only reads them.
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// The raw Ed25519 key of a certificate, or nothing when it holds another
// kind of key.
std::optional<EndpointId> ed25519_key_of(gnutls_x509_crt_t crt) {
    if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
        return std::nullopt;
    }
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x{};
    gnutls_datum_t y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) < 0) {
        return std::nullopt;
    }
    std::optional<EndpointId> key;
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.data != nullptr && x.size == EndpointId{}.size()) {
        key.emplace();
        std::copy_n(x.data, key->size(), key->begin());
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
    return key;
}

// The key of the first certificate the peer showed. GnuTLS has already
// checked the peer's CertificateVerify against it by the time this runs, so
// the peer holds its secret half.
Result<EndpointId, std::string> peer_key(gnutls_session_t session) {
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
        return Err(std::string(kNoEd25519Certificate));
    }
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count == 0) {
        return Err(std::string(kNoEd25519Certificate));
    }
    gnutls_x509_crt_t raw = nullptr;
    if (gnutls_x509_crt_init(&raw) < 0) {
        return Err(std::string(kNoEd25519Certificate));
    }
    CrtPtr crt(raw);
    if (gnutls_x509_crt_import(crt.get(), &certs[0], GNUTLS_X509_FMT_DER) < 0) {
        return Err(std::string(kNoEd25519Certificate));
    }
    auto key = ed25519_key_of(crt.get());
    if (!key) {
        return Err(std::string(kNoEd25519Certificate));
    }
    return *key;
}

// Nothing about the certificate is checked but its key: it is self-signed by
// design, and names and dates say nothing about who the peer is.
int verify_peer(gnutls_session_t session) {
    auto* data = static_cast<TlsSessionData*>(gnutls_session_get_ptr(session));
    auto key = peer_key(session);
    if (!key) {
        data->failure = key.error();
        return -1;
    }
    if (data->expected_peer && *data->expected_peer != *key) {
        data->failure = kNotDialledPeer;
        return -1;
    }
    data->peer = *key;
    return 0;
}

Result<CrtPtr, std::string> self_signed_certificate(gnutls_x509_privkey_t key) {
    gnutls_x509_crt_t raw = nullptr;
    if (int rv = gnutls_x509_crt_init(&raw); rv < 0) {
        return gnutls_error(rv);
    }
    CrtPtr crt(raw);
    std::array<unsigned char, 16> serial{};
    if (int rv = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()); rv < 0) {
        return gnutls_error(rv);
    }
    serial[0] &= 0x7f;  // a positive integer
    serial[0] |= 0x01;  // and 16 bytes long, with no leading zero to strip
    // Dates mean nothing here (no one checks them), but a certificate must
    // carry some: from a day back, so a peer whose clock runs behind would
    // not see it as not yet valid, to no well-defined end.
    const std::time_t a_day_ago = std::time(nullptr) - 24 * 3600;
    const char* common_name = "velnor";
    int rv = 0;
    if ((rv = gnutls_x509_crt_set_version(crt.get(), 3)) < 0 ||
        (rv = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size())) < 0 ||
        (rv = gnutls_x509_crt_set_activation_time(crt.get(), a_day_ago)) < 0 ||
        (rv = gnutls_x509_crt_set_expiration_time(crt.get(),
                                                  GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) < 0 ||
        (rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, common_name,
                                            std::strlen(common_name))) < 0 ||
        (rv = gnutls_x509_crt_set_key(crt.get(), key)) < 0 ||
        (rv = gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1)) < 0 ||
        (rv = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
        (rv = gnutls_x509_crt_sign2(crt.get(), crt.get(), key, GNUTLS_DIG_SHA512, 0)) < 0) {
        return gnutls_error(rv);
    }
    return crt;
}

Result<SessionPtr, std::string> new_session(unsigned mode, const TlsIdentity& identity,
                                            TlsSessionData& data) {
    gnutls_session_t raw = nullptr;
    if (int rv = gnutls_init(&raw, mode | kSessionFlags); rv < 0) {
        return gnutls_error(rv);
    }
    SessionPtr session(raw);
    if (int rv = gnutls_priority_set_direct(session.get(), kPriority, nullptr); rv < 0) {
        return gnutls_error(rv);
    }
    if (int rv =
            gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, identity.credentials());
        rv < 0) {
        return gnutls_error(rv);
    }
    gnutls_session_set_ptr(session.get(), &data);
    gnutls_session_set_verify_function(session.get(), verify_peer);
    return session;
}

Result<Ok, std::string> set_alpns(gnutls_session_t session, std::span<const std::string> alpns) {
    std::vector<gnutls_datum_t> protocols;
    protocols.reserve(alpns.size());
    for (const auto& alpn : alpns) {
        protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                             static_cast<unsigned>(alpn.size())});
    }
    // Not GNUTLS_ALPN_MANDATORY: a peer that offers none of ours still
    // completes the handshake, and the application closes it with a reason.
    if (int rv = gnutls_alpn_set_protocols(session, protocols.data(),
                                           static_cast<unsigned>(protocols.size()), 0);
        rv < 0) {
        return gnutls_error(rv);
    }
    return Ok{};
}

}  // namespace

Result<std::shared_ptr<TlsIdentity>, std::string> TlsIdentity::create(
    const protocol::SigningKey& key) {
    gnutls_x509_privkey_t raw_key = nullptr;
    if (int rv = gnutls_x509_privkey_init(&raw_key); rv < 0) {
        return gnutls_error(rv);
    }
    // The seed goes straight from the signing key into GnuTLS's own key
    // objects: no copy of it is made here that would need wiping.
    PrivkeyPtr private_key(raw_key);
    const gnutls_datum_t public_part = datum_of(key.public_key());
    const gnutls_datum_t seed = datum_of(key.seed());
    if (int rv = gnutls_x509_privkey_import_ecc_raw(private_key.get(), GNUTLS_ECC_CURVE_ED25519,
                                                    &public_part, nullptr, &seed);
        rv < 0) {
        return gnutls_error(rv);
    }
    auto crt = self_signed_certificate(private_key.get());
    if (!crt) {
        return Err(std::move(crt).error());
    }
    if (ed25519_key_of(crt->get()) != key.public_key()) {
        return Err(std::string("the certificate's key is not the endpoint's key"));
    }
    gnutls_certificate_credentials_t raw_credentials = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&raw_credentials); rv < 0) {
        return gnutls_error(rv);
    }
    CredentialsPtr credentials(raw_credentials);
    gnutls_x509_crt_t chain[] = {crt->get()};
    if (int rv = gnutls_certificate_set_x509_key(credentials.get(), chain, 1, private_key.get());
        rv < 0) {
        return gnutls_error(rv);
    }
    return std::make_shared<TlsIdentity>(key.public_key(), credentials.release());
}

TlsIdentity::~TlsIdentity() {
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(credentials_);
    }
}

Result<gnutls_session_t, std::string> new_client_session(const TlsIdentity& identity,
                                                         TlsSessionData& data,
                                                         std::string_view alpn,
                                                         const EndpointId& expected) {
    data.expected_peer = expected;
    auto session = new_session(GNUTLS_CLIENT, identity, data);
    if (!session) {
        return Err(std::move(session).error());
    }
    const std::string offered(alpn);
    if (auto set = set_alpns(session->get(), std::span(&offered, 1)); !set) {
        return Err(std::move(set).error());
    }
    return session->release();
}

Result<gnutls_session_t, std::string> new_server_session(const TlsIdentity& identity,
                                                         TlsSessionData& data,
                                                         std::span<const std::string> alpns) {
    auto session = new_session(GNUTLS_SERVER, identity, data);
    if (!session) {
        return Err(std::move(session).error());
    }
    gnutls_certificate_server_set_request(session->get(), GNUTLS_CERT_REQUIRE);
    if (auto set = set_alpns(session->get(), alpns); !set) {
        return Err(std::move(set).error());
    }
    return session->release();
}

std::string selected_alpn(gnutls_session_t session) {
    gnutls_datum_t protocol{};
    if (gnutls_alpn_get_selected_protocol(session, &protocol) < 0 || protocol.data == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

}  // namespace velnor::node::pool::quic
