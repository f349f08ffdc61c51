// The self-update's decisions: minisign signatures (our own signer's and the
// minisign tool's), the updater's settings and addresses, the update
// description, the signed version, the jitter, the turn steps, and the
// install of a package into a folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/minisign.hpp"
#include "core/self_update.hpp"
#include "core/update_package.hpp"
#include "update_test_support.hpp"

namespace velnor::tray {
namespace {

namespace fs = std::filesystem;
using testing::make_package;
using testing::PackageEntry;
using testing::TestSigner;
using velnor::testing::TempDir;

const fs::path kFixtures = VELNOR_TRAY_FIXTURES;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// ---- minisign ----------------------------------------------------------------------

TEST(Minisign, ReadsWhatTheMinisignToolWrites) {
    const fs::path dir = kFixtures / "minisign";
    // The setting is the base64 form of the whole key file, comment line included. Its 152
    // characters stand for 112 to 114 bytes.
    const std::string setting = crypto::base64_encode(read_text(dir / "key.pub"));
    EXPECT_EQ(setting.size(), 152u);
    const auto key = parse_minisign_key_setting(setting);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key_id_text(key->key_id), "A1A7580F8AD6CC82");
    const std::string message = read_text(dir / "package.bin");
    // The two files sign the same message in minisign's two ways: the legacy form signs the bytes
    // themselves, the prehashed form signs their BLAKE2b hash. The parser has to tell them apart,
    // since verification depends on the algorithm it reports.
    for (const char* file : {"prehashed.minisig", "legacy.minisig"}) {
        const auto sig = parse_minisign_signature(read_text(dir / file));
        ASSERT_TRUE(sig) << file << ": " << sig.error();
        EXPECT_EQ(sig->algorithm, std::string_view(file) == "legacy.minisig"
                                      ? MinisignAlgorithm::ed25519
                                      : MinisignAlgorithm::ed25519_blake2b);
        EXPECT_TRUE(verify_minisign(*key, *sig, message)) << file;
        // One appended byte must break both forms.
        EXPECT_FALSE(verify_minisign(*key, *sig, message + "x")) << file;
        EXPECT_EQ(trusted_comment_version(sig->trusted_comment), "0.1.39") << file;
    }
}

TEST(Minisign, EveryAlteredPartIsRefused) {
    TestSigner signer;
    const auto key = parse_minisign_key_setting(signer.key_setting());
    ASSERT_TRUE(key) << key.error();
    const std::string message = "package bytes";
    // Both signature forms go through the same alterations. Each one is made on a copy or on a
    // fresh signature, so sig stays valid and every refusal comes from a single change.
    for (bool prehashed : {true, false}) {
        const std::string good = signer.sign(message, "version:1.0.0", prehashed);
        auto sig = parse_minisign_signature(good);
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_TRUE(verify_minisign(*key, *sig, message));

        // Another message.
        auto e = verify_minisign(*key, *sig, "package bytez");
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), "the package signature does not match the package");

        // A trusted comment changed after signing.
        auto changed = *sig;
        // The signature over the package still matches here. Only minisign's second signature,
        // which covers the first one together with the trusted comment, can reveal the change, and
        // so the error differs from the one above.
        changed.trusted_comment = "version:9.0.0";
        e = verify_minisign(*key, changed, message);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), "the trusted comment of the package signature is not signed");

        // Signed by another key: refused by its id before anything else.
        TestSigner other;
        auto foreign = parse_minisign_signature(other.sign(message, "version:1.0.0", prehashed));
        ASSERT_TRUE(foreign);
        e = verify_minisign(*key, *foreign, message);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), "the package is signed by another key (key id " +
                                 key_id_text(other.key_id()) + ", expected " +
                                 key_id_text(signer.key_id()) + ")");
        // ... and another key under this key's id.
        foreign->key_id = signer.key_id();
        // With the id made to match, the id comparison lets it through and the refusal has to come
        // from the signature check itself. An id is only a label and proves nothing about the key.
        EXPECT_FALSE(verify_minisign(*key, *foreign, message));

        // The algorithm flipped between "Ed" and "ED".
        auto flipped = *sig;
        // The form is part of what must match: a signature made over the hash cannot verify over
        // the plain bytes, nor the other way round.
        flipped.algorithm =
            prehashed ? MinisignAlgorithm::ed25519 : MinisignAlgorithm::ed25519_blake2b;
        EXPECT_FALSE(verify_minisign(*key, flipped, message));
    }
}

