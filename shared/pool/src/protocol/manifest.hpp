// The signed release manifest: what a release is (version, date, notes, the
// commit it was built from) and where each platform's file lies, with its
// digest and size. Nothing in it is trusted before check_manifest has verified
// the detached signature with the release key and tested the content.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/result.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "protocol/json.hpp"

namespace velnor::protocol {

struct Artifact {
    std::string url;
    std::string sha256;  // 64 lower-case hexadecimal digits once checked
    std::uint64_t bytes = 0;

    bool operator==(const Artifact&) const = default;
};

struct Source {
    std::string commit;  // 40 lower-case hexadecimal digits once checked

    bool operator==(const Source&) const = default;
};

struct Manifest {
    std::string version;
    std::string pub_date;  // free text, never parsed
    std::string notes;
    // Keyed by platform name, in byte order of the keys: reading sorts them,
    // writing and checking visit them in that order.
    std::map<std::string, Artifact> artifacts;
    std::optional<Source> source;

    bool operator==(const Manifest&) const = default;
};

json::ReadStatus from_json(const json::Value& v, Artifact& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, Source& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, Manifest& out, json::ReadContext& ctx);

// The JSON reader of a manifest text.
Result<Manifest, json::Error> read_manifest(std::string_view bytes);

// Pretty-printed with a two-space indent and no line end after the closing
// brace; `source` last and left out when there is none.
std::string manifest_to_json(const Manifest& manifest);

struct ReleaseError {
    struct KeyNotSet {
        bool operator==(const KeyNotSet&) const = default;
    };
    struct BadKey {
        bool operator==(const BadKey&) const = default;
    };
    struct BadSignatureEncoding {
        bool operator==(const BadSignatureEncoding&) const = default;
    };
    struct BadSignature {
        bool operator==(const BadSignature&) const = default;
    };
    // The JSON reader's message, "version {}" or "source commit {}".
    struct Parse {
        std::string text;
        bool operator==(const Parse&) const = default;
    };
    struct OffMirror {
        std::string key;  // the artifact's platform name, never its URL
        bool operator==(const OffMirror&) const = default;
    };
    struct BadSha {
        std::string key;
        bool operator==(const BadSha&) const = default;
    };

    using Value = std::variant<KeyNotSet, BadKey, BadSignatureEncoding, BadSignature, Parse,
                               OffMirror, BadSha>;
    Value value;

    bool operator==(const ReleaseError&) const = default;
};

// "the release key is not set in this build", "bad release key",
// "bad signature encoding", "manifest signature does not verify",
// "manifest does not parse: {}", "artifact {} is not on our mirror",
// "artifact {} has a malformed sha256".
std::string fmt_release_error(const ReleaseError& error);

// The release key from its text, taken as it is (not trimmed): empty or
// "unset" in any letter case is KeyNotSet; anything but 64 hexadecimal
// digits that decode to a curve point is BadKey.
Result<PublicKey, ReleaseError> parse_release_key(std::string_view key_text);

// Steps 1 to 3 of check_manifest for any signed bytes (manifests and shard
// indexes): the key, the signature text (white space at both ends removed,
// either case), and strict Ed25519 verification over the exact bytes.
Status<ReleaseError> verify_manifest_signature(std::string_view message,
                                               std::string_view signature_text,
                                               std::string_view key_text);

// The whole check, in order: key, signature encoding, signature, JSON,
// version, source commit, then each artifact in byte order of its key (URL
// under `mirror_prefix`, then digest). The first failure is the result.
//
// Besides a ".." anywhere, the URL rule refuses a backslash anywhere and a
// path segment that is "." or ".." once %2e / %2E are read as dots, since a
// server that normalises either would serve a file from outside the mirror.
Result<Manifest, ReleaseError> check_manifest(std::string_view manifest_bytes,
                                              std::string_view signature_text,
                                              std::string_view key_text,
                                              std::string_view mirror_prefix);
// The same under the build's release mirror prefix.
Result<Manifest, ReleaseError> check_manifest(std::string_view manifest_bytes,
                                              std::string_view signature_text,
                                              std::string_view key_text);

// The release tooling's side: the deterministic RFC 8032 signature of the
// bytes as 128 lower-case hexadecimal digits, and the public half of a
// release secret as 64. (The file digests use crypto::sha256_hex.)
std::string release_sign_hex(const crypto::Ed25519Seed& secret, std::string_view message);
std::string release_public_key_hex(const crypto::Ed25519Seed& secret);

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    friend auto operator<=>(const Version&, const Version&) = default;
};

// "1.2.3" with white space around it, any run of leading lower-case "v",
// and anything from the first "-" or "+" on ignored; leading zeros allowed.
std::optional<Version> parse_version(std::string_view text);

// True only when both parse and the first is strictly greater; pre-release
// and build suffixes never count.
bool version_is_newer(std::string_view first, std::string_view second);

}  // namespace velnor::protocol
