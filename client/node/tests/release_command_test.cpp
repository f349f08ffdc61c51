// `velnor-node release` run as the real program: a key made, a manifest
// written for a folder of artifacts (digests checked against sha256sum),
// signed, checked independently with openssl and by `verify`, and refused
// once one byte of the manifest or the signature changes or another key is
// asked for; shard indexes signed with the build's (test) release key.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "child_process.hpp"
#include "fixtures/test_release_key.hpp"
#include "protocol/manifest.hpp"

namespace fs = std::filesystem;
using velnor::testing::ChildOptions;
using velnor::testing::ChildResult;
using velnor::testing::TempDir;

namespace {

// Runs `velnor-node release` with the given words in the test's folder. The default environment
// goes in first, so a test that needs a date or a commit passes its own entries.
ChildResult release(const std::vector<std::string>& words, const TempDir& dir,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    ChildOptions o;
    o.cwd = dir.path;
    o.env = {
        {"RELEASE_DATE", std::nullopt}, {"VELNOR_SOURCE_COMMIT", std::nullopt}, {"NO_COLOR", "1"}};
    // Assigned after the defaults, so a caller's entry replaces the one of the same name: the
    // manifest test turns the empty RELEASE_DATE into 2026-12-18 this way.
    for (auto& [k, v] : env)
        o.env[k] = v;
    std::vector<std::string> args = {"release"};
    args.insert(args.end(), words.begin(), words.end());
    return velnor::testing::run_child(velnor::testing::bin_dir() / "velnor-node", args, o);
}

// Tests compare the whole error output with this, so the prefix, the quoting and the final newline
// are all part of what is checked.
std::string error_line(const std::string& text) {
    return "Error: " + velnor::text::debug_quote(text) + "\n";
}

// Creates missing parent folders, so a test can name a nested path at once. An existing file is
// replaced, which the loop over secrets relies on. The stream is a temporary, closed at the end of
// the statement, so a child started next sees all the bytes.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be read gives an empty string, so callers check a size or some content to
// tell the two apart.
std::string read(const fs::path& p) {
    auto text = velnor::platform::read_file(p);
    return text ? *text : std::string();
}

// A tool's standard output (sha256sum, openssl).
ChildResult tool(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& cwd) {
    ChildOptions o;
    o.cwd = cwd;
    return velnor::testing::run_child(program, args, o);
}

// The base that artifact addresses in a written manifest must start with; the manifest test adds
// `node/` and the file name to it.
const std::string kMirror = "https://mirror.velnor.invalid/downloads/";

}  // namespace

TEST(ReleaseCommand, UsageForMissingWords) {
    TempDir dir;
    // The first entry is an empty list: `release` with no word after it. The others stop short of
    // a needed word, and `--key` without a value counts as such too.
    for (const auto& words : std::vector<std::vector<std::string>>{{},
                                                                   {"help"},
                                                                   {"keygen"},
                                                                   {"manifest", "0.1.39"},
                                                                   {"sign"},
                                                                   {"verify"},
                                                                   {"verify", "m.json", "--key"},
                                                                   {"shards"}}) {
        const ChildResult r = release(words, dir);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, error_line(velnor::node::release_usage()));
    }
    // The loop compares the program with the same function linked into this test, so it cannot
    // notice a changed text. The fixed length does: an edit of the usage text that changes its
    // size must change this number too.
    EXPECT_EQ(velnor::node::release_usage().size(), 619u);
}