TEST(Minisign, MalformedFilesAreRefused) {
    TestSigner signer;
    const std::string good = signer.sign("m", "version:1.0.0");
    // Every line end is doubled into "\r\n" to show that a signature file saved with such line
    // ends is still read.
    const std::string crlf = [&] {
        std::string out;
        for (char c : good)
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    }();
    EXPECT_TRUE(parse_minisign_signature(crlf));
    EXPECT_TRUE(parse_minisign_signature(good.substr(0, good.size() - 1)));  // no last line end

    // Each text breaks one rule of the four-line form: no lines, too few lines, a line too many,
    // or a first line without the untrusted comment prefix. The last two keep the lines and damage
    // the signature blob.
    const std::string bad[] = {
        "",
        "untrusted comment: x\n",
        good + "extra line\n",
        "trusted comment: x\n" + good.substr(good.find('\n') + 1),
        // An unknown algorithm.
        [&] {
            std::string s = good;
            const std::size_t at = s.find('\n') + 1;
            // The second line is decoded, its first byte replaced and the result encoded again, so
            // the base64 and the length stay right and only the algorithm mark is wrong.
            auto blob = *crypto::base64_decode(s.substr(at, s.find('\n', at) - at));
            blob[0] = 'X';
            return s.replace(at, s.find('\n', at) - at, crypto::base64_encode(blob));
        }(),
        // A cut signature line.
        [&] {
            std::string s = good;
            const std::size_t at = s.find('\n') + 1;
            // Four base64 characters carry three bytes, so the rest keeps a length that base64
            // allows, but the blob is too short and has lost its start.
            return s.erase(at, 4);
        }(),
    };
    for (const auto& text : bad) {
        const auto sig = parse_minisign_signature(text);
        ASSERT_FALSE(sig) << text;
        // Only the common beginning is compared, because the reason after it differs from text to
        // text.
        EXPECT_TRUE(sig.error().starts_with("the package signature is not a minisign signature: "))
            << sig.error();
    }

    // Key settings.
    EXPECT_EQ(parse_minisign_key_setting("unset").error(), "no update public key is set");
    EXPECT_EQ(parse_minisign_key_setting("UNSET").error(), "no update public key is set");
    EXPECT_EQ(parse_minisign_key_setting("not base64!").error(),
              "the update public key is not base64 text");
    // Valid base64 is not enough: the decoded text must also have the form of a key file.
    EXPECT_FALSE(parse_minisign_key_setting(crypto::base64_encode("just text")));
    // The key line alone (not the whole file) is not the setting's form.
    const std::string file = signer.public_key_file();
    // The key line holds a 2-byte algorithm mark, an 8-byte key id and a 32-byte key. These 42
    // bytes make exactly 56 base64 characters.
    const std::string line = file.substr(file.find('\n') + 1, 56);
    EXPECT_TRUE(parse_minisign_key_line(line));
    EXPECT_FALSE(parse_minisign_key_setting(line));
}

// ---- The updater's settings and the description -------------------------------------

