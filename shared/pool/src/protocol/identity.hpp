// The node's identity key and the texts it signs to prove who it is: the
// hello of a hub session, requests to the hub under the node's own name
// (x-velnor-* headers) and requests passed on for a local caller
// (loomvale-sig header).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/crypto.hpp"

namespace velnor::protocol {

using PublicKey = crypto::Ed25519PublicKey;
using Signature = crypto::Ed25519Signature;

// An Ed25519 key pair built from its 32-byte seed. The seed is the secret:
// every copy of it is wiped when the object goes, and nothing here prints it.
class SigningKey {
  public:
    explicit SigningKey(const crypto::Ed25519Seed& seed);
    SigningKey(const SigningKey& other) = default;
    SigningKey& operator=(const SigningKey& other) = default;
    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;
    ~SigningKey();

    const PublicKey& public_key() const { return public_key_; }
    // The stored form (identity.key holds exactly these bytes).
    std::span<const std::uint8_t, crypto::kEd25519SeedSize> seed() const { return seed_; }
    Signature sign(std::string_view message) const;

  private:
    crypto::Ed25519Seed seed_;
    PublicKey public_key_;
};

// The one fault of this module: key bytes that are not exactly 32 long.
enum class IdentityError { MalformedKey };

// "malformed key file"
std::string_view display(IdentityError error);

// A new key whose seed comes from the operating system's random source.
SigningKey generate_signing_key();

// The key with these 32 bytes as its seed. Every 32-byte string is a valid
// seed; any other length is refused.
Result<SigningKey, IdentityError> signing_key_from_bytes(std::string_view bytes);

// The node id: the public key as 64 lower-case hexadecimal digits.
std::string node_id_hex(const SigningKey& key);

// The first 12 characters of an id, for log fields.
inline std::string short_id(std::string_view id) {
    return std::string(id.substr(0, 12));
}

// The signature of the text's bytes as 128 lower-case hexadecimal digits.
std::string sign_hex(const SigningKey& key, std::string_view text);

// "velnor-hello-v1", the challenge nonce as received and the node id, one per
// line, without a line end after the last.
std::string hello_text(std::string_view nonce, std::string_view node_id);

// The signature of the hello text that answers the hub's challenge.
std::string sign_hello(const SigningKey& key, std::string_view nonce);

// The text behind the four x-velnor-* headers: "velnor-req-v1", the method in
// upper case, the path with its query, the timestamp, the nonce and the
// SHA-256 of the body.
std::string request_signing_text(std::string_view method, std::string_view path, std::uint64_t ts,
                                 std::string_view nonce, std::string_view body);

// The values of the headers x-velnor-node, x-velnor-ts, x-velnor-nonce and
// x-velnor-sig.
struct RequestSignature {
    std::string node_id;
    std::string nonce;
    std::string sig;
    std::uint64_t ts = 0;
};

// Signs a request to the hub with a fresh nonce.
RequestSignature sign_request(const SigningKey& key, std::string_view method, std::string_view path,
                              std::string_view body, std::uint64_t ts);

// The text behind the loomvale-sig header: "LV1", the method as given, the
// path, the SHA-256 of the body, the timestamp and the nonce.
std::string sig_v1_text(std::string_view method, std::string_view path, std::string_view body,
                        std::uint64_t ts, std::string_view nonce);

// The loomvale-sig header value with a fresh nonce:
// "v1 {public key, base64} {ts} {nonce} {signature, base64}".
std::string sign_header_v1(const SigningKey& key, std::string_view method, std::string_view path,
                           std::string_view body, std::uint64_t ts);

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string random_nonce_hex();
// 32 random bytes as 64 lower-case hexadecimal digits.
std::string random_hex32();

// Strict Ed25519 verification (see crypto::ed25519_verify), for what the hub
// and the release tooling sign.
bool verify(const PublicKey& public_key, std::string_view message, const Signature& signature);

}  // namespace velnor::protocol
