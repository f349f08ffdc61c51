// Little-endian integers as bytes, the way GGUF files and llama.cpp's RPC
// commands carry them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::testing {

inline std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (std::size_t i = 0; i < 4; ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

inline std::string le64(std::uint64_t v) {
    std::string out(8, '\0');
    for (std::size_t i = 0; i < 8; ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// The first eight bytes of `s`, which must hold them.
inline std::uint64_t read_le64(std::string_view s) {
    std::uint64_t v = 0;
    for (std::size_t i = 8; i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(s[i]);
    return v;
}

}  // namespace velnor::testing