TEST(SelfUpdateRules, UpdateAddresses) {
    struct Case {
        const char* url;
        bool loopback_http;
        bool ok;
    } cases[] = {
        {"https://dl.example/downloads/updates/linux-x86_64.json", false, true},
        {"HTTPS://dl.example/x", false, true},
        {"http://dl.example/x", false, false},
        {"http://dl.example/x", true, false},
        {"http://127.0.0.1:8080/x", false, false},
        {"http://127.0.0.1:8080/x", true, true},
        {"http://127.1.2.3/x", true, true},
        {"http://localhost:9/x", true, true},
        {"http://[::1]:9/x", true, true},
        {"http://128.0.0.1/x", true, false},
        {"http://127.0.0.1.example/x", true, false},
        {"http://127.0.0.1@dl.example/x", true, false},
        {"ftp://127.0.0.1/x", true, false},
        {"file:///etc/passwd", true, false},
        {"dl.example/x", false, false},
        {"https:///x", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_update_address(c.url, c.loopback_http).has_value(), c.ok) << c.url;
}

TEST(SelfUpdateRules, UpdaterConfigFromTheContext) {
    TestSigner signer;
    const auto context =
        app_context("0.1.38", "https://dl.example/downloads/updates/{{target}}-{{arch}}.json",
                    signer.key_setting());
    // The second argument is the permission for loopback http, off here. The placeholders are
    // filled from the context, giving linux and x86_64.
    const auto config = make_updater_config(context, false);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->address, "https://dl.example/downloads/updates/linux-x86_64.json");
    EXPECT_EQ(config->current_version, "0.1.38");
    EXPECT_EQ(config->key.key_id, signer.key_id());

    EXPECT_EQ(
        make_updater_config(app_context("0.1.38", "https://dl.example/{{target}}", "unset"), false)
            .error(),
        "no update public key is set");
    // The address is checked after its placeholders are filled in, which is why the message names
    // /linux. The same address passes below once loopback http is allowed.
    EXPECT_EQ(
        make_updater_config(
            app_context("0.1.38", "http://127.0.0.1:1/{{target}}", signer.key_setting()), false)
            .error(),
        "the update address http://127.0.0.1:1/linux does not use https");
    EXPECT_TRUE(make_updater_config(
        app_context("0.1.38", "http://127.0.0.1:1/{{target}}", signer.key_setting()), true));
}

TEST(SelfUpdateRules, OfferedUpdates) {
    TestSigner signer;
    UpdaterConfig config;
    config.current_version = "0.1.38";
    config.key = *parse_minisign_key_setting(signer.key_setting());
    // This signs the text "p", which is no real package. That is enough here, because
    // offered_update only has to parse the signature; verify_package later compares it with the
    // package bytes.
    const std::string sig = crypto::base64_encode(signer.sign("p", "version:0.1.39"));
    // An empty signature argument selects the valid one, so a case names only the part it wants to
    // spoil. The notes member shows that unknown members do no harm.
    auto body = [&](std::string version, std::string url = "https://dl.example/p.tar.gz",
                    std::string signature = "") {
        return R"({"version": ")" + version + R"(", "url": ")" + url + R"(", "signature": ")" +
               (signature.empty() ? sig : signature) + R"(", "notes": "ignored"})";
    };

    auto newer = offered_update(config, body("0.1.39"));
    ASSERT_TRUE(newer) << newer.error();
    // The result has two layers: the outer one is an error or a success, and the inner one is
    // empty when a valid description offers nothing newer.
    ASSERT_TRUE(newer->has_value());
    EXPECT_EQ((*newer)->version, "0.1.39");
    EXPECT_EQ((*newer)->url, "https://dl.example/p.tar.gz");
    EXPECT_EQ((*newer)->signature.trusted_comment, "version:0.1.39");

    // Versions are compared as numbers and not for mere difference, so an older offer is never
    // taken. A leading v is accepted, which makes v0.1.38 equal to the current version.
    for (const char* same_or_older : {"0.1.38", "0.1.37", "0.0.99", "v0.1.38"}) {
        auto none = offered_update(config, body(same_or_older));
        ASSERT_TRUE(none) << same_or_older << ": " << none.error();
        EXPECT_FALSE(none->has_value()) << same_or_older;
    }
    // Nothing newer is not an error even with an address that would be one.
    EXPECT_TRUE(offered_update(config, body("0.1.38", "http://dl.example/p")));

    // An empty error means that only the refusal is checked, since the exact text comes from the
    // JSON or signature parser. The last row is good base64 around something that is no minisign
    // signature.
    struct Bad {
        std::string body;
        std::string error;
    } bad[] = {
        {"not json", ""},
        {"[1]", "the update description is not a JSON object"},
        {R"({"url": "https://x/p", "signature": "AA=="})",
         "the update description has no text `version`"},
        {R"({"version": "0.2.0", "url": 5, "signature": "AA=="})",
         "the update description has no text `url`"},
        {R"({"version": "0.2.0", "url": "https://x/p"})",
         "the update description has no text `signature`"},
        {body("0.2.0", "https://x/p", "%%%"),
         "the update description's signature is not base64 text"},
        {body("latest"), "the offered version latest is not a version"},
        {body("0.2.0", "http://dl.example/p.tar.gz"),
         "the update address http://dl.example/p.tar.gz does not use https"},
        {body("0.2.0", "https://x/p", crypto::base64_encode("no signature")), ""},
    };
    for (const Bad& b : bad) {
        auto r = offered_update(config, b.body);
        ASSERT_FALSE(r) << b.body;
        if (!b.error.empty()) {
            EXPECT_EQ(r.error(), b.error);
        }
    }
    // The parser's own reason follows this beginning, so the rest is left open.
    EXPECT_TRUE(offered_update(config, "not json")
                    .error()
                    .starts_with("the update description is not JSON: "));
}

