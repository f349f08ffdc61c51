/*
 * Turns minisign key and signature texts into fixed-size records and checks a message against
 * them. A key setting is unwrapped in stages, from base64 to the key file to its second line, and
 * each stage hands on to the next parser. Signature parsing checks only the form; nothing in the
 * result is proven until verify_minisign has accepted it together with the key and the message.
 * Failures come back as a readable text, except that a failed libsodium start ends the process.
 */
#include "core/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velnor::tray {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// "Ed" + key id + key; algorithm + key id + signature.
constexpr std::size_t kKeyBlobSize = 2 + kMinisignKeyIdSize + crypto::kEd25519PublicKeySize;
// 2 + 8 + 64 = 74 bytes, the number the error text below quotes; the key blob is 2 + 8 + 32 = 42.
constexpr std::size_t kSignatureBlobSize = 2 + kMinisignKeyIdSize + crypto::kEd25519SignatureSize;

// A last line end is optional, and so is a carriage return before it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines = text::split_lines(text);
    // Covers a text that stops right after a carriage return with no line feed; left in place,
    // that character would become part of the last base64 line.
    if (!lines.empty() && lines.back().ends_with('\r'))
        lines.back().remove_suffix(1);
    return lines;
}

void ensure_sodium() {
    // sodium_init must run before the first call into the library; without
    // it nothing could be verified at all.
    static const bool ready = [] {
        // A negative result is the only failure; sodium_init returns 1 when the library was
        // already initialised, which is fine. The static local makes this run once, even with
        // several threads calling.
        if (sodium_init() < 0)
            std::abort();
        return true;
    }();
    (void)ready;
}

}  // namespace

std::string key_id_text(const MinisignKeyId& id) {
    std::string out;
    // Goes from the last byte to the first, so the bytes 01 02 03 04 05 06 07 08 print as
    // 0807060504030201. The test happens before the decrement, which lets the unsigned index stop
    // after 0.
    for (std::size_t i = id.size(); i-- > 0;)
        out += fmt::format("{:02X}", id[i]);
    return out;
}

Result<MinisignPublicKey, std::string> parse_minisign_key_line(std::string_view line) {
    // The exact length is checked before anything is copied, so the fixed offsets below stay
    // inside the blob: the id at 2 to 9, the key at 10 to 41.
    const auto blob = crypto::base64_decode(line);
    if (!blob || blob->size() != kKeyBlobSize || blob->compare(0, 2, "Ed") != 0)
        return Err(std::string("the update public key is not a minisign Ed25519 key"));
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), blob->data() + 2, kMinisignKeyIdSize);
    std::memcpy(key.key.data(), blob->data() + 2 + kMinisignKeyIdSize, key.key.size());
    return key;
}

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text) {
    const auto lines = split_lines(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
        return Err(std::string("the update public key is not a minisign public key file"));
    return parse_minisign_key_line(lines[1]);
}

Result<MinisignPublicKey, std::string> parse_minisign_key_setting(std::string_view setting) {
    setting = text::trim(setting);
    // Tested before decoding, so that a build without a key gets its own message rather than a
    // complaint about base64.
    if (setting.empty() || text::to_lower_ascii(setting) == "unset")
        return Err(std::string("no update public key is set"));
    // The first of two base64 layers: this one yields the file's text, and parse_minisign_key_line
    // decodes the second line of that text.
    const auto file_text = crypto::base64_decode(setting);
    if (!file_text)
        return Err(std::string("the update public key is not base64 text"));
    return parse_minisign_public_key(*file_text);
}

Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
    const auto bad = [](std::string_view why) {
        return Err(fmt::format("the package signature is not a minisign signature: {}", why));
    };
    const auto lines = split_lines(file_text);
    if (lines.size() != 4)
        return bad("it must have four lines");
    if (!lines[0].starts_with(kUntrustedPrefix))
        return bad("the first line is not an untrusted comment");
    if (!lines[2].starts_with(kTrustedPrefix))
        return bad("the third line is not a trusted comment");

    const auto blob = crypto::base64_decode(lines[1]);
    if (!blob || blob->size() != kSignatureBlobSize)
        return bad("the signature line is not 74 bytes of base64");
    MinisignSignature sig;
    // The case of the second letter alone selects what was signed, so this comparison must stay
    // case-sensitive.
    if (blob->compare(0, 2, "Ed") == 0)
        sig.algorithm = MinisignAlgorithm::ed25519;
    else if (blob->compare(0, 2, "ED") == 0)
        sig.algorithm = MinisignAlgorithm::ed25519_blake2b;
    else
        return bad("unknown signature algorithm");
    std::memcpy(sig.key_id.data(), blob->data() + 2, kMinisignKeyIdSize);
    std::memcpy(sig.signature.data(), blob->data() + 2 + kMinisignKeyIdSize, sig.signature.size());

    // Kept without its prefix, because the global signature covers only the text after it. It is
    // copied since the lines are views into the caller's text.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    const auto global = crypto::base64_decode(lines[3]);
    if (!global || global->size() != crypto::kEd25519SignatureSize)
        return bad("the global signature is not 64 bytes of base64");
    std::memcpy(sig.global_signature.data(), global->data(), sig.global_signature.size());
    return sig;
}

std::array<std::uint8_t, 64> blake2b_512(std::string_view message) {
    std::array<std::uint8_t, 64> digest{};
    ensure_sodium();
    // The digest size passed in selects the 64-byte output, and the null key of length 0 makes it
    // a plain, unkeyed hash.
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    return digest;
}

Status<std::string> verify_minisign(const MinisignPublicKey& key,
                                    const MinisignSignature& signature, std::string_view message) {
    // Neither signature covers the key id, so a match proves nothing by itself; the check gives a
    // clear message when the package was signed with a different key.
    if (signature.key_id != key.key_id)
        return Err(fmt::format("the package is signed by another key (key id {}, expected {})",
                               key_id_text(signature.key_id), key_id_text(key.key_id)));
    bool good = false;
    if (signature.algorithm == MinisignAlgorithm::ed25519_blake2b) {
        const auto digest = blake2b_512(message);
        good = crypto::ed25519_verify(
            key.key, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
            signature.signature);
    } else {
        good = crypto::ed25519_verify(key.key, message, signature.signature);
    }
    if (!good)
        return Err(std::string("the package signature does not match the package"));

    // Rebuilds the signed bytes: the 64 raw signature bytes, then the comment, so a 20-byte
    // comment gives 84 bytes. The explicit length keeps zero bytes inside the signature from
    // cutting the string short.
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                               signature.signature.size());
    global_message += signature.trusted_comment;
    if (!crypto::ed25519_verify(key.key, global_message, signature.global_signature))
        return Err(std::string("the trusted comment of the package signature is not signed"));
    return Ok{};
}

}  // namespace velnor::tray
