/*
 * Signs manifests with a published test key and checks what the release code accepts, refuses and
 * writes. A check runs in a fixed order: key text, signature encoding, signature, JSON, version,
 * source commit, then artifacts in key order, and the first failure is the one reported. The
 * tables rely on that order by giving some inputs two faults and expecting the earlier one.
 * Content tests sign whatever text they use, so a refusal there comes from the content and not
 * from the signature. The remaining tests cover the written form and the parsing and comparison of
 * version numbers.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "protocol/crypto.hpp"
#include "protocol/key_text.hpp"
#include "protocol/manifest.hpp"
#include "signature_fixtures.hpp"

using namespace velnor::protocol;
using velnor::Result;
namespace crypto = velnor::crypto;

namespace {

// RFC 8032 section 7.1, TEST 1.
constexpr const char* kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kRfcPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Signature over the empty message. With another text it serves only where the key is refused
// before the signature is looked at.
constexpr const char* kRfcEmptySig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";

// The final slash belongs to the prefix: the same URL without it is refused as being off the
// mirror.
constexpr std::string_view kMirror = "https://mirror.example/downloads/";
// Sixty-four lower-case hex digits, the form required of a SHA-256. Nothing is hashed in these
// tests, so only the form counts.
const std::string kSha(64, 'a');
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// The text must fill the seed exactly, 64 hex digits for 32 bytes; a typing error shows up as a
// failed expectation instead of a silently different key.
crypto::Ed25519Seed seed_of(std::string_view hex) {
    crypto::Ed25519Seed s{};
    EXPECT_TRUE(crypto::hex_decode_exact(hex, s));
    return s;
}

// Objects at namespace scope in one source file are initialised from top to bottom, so the seed
// has to stay above the key derived from it.
const crypto::Ed25519Seed kSeed = seed_of(kRfcSeed);
const std::string kKey = release_public_key_hex(kSeed);

// The line end is not part of the signature, so each use also depends on the checker trimming
// white space around it.
std::string sign(std::string_view bytes) {
    return release_sign_hex(kSeed, bytes) + "\n";  // as the release tool writes it
}

// Signs the text as it is and checks it under the test mirror.
Result<Manifest, ReleaseError> check_signed(std::string_view text) {
    return check_manifest(text, sign(text), kKey, kMirror);
}

// Folds both outcomes into one string, so a table can hold a pass and a refusal in the same column
// and a mismatch prints the actual reason.
std::string error_text(const Result<Manifest, ReleaseError>& r) {
    return r ? std::string("(passed)") : fmt_release_error(r.error());
}

std::string artifact_json(std::string_view url, std::string_view sha) {
    std::string quoted_url;
    velnor::json::append_quoted(quoted_url, url);  // backslashes must survive as themselves
    // Doubled braces are how fmt writes a literal brace. The digest goes in unescaped, so it must
    // not contain quotes or backslashes.
    return fmt::format(R"({{"url": {}, "sha256": "{}", "bytes": 7}})", quoted_url, sha);
}

// An empty digest means the well-formed default, so this helper cannot build an artifact whose
// digest is empty.
std::string one_artifact(std::string_view url, std::string_view sha = {}) {
    return fmt::format(R"({{"version": "1.2.3", "artifacts": {{"linux-x86_64": {}}}}})",
                       artifact_json(url, sha.empty() ? std::string_view(kSha) : sha));
}

}  // namespace

TEST(ReleaseKeys, RfcVectorsAndBuildDefault) {
    EXPECT_EQ(kKey, kRfcPublic);
    // Ed25519 signatures are deterministic, so the result can be compared with the published one
    // digit for digit.
    EXPECT_EQ(release_sign_hex(kSeed, ""), kRfcEmptySig);
    EXPECT_TRUE(verify_manifest_signature("", kRfcEmptySig, kRfcPublic));
    // Applies only to builds without a release key. The body {} would not pass as a manifest and
    // the signature does not match it, yet the key is what must be reported.
    if (velnor::build::release_key() == "unset") {
        auto r = check_manifest("{}", kRfcEmptySig, velnor::build::release_key());
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt_release_error(r.error()), "the release key is not set in this build");
    }
}

TEST(ReleaseKeys, KeyTextIsCheckedFirstAndNotTrimmed) {
    const std::string body = one_artifact(std::string(kMirror) + "a.tar.gz");
    const std::string good_sig = sign(body);
    std::string upper = kKey;
    // The cast matters because toupper is undefined for negative values other than EOF, which a
    // signed char may hold.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The signature zz is not valid hex, so its rows prove that an unset key is reported before
    // the signature is decoded. The word unset counts in any letter case, but with a space after
    // it the text is just a malformed key: white space is trimmed from signatures, not from keys.
    // A key in capital digits is the same key and passes.
    const struct {
        std::string key;
        std::string sig;
        const char* expected;
    } cases[] = {
        {"", "zz", "the release key is not set in this build"},
        {"unset", "zz", "the release key is not set in this build"},
        {"UNSET", good_sig, "the release key is not set in this build"},
        {"Unset", good_sig, "the release key is not set in this build"},
        {"unset ", good_sig, "bad release key"},
        {kKey.substr(0, 63), good_sig, "bad release key"},
        {kKey + "0", good_sig, "bad release key"},
        {kKey.substr(0, 62), good_sig, "bad release key"},
        {kKey + "\n", good_sig, "bad release key"},
        {" " + kKey, good_sig, "bad release key"},
        {std::string(64, 'g'), good_sig, "bad release key"},
        // y at or above the field prime.
        {std::string(64, 'f'), good_sig, "bad release key"},
        // y = 2: (y^2 - 1) / (d y^2 + 1) has no square root.
        {"02" + std::string(62, '0'), good_sig, "bad release key"},
        // y = 1 with the sign bit: x = 0 has no negative form.
        {"01" + std::string(60, '0') + "80", good_sig, "bad release key"},
        {upper, good_sig, "(passed)"},
        {kKey, good_sig, "(passed)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(check_manifest(body, c.sig, c.key, kMirror)), c.expected)
            << "key " << c.key;
    }
}

// Decoding asks only whether the 32 bytes name a point on the curve. Passing here does not make a
// key usable, as the small-order row of the next test shows.
TEST(ReleaseKeys, PointDecoding) {
    PublicKey k{};
    ASSERT_TRUE(crypto::hex_decode_exact(kRfcPublic, k));
    EXPECT_TRUE(ed25519_point_decodes(k));
    // The neutral element (0, 1) decodes; it is refused later, as a small-order key.
    EXPECT_TRUE(public_key_from_hex("01" + std::string(62, '0')));
    // y = 0 gives x^2 = -1, a square modulo the prime.
    EXPECT_TRUE(public_key_from_hex(std::string(64, '0')));
    // y = p - 1 (= -1) gives x = 0 too; y = p is out of range.
    EXPECT_TRUE(public_key_from_hex("ec" + std::string(60, 'f') + "7f"));
    // The bytes are little-endian, so the first pair is the lowest. The prime is 2^255 - 19, whose
    // lowest byte is ed and highest is 7f; ec in the first place is one less and still in range,
    // while ed is the prime itself. The 7f also leaves the top bit clear, which holds the sign of
    // x.
    EXPECT_FALSE(public_key_from_hex("ed" + std::string(60, 'f') + "7f"));
}

TEST(ManifestSignature, EncodingAndStrictVerification) {
    // The body is a complete, acceptable manifest because the loop below also passes it to
    // check_manifest, where a good signature must lead to a full pass.
    const std::string body = one_artifact(std::string(kMirror) + "a.tar.gz");
    const std::string plain = release_sign_hex(kSeed, body);
    const std::string upper = velnor::testing::upper_case(plain);

    // S + L: the same point equation, but S is not below the group order.
    const std::string non_canonical = velnor::testing::with_s_plus_group_order(plain);

    // A signature is 64 bytes, 128 hex digits in either case. White space is removed at the ends,
    // Unicode spaces included, but a space in the middle is an encoding fault. The 126-digit row
    // decodes to 63 whole bytes, so an even count of digits is not enough. Text that decodes but
    // fails the equation or the strict rules gets the other message.
    const struct {
        std::string message;
        std::string sig;
        std::string key;
        const char* expected;
    } cases[] = {
        {body, plain + "\n", kKey, "(passed)"},
        {body, "  \t" + plain + " \r\n", kKey, "(passed)"},
        {body, "\xc2\xa0" + upper + "\xe2\x80\x83", kKey, "(passed)"},  // NBSP, em space
        {body, plain.substr(0, 126), kKey, "bad signature encoding"},
        {body, plain + "00", kKey, "bad signature encoding"},
        {body, plain.substr(0, 127), kKey, "bad signature encoding"},
        {body, plain.substr(0, 127) + "x", kKey, "bad signature encoding"},
        {body, plain.substr(0, 64) + " " + plain.substr(64), kKey, "bad signature encoding"},
        {body + " ", plain, kKey, "manifest signature does not verify"},
        {body, plain, release_public_key_hex(seed_of(std::string(64, '1'))),
         "manifest signature does not verify"},
        {body, non_canonical, kKey, "manifest signature does not verify"},
        // Small-order key with the neutral element as R and S = 0: the
        // cofactorless equation holds for every message, lenient verifiers
        // accept it.
        {body, "01" + std::string(126, '0'), "01" + std::string(62, '0'),
         "manifest signature does not verify"},
    };
    for (const auto& c : cases) {
        auto r = verify_manifest_signature(c.message, c.sig, c.key);
        EXPECT_EQ(r ? std::string("(passed)") : fmt_release_error(r.error()), c.expected) << c.sig;
        // check_manifest reports the same for the signature steps.
        EXPECT_EQ(error_text(check_manifest(c.message, c.sig, c.key, kMirror)), c.expected)
            << c.sig;
    }
}

TEST(ManifestCheck, ReadsTheRecordAndItsDefaults) {
    const std::string full = fmt::format(
        R"({{"version": "v1.2.3-beta.1", "pub_date": "2026-01-02", "notes": "n\u00e9",)"
        R"( "extra": {{"ignored": [1, 2]}},)"
        R"( "artifacts": {{"windows-x86_64-app": {}, "Linux": {}, "macos-arm64-app": {}}},)"
        R"( "source": {{"commit": "{}"}}}})",
        artifact_json(std::string(kMirror) + "w.exe", kSha),
        artifact_json(std::string(kMirror) + "l.tar.gz", kSha),
        artifact_json(std::string(kMirror) + "m.dmg", kSha), kCommit);
    auto r = check_signed(full);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->version, "v1.2.3-beta.1");
    EXPECT_EQ(r->pub_date, "2026-01-02");
    EXPECT_EQ(r->notes, "n\xc3\xa9");
    ASSERT_TRUE(r->source);
    EXPECT_EQ(r->source->commit, kCommit);
    std::string keys;
    for (const auto& [k, a] : r->artifacts)
        keys += k + ";";
    // Artifacts come out in byte order of their keys, not in the order of the text: L is 0x4c and
    // sorts before any lower-case letter.
    EXPECT_EQ(keys, "Linux;macos-arm64-app;windows-x86_64-app;");
    EXPECT_EQ(r->artifacts.at("Linux"), (Artifact{std::string(kMirror) + "l.tar.gz", kSha, 7}));

    auto minimal = check_signed(R"({"version": "0.1.0", "artifacts": {}})");
    ASSERT_TRUE(minimal) << error_text(minimal);
    // Only version and artifacts are required, and artifacts may be empty. An absent date or note
    // reads as an empty string, an absent source as no value.
    EXPECT_EQ(*minimal, (Manifest{"0.1.0", "", "", {}, std::nullopt}));

    auto null_source = check_signed(R"({"version": "0.1.0", "artifacts": {}, "source": null})");
    ASSERT_TRUE(null_source) << error_text(null_source);
    // null counts as absent for the source alone; a null pub_date is refused in the next test.
    EXPECT_FALSE(null_source->source);

    // A repeated platform keeps the last value.
    auto repeated =
        check_signed(fmt::format(R"({{"version": "1.0.0", "artifacts": {{"p": {}, "p": {}}}}})",
                                 artifact_json("https://elsewhere.example/x", kSha),
                                 artifact_json(std::string(kMirror) + "x", kSha)));
    // The first entry for p points away from the mirror, so passing shows that only the surviving
    // entry is checked. A repeated member of the manifest itself, such as version, is refused
    // instead.
    ASSERT_TRUE(repeated) << error_text(repeated);
    EXPECT_EQ(repeated->artifacts.at("p").url, std::string(kMirror) + "x");
}

TEST(ManifestCheck, ContentRefusals) {
    const std::string m = std::string(kMirror);
    // Expected texts are beginnings only, matched with starts_with, which leaves the parser free
    // to add details such as a position.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"version": "1.2.3"})", "manifest does not parse: missing field `artifacts`"},
        {R"({"artifacts": {}})", "manifest does not parse: missing field `version`"},
        {R"({"version": "1.2.3", "version": "1.2.4", "artifacts": {}})",
         "manifest does not parse: duplicate field `version`"},
        {R"({"version": "1.2.3", "artifacts": {}} [])", "manifest does not parse: trailing"},
        {R"({"version": "1.2.3", "artifacts": {}, "pub_date": null})",
         "manifest does not parse: invalid type: null"},
        {R"({"version": "1.2.3", "artifacts": {"p": {"url": "x", "sha256": "y"}}})",
         "manifest does not parse: missing field `bytes`"},
        {R"({"version": "1.2.3", "artifacts": {}, "source": {}})",
         "manifest does not parse: missing field `commit`"},
        {R"({"version": "1.2", "artifacts": {}})", "manifest does not parse: version 1.2"},
        {R"({"version": "1.2.3.4", "artifacts": {}})", "manifest does not parse: version 1.2.3.4"},
        {R"({"version": "V1.2.3", "artifacts": {}})", "manifest does not parse: version V1.2.3"},
        {fmt::format(R"({{"version": "1.2.3", "artifacts": {{}}, "source": {{"commit": "{}"}}}})",
                     "0123456789ABCDEF0123456789ABCDEF01234567"),
         "manifest does not parse: source commit 0123456789ABCDEF0123456789ABCDEF01234567"},
        {fmt::format(R"({{"version": "1.2.3", "artifacts": {{}}, "source": {{"commit": "{}"}}}})",
                     kCommit.substr(0, 39)),
         "manifest does not parse: source commit " + kCommit.substr(0, 39)},
        // A bad version is reported before a bad source and bad artifacts.
        {fmt::format(R"({{"version": "x", "artifacts": {{"p": {}}}, "source": {{"commit": ""}}}})",
                     artifact_json("http://x", "y")),
         "manifest does not parse: version x"},
    };
    for (const auto& c : cases) {
        const std::string got = error_text(check_signed(c.text));
        // The text and the full message are printed because a failed starts_with would otherwise
        // show just false.
        EXPECT_TRUE(got.starts_with(c.expected)) << c.text << "\n -> " << got;
    }
}

TEST(ManifestCheck, ArtifactRules) {
    const std::string m = std::string(kMirror);
    // The URL must begin with the mirror text byte for byte, so HTTPS in capitals fails although
    // it names the same scheme. Two dots in a row are refused anywhere, even inside the name a..b.
    // An encoded dot is refused where it makes a whole path segment a dot or two dots, as in
    // a/%2e/b, but file%2etar.gz is an ordinary name and passes. Digests must be 64 lower-case hex
    // digits.
    const struct {
        std::string url;
        std::string sha;
        const char* expected;
    } cases[] = {
        {m, kSha, "(passed)"},
        {m + "node/velnor-node-0.2.0-linux.tar.gz", kSha, "(passed)"},
        {m + "a/file%2etar.gz", kSha, "(passed)"},  // an encoded dot inside a name
        {m.substr(0, m.size() - 1), kSha, "artifact linux-x86_64 is not on our mirror"},
        {"https://elsewhere.example/downloads/a", kSha,
         "artifact linux-x86_64 is not on our mirror"},
        {"HTTPS://mirror.example/downloads/a", kSha, "artifact linux-x86_64 is not on our mirror"},
        {m + "../secret", kSha, "artifact linux-x86_64 is not on our mirror"},
        {m + "a..b", kSha, "artifact linux-x86_64 is not on our mirror"},
        // Percent-encoded dot segments and backslashes.
        {m + "%2e%2e/secret", kSha, "artifact linux-x86_64 is not on our mirror"},
        {m + "%2E%2e/secret", kSha, "artifact linux-x86_64 is not on our mirror"},
        {m + ".%2e/secret", kSha, "artifact linux-x86_64 is not on our mirror"},
        {m + "%2E./secret", kSha, "artifact linux-x86_64 is not on our mirror"},
        {m + "a/%2e%2e", kSha, "artifact linux-x86_64 is not on our mirror"},
        {m + "a/%2e/b", kSha, "artifact linux-x86_64 is not on our mirror"},
        {m + "a\\b", kSha, "artifact linux-x86_64 is not on our mirror"},
        {m + "..\\secret", kSha, "artifact linux-x86_64 is not on our mirror"},
        // Digests.
        {m + "a", std::string(64, 'A'), "artifact linux-x86_64 has a malformed sha256"},
        {m + "a", std::string(63, 'a'), "artifact linux-x86_64 has a malformed sha256"},
        {m + "a", std::string(65, 'a'), "artifact linux-x86_64 has a malformed sha256"},
        {m + "a", std::string(63, 'a') + "g", "artifact linux-x86_64 has a malformed sha256"},
        // Within one artifact the URL is looked at first.
        {m + "../a", "bad", "artifact linux-x86_64 is not on our mirror"},
    };
    for (const auto& c : cases) {
        // Each URL and digest is wrapped in an otherwise correct signed manifest, so the artifact
        // rules alone decide the outcome.
        EXPECT_EQ(error_text(check_signed(one_artifact(c.url, c.sha))), c.expected) << c.url;
    }

    // Two bad artifacts: the first key in byte order is named ("Z" < "a").
    const std::string two =
        fmt::format(R"({{"version": "1.0.0", "artifacts": {{"a": {}, "ok": {}, "Z": {}}}}})",
                    artifact_json("https://elsewhere.example/a", kSha),
                    artifact_json(m + "ok", kSha), artifact_json(m + "z", "BAD"));
    // Artifact a has a fault of its own, its URL, and stands first in the text. Z is still the one
    // reported, since 0x5a sorts before 0x61.
    EXPECT_EQ(error_text(check_signed(two)), "artifact Z has a malformed sha256");
}

TEST(ManifestCheck, BuildMirrorIsTheDefaultPrefix) {
    const std::string on_build_mirror =
        one_artifact(std::string(velnor::build::release_mirror()) + "node/a.tar.gz");
    // With the fourth argument left out, the mirror set in the build applies. The second half of
    // the test shows that the default still restricts the URL rather than switching the check off.
    EXPECT_TRUE(check_manifest(on_build_mirror, sign(on_build_mirror), kKey));
    const std::string elsewhere = one_artifact("https://elsewhere.example/a");
    EXPECT_EQ(error_text(check_manifest(elsewhere, sign(elsewhere), kKey)),
              "artifact linux-x86_64 is not on our mirror");
}

TEST(ManifestWrite, GoldenFormAndRoundTrip) {
    Manifest m;
    m.version = "0.2.0";
    m.pub_date = "2026-03-04";
    m.notes = "line one\nline \"two\"";
    // Added in reverse of their key order, so the expected text shows that the writer follows the
    // map's order and not that of insertion.
    m.artifacts["windows-x86_64-app"] = {std::string(kMirror) + "w.exe", kSha, 42};
    // The largest 64-bit size, which would lose its last digits if the number passed through a
    // double.
    m.artifacts["linux-x86_64"] = {std::string(kMirror) + "l.tar.gz", kSha, 18446744073709551615u};
    m.source = Source{kCommit};
    const std::string text = manifest_to_json(m);
    // The whole text is compared, since a signature covers exact bytes: a change of indentation,
    // member order or final line end would invalidate one made earlier.
    EXPECT_EQ(text,
              "{\n"
              "  \"version\": \"0.2.0\",\n"
              "  \"pub_date\": \"2026-03-04\",\n"
              "  \"notes\": \"line one\\nline \\\"two\\\"\",\n"
              "  \"artifacts\": {\n"
              "    \"linux-x86_64\": {\n"
              "      \"url\": \"https://mirror.example/downloads/l.tar.gz\",\n"
              "      \"sha256\": \"" +
                  kSha +
                  "\",\n"
                  "      \"bytes\": 18446744073709551615\n"
                  "    },\n"
                  "    \"windows-x86_64-app\": {\n"
                  "      \"url\": \"https://mirror.example/downloads/w.exe\",\n"
                  "      \"sha256\": \"" +
                  kSha +
                  "\",\n"
                  "      \"bytes\": 42\n"
                  "    }\n"
                  "  },\n"
                  "  \"source\": {\n"
                  "    \"commit\": \"" +
                  kCommit +
                  "\"\n"
                  "  }\n"
                  "}");
    // The URLs and the digest above satisfy the artifact rules, so the written text can go through
    // the full check and come back as an equal record.
    auto back = check_signed(text);
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(*back, m);

    // Without a source the member is left out, not written as null. Empty artifacts are still
    // written, because a manifest lacking that member does not parse.
    m.source.reset();
    m.artifacts.clear();
    EXPECT_EQ(manifest_to_json(m),
              "{\n"
              "  \"version\": \"0.2.0\",\n"
              "  \"pub_date\": \"2026-03-04\",\n"
              "  \"notes\": \"line one\\nline \\\"two\\\"\",\n"
              "  \"artifacts\": {}\n"
              "}");
}

// White space around the text and any run of lower-case v are dropped, and a suffix after - or +
// is ignored, so " vv1.2.3+a1b2 " gives 1, 2, 3. Exactly three decimal numbers must remain, each
// within 64 bits: 18446744073709551615 is accepted, and one more gives no version rather than
// wrapping to 0. Leading zeros are allowed, but an empty part, an inner space or a letter straight
// after a number is not.
TEST(Versions, Parse) {
    const struct {
        const char* text;
        std::optional<Version> expected;
    } cases[] = {
        {"1.2.3", Version{1, 2, 3}},
        {" vv1.2.3+a1b2 ", Version{1, 2, 3}},
        {"\t01.02.03\n", Version{1, 2, 3}},
        {"v1.2.3-beta.1", Version{1, 2, 3}},
        {"1.2.3+build-7", Version{1, 2, 3}},
        {"0.0.0", Version{0, 0, 0}},
        {"18446744073709551615.0.1", Version{18446744073709551615u, 0, 1}},
        {"V1.2.3", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.", std::nullopt},
        {".1.2", std::nullopt},
        {"1.2.3a", std::nullopt},
        {"1.2.+3", std::nullopt},
        {"1. 2.3", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        {"1.2.18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_version(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Versions, Newer) {
    // Parts are compared as numbers from left to right, so 0.10.0 beats 0.9.9 although it sorts
    // lower as text. Suffixes play no part: 1.2.3-rc1 and 1.2.3 are equal, and neither is newer.
    // If either side does not parse the answer is false, so 1.0 is not newer than 0.1.0 and
    // nothing is newer than garbage.
    const struct {
        const char* first;
        const char* second;
        bool newer;
    } cases[] = {
        {"0.10.0", "0.9.9", true},       {"0.9.9", "0.10.0", false},
        {"1.0.0", "0.99.99", true},      {"0.1.39", "0.1.38+abc", true},
        {"0.1.38", "0.1.38+abc", false}, {"0.1.38+abc", "0.1.38", false},
        {"1.2.3-rc1", "1.2.3", false},   {"1.2.3", "1.2.3-rc1", false},
        {"1.0", "0.1.0", false},         {"0.1.0", "garbage", false},
        {"v2.0.0", "1.9.9", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_is_newer(c.first, c.second), c.newer) << c.first << " vs " << c.second;
}
