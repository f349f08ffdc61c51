// Signing is checked against OpenSSL's Ed25519 as a second, independent
// implementation; the fixed signatures below were made with the openssl
// command-line tool from the RFC 8032 test key.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"

using namespace velnor::protocol;
namespace crypto = velnor::crypto;

namespace {

// RFC 8032 section 7.1, TEST 1.
constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key belonging to the seed above. A node id is this key in lower-case hex, so the
// constant serves as the expected value for both.
constexpr const char* kNodeId1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// SHA-256 of no bytes, which the request texts carry when the body is empty.
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
    // The size comes from the template argument, and hex of another length is reported. EXPECT is
    // used because ASSERT needs a function returning void; after a bad literal the test is marked
    // failed but still runs on with the returned array.
    std::array<std::uint8_t, N> out{};
    EXPECT_TRUE(crypto::hex_decode_exact(hex, out)) << hex;
    return out;
}

std::string bytes_from_hex(std::string_view hex) {
    // For messages and seeds of varying length. A bad literal marks the test failed and yields an
    // empty string.
    auto b = crypto::hex_decode(hex);
    EXPECT_TRUE(b.has_value()) << hex;
    return b.value_or("");
}

SigningKey rfc_key1() {
    return SigningKey(from_hex<32>(kSeed1));
}

// ---- OpenSSL as the second implementation ---------------------------------

bool openssl_verify(const PublicKey& pk, std::string_view msg, const Signature& sig) {
    // Takes the 32 raw bytes of the key. A null result counts as a refused signature, so callers
    // see one false for a bad key and a bad signature alike.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
    if (key == nullptr)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, sig.data(), sig.size(),
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    // Both objects are released whether or not the signature passed, since the result is already
    // stored in ok.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

PublicKey openssl_public_key(const crypto::Ed25519Seed& seed) {
    EVP_PKEY* key =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    PublicKey pk{};
    // The length is an in-out argument: it passes the room in pk and comes back as the number of
    // bytes written.
    std::size_t len = pk.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, pk.data(), &len), 1);
    EVP_PKEY_free(key);
    return pk;
}

Signature sig_from_hex(std::string_view hex) {
    return from_hex<64>(hex);
}

// ---- Scalar arithmetic for hand-made signatures -----------------------------

struct BnCtx {
    // Owned by the wrapper, so a failing ASSERT, which returns from the test at once, still frees
    // it.
    BN_CTX* ctx = BN_CTX_new();
    ~BnCtx() { BN_CTX_free(ctx); }
};

// Owns one big number, starting at zero, in the same way. Pass it by reference, as group_order
// does, so that one object alone frees the pointer.
struct Bn {
    BIGNUM* bn = BN_new();
    ~Bn() { BN_free(bn); }
};

// The group order L = 2^252 + 27742317777372353535851937790883648493.
void group_order(Bn& l) {
    // BN_hex2bn takes a pointer to a pointer and fills the number already there when it is not
    // null, so the value lands in l.bn and no second number is allocated. It returns the count of
    // digits read, with 0 for failure.
    BIGNUM* p = l.bn;
    ASSERT_GT(BN_hex2bn(&p, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed"), 0);
}

// Uses OpenSSL's hash, so the hand-made signatures below do not depend on the crypto helpers of
// this project.
std::array<std::uint8_t, 64> sha512(std::string_view data) {
    std::array<std::uint8_t, 64> out{};
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha512(), nullptr), 1);
    return out;
}