TEST(ReleaseCommand, KeygenWritesAnOwnerOnlySecretAndPrintsOnlyThePublicHalf) {
    TempDir dir;
    const fs::path secret = dir.path / "release.key";
    const ChildResult made = release({"keygen", secret.string()}, dir);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string content = read(secret);
    // A 32-byte seed as 64 hex digits, plus the newline.
    ASSERT_EQ(content.size(), 65u);
    EXPECT_EQ(content.back(), '\n');
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The public half of that very secret, and never the secret itself.
    velnor::crypto::Ed25519Seed seed{};
    // Decodes the 64 digits without the newline. The public key is then worked out here from the
    // file's seed, so the printed key must belong to the secret that was really written.
    ASSERT_TRUE(velnor::crypto::hex_decode_exact(content.substr(0, 64), seed));
    EXPECT_EQ(made.out, velnor::protocol::release_public_key_hex(seed) + "\n");
    EXPECT_EQ(made.out.find(content.substr(0, 64)), std::string::npos);
    EXPECT_EQ(made.err.find(content.substr(0, 64)), std::string::npos);

    // Anything at the path is kept: the key, an empty file, a folder, a
    // dangling link.
    write(dir.path / "empty", "");
    fs::create_directory(dir.path / "folder");
    fs::create_symlink(dir.path / "nowhere", dir.path / "dangling");
    // The dangling link is the subtle case: a check that follows links finds nothing there, and a
    // plain write would then create the link's target. The last line of this test shows that
    // `nowhere` was not created.
    for (const fs::path& taken :
         {secret, dir.path / "empty", dir.path / "folder", dir.path / "dangling"}) {
        const ChildResult again = release({"keygen", taken.string()}, dir);
        EXPECT_EQ(again.exit_code, 1);
        EXPECT_EQ(again.err,
                  error_line(taken.string() + ", exists; refusing to overwrite a release key"));
    }
    EXPECT_EQ(read(secret), content);
    EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
}

TEST(ReleaseCommand, SecretFilesAreReadTrimmedAndErrorsNeverShowThem) {
    TempDir dir;
    const std::string digits(velnor::testing::kTestReleaseSeedHex);
    write(dir.path / "m.json", "{}");
    struct Case {
        std::string content;
        bool accepted;
    };
    // White space around the digits and either letter case are accepted. Refused are 63 digits, 66
    // digits, and 64 characters of which the last two are not hex.
    const std::vector<Case> cases = {
        {"\n\n  " + velnor::text::to_lower_ascii(digits) + "  \n\n", true},
        {[&] {
             std::string up = digits;
             for (char& c : up)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return up;
         }(),
         true},
        {digits.substr(0, 63), false},
        {digits + "ab", false},
        {digits.substr(0, 62) + "zz", false},
    };
    for (const Case& c : cases) {
        write(dir.path / "secret", c.content);
        // `sign` reads the secret before it looks for its manifest.
        const ChildResult r = release({"sign", (dir.path / "secret").string()}, dir);
        EXPECT_EQ(r.exit_code, 1);
        if (c.accepted) {
            // The usage error is the sign of success here: the secret was read and accepted, and
            // only then was the missing manifest word noticed.
            EXPECT_EQ(r.err, error_line(velnor::node::release_usage()));
        } else {
            EXPECT_EQ(r.err,
                      error_line((dir.path / "secret").string() + ": not a 32-byte hex secret"));
            // The refused contents all begin with the real test seed, so finding their first 40
            // characters in the message would mean that it repeats the secret.
            EXPECT_EQ(r.err.find(c.content.substr(0, 40)), std::string::npos);
        }
    }
}