TEST(SelfUpdateRules, TheSignedVersionMustBeTheOfferedOne) {
    // The comment is split at spaces and tabs, and one whole part must start with "version:". So
    // myversion:1.2.3 does not count, and two versions give none at all, because neither could be
    // preferred.
    EXPECT_EQ(trusted_comment_version("version:1.2.3"), "1.2.3");
    EXPECT_EQ(trusted_comment_version("timestamp:1\tfile:a.tar.gz\tversion:1.2.3"), "1.2.3");
    EXPECT_EQ(trusted_comment_version("  version:1.2.3  file:x "), "1.2.3");
    EXPECT_EQ(trusted_comment_version("timestamp:1 file:a"), std::nullopt);
    EXPECT_EQ(trusted_comment_version("version:1.2.3 version:1.2.4"), std::nullopt);
    EXPECT_EQ(trusted_comment_version("myversion:1.2.3"), std::nullopt);

    TestSigner signer;
    UpdaterConfig config;
    config.current_version = "0.1.38";
    config.key = *parse_minisign_key_setting(signer.key_setting());
    const std::string package = "the package";
    // The offered version stays 0.1.39 while the signed comment varies. The signature itself is
    // genuine each time, so a refusal for the unchanged package can only come from the comparison
    // of versions.
    auto update_signed_as = [&](std::string comment) {
        return Update{"0.1.39", "https://x/p",
                      *parse_minisign_signature(signer.sign(package, comment))};
    };
    EXPECT_TRUE(verify_package(config, update_signed_as("version:0.1.39"), package));
    // An older release's signed package offered under a newer version.
    EXPECT_EQ(verify_package(config, update_signed_as("version:0.1.30"), package).error(),
              "the package is signed as version 0.1.30, not 0.1.39");
    EXPECT_EQ(verify_package(config, update_signed_as("file:p.tar.gz"), package).error(),
              "the package signature names no version");
    // The signature is checked before the version.
    EXPECT_EQ(verify_package(config, update_signed_as("version:0.1.30"), "other").error(),
              "the package signature does not match the package");
}

// ---- Jitter, turns, reports --------------------------------------------------------------

