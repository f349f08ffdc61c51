/*
 * Builds the exact texts that prove the node's identity and signs them with its Ed25519 key.
 * sign_hello, sign_request and sign_header_v1 each compose a text, sign its bytes and encode the
 * result, as hex for the first two and as base64 for the header. Each text opens with its own tag,
 * so a signature made for one purpose does not fit another. Whoever checks a signature must
 * rebuild the text byte for byte, so the field order and line breaks must not change.
 */
#include "protocol/identity.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velnor::protocol {

namespace {

constexpr std::string_view kHelloTag = "velnor-hello-v1";
constexpr std::string_view kRequestTag = "velnor-req-v1";
constexpr std::string_view kLv1Tag = "LV1";

// Changes only the bytes a to z, whatever the locale, so "get" and "GET" lead to the same signed
// text.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

SigningKey::SigningKey(const crypto::Ed25519Seed& seed)
    : seed_(seed), public_key_(crypto::ed25519_public_key(seed)) {}

SigningKey::SigningKey(SigningKey&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_) {
    // The move copies the array, so the source's seed has to be wiped by hand. The source keeps
    // its public key but can no longer sign for it.
    crypto::secure_zero(other.seed_);
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    // Without this test a self-move would wipe the only seed the object has.
    if (this != &other) {
        seed_ = other.seed_;
        public_key_ = other.public_key_;
        crypto::secure_zero(other.seed_);
    }
    return *this;
}

SigningKey::~SigningKey() {
    crypto::secure_zero(seed_);
}

Signature SigningKey::sign(std::string_view message) const {
    return crypto::ed25519_sign(seed_, public_key_, message);
}

std::string_view display(IdentityError error) {
    switch (error) {
        case IdentityError::MalformedKey:
            return "malformed key file";
    }
    return "malformed key file";
}

SigningKey generate_signing_key() {
    crypto::Ed25519Seed seed{};
    crypto::random_bytes(seed);
    SigningKey key(seed);
    crypto::secure_zero(seed);
    return key;
}

Result<SigningKey, IdentityError> signing_key_from_bytes(std::string_view bytes) {
    // The length is checked before the copy, which would run past the fixed array on longer input.
    if (bytes.size() != crypto::kEd25519SeedSize)
        return Err(IdentityError::MalformedKey);
    crypto::Ed25519Seed seed{};
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    SigningKey key(seed);
    crypto::secure_zero(seed);
    return key;
}

std::string node_id_hex(const SigningKey& key) {
    return crypto::hex_encode(key.public_key());
}

std::string sign_hex(const SigningKey& key, std::string_view text) {
    return crypto::hex_encode(key.sign(text));
}

std::string hello_text(std::string_view nonce, std::string_view node_id) {
    return fmt::format("{}\n{}\n{}", kHelloTag, nonce, node_id);
}

std::string sign_hello(const SigningKey& key, std::string_view nonce) {
    return sign_hex(key, hello_text(nonce, node_id_hex(key)));
}

std::string request_signing_text(std::string_view method, std::string_view path, std::uint64_t ts,
                                 std::string_view nonce, std::string_view body) {
    // The body enters as its hash, so line breaks inside it cannot shift the fields.
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", kRequestTag, upper_ascii(method), path, ts, nonce,
                       crypto::sha256_hex(body));
}

RequestSignature sign_request(const SigningKey& key, std::string_view method, std::string_view path,
                              std::string_view body, std::uint64_t ts) {
    RequestSignature out;
    // The nonce comes first because the signed text contains it; the receiver needs the same nonce
    // and timestamp to rebuild that text.
    out.nonce = random_nonce_hex();
    out.node_id = node_id_hex(key);
    out.sig = sign_hex(key, request_signing_text(method, path, ts, out.nonce, body));
    out.ts = ts;
    return out;
}

std::string sig_v1_text(std::string_view method, std::string_view path, std::string_view body,
                        std::uint64_t ts, std::string_view nonce) {
    // Unlike the hub request text, the method's case is kept and the body hash stands before the
    // timestamp and nonce.
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", kLv1Tag, method, path, crypto::sha256_hex(body),
                       ts, nonce);
}

std::string sign_header_v1(const SigningKey& key, std::string_view method, std::string_view path,
                           std::string_view body, std::uint64_t ts) {
    const std::string nonce = random_nonce_hex();
    const Signature sig = key.sign(sig_v1_text(method, path, body, ts, nonce));
    return fmt::format("v1 {} {} {} {}", crypto::base64_encode(key.public_key()), ts, nonce,
                       crypto::base64_encode(sig));
}

std::string random_nonce_hex() {
    std::array<std::uint8_t, 16> bytes{};
    crypto::random_bytes(bytes);
    return crypto::hex_encode(bytes);
}

std::string random_hex32() {
    std::array<std::uint8_t, 32> bytes{};
    crypto::random_bytes(bytes);
    return crypto::hex_encode(bytes);
}

bool verify(const PublicKey& public_key, std::string_view message, const Signature& signature) {
    return crypto::ed25519_verify(public_key, message, signature);
}

}  // namespace velnor::protocol
