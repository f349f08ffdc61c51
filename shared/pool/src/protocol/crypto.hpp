// The cryptographic primitives of the node: Ed25519 (RFC 8032) with strict
// verification, SHA-256, hexadecimal and base64 text forms, and the operating
// system's randomness. The libraries behind them (libsodium, OpenSSL) stay in
// crypto.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velnor::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kSha256Size = 32;

using Ed25519Seed = std::array<std::uint8_t, kEd25519SeedSize>;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// ---- Randomness --------------------------------------------------------------

// Fills `out` from the operating system's random source. There is no weak
// fallback: when the system cannot supply randomness the process aborts,
// because keys and nonces made without it would be guessable.
void random_bytes(std::span<std::uint8_t> out);

// Overwrites secret memory in a way the compiler cannot drop as a dead store.
void secure_zero(std::span<std::uint8_t> bytes);
void secure_zero(std::string& bytes);

// ---- Ed25519 -----------------------------------------------------------------

// The RFC 8032 public key of a 32-byte seed.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);

// The RFC 8032 signature (pure Ed25519: no prehash, no context) of `message`.
// `public_key` must be the key derived from `seed`.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, const Ed25519PublicKey& public_key,
                              std::string_view message);

// Strict verification: S must be below the group order, the public key must be
// canonical and neither it nor R of small order, and the cofactorless equation
// is compared byte for byte. Signatures that lenient verifiers accept on
// small-order keys are refused here.
bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message,
                    const Ed25519Signature& signature);

// ---- SHA-256 -----------------------------------------------------------------

// Incremental SHA-256 for inputs that do not fit in memory (model files run to
// many gigabytes). `update` neither allocates nor copies.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given since construction or the last finish;
    // the hasher then starts over.
    Sha256Digest finish();

  private:
    void* ctx_ = nullptr;  // the library's digest context
};

Sha256Digest sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// ---- Text forms --------------------------------------------------------------

// Lower-case hexadecimal, most significant nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Exactly `length` lower-case hexadecimal digits: the form of SHA-256
// digests (64), node ids (64) and commit ids (40) in the protocol's texts.
bool is_lower_hex(std::string_view text, std::size_t length);
inline bool is_lower_hex_64(std::string_view text) {
    return is_lower_hex(text, 64);
}

// Reads hexadecimal digits of either case; refuses an odd length and any
// other character.
std::optional<std::string> hex_decode(std::string_view text);

// Reads exactly `out.size()` bytes of hexadecimal into `out`; false (and
// `out` unspecified) for any other length or a character that is not a digit.
bool hex_decode_exact(std::string_view text, std::span<std::uint8_t> out);

// Standard base64 (RFC 4648 section 4) with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict reading of standard base64 with padding: the length is a multiple of
// four, padding appears only at the end, the unused bits of the last symbol
// are zero, and nothing else (no white space, no URL-safe alphabet) passes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velnor::crypto
