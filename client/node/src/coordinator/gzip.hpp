// A gzip writer (RFC 1952) for uploads: deflate at a chosen level, a header
// without name, comment or extra field, modification time 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velnor::node::coordinator {

// `bytes` as one gzip member at `level` (1 fastest ... 9 smallest) with
// `os_byte` in the header (255: unknown). The error is zlib's text.
Result<std::string, std::string> gzip_compress(std::string_view bytes, int level,
                                               std::uint8_t os_byte);

}  // namespace velnor::node::coordinator
