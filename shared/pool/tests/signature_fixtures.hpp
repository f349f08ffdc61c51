// Signature texts the signing tests share.
#pragma once

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "protocol/crypto.hpp"

namespace velnor::testing {

inline std::string upper_case(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The same Ed25519 signature with the group order L added to S: the point
// equation still holds, but S is no longer below L, so a strict verifier
// must refuse it.
inline std::string with_s_plus_group_order(const std::string& sig_hex) {
    std::string raw = *crypto::hex_decode(sig_hex);
    const std::array<std::uint8_t, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<std::uint8_t>(raw[32 + i]) + order[i] + carry;
        raw[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    EXPECT_EQ(carry, 0u) << "S + L does not fit 32 bytes";
    return crypto::hex_encode(raw);
}

}  // namespace velnor::testing