TEST(SelfUpdateRules, Jitter) {
    using namespace std::chrono;
    // Builds a time from whole seconds and a remainder in nanoseconds, so that each case can set
    // the two apart.
    const auto at = [](std::int64_t secs, std::int64_t nanos) {
        return system_clock::time_point(
            duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
    };
    // The seed is the first argument times 2654435761, combined by exclusive or with the
    // nanoseconds within the second. With 1 and no nanoseconds only the factor is left.
    EXPECT_EQ(update_jitter_seed(1, at(1700000000, 0)), 2654435761ULL);
    // A first argument of 0 removes the product and leaves the nanoseconds alone. The whole
    // seconds play no part, however large they are.
    EXPECT_EQ(update_jitter_seed(0, at(1700000000, 123456789)), 123456789ULL);
    EXPECT_EQ(update_jitter_seed(4242, at(5, 999)), (4242ULL * 2654435761ULL) ^ 999ULL);
    // Before 1970 the nanoseconds count as 0.
    EXPECT_EQ(update_jitter_seed(7, at(-5, 500)), 7ULL * 2654435761ULL);
    // Wraps on 64 bits.
    EXPECT_EQ(update_jitter_seed(0xFFFFFFFFFFFFFFFFULL, at(0, 0)),
              0xFFFFFFFFFFFFFFFFULL * 2654435761ULL);

    // The seed is reduced to its remainder, by 240 for the loop and by 1200 for the wait without a
    // turn, so the limit itself wraps to 0 and is never reached.
    EXPECT_EQ(loop_jitter(239), 239u);
    EXPECT_EQ(loop_jitter(240), 0u);
    EXPECT_EQ(no_turn_wait(1199), 1199u);
    EXPECT_EQ(no_turn_wait(1200), 0u);
    // Seeds from ordinary process ids and from both ends of the nanosecond range must stay below
    // the two limits as well.
    for (std::uint64_t pid : {1ULL, 4242ULL, 4194304ULL}) {
        for (std::int64_t n : {0LL, 1LL, 999999999LL, 123456789LL}) {
            const std::uint64_t r = update_jitter_seed(pid, at(1700000000, n));
            EXPECT_LT(loop_jitter(r), 240u);
            EXPECT_LT(no_turn_wait(r), 1200u);
        }
    }
}

TEST(SelfUpdateRules, TurnSteps) {
    using K = TurnStep::Kind;
    // Any status from 200 to 299 grants the turn, and every other answer, 300 included, means
    // asking again. A refused connection means no node is there to ask, so the install goes ahead
    // after a wait. A failed exchange is different: the node may still be running, so it is asked
    // again and the reason goes into the message.
    struct Case {
        TurnAnswer answer;
        K kind;
        std::string message;
        std::uint64_t wait;
    } cases[] = {
        {turn::Answered{200}, K::install, "Update 0.2.0: the node gave this machine its turn", 0},
        {turn::Answered{299}, K::install, "Update 0.2.0: the node gave this machine its turn", 0},
        {turn::Answered{503}, K::ask_again, "Update 0.2.0: waiting for its turn", 0},
        {turn::Answered{400}, K::ask_again, "Update 0.2.0: waiting for its turn", 0},
        {turn::Answered{300}, K::ask_again, "Update 0.2.0: waiting for its turn", 0},
        {turn::Refused{}, K::install_without_turn,
         "Update 0.2.0: the node is not running; restarting in 1199s", 1199},
        {turn::Failed{"Connection closed"}, K::ask_again,
         "Update 0.2.0: no answer from the node (Connection closed); asking again", 0},
    };
    for (const Case& c : cases) {
        // The seed 2399 leaves 1199 after division by 1200, the longest wait there is. It must
        // show up in the refused case only; the others report 0.
        const TurnStep step = turn_step("0.2.0", c.answer, 2399);
        EXPECT_EQ(step.kind, c.kind) << c.message;
        EXPECT_EQ(step.message, c.message);
        EXPECT_EQ(step.wait_seconds, c.wait) << c.message;
    }
}

TEST(SelfUpdateRules, RequestBodiesAndTexts) {
    // The bodies are compared as exact text, so the members come in alphabetical order without
    // spaces. A missing version is written as null and not left out, and quotes inside an error
    // state are escaped.
    EXPECT_EQ(update_report_body("up_to_date", std::string("0.1.38")),
              R"({"latest":"0.1.38","state":"up_to_date"})");
    EXPECT_EQ(update_report_body(error_state("bad \"thing\""), std::nullopt),
              R"({"latest":null,"state":"error: bad \"thing\""})");
    EXPECT_EQ(turn_request_body("0.2.0"), R"({"version":"0.2.0"})");
    EXPECT_EQ(found_message("0.2.0"), "Update 0.2.0 found; downloading and checking its signature");
    EXPECT_EQ(installed_message("0.2.0"),
              "Update 0.2.0 installed; stopping the node and restarting");
    EXPECT_EQ(check_failed_message("x"), "Update check failed: x");
}

// ---- Installing a package --------------------------------------------------------------

struct InstallFolder {
    // Must stay declared before targets, whose initialiser reads dir.path; members are built in
    // the order of their declaration.
    TempDir dir;
    InstallTargets targets{dir.path / "velnor", dir.path / "velnor-node"};
    InstallFolder() {
        write_text(targets.app, "old app");
        write_text(targets.node, "old node");
    }
    // Lists everything in the folder, so a temporary or backup file left behind shows up as an
    // extra name. Sorting is needed because directory_iterator gives no fixed order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(UpdatePackage, ReplacesBothProgramsAndLeavesNothingBeside) {
    InstallFolder in;
    // An entry may carry a leading "./", as tar writes it when packing a folder. The node's 300000
    // bytes span many tar blocks, so a copy that stops after the first piece would be noticed.
    const std::string package =
        make_package({{"velnor", "new app"}, {"./velnor-node", std::string(300000, 'n')}});
    const auto done = install_update_package(package, in.targets);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_text(in.targets.app), "new app");
    EXPECT_EQ(read_text(in.targets.node), std::string(300000, 'n'));
    for (const auto& p : {in.targets.app, in.targets.node}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask drops the file type bits. Both programs must end up executable, although
        // write_text created the old files without that right.
        EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
    }
    EXPECT_EQ(in.names(), (std::vector<std::string>{"velnor", "velnor-node"}));
}