TEST(ReleaseCommand, ManifestSignVerifyAndTampering) {
    TempDir dir;
    const fs::path out = dir.path / "out";
    write(out / "velnor-node-0.1.39-linux-x86_64.tar.gz", "node archive bytes");
    // Nothing stands between the version's dash and `.tar.gz`, so the platform key is the empty
    // string. The file is still listed, as the first of the four keys expected below.
    write(out / "velnor-node-0.1.39-.tar.gz", "empty platform");
    // 70000 bytes is more than 64 KiB (65536), so a digest taken over just a first block of that
    // size would differ from the one sha256sum gives.
    write(out / "Loomvale-LLM_0.1.39_aarch64.dmg", std::string(70000, 'd'));
    write(out / "Loomvale-LLM_0.1.39_x64-setup.exe", "setup");
    // The wrong version here and the unrelated name below must both be left out: six files in the
    // folder, four artifacts in the manifest.
    write(out / "velnor-node-0.1.38-linux-x86_64.tar.gz", "older");
    write(out / "notes.txt", "not an artifact");
    const std::string commit(40, 'a');

    const ChildResult made =
        release({"manifest", "0.1.39", out.string()}, dir,
                {{"RELEASE_DATE", "2026-12-18"}, {"VELNOR_SOURCE_COMMIT", commit}});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const fs::path manifest = out / "manifest.json";
    EXPECT_EQ(made.out, manifest.string() + "\n");
    const std::string text = read(manifest);
    EXPECT_NE(text.back(), '\n');
    auto parsed = velnor::protocol::read_manifest(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, "0.1.39");
    EXPECT_EQ(parsed->pub_date, "2026-12-18");
    EXPECT_EQ(parsed->notes, "velnor-node 0.1.39");
    ASSERT_TRUE(parsed->source);
    EXPECT_EQ(parsed->source->commit, commit);
    std::vector<std::string> keys;
    for (const auto& [platform, artifact] : parsed->artifacts)
        keys.push_back(platform);
    // Sorted by key, with the empty platform first. The app keys come from the file names:
    // `_aarch64.dmg` gives macos-arm64-app and `_x64-setup.exe` gives windows-x86_64-app.
    EXPECT_EQ(keys, (std::vector<std::string>{"", "linux-x86_64", "macos-arm64-app",
                                              "windows-x86_64-app"}));
    // Written in that order too.
    EXPECT_LT(text.find("\"linux-x86_64\""), text.find("\"macos-arm64-app\""));
    EXPECT_LT(text.find("\"macos-arm64-app\""), text.find("\"windows-x86_64-app\""));
    const auto& dmg = parsed->artifacts.at("macos-arm64-app");
    EXPECT_EQ(dmg.url, kMirror + "node/Loomvale-LLM_0.1.39_aarch64.dmg");
    EXPECT_EQ(dmg.bytes, 70000u);
    // Run inside the folder, so the bare file name is enough. sha256sum prints the 64 hex digits
    // first and the name after them, hence the cut below.
    const ChildResult sum = tool("/usr/bin/sha256sum", {"Loomvale-LLM_0.1.39_aarch64.dmg"}, out);
    ASSERT_EQ(sum.exit_code, 0);
    EXPECT_EQ(sum.out.substr(0, 64), dmg.sha256);

    // Signed with the test release key, which this test build trusts.
    write(dir.path / "release.key", std::string(velnor::testing::kTestReleaseSeedHex) + "\n");
    const ChildResult signed_ =
        release({"sign", (dir.path / "release.key").string(), manifest.string()}, dir);
    ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
    // No warning with this key, unlike the freshly made key in
    // SignWarnsAboutAnotherKeyAndRefusesWhatNodesWouldRefuse.
    EXPECT_EQ(signed_.err, "");
    const fs::path sig = out / "manifest.json.sig";
    EXPECT_EQ(signed_.out, sig.string() + "\n");
    const std::string sig_text = read(sig);
    // An Ed25519 signature is 64 bytes: 128 hex digits, plus a newline.
    ASSERT_EQ(sig_text.size(), 129u);

    // openssl, knowing nothing of this program, agrees.
    const std::string pub_der_hex =
        "302a300506032b6570032100" + std::string(velnor::testing::kTestReleaseKeyHex);
    // openssl is told to read a DER public key, so the raw key needs the DER prefix in front. The
    // signature must be raw bytes as well, so its hex is decoded without the newline.
    auto der = velnor::crypto::hex_decode(pub_der_hex);
    auto raw_sig = velnor::crypto::hex_decode(sig_text.substr(0, 128));
    ASSERT_TRUE(der && raw_sig);
    write(dir.path / "pub.der", *der);
    write(dir.path / "sig.bin", *raw_sig);
    // `-rawin` hands openssl the manifest itself and not a digest of it, because Ed25519 signs the
    // whole message.
    const ChildResult openssl =
        tool("/usr/bin/openssl",
             {"pkeyutl", "-verify", "-pubin", "-inkey", "pub.der", "-keyform", "DER", "-rawin",
              "-in", manifest.string(), "-sigfile", "sig.bin"},
             dir.path);
    EXPECT_EQ(openssl.exit_code, 0) << openssl.out << openssl.err;

    // With no signature path and no key given, `verify` uses the `.sig` file beside the manifest
    // and the key built into the program.
    const ChildResult ok = release({"verify", manifest.string()}, dir);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "ok 0.1.39 (4 artifacts)\n");

    // One byte of the manifest, one digit of the signature, another key.
    std::string changed = text;
    // Turns the first 0.1.39 into 1.1.39. The length and the JSON syntax stay intact, so the
    // signature is what must catch the change.
    changed[changed.find("0.1.39")] = '1';
    write(dir.path / "changed.json", changed);
    std::string bad_sig = sig_text;
    // Swaps one hex digit for another, so the text still decodes to 64 bytes and fails as a wrong
    // signature, not as a malformed one.
    bad_sig[10] = bad_sig[10] == '0' ? '1' : '0';
    write(dir.path / "bad.sig", bad_sig);
    const ChildResult other = release({"keygen", (dir.path / "other.key").string()}, dir);
    ASSERT_EQ(other.exit_code, 0);
    const std::string other_key = other.out.substr(0, 64);
    // The words after `release`, and the message before error_line quotes it.
    struct Tamper {
        std::vector<std::string> words;
        std::string error;
    };
    // The first three reach the signature check and fail there with one common message. The key
    // `unset` and a signature file that does not exist are reported as problems of their own.
    const std::vector<Tamper> tampers = {
        {{"verify", (dir.path / "changed.json").string(), sig.string()},
         "manifest signature does not verify"},
        {{"verify", manifest.string(), (dir.path / "bad.sig").string()},
         "manifest signature does not verify"},
        {{"verify", manifest.string(), "--key", other_key}, "manifest signature does not verify"},
        {{"verify", manifest.string(), "--key", "unset"},
         "the release key is not set in this build"},
        {{"verify", manifest.string(), (dir.path / "none.sig").string()},
         (dir.path / "none.sig").string() + ": No such file or directory (os error 2)"},
    };
    for (const Tamper& t : tampers) {
        const ChildResult r = release(t.words, dir);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, error_line(t.error));
    }
    // The words after MANIFEST: the last signature path wins, --key takes
    // the word after it.
    const ChildResult later =
        release({"verify", manifest.string(), (dir.path / "bad.sig").string(), sig.string()}, dir);
    // bad.sig was refused above when it stood alone, so success here shows that the second path
    // replaced it.
    EXPECT_EQ(later.exit_code, 0) << later.err;
}

