/*
 * Checks the hashing, hex, Base64, random and wiping helpers of velnor::crypto against fixed
 * answers, round trips and input that must be refused. Round trips alone would miss an encoder and
 * decoder that share a mistake, so literal expected values stand beside them. Decoders report
 * refusal through an empty optional, which never compares equal to a plain string, so a single
 * comparison checks both success and content. The tests share no state and can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/crypto.hpp"

using namespace velnor::crypto;

namespace {

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// A multi-megabyte input that is not periodic in any chunk size used below.
std::string pseudo_random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // The start value must not be zero: the three shift-and-xor steps map zero to zero, and the
    // whole output would be one repeated byte. Because it is fixed, every run sees the same bytes
    // and a failure can be repeated.
    std::uint32_t x = 0x9E3779B9u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace

TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The lengths matter as well as the text. The third input has 56 bytes, so the padding byte
    // and the 8-byte length no longer fit in its 64-byte block and spill into a second one. A
    // million bytes is exactly 15625 blocks, which leaves the padding a block of its own.
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {repeat('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size() << " bytes";
        // The same input goes through the streaming object too, so the one-shot function and the
        // class are each held to the published digest rather than only to each other.
        Sha256 h;
        h.update(c.input);
        EXPECT_EQ(hex_encode(h.finish()), c.digest) << c.input.size() << " bytes";
    }
}

TEST(Sha256, StreamedInputEqualsOneShot) {
    // The 7 extra bytes leave a partial last block, so finish has to hash buffered input in
    // addition to the padding.
    const std::string data = pseudo_random_bytes(9 * 1024 * 1024 + 7);
    const Sha256Digest expected = sha256(data);

    // Chunk sizes that straddle the 64-byte block in every way, and one
    // large enough to take the library's multi-block path.
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4097}, std::size_t{63},
                              std::size_t{64}, std::size_t{65}}) {
        Sha256 h;
        std::size_t pos = 0;
        std::size_t i = 0;
        while (pos < data.size()) {
            // Vary the chunk a little, empty updates included.
            const std::size_t n = std::min(data.size() - pos, chunk + (i++ % 3) - 1);
            h.update(std::string_view(data).substr(pos, n));
            pos += n;
        }
        EXPECT_EQ(h.finish(), expected) << "chunk " << chunk;
    }
}

TEST(Sha256, FinishStartsOverAndMovesKeepState) {
    Sha256 h;
    h.update("ab");
    // The move happens with "ab" still buffered. The digest of "abc" comes out only if that
    // partial block and the length count both travel to the new object.
    Sha256 moved(std::move(h));
    moved.update("c");
    EXPECT_EQ(hex_encode(moved.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // After finish the hasher holds nothing of the earlier input.
    EXPECT_EQ(hex_encode(moved.finish()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 other;
    // Assignment replaces the state of a hasher that already exists, here with one that has just
    // been finished, and the result must accept new input like a fresh one.
    other = std::move(moved);
    other.update("abc");
    EXPECT_EQ(hex_encode(other.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, EncodesLowerCaseAndReadsEitherCase) {
    const std::string all = [] {
        std::string s;
        // The counter is an int because an unsigned char would wrap from 255 to 0 and never reach
        // 256.
        for (int i = 0; i < 256; ++i)
            s += static_cast<char>(i);
        return s;
    }();
    const std::string hex = hex_encode(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 8), "fcfdfeff");
    EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(hex_decode(hex), all);

    std::string upper = hex;
    // Only the letters change, so this covers upper-case digits for every byte value. The inner
    // cast keeps the argument within the range toupper accepts.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex_decode(upper), all);
    EXPECT_EQ(hex_decode("aBcD"), std::string("\xab\xcd"));
    // Empty text is valid and gives a value holding an empty string, which is distinct from a
    // refusal.
    EXPECT_EQ(hex_decode(""), std::string());
}

TEST(Hex, RefusesBadInput) {
    // Several entries have an even length, so a length check alone would let them through: "0x00",
    // "-1" and "0\n" are forms that number parsers often tolerate. "0g" and "g0" put the bad digit
    // in each half of a pair.
    for (const char* bad : {"a", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1", "zz", "0\n"}) {
        EXPECT_FALSE(hex_decode(bad).has_value()) << '"' << bad << '"';
    }
    std::array<std::uint8_t, 2> out{};
    EXPECT_TRUE(hex_decode_exact("ABcd", out));
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0xCD);
    // The text must fill the array exactly: six digits are too many for two bytes and two are too
    // few. "abcg" has the right length and fails on its last digit.
    EXPECT_FALSE(hex_decode_exact("abcdef", out));
    EXPECT_FALSE(hex_decode_exact("ab", out));
    EXPECT_FALSE(hex_decode_exact("abcg", out));
}

TEST(Hex, LowerHexOfOneLengthOnly) {
    const std::string digest(64, 'a');
    struct Case {
        std::string text;
        bool ok;
    };
    // The entry ending in '\0' is 64 characters long, since std::string counts the NUL, so only
    // the alphabet check can refuse it.
    const std::vector<Case> cases = {
        {digest, true},
        {"0123456789abcdef" + std::string(48, '0'), true},
        {std::string(63, 'a'), false},
        {digest + "0", false},
        {"A" + std::string(63, 'a'), false},  // upper case is not the protocol's form
        {"g" + std::string(63, 'a'), false},
        {std::string(63, 'a') + '\0', false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_lower_hex_64(c.text), c.ok) << '"' << c.text << '"';
    }
    EXPECT_TRUE(is_lower_hex(std::string(40, 'f'), 40));
    EXPECT_FALSE(is_lower_hex(std::string(40, 'f'), 64));
}

TEST(Base64, Rfc4648Vectors) {
    // The last pair reaches the two symbols outside letters and digits: FB FF splits into the
    // six-bit values 62, 63 and 60, giving '+', '/' and '8', then one pad.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain) << encoded;
    }
}

TEST(Base64, RoundTripsEveryLength) {
    const std::string data = pseudo_random_bytes(300);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const std::string part = data.substr(0, n);
        const std::string enc = base64_encode(part);
        // Each started group of three bytes costs four symbols: 0 bytes give 0, 1 to 3 give 4, and
        // 4 give 8.
        ASSERT_EQ(enc.size(), (n + 2) / 3 * 4);
        ASSERT_EQ(base64_decode(enc), part) << n;
    }
}

TEST(Base64, StrictReading) {
    // Each byte string may have only one accepted spelling. "Zg==" and "Zh==" differ only in the
    // four low bits that the single byte does not use, so a lenient reader would turn both into
    // "f".
    const char* bad[] = {
        "Zg",         // no padding
        "Zg=",        // short padding
        "Zg===",      // too much padding
        "Z===",       // one symbol cannot make a byte
        "====",       //
        "=Zg=",       // padding first
        "Zg==Zg==",   // padding in the middle
        "Zm9=",       // unused bits set (two-byte group)
        "Zh==",       // unused bits set (one-byte group)
        "Zm9v\n",     // line end
        " Zm9v",      // white space
        "Zm9v Zm9v",  //
        "Zm-v",       // URL-safe alphabet
        "Zm_v",       //
        "Zm9v=",      //
        "Zm=v",       // padding before a symbol
    };
    for (const char* b : bad)
        EXPECT_FALSE(base64_decode(b).has_value()) << '"' << b << '"';
}

TEST(Random, FillsAndDiffers) {
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    random_bytes(a);
    random_bytes(b);
    // 2^-256 odds of a false failure.
    EXPECT_NE(a, b);
    // The arrays start as zeros, so this also catches a call that leaves its buffer untouched.
    EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

TEST(SecureZero, WipesStringsAndSpans) {
    std::string s = "secret seed bytes";
    // Wiping overwrites the contents but keeps the length: the string still has its 17 characters,
    // now all NUL, rather than becoming empty.
    secure_zero(s);
    EXPECT_EQ(s, std::string(17, '\0'));
    std::array<std::uint8_t, 4> a = {1, 2, 3, 4};
    secure_zero(a);
    EXPECT_EQ(a, (std::array<std::uint8_t, 4>{}));
}
