// minisign signatures, as the tray app's update packages carry them.
//
// A public key file is two lines: an untrusted comment, then the base64 of
// "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature file is four
// lines: an untrusted comment; the base64 of the algorithm ("Ed": Ed25519 of
// the file itself, "ED": Ed25519 of its BLAKE2b-512 digest), the key id and
// the 64-byte signature; "trusted comment: " and its text; and the base64 of
// the global signature, Ed25519 over the signature's 64 bytes followed by the
// trusted comment's text. The trusted comment is thus signed too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/crypto.hpp"

namespace velnor::tray {

inline constexpr std::size_t kMinisignKeyIdSize = 8;
using MinisignKeyId = std::array<std::uint8_t, kMinisignKeyIdSize>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    crypto::Ed25519PublicKey key{};
};

enum class MinisignAlgorithm : std::uint8_t {
    ed25519,          // "Ed": the signature covers the file itself (legacy)
    ed25519_blake2b,  // "ED": the signature covers the file's BLAKE2b-512 digest
};

struct MinisignSignature {
    MinisignAlgorithm algorithm = MinisignAlgorithm::ed25519_blake2b;
    MinisignKeyId key_id{};
    crypto::Ed25519Signature signature{};
    std::string trusted_comment;
    crypto::Ed25519Signature global_signature{};
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits of the
// id read as a little-endian number.
std::string key_id_text(const MinisignKeyId& id);

// The key of the line of a public key file (its second line).
Result<MinisignPublicKey, std::string> parse_minisign_key_line(std::string_view line);
// The key of a public key file's text (two lines, line ends LF or CRLF).
Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text);
// The key as the build sets it: the standard base64 of a public key file's
// text, one line. "unset" (any case) is no key.
Result<MinisignPublicKey, std::string> parse_minisign_key_setting(std::string_view setting);

// A signature file's text (line ends LF or CRLF, a last line end optional).
Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text);

// Checks, in this order: the key id, the signature of `message`, the global
// signature of the trusted comment. Ed25519 verification is the strict one.
Status<std::string> verify_minisign(const MinisignPublicKey& key,
                                    const MinisignSignature& signature, std::string_view message);

// The BLAKE2b-512 digest that "ED" signatures cover.
std::array<std::uint8_t, 64> blake2b_512(std::string_view message);

}  // namespace velnor::tray
