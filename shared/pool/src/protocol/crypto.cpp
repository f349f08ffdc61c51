/*
 * Wraps libsodium and OpenSSL behind plain arrays, strings and spans: random bytes and Ed25519
 * come from libsodium, SHA-256 from OpenSSL, while the hexadecimal and base64 forms are worked out
 * here by hand. The functions that draw randomness or use keys go through ensure_sodium first, and
 * the incremental and one-shot hashes share the single digest handle of sha256_md. Failures split
 * in two: a library that cannot do its work ends the process through fatal, whereas a bad
 * signature or malformed text comes back as false or an empty optional.
 */
#include "protocol/crypto.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

namespace velnor::crypto {

namespace {

// A library that cannot start or allocate a digest context leaves the node
// without keys or digests it could trust; there is nothing sensible to go on
// with.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "fatal: %s\n", what);
    // abort need not flush stdio buffers, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void ensure_sodium() {
    // sodium_init picks the implementations and opens the random source; it
    // must run before the first call into the library. The local static makes
    // the first use from any thread safe.
    static const bool ready = [] {
        // Only a negative result is a failure; sodium_init returns 1 when the library was already
        // initialised elsewhere.
        if (sodium_init() < 0)
            fatal("libsodium could not be initialised");
        return true;
    }();
    (void)ready;
}

const EVP_MD* sha256_md() {
    // Fetched once: with the legacy EVP_sha256() handle OpenSSL 3 looks the
    // implementation up in its providers again at every digest start.
    static EVP_MD* const md = [] {
        // The fetched reference is held for the life of the process and never released, so every
        // digest context can rely on it.
        EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (m == nullptr)
            fatal("OpenSSL offers no SHA-256");
        return m;
    }();
    return md;
}

EVP_MD_CTX* as_ctx(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of a symbol ('a' gives 26, '0' gives 52), or -1 for anything else. '=' gives
// -1 too, so base64_decode must recognise valid padding before it looks a symbol up.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ---- Randomness --------------------------------------------------------------

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    // randombytes_buf reads the kernel's generator (getrandom, or the
    // system's equivalent) and aborts the process if it cannot: it has no
    // error return and never falls back to anything weaker.
    randombytes_buf(out.data(), out.size());
}

void secure_zero(std::span<std::uint8_t> bytes) {
    sodium_memzero(bytes.data(), bytes.size());
}

// The string keeps its length and then holds that many zero bytes; spare capacity beyond size() is
// not touched.
void secure_zero(std::string& bytes) {
    sodium_memzero(bytes.data(), bytes.size());
}

// ---- Ed25519 -----------------------------------------------------------------

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
    ensure_sodium();
    Ed25519PublicKey pk{};
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    // The call also writes the full secret key, which nobody needs here, so it is wiped before the
    // stack frame is given up.
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
    sodium_memzero(sk, sizeof sk);
    return pk;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, const Ed25519PublicKey& public_key,
                              std::string_view message) {
    // The two copies below must fill sk exactly: 32 seed bytes and 32 public key bytes make the 64
    // that libsodium reads.
    static_assert(crypto_sign_SECRETKEYBYTES == kEd25519SeedSize + kEd25519PublicKeySize);
    static_assert(crypto_sign_BYTES == kEd25519SignatureSize);
    ensure_sodium();
    // libsodium's secret key is the seed followed by the public key.
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    std::copy(seed.begin(), seed.end(), sk);
    // The public half enters the hash the signature is built on, so a key that does not belong to
    // the seed yields a signature that fails under the seed's real key.
    std::copy(public_key.begin(), public_key.end(), sk + kEd25519SeedSize);
    Ed25519Signature sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk);
    sodium_memzero(sk, sizeof sk);
    return sig;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message,
                    const Ed25519Signature& signature) {
    ensure_sodium();
    // libsodium's default build is the strict one (not ED25519_COMPAT): it
    // refuses non-canonical S, small-order R and small-order or
    // non-canonical public keys before it checks the equation.
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), public_key.data()) == 0;
}

// ---- SHA-256 -----------------------------------------------------------------

Sha256::Sha256() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1)
        fatal("cannot start a SHA-256 digest");
    // Stored only once the digest has started, so a non-null ctx_ is ready for update.
    ctx_ = ctx;
}