TEST(UpdatePackage, AnyFaultLeavesTheFolderAsItWas) {
    // The package must hold exactly the two programs, each once and as a regular file at the top
    // level. A link or folder under an allowed name is refused like a stranger, and so is a path
    // through bin/ or ../. Rows with an empty error cannot be read as an archive: plain text, and
    // a real package cut to its first 40 bytes.
    struct Case {
        std::string package;
        std::string error;
    } cases[] = {
        {make_package({{"velnor", "a"}}), "the update package holds no velnor-node"},
        {make_package({{"velnor-node", "n"}}), "the update package holds no velnor"},
        {make_package({{"velnor", "a"}, {"velnor-node", "n"}, {"extra", "x"}}),
         "the update package holds an unexpected entry extra"},
        {make_package({{"bin/velnor", "a"}, {"velnor-node", "n"}}),
         "the update package holds an unexpected entry bin/velnor"},
        {make_package({{"../velnor", "a"}, {"velnor-node", "n"}}),
         "the update package holds an unexpected entry ../velnor"},
        {make_package({{"velnor", "", AE_IFLNK, "/bin/sh"}, {"velnor-node", "n"}}),
         "the update package holds an unexpected entry velnor"},
        {make_package({{"velnor", "", AE_IFDIR}, {"velnor-node", "n"}}),
         "the update package holds an unexpected entry velnor/"},
        {make_package({{"velnor", "a"}, {"velnor", "b"}, {"velnor-node", "n"}}),
         "the update package holds velnor twice"},
        {"not an archive at all", ""},
        {make_package({{"velnor", "a"}, {"velnor-node", "n"}}).substr(0, 40), ""},
    };
    for (const Case& c : cases) {
        // Each case gets a new folder, so damage done by one cannot hide or cause a failure in the
        // next.
        InstallFolder in;
        const auto done = install_update_package(c.package, in.targets);
        ASSERT_FALSE(done) << c.error;
        if (!c.error.empty()) {
            EXPECT_EQ(done.error(), c.error);
        } else {
            EXPECT_TRUE(done.error().starts_with("the update package cannot be read: "))
                << done.error();
        }
        // Some packages go wrong only after a good entry has been read, so nothing may be replaced
        // until the whole package has been accepted. The list of names also rules out half-written
        // files beside the programs.
        EXPECT_EQ(read_text(in.targets.app), "old app") << c.error;
        EXPECT_EQ(read_text(in.targets.node), "old node") << c.error;
        EXPECT_EQ(in.names(), (std::vector<std::string>{"velnor", "velnor-node"})) << c.error;
    }
}

TEST(UpdatePackage, AFailedSecondRenamePutsTheOldNodeBack) {
    InstallFolder in;
    // The app's place is taken by a folder that is not empty: its rename fails.
    fs::remove(in.targets.app);
    // The faults above are found while reading the package; this one appears only when the
    // programs are being replaced, so the install has to undo work already done.
    fs::create_directories(in.targets.app / "inside");
    const auto done =
        install_update_package(make_package({{"velnor", "a"}, {"velnor-node", "n"}}), in.targets);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("cannot replace " + in.targets.app.string()))
        << done.error();
    // Old and new programs must not be mixed: if the app cannot be replaced, the node goes back to
    // its former content.
    EXPECT_EQ(read_text(in.targets.node), "old node");
    // The name velnor is the blocking folder here, and no saved copy of the node may remain next
    // to it.
    EXPECT_EQ(in.names(), (std::vector<std::string>{"velnor", "velnor-node"}));
}

}  // namespace
}  // namespace velnor::tray
