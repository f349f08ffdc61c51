#include "protocol/key_text.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>

#include "base/text.hpp"
#include "protocol/crypto.hpp"

namespace velnor::protocol {

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
    return Bn(BN_new());
}

Bn bn_word(BN_ULONG w) {
    Bn b = bn();
    BN_set_word(b.get(), w);
    return b;
}

}  // namespace

bool ed25519_point_decodes(const PublicKey& key) {
    // libsodium has no public call that only decodes a point (its validity
    // check also demands the prime-order subgroup), so the decoding is done
    // here with plain modular arithmetic; speed does not matter for a
    // handful of keys.
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    PublicKey le = key;
    const bool x_sign = (le[31] & 0x80) != 0;
    le[31] &= 0x7f;

    // p = 2^255 - 19
    Bn p = bn_word(1);
    BN_lshift(p.get(), p.get(), 255);
    BN_sub_word(p.get(), 19);

    Bn y(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
    if (!y || BN_cmp(y.get(), p.get()) >= 0)
        return false;

    // d = -121665 / 121666 mod p
    Bn d = bn();
    Bn den = bn_word(121666);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    Bn num = bn_word(121665);
    BN_sub(num.get(), p.get(), num.get());
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());

    // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never 0 because d
    // is not a square.
    Bn y2 = bn();
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    Bn u = bn();
    BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
    Bn v = bn();
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
    BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get());
    Bn x2 = bn();
    BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());

    if (BN_is_zero(x2.get()))
        return !x_sign;  // x = 0 has no negative form

    // x exists when x^2 is a square: Euler's criterion, x2^((p-1)/2) = 1.
    Bn e = bn();
    BN_sub(e.get(), p.get(), BN_value_one());
    BN_rshift1(e.get(), e.get());
    Bn r = bn();
    BN_mod_exp(r.get(), x2.get(), e.get(), p.get(), ctx.get());
    return BN_is_one(r.get());
}

std::optional<PublicKey> public_key_from_hex(std::string_view text) {
    PublicKey key{};
    if (!crypto::hex_decode_exact(text, key) || !ed25519_point_decodes(key))
        return std::nullopt;
    return key;
}

std::optional<Signature> signature_from_hex(std::string_view text) {
    Signature sig{};
    if (!crypto::hex_decode_exact(text::trim(text), sig))
        return std::nullopt;
    return sig;
}

}  // namespace velnor::protocol
