/*
 * Reads, writes, signs and checks release manifests, and compares release versions. check_manifest
 * is the path for received bytes: it verifies the signature over the raw text, then parses that
 * same text, then tests the version, commit and artifacts, stopping at the first failure.
 * read_manifest alone tests only the JSON shape, so its result carries none of those guarantees.
 * The signing functions produce the hexadecimal texts that the verifying side takes as signature
 * and key.
 */
#include "protocol/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "protocol/crypto.hpp"
#include "protocol/key_text.hpp"

namespace velnor::protocol {

namespace {

// The length test comes first and keeps all three reads inside the view; a "%2" cut off at the end
// is no match.
bool is_encoded_dot(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' &&
           (s[i + 2] == 'e' || s[i + 2] == 'E');
}

// A path segment that a server may read as "." or ".." once it decodes %2e,
// or a ".." spelled with encoded dots anywhere.
bool has_encoded_dot_segment(std::string_view url) {
    std::size_t start = 0;
    // `<=` lets the empty segment after a trailing slash be visited too. The loop ends because the
    // last segment has `end` at the size, which puts `start` one past it.
    while (start <= url.size()) {
        std::size_t end = url.find('/', start);
        if (end == std::string_view::npos)
            end = url.size();
        const std::string_view segment = url.substr(start, end - start);
        std::string decoded;
        bool encoded = false;
        for (std::size_t i = 0; i < segment.size(); ++i) {
            if (is_encoded_dot(segment, i)) {
                decoded.push_back('.');
                encoded = true;
                // Together with the loop's own increment this steps over all three characters of
                // the escape.
                i += 2;
            } else {
                decoded.push_back(segment[i]);
            }
        }
        // Segments without an escape are left to the caller's plain ".." test. "%2e" becomes "."
        // and ".%2E" becomes "..", both refused; "a%2eb" becomes "a.b" and passes.
        if (encoded && (decoded == "." || decoded.find("..") != std::string::npos))
            return true;
        start = end + 1;
    }
    return false;
}

// The ".." test covers the whole text and not just whole segments, so a file name such as
// "app..zip" is refused as well.
bool url_on_mirror(std::string_view url, std::string_view prefix) {
    return url.starts_with(prefix) && url.find("..") == std::string_view::npos &&
           url.find('\\') == std::string_view::npos && !has_encoded_dot_segment(url);
}

}  // namespace

// Checks presence and JSON types only; the URL and digest rules are applied later by
// check_manifest.
json::ReadStatus from_json(const json::Value& v, Artifact& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct Artifact")
        .required("url", out.url)
        .required("sha256", out.sha256)
        .required("bytes", out.bytes)
        .finish();
}

json::ReadStatus from_json(const json::Value& v, Source& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct Source").required("commit", out.commit).finish();
}

json::ReadStatus from_json(const json::Value& v, Manifest& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct Manifest")
        .required("version", out.version)
        .defaulted("pub_date", out.pub_date)
        .defaulted("notes", out.notes)
        .required("artifacts", out.artifacts)
        .optional("source", out.source)
        .finish();
}

Result<Manifest, json::Error> read_manifest(std::string_view bytes) {
    return json::read<Manifest>(bytes);
}

// The signature covers exact bytes, so the text must be signed and published just as returned
// here. Writing a parsed manifest out again may change spacing or member order and so break an
// existing signature.
std::string manifest_to_json(const Manifest& manifest) {
    json::Writer w(json::Style::pretty);
    w.begin_object();
    w.member("version", manifest.version);
    w.member("pub_date", manifest.pub_date);
    w.member("notes", manifest.notes);
    w.key("artifacts");
    w.begin_object();
    for (const auto& [platform, artifact] : manifest.artifacts) {
        w.key(platform);
        w.begin_object();
        w.member("url", artifact.url);
        w.member("sha256", artifact.sha256);
        w.member("bytes", artifact.bytes);
        w.end_object();
    }
    w.end_object();
    if (manifest.source) {
        w.key("source");
        w.begin_object();
        w.member("commit", manifest.source->commit);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

std::string fmt_release_error(const ReleaseError& error) {
    // One overload for each alternative and no generic one, so an alternative added to
    // ReleaseError::Value does not compile until it has a message.
    struct Display {
        std::string operator()(const ReleaseError::KeyNotSet&) const {
            return "the release key is not set in this build";
        }
        std::string operator()(const ReleaseError::BadKey&) const { return "bad release key"; }
        std::string operator()(const ReleaseError::BadSignatureEncoding&) const {
            return "bad signature encoding";
        }
        std::string operator()(const ReleaseError::BadSignature&) const {
            return "manifest signature does not verify";
        }
        std::string operator()(const ReleaseError::Parse& e) const {
            return fmt::format("manifest does not parse: {}", e.text);
        }
        std::string operator()(const ReleaseError::OffMirror& e) const {
            return fmt::format("artifact {} is not on our mirror", e.key);
        }
        std::string operator()(const ReleaseError::BadSha& e) const {
            return fmt::format("artifact {} has a malformed sha256", e.key);
        }
    };
    return std::visit(Display{}, error.value);
}

Result<PublicKey, ReleaseError> parse_release_key(std::string_view key_text) {
    // Has to precede the decoding: neither an empty text nor "unset" is a hexadecimal key, so both
    // would otherwise come out as BadKey and hide that no key was configured.
    if (key_text.empty() || text::to_lower_ascii(key_text) == "unset")
        return Err(ReleaseError{ReleaseError::KeyNotSet{}});
    auto key = public_key_from_hex(key_text);
    if (!key)
        return Err(ReleaseError{ReleaseError::BadKey{}});
    return *key;
}

Status<ReleaseError> verify_manifest_signature(std::string_view message,
                                               std::string_view signature_text,
                                               std::string_view key_text) {
    // The key is settled before the signature is looked at, so a build without a key reports
    // KeyNotSet even when the signature text is malformed.
    auto key = parse_release_key(key_text);
    if (!key)
        return Err(std::move(key).error());
    auto signature = signature_from_hex(signature_text);
    if (!signature)
        return Err(ReleaseError{ReleaseError::BadSignatureEncoding{}});
    if (!verify(*key, message, *signature))
        return Err(ReleaseError{ReleaseError::BadSignature{}});
    return Ok{};
}

Result<Manifest, ReleaseError> check_manifest(std::string_view manifest_bytes,
                                              std::string_view signature_text,
                                              std::string_view key_text,
                                              std::string_view mirror_prefix) {
    // Must stay ahead of read_manifest, so that the JSON reader only ever works on bytes whose
    // signature has verified.
    if (auto verified = verify_manifest_signature(manifest_bytes, signature_text, key_text);
        !verified)
        return Err(std::move(verified).error());
    auto manifest = read_manifest(manifest_bytes);
    if (!manifest)
        return Err(ReleaseError{ReleaseError::Parse{manifest.error().text()}});
    // The parsed numbers are dropped; the manifest keeps its version as written, "v" prefix and
    // suffix included.
    if (!parse_version(manifest->version))
        return Err(ReleaseError{ReleaseError::Parse{"version " + manifest->version}});
    if (manifest->source && !crypto::is_lower_hex(manifest->source->commit, 40))
        return Err(ReleaseError{ReleaseError::Parse{"source commit " + manifest->source->commit}});
    // An empty map passes, as no particular platform is demanded. A caller must still handle its
    // own platform being absent.
    for (const auto& [platform, artifact] : manifest->artifacts) {
        if (!url_on_mirror(artifact.url, mirror_prefix))
            return Err(ReleaseError{ReleaseError::OffMirror{platform}});
        if (!crypto::is_lower_hex_64(artifact.sha256))
            return Err(ReleaseError{ReleaseError::BadSha{platform}});
    }
    return std::move(manifest).value();
}

Result<Manifest, ReleaseError> check_manifest(std::string_view manifest_bytes,
                                              std::string_view signature_text,
                                              std::string_view key_text) {
    return check_manifest(manifest_bytes, signature_text, key_text, build::release_mirror());
}

std::string release_sign_hex(const crypto::Ed25519Seed& secret, std::string_view message) {
    return sign_hex(SigningKey(secret), message);
}

// A public key has the same text form as a node id, so the result can serve as the `key_text` of
// the checks above.
std::string release_public_key_hex(const crypto::Ed25519Seed& secret) {
    return node_id_hex(SigningKey(secret));
}

std::optional<Version> parse_version(std::string_view text) {
    std::string_view rest = text::trim(text);
    while (rest.starts_with('v'))
        rest.remove_prefix(1);
    // The suffix goes before the split, or its dots would count as separators: " v1.20.3-rc.1" is
    // cut to "1.20.3" and gives 1, 20, 3. With no suffix, npos keeps the whole text.
    rest = rest.substr(0, rest.find_first_of("-+"));

    std::uint64_t parts[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = rest.find('.');
        const bool last = i == 2;
        if (last != (dot == std::string_view::npos))
            return std::nullopt;  // too few or too many pieces
        const std::string_view piece = last ? rest : rest.substr(0, dot);
        // Refuses empty pieces ("1..3"), signs and inner spaces, which leaves overflow as the only
        // way the conversion below can fail.
        if (piece.empty() ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
        if (ec != std::errc() || end != piece.data() + piece.size())
            return std::nullopt;  // beyond 64 bits
        if (!last)
            rest.remove_prefix(dot + 1);
    }
    return Version{parts[0], parts[1], parts[2]};
}

bool version_is_newer(std::string_view first, std::string_view second) {
    const auto a = parse_version(first);
    const auto b = parse_version(second);
    // Compares numbers, so "1.10.0" is newer than "1.9.9". False does not mean older or equal,
    // since an unreadable text on either side gives it too.
    return a && b && *a > *b;
}

}  // namespace velnor::protocol
