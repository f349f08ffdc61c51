// Text in the character sets that outside answers name (an HTTP body's
// "charset"), read into UTF-8. Labels and decoders follow the WHATWG Encoding
// Standard, the rules web clients share: "iso-8859-1", "latin1" and
// "us-ascii" are labels of windows-1252 (servers that say Latin-1 send
// windows-1252 in practice), "utf-16" means little-endian, and a byte order
// mark outranks any label.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velnor::text {

enum class Charset { utf8, utf16le, utf16be, windows1252 };

// The character set a label names (ASCII case-insensitive, ASCII white
// space around it ignored); none for a label of another or of no set.
std::optional<Charset> charset_for_label(std::string_view label);

// The bytes as UTF-8. A UTF-8, UTF-16LE or UTF-16BE byte order mark at the
// start decides the character set and is dropped; otherwise `fallback`
// does. Whatever the set cannot decode becomes U+FFFD: for UTF-8 one per
// malformed part (see utf8_lossy), for UTF-16 one per unpaired surrogate and
// one for an odd byte at the end.
std::string decode_to_utf8(std::string_view bytes, Charset fallback);

}  // namespace velnor::text
