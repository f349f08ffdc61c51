// Ed25519 public keys and signatures as they travel in text: hexadecimal
// digits of either case. Shared by the checks of hub-signed orders, release
// manifests and shard indexes.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/identity.hpp"

namespace velnor::protocol {

// True when the 32 bytes are the compressed Edwards form of a curve point
// (RFC 8032 section 5.1.3: y below the field prime, x recoverable, no
// negative zero). Small-order points decode; verification refuses them.
bool ed25519_point_decodes(const PublicKey& key);

// A public key from exactly 64 hexadecimal digits that decode to a curve
// point. The text is taken as it is: white space around it is refused.
std::optional<PublicKey> public_key_from_hex(std::string_view text);

// A signature from 128 hexadecimal digits, after Unicode white space at both
// ends is removed (signature files end with a line end).
std::optional<Signature> signature_from_hex(std::string_view text);

}  // namespace velnor::protocol