// The result is a view without a copy, so the bytes must outlive it. Passing a temporary works
// only within the same full expression.
std::string_view as_text(const auto& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

TEST(Rfc8032, SeedToPublicKeyToSignature) {
    struct Vector {
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    const std::vector<Vector> vectors = {
        {kSeed1, kNodeId1, "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
         "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    // Each vector is followed from seed to node id to signature and compared with literals, then
    // both verifiers must accept it. Agreement with the literal shows that signing is
    // deterministic, with no random part.
    for (const auto& v : vectors) {
        auto key = signing_key_from_bytes(bytes_from_hex(v.seed));
        ASSERT_TRUE(key);
        EXPECT_EQ(node_id_hex(*key), v.public_key);
        // Messages are written in hex too: "72" stands for the single byte 0x72, not for two
        // characters, and "" for an empty message.
        const std::string msg = bytes_from_hex(v.message);
        EXPECT_EQ(sign_hex(*key, msg), v.signature);
        EXPECT_TRUE(verify(key->public_key(), msg, sig_from_hex(v.signature)));
        EXPECT_TRUE(openssl_verify(key->public_key(), msg, sig_from_hex(v.signature)));
    }
}

TEST(SigningKeyFromBytes, OnlyThirtyTwoBytes) {
    // The lengths lie on both sides of 32 and include 64, a size in which some libraries store
    // seed and public key together. The filler byte is the same throughout, so length is the only
    // thing that varies.
    for (std::size_t n : {0, 1, 31, 33, 64}) {
        auto key = signing_key_from_bytes(std::string(n, '\x07'));
        ASSERT_FALSE(key) << n;
        EXPECT_EQ(display(key.error()), "malformed key file");
    }
    // Every 32-byte string is a seed, all zeros included.
    const crypto::Ed25519Seed zeros{};
    // The length given to the constructor matters: building the string from the literal alone
    // would stop at the first NUL and give no bytes.
    auto key = signing_key_from_bytes(std::string(32, '\0'));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->public_key(), openssl_public_key(zeros));
    EXPECT_EQ(node_id_hex(*key), crypto::hex_encode(openssl_public_key(zeros)));
}

TEST(SigningKey, GeneratedKeysAreFreshAndSignLikeOpenSsl) {
    const SigningKey a = generate_signing_key();
    const SigningKey b = generate_signing_key();
    EXPECT_NE(node_id_hex(a), node_id_hex(b));

    // The stored seed rebuilds the same key, the same node id and, Ed25519
    // being deterministic, the same signatures.
    auto again = signing_key_from_bytes(as_text(a.seed()));
    ASSERT_TRUE(again);
    EXPECT_EQ(node_id_hex(*again), node_id_hex(a));
    EXPECT_EQ(sign_hex(*again, "text"), sign_hex(a, "text"));

    // The seed is copied into the array type that openssl_public_key takes. OpenSSL then derives
    // the public key on its own, which shows that the seed and public key held by the object
    // belong together.
    crypto::Ed25519Seed seed{};
    std::copy(a.seed().begin(), a.seed().end(), seed.begin());
    EXPECT_EQ(a.public_key(), openssl_public_key(seed));
    EXPECT_TRUE(openssl_verify(a.public_key(), "text", a.sign("text")));
}

TEST(SigningKey, MoveWipesTheSource) {
    SigningKey a = rfc_key1();
    // After the move the new key must still give the known node id while every seed byte of the
    // source reads zero, so the secret is left in one object only.
    SigningKey b(std::move(a));
    EXPECT_EQ(node_id_hex(b), kNodeId1);
    const auto seed = a.seed();  // NOLINT(bugprone-use-after-move): checking the wipe
    EXPECT_TRUE(std::all_of(seed.begin(), seed.end(), [](std::uint8_t x) { return x == 0; }));
}

TEST(HelloText, ExactBytesAndFixedSignature) {
    const SigningKey key = rfc_key1();
    const std::string nonce = "c0ffee00c0ffee00c0ffee00c0ffee00";
    const std::string text = hello_text(nonce, node_id_hex(key));
    EXPECT_EQ(text, "velnor-hello-v1\nc0ffee00c0ffee00c0ffee00c0ffee00\n" + std::string(kNodeId1));
    // The fixed part is 15 characters of tag, two line feeds and 64 digits of node id, together
    // 81. With this 32-digit nonce the text has 113 bytes and no line feed at the end.
    EXPECT_EQ(text.size(), 81 + nonce.size());

    const std::string sig = sign_hello(key, nonce);
    EXPECT_EQ(sig,
              "8988b60de8bee6ca2b12f28198ee24dfba32bca6d67aff8dd8d2ed2bcbbbac8e"
              "052aa1c669c70d6c3b5e1e73dc9484fffbada38317c850b4dc259bc4a8a8300f");
    // The literal is checked by OpenSSL over the text as well, so it is tied to these exact bytes
    // and not just to what sign_hello returns.
    EXPECT_TRUE(openssl_verify(key.public_key(), text, sig_from_hex(sig)));
    // A verifier that appends a line end must fail.
    EXPECT_FALSE(openssl_verify(key.public_key(), text + "\n", sig_from_hex(sig)));
    // The nonce is signed exactly as received.
    EXPECT_EQ(hello_text(" n\xC3\xA9", "id"), "velnor-hello-v1\n n\xC3\xA9\nid");
}

TEST(RequestText, Lines) {
    const std::string body = R"({"model":"qwen3-32b","stream":true})";
    const std::string body_sha = "9a404fbfb6e0b09985bdc3b724f749a29da00bfafdec786286a25d71adf82c47";
    const std::string nonce = "000102030405060708090a0b0c0d0e0f";
    struct Case {
        std::string method, path;
        std::uint64_t ts;
        std::string body, expected;
    };
    // The method is upper-cased for ASCII letters only: "m-search" keeps its hyphen, and the two
    // bytes after "gEt" stay as they are. The query string remains part of the path line.
    // Timestamps are plain decimal over the whole unsigned 64-bit range, so the largest value must
    // not turn negative. The body enters only as its digest, on the last line.
    const std::vector<Case> cases = {
        {"post", "/pool/v1/route", 1700000000, body,
         "velnor-req-v1\nPOST\n/pool/v1/route\n1700000000\n" + nonce + "\n" + body_sha},
        {"GET", "/pool/v1/link?accept=st-42", 0, "",
         "velnor-req-v1\nGET\n/pool/v1/link?accept=st-42\n0\n" + nonce + "\n" + kEmptySha256},
        {"m-search", "/", 18446744073709551615ull, "",
         "velnor-req-v1\nM-SEARCH\n/\n18446744073709551615\n" + nonce + "\n" + kEmptySha256},
        {"gEt\xC3\xA9", "/", 7, "",
         "velnor-req-v1\nGET\xC3\xA9\n/\n7\n" + nonce + "\n" + kEmptySha256},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_signing_text(c.method, c.path, c.ts, nonce, c.body), c.expected);

    // The fixed signature of the first case.
    EXPECT_EQ(sign_hex(rfc_key1(), cases[0].expected),
              "5b2f9d966f477a1cffd20e99d626ec9fceb9cb0acaed203f22c6c3cc95d1d1f0"
              "48b605e453f18806569dfa78c8d484503d527c5dc05385d714cbe88030a3dd08");
}

TEST(SignRequest, FreshNonceAndVerifiableSignature) {
    const SigningKey key = rfc_key1();
    const std::string body = R"({"model":"m"})";
    // Both calls get identical arguments, so any difference between the two results comes from the
    // nonce that sign_request draws itself.
    const RequestSignature a = sign_request(key, "post", "/pool/v1/route", body, 1700000000);
    const RequestSignature b = sign_request(key, "post", "/pool/v1/route", body, 1700000000);

    for (const auto* s : {&a, &b}) {
        EXPECT_EQ(s->node_id, kNodeId1);
        EXPECT_EQ(s->ts, 1700000000u);
        ASSERT_EQ(s->nonce.size(), 32u);
        EXPECT_EQ(s->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
        // 128 digits are the 64 signature bytes. The length is asserted first because sig_from_hex
        // needs exactly that many.
        ASSERT_EQ(s->sig.size(), 128u);
        // The text is rebuilt with "POST" although "post" was signed, as a verifier would that
        // sees the method in its usual form. It passes because request_signing_text folds the case
        // on both sides.
        const std::string text =
            request_signing_text("POST", "/pool/v1/route", 1700000000, s->nonce, body);
        EXPECT_TRUE(openssl_verify(key.public_key(), text, sig_from_hex(s->sig)));
    }
    EXPECT_NE(a.nonce, b.nonce);
    // Ed25519 gives the same signature for the same key and text, so differing signatures prove
    // that the nonce is part of what was signed.
    EXPECT_NE(a.sig, b.sig);

    // An empty body signs the digest of nothing; ts 0 is the digit 0.
    const RequestSignature c = sign_request(key, "GET", "/pool/v1/link?accept=9", "", 0);
    EXPECT_EQ(c.ts, 0u);
    // This text is spelled out by hand instead of coming from request_signing_text, so a mistake
    // in that function could not cancel itself out here.
    EXPECT_TRUE(openssl_verify(
        key.public_key(),
        "velnor-req-v1\nGET\n/pool/v1/link?accept=9\n0\n" + c.nonce + "\n" + kEmptySha256,
        sig_from_hex(c.sig)));
}

TEST(Lv1Text, LinesInTheirOwnOrderWithoutCaseFolding) {
    const std::string nonce = "ffeeddccbbaa99887766554433221100";
    // Here the body digest comes before the timestamp and the nonce is last, whereas
    // request_signing_text puts the timestamp and nonce first and the digest last. The two
    // builders cannot be swapped, even for the same request.
    EXPECT_EQ(sig_v1_text("GET", "/v1/credits", "", 0, nonce),
              "LV1\nGET\n/v1/credits\n" + std::string(kEmptySha256) + "\n0\n" + nonce);
    EXPECT_EQ(sig_v1_text("post", "/v1/ask?x=1", "abc", 1700000000, nonce),
              "LV1\npost\n/v1/ask?x=1\n"
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
              "1700000000\n" +
                  nonce);
    EXPECT_EQ(sign_hex(rfc_key1(), sig_v1_text("GET", "/v1/credits", "", 0, nonce)),
              "29d3606e523523e99f7249b5cf75e3c8b8bdc9f8f2e0299007523df04fa93a66"
              "37f0eadbdd50e434d174d542668cd9b85edd1fc56cc9695f27ad30bacdd3f40b");
}

TEST(SignHeaderV1, ValueFormAndLength) {
    const SigningKey key = rfc_key1();
    // The timestamp is the only part of the header whose length varies, so the values run from one
    // digit to the twenty digits of the largest 64-bit number.
    for (std::uint64_t ts : {0ull, 7ull, 1700000000ull, 18446744073709551615ull}) {
        const std::string value = sign_header_v1(key, "get", "/v1/balance", "", ts);
        const std::string digits = std::to_string(ts);
        // The fixed part is 2 for "v1", 4 spaces, 44 for the key, 32 for the nonce and 88 for the
        // signature, together 170. A timestamp of 0 thus gives 171 characters and the largest one
        // 190.
        EXPECT_EQ(value.size(), 170 + digits.size()) << value;

        // "v1 {pk} {ts} {nonce} {sig}"
        std::vector<std::string> parts;
        // Splits at every single space. Two spaces in a row would produce an empty part, so the
        // count of five also rules out doubled, leading and trailing spaces.
        std::size_t pos = 0;
        for (std::size_t sp; (sp = value.find(' ', pos)) != std::string::npos; pos = sp + 1)
            parts.push_back(value.substr(pos, sp - pos));
        parts.push_back(value.substr(pos));
        ASSERT_EQ(parts.size(), 5u) << value;
        EXPECT_EQ(parts[0], "v1");
        // The same 32 key bytes as the node id, but in standard Base64 with padding instead of
        // hex.
        EXPECT_EQ(parts[1], "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
        EXPECT_EQ(parts[2], digits);
        ASSERT_EQ(parts[3].size(), 32u);
        ASSERT_EQ(parts[4].size(), 88u);
        // 64 bytes are 21 groups of three and one byte over, so the Base64 form has 88 symbols and
        // ends in two pads.
        EXPECT_EQ(parts[4].substr(86), "==");
        const auto sig = crypto::base64_decode(parts[4]);
        // Must come before the copy below, which writes as many bytes as were decoded into an
        // array of 64.
        ASSERT_TRUE(sig && sig->size() == 64);
        Signature s{};
        std::copy(sig->begin(), sig->end(), s.begin());
        // The method is signed as given: lower case stays lower case.
        EXPECT_TRUE(openssl_verify(key.public_key(),
                                   sig_v1_text("get", "/v1/balance", "", ts, parts[3]), s));
        // The counterpart of the check above: with the method in upper case the same signature
        // must fail, so a verifier has to use the method exactly as it was sent to the signer.
        EXPECT_FALSE(openssl_verify(key.public_key(),
                                    sig_v1_text("GET", "/v1/balance", "", ts, parts[3]), s));
    }
}

TEST(RandomHex, LengthsAndAlphabet) {
    // Nonces and keys can share one set because their lengths differ, 32 and 64 digits, so one
    // kind can never be mistaken for a repeat of the other.
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const std::string n = random_nonce_hex();
        const std::string k = random_hex32();
        EXPECT_EQ(n.size(), 32u);
        EXPECT_EQ(k.size(), 64u);
        EXPECT_EQ((n + k).find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(n);
        seen.insert(k);
    }
    // Sixteen rounds insert two strings each, so fewer than 32 entries would mean that a value was
    // repeated.
    EXPECT_EQ(seen.size(), 32u);
}

TEST(StrictVerify, RefusesWhatLenientVerifiersAccept) {
    const SigningKey key = rfc_key1();
    const std::string msg = "velnor order";
    const Signature good = key.sign(msg);
    // Shows first that the untouched signature is accepted. Without this, a verify that refuses
    // everything would pass all the checks below.
    ASSERT_TRUE(verify(key.public_key(), msg, good));

    // The identity point as public key, with R = identity and S = 0: the
    // cofactorless equation holds for every message.
    PublicKey identity{};
    // A point is encoded as its y coordinate in little-endian order with the sign of x in the top
    // bit. The identity has x = 0 and y = 1, hence a 1 followed by 31 zero bytes.
    identity[0] = 1;
    Signature trivial{};
    // The first 32 bytes are R and the last 32 are S, so this sets R to the identity and leaves S
    // zero. Both sides of [S]B = R + [k]A are then the identity whatever k is, and thus whatever
    // the message is.
    trivial[0] = 1;
    // OpenSSL has to accept the pair, or the refusal on the next line would no longer show that
    // verify is the stricter of the two.
    EXPECT_TRUE(openssl_verify(identity, msg, trivial)) << "fixture no longer shows the gap";
    EXPECT_FALSE(verify(identity, msg, trivial));

    // A genuine key, R = identity (small order) and S = k*a mod L, which
    // satisfies [S]B = R + [k]A exactly.
    {
        BnCtx ctx;
        Bn l, a, k, s;
        group_order(l);
        // Ed25519 takes the private scalar a from the first 32 bytes of SHA-512 over the seed; the
        // second half is not needed, because no secret nonce is used here.
        auto h = sha512(as_text(from_hex<32>(kSeed1)));
        // This and the next two lines are the standard clamping on a little-endian number: the low
        // three bits are cleared to make it a multiple of 8, bit 255 is cleared and bit 254 is
        // set. Without them a would not match the public key.
        h[0] &= 248;
        h[31] &= 127;
        h[31] |= 64;
        ASSERT_TRUE(BN_lebin2bn(h.data(), 32, a.bn));
        Signature forged{};
        forged[0] = 1;
        // The challenge k is SHA-512 over R, the public key and the message, in that order. R must
        // already be in place, since it is hashed here.
        const auto kh = sha512(std::string(as_text(std::span(forged).first(32))) +
                               std::string(as_text(key.public_key())) + msg);
        ASSERT_TRUE(BN_lebin2bn(kh.data(), 64, k.bn));
        // With R as the identity the equation needs only S = k*a. Reducing modulo L keeps S
        // canonical, so the refusal below must come from the small-order R and not from the range
        // of S.
        ASSERT_EQ(BN_mod_mul(s.bn, k.bn, a.bn, l.bn, ctx.ctx), 1);
        // Writes S behind R, padded with zeros to exactly 32 bytes; a smaller number would
        // otherwise leave the field short. The return value is the padded length.
        ASSERT_EQ(BN_bn2lebinpad(s.bn, forged.data() + 32, 32), 32);
        EXPECT_TRUE(openssl_verify(key.public_key(), msg, forged))
            << "fixture no longer shows the gap";
        EXPECT_FALSE(verify(key.public_key(), msg, forged));
    }

    // S + L: the same point, a non-canonical scalar.
    {
        BnCtx ctx;
        Bn l, s;
        group_order(l);
        ASSERT_TRUE(BN_lebin2bn(good.data() + 32, 32, s.bn));
        // Plain addition without reduction, because the aim is a value of L or more. S is below L,
        // so the sum stays under 2^254 and still fits in 32 bytes. Since L times B is the
        // identity, the equation still holds, and only a range check on S can tell the two
        // signatures apart.
        ASSERT_EQ(BN_add(s.bn, s.bn, l.bn), 1);
        Signature big = good;
        ASSERT_EQ(BN_bn2lebinpad(s.bn, big.data() + 32, 32), 32);
        EXPECT_FALSE(verify(key.public_key(), msg, big));
    }

    // Plain mismatches.
    Signature flipped = good;
    // Byte 5 lies in R, so a single changed bit there is enough. The next two checks change the
    // message and the key instead, leaving the signature as it was.
    flipped[5] ^= 0x01;
    EXPECT_FALSE(verify(key.public_key(), msg, flipped));
    EXPECT_FALSE(verify(key.public_key(), msg + ".", good));
    EXPECT_FALSE(verify(generate_signing_key().public_key(), msg, good));
}