TEST(ReleaseCommand, ManifestRefusals) {
    TempDir dir;
    // Only an older version is present, so 0.1.39 passes the version check and fails for want of
    // artifacts.
    write(dir.path / "a" / "velnor-node-0.1.38-x.tar.gz", "old");
    struct Case {
        std::string version;
        std::string error;
    };
    const std::string a = (dir.path / "a").string();
    // Two of the bad versions contain a slash, one of them after a plus sign; both are refused for
    // their form before the folder's contents matter.
    const std::vector<Case> cases = {
        {"0.1", "bad version 0.1"},
        {"0.1.39/../../x", "bad version 0.1.39/../../x"},
        {"0.1.39+a/b", "bad version 0.1.39+a/b"},
        {"0.1.39", "no artifacts for 0.1.39 in " + a},
    };
    for (const Case& c : cases) {
        const ChildResult r = release({"manifest", c.version, a}, dir);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, error_line(c.error));
    }
    // One check after the loop covers the four cases, since they all use the same folder.
    EXPECT_FALSE(fs::exists(dir.path / "a" / "manifest.json"));
}

TEST(ReleaseCommand, SignWarnsAboutAnotherKeyAndRefusesWhatNodesWouldRefuse) {
    TempDir dir;
    write(dir.path / "out" / "velnor-node-0.1.39-p.tar.gz", "x");
    ASSERT_EQ(release({"manifest", "0.1.39", (dir.path / "out").string()}, dir).exit_code, 0);
    const fs::path manifest = dir.path / "out" / "manifest.json";
    ASSERT_EQ(release({"keygen", (dir.path / "own.key").string()}, dir).exit_code, 0);
    const ChildResult warned =
        release({"sign", (dir.path / "own.key").string(), manifest.string()}, dir);
    // Signing with a key other than the built-in one only warns: the exit code is 0 and the
    // signature is written.
    EXPECT_EQ(warned.exit_code, 0);
    EXPECT_TRUE(warned.err.starts_with("warning: this key (")) << warned.err;
    // The warning also names the built-in public key, so the two can be compared.
    EXPECT_NE(warned.err.find(std::string(velnor::testing::kTestReleaseKeyHex)), std::string::npos);
    EXPECT_TRUE(fs::exists(manifest.string() + ".sig"));

    // An artifact off the mirror: no signature is written.
    const fs::path off = dir.path / "off.json";
    // Written by hand, because the `manifest` command puts mirror addresses in. The digest has its
    // 64 digits and the size is set, so the address is what gets refused.
    write(
        off,
        R"({"version":"0.1.39","artifacts":{"p":{"url":"https://elsewhere.invalid/downloads/node/x","sha256":")" +
            std::string(64, 'a') + R"(","bytes":1}}})");
    const ChildResult refused =
        release({"sign", (dir.path / "own.key").string(), off.string()}, dir);
    EXPECT_EQ(refused.exit_code, 1);
    // Only the end is compared, which leaves room for the warning about own.key ahead of the
    // error.
    EXPECT_TRUE(refused.err.ends_with(error_line("artifact p is not on our mirror")));
    EXPECT_FALSE(fs::exists(off.string() + ".sig"));
}