Sha256::~Sha256() {
    // Freeing null does nothing, which lets a moved-from hasher be destroyed normally.
    EVP_MD_CTX_free(as_ctx(ctx_));
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) {
    // The source gives up ownership, or both destructors would free the same context. Afterwards
    // it may only be destroyed or assigned to; update and finish assert on it.
    other.ctx_ = nullptr;
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    // Without this test a self-move would free the context and then go on holding it.
    if (this != &other) {
        EVP_MD_CTX_free(as_ctx(ctx_));
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Sha256::update(std::string_view bytes) {
    update(as_bytes(bytes));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    assert(ctx_ != nullptr && "use of a moved-from Sha256");
    // An empty piece does not change the digest, and the null pointer an empty span may carry
    // stays out of the library.
    if (bytes.empty())
        return;
    if (EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()) != 1)
        fatal("SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
    assert(ctx_ != nullptr && "use of a moved-from Sha256");
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &len) != 1 || len != out.size())
        fatal("SHA-256 finish failed");
    // A finished context accepts no more data until it is started again; the null type keeps the
    // SHA-256 already set in it.
    if (EVP_DigestInit_ex2(as_ctx(ctx_), nullptr, nullptr) != 1)
        fatal("cannot restart a SHA-256 digest");
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr) != 1 ||
        len != out.size())
        fatal("SHA-256 failed");
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    return hex_encode(sha256(bytes));
}

// ---- Text forms --------------------------------------------------------------

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first: 0x3C gives index 3 and then 12, so "3c".
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    return hex_encode(as_bytes(bytes));
}

bool hex_decode_exact(std::string_view text, std::span<std::uint8_t> out) {
    // This equality keeps the indexes 2 * i and 2 * i + 1 inside the text. Empty text with an
    // empty out succeeds.
    if (text.size() != out.size() * 2)
        return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = text::hex_value(text[2 * i]);
        const int lo = text::hex_value(text[2 * i + 1]);
        // Bytes before the bad pair are already written by now, so a caller must check the result
        // before using out.
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return true;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The decoded bytes are returned in a string and may include zeros. Empty text gives an empty
// string, not nullopt.
std::optional<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out(text.size() / 2, '\0');
    if (!hex_decode_exact(text, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}))
        return std::nullopt;
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 = 2 groups, so 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four symbols from the top: "Man" is 0x4D616E, giving
        // 19, 22, 5 and 46, so "TWFu".
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The missing bytes count as zero, so the unused bits come out zero as base64_decode
        // demands: "M" gives 19 and 16, so "TQ==".
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        // Two bytes fill 16 of the 18 bits in three symbols: "Ma" gives 19, 22 and 4, so "TWE=".
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(as_bytes(bytes));
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is accepted in the final group only. In "TQ==TWFu" the first '=' is looked up as
        // a symbol and refused.
        const bool last = i + 4 == text.size();
        const int a = base64_value(text[i]);
        const int b = base64_value(text[i + 1]);
        if (a < 0 || b < 0)
            return std::nullopt;
        const char c3 = text[i + 2];
        const char c4 = text[i + 3];
        if (last && c3 == '=' && c4 == '=') {
            // One byte: the low four bits of the second symbol are unused.
            if ((b & 0x0F) != 0)
                return std::nullopt;
            // "TQ==" has a = 19 and b = 16, so 76 | 1 = 77, which is 'M'. "TR==" was refused above
            // because b = 17 leaves a low bit set; each byte string thus has one accepted
            // spelling.
            out += static_cast<char>((a << 2) | (b >> 4));
            break;
        }
        // A '=' here without a second one after it, as in "TQ=x", gives -1 and is refused.
        const int c = base64_value(c3);
        if (c < 0)
            return std::nullopt;
        if (last && c4 == '=') {
            // Two bytes: the low two bits of the third symbol are unused.
            if ((c & 0x03) != 0)
                return std::nullopt;
            out += static_cast<char>((a << 2) | (b >> 4));
            out += static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
            break;
        }
        const int d = base64_value(c4);
        if (d < 0)
            return std::nullopt;
        out += static_cast<char>((a << 2) | (b >> 4));
        out += static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
        // For "TWFu", c = 5 and d = 46 give 64 | 46 = 110, the 'n' of "Man".
        out += static_cast<char>(((c & 0x03) << 6) | d);
    }
    return out;
}

}  // namespace velnor::crypto