TEST(ReleaseCommand, ShardsSignsWithTheBuiltInKeyOnly) {
    TempDir dir;
    const fs::path model = dir.path / "a.gguf";
    fs::copy_file(fs::path(VELNOR_NODE_FIXTURES) / "gguf" / "align64.gguf", model);
    // No newline at the end this time; the key file is accepted either way.
    write(dir.path / "release.key", std::string(velnor::testing::kTestReleaseSeedHex));
    ASSERT_EQ(release({"keygen", (dir.path / "own.key").string()}, dir).exit_code, 0);

    const ChildResult other =
        release({"shards", (dir.path / "own.key").string(), model.string()}, dir);
    // Stricter than `sign`: another key is an error here, and no index is left behind.
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_NE(other.err.find("is not the release key built into this node"), std::string::npos);
    EXPECT_FALSE(fs::exists(model.string() + ".shards.json"));

    // The first model exists and the second does not. Models are handled in order, so a.gguf is
    // finished and reported before b.gguf fails the run with exit code 1, and its index and
    // signature stay on disk.
    const ChildResult r = release({"shards", (dir.path / "release.key").string(), model.string(),
                                   (dir.path / "b.gguf").string()},
                                  dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.starts_with(model.string() + ".shards.json (")) << r.out;
    EXPECT_TRUE(r.err.starts_with("Error: \"" + (dir.path / "b.gguf").string() + ": "));
    const std::string index = read(model.string() + ".shards.json");
    const std::string signature = read(model.string() + ".shards.json.sig");
    EXPECT_EQ(signature.size(), 129u);
    // The signature covers the index file's exact bytes and is checked by the same function as a
    // manifest's, against the test release key.
    EXPECT_TRUE(velnor::protocol::verify_manifest_signature(index, signature,
                                                            velnor::testing::kTestReleaseKeyHex));
    // The index holds the bare file name, without the folder.
    EXPECT_NE(index.find("\"file\":\"a.gguf\""), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / "b.gguf.shards.json"));
}
