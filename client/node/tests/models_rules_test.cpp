// The model store's decisions as plain functions: source classes and order,
// answer verdicts and explanations, back-off, the error texts, the path
// rules that keep names inside the models folder, the verification cache's
// text and trust rule, the disk budget and the reserve choice.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pool/models/attempt_rules.hpp"
#include "pool/models/disk_budget.hpp"
#include "pool/models/fetch_error.hpp"
#include "pool/models/paths.hpp"
#include "pool/models/shortage.hpp"
#include "pool/models/sources.hpp"
#include "pool/models/verified.hpp"

namespace velnor::node::pool::models {
namespace {

const SourceHosts kHosts{"models.example.org", ".bucket.example.net"};

// Source choice looks at the URLs, so the name and the size of 1 are fillers and the digest stays
// unset.
protocol::ModelFile file_with_urls(std::vector<std::string> urls) {
    protocol::ModelFile f;
    f.name = "a.gguf";
    f.bytes = 1;
    f.urls = std::move(urls);
    return f;
}

// The class hangs on the host alone, compared as plain text: no lower-casing and no stripping of
// the port. Whatever is not recognised, even an empty text, falls to Upstream, so a malformed URL
// can't pass for one of the own sources.
TEST(ModelSources, ClassOfAUrl) {
    struct Case {
        std::string url;
        SourceClass expected;
    };
    const Case cases[] = {
        {"https://models.example.org/models/a.gguf", SourceClass::Mirror},
        {"http://models.example.org/a", SourceClass::Mirror},
        {"https://Models.example.org/a", SourceClass::Upstream},      // case counts
        {"https://models.example.org:443/a", SourceClass::Upstream},  // the port stays in the host
        {"https://velnor.bucket.example.net/models/a", SourceClass::MirrorBucket},
        {"https://.bucket.example.net/a", SourceClass::MirrorBucket},  // the suffix alone
        {"https://bucket.example.net/a", SourceClass::Upstream},
        {"https://hub.example.com/models.example.org/a", SourceClass::Upstream},
        {"models.example.org/a", SourceClass::Upstream},  // no "://"
        {"", SourceClass::Upstream},
        {"x://y://models.example.org/a", SourceClass::Upstream},  // cut at the second "://"
        {"x://models.example.org://z", SourceClass::Mirror},
    };
    for (const Case& c : cases)
        EXPECT_EQ(source_class(c.url, kHosts), c.expected) << c.url;
    // The labels are compared letter for letter, so renaming one is a visible change and not just
    // a matter of taste.
    EXPECT_EQ(source_label(SourceClass::Mirror), "mirror");
    EXPECT_EQ(source_label(SourceClass::MirrorBucket), "mirror-bucket");
    EXPECT_EQ(source_label(SourceClass::Upstream), "upstream");
}

// The result is ordered by class, mirror first, then bucket, then upstream. Within a class the
// catalog's order stays, so up1 remains ahead of up2 although both moved behind the own hosts.
TEST(ModelSources, OrderAndOwnSourcesOnly) {
    const auto f = file_with_urls({"https://up1.example.com/a", "https://x.bucket.example.net/a",
                                   "https://models.example.org/a", "https://up2.example.com/a"});
    EXPECT_EQ(
        usable_sources(f, false, kHosts),
        (std::vector<std::string>{"https://models.example.org/a", "https://x.bucket.example.net/a",
                                  "https://up1.example.com/a", "https://up2.example.com/a"}));
    // With the flag set just the Mirror class is left; the bucket is dropped together with the
    // upstreams.
    EXPECT_EQ(usable_sources(f, true, kHosts),
              (std::vector<std::string>{"https://models.example.org/a"}));
    // A file without a mirror URL then yields an empty list. There is no fall back to the other
    // sources, and callers have to cope with having nothing to try.
    const auto foreign =
        file_with_urls({"https://x.bucket.example.net/a", "https://up1.example.com/a"});
    EXPECT_TRUE(usable_sources(foreign, true, kHosts).empty());
}

// Checks the shape of the built-in hosts and not their values, so the test holds for whatever
// names a build carries.
TEST(ModelSources, TheBuildsHostsNameTheBuiltInSources) {
    const SourceHosts hosts = build_source_hosts();
    EXPECT_FALSE(hosts.mirror_host.empty());
    // Without the leading dot, a suffix such as "bucket.example.net" would also match the
    // unrelated host "otherbucket.example.net".
    EXPECT_TRUE(hosts.bucket_suffix.starts_with("."));
    EXPECT_EQ(source_class("https://" + hosts.mirror_host + "/models/x.gguf", hosts),
              SourceClass::Mirror);
}

// An explanation is given where the answer seems to come from something between the node and the
// source. None means that the status alone has to decide, which is what judge_answer then does.
TEST(ModelSources, ExplanationsOfAnswers) {
    struct Case {
        std::uint16_t status;
        std::string content_type;
        std::string server;
        std::optional<std::string> expected;
    };
    // 403, 451 and 407 are explained whatever the other headers say. An HTML page is explained on
    // 200, 206, 502 and 503, but on the last two a server name containing "cloudflare" cancels it,
    // since such a page can come from the source's own front. 404 and 429 keep their plain meaning
    // even with HTML.
    const Case cases[] = {
        {403, "", "", "HTTP 403: refused by the network or the source"},
        {403, "text/html", "nginx", "HTTP 403: refused by the network or the source"},
        {451, "application/json", "", "HTTP 451: refused by the network or the source"},
        {407, "", "", "HTTP 407: the network proxy wants credentials"},
        {200, "text/html; charset=utf-8", "",
         "HTTP 200 with an HTML page instead of the model file"},
        {206, "text/html", "", "HTTP 206 with an HTML page instead of the model file"},
        {206, "application/octet-stream", "", std::nullopt},
        {200, "text/htm", "", std::nullopt},
        {502, "text/html", "", "HTTP 502 with an HTML page from an unnamed server"},
        {503, "text/html", "squid/5.7", "HTTP 503 with an HTML page from squid/5.7"},
        {502, "text/html", "cloudflare", std::nullopt},
        {502, "text/html", "my-cloudflare-edge", std::nullopt},
        {502, "application/octet-stream", "", std::nullopt},
        {404, "text/html", "", std::nullopt},
        {429, "text/html", "", std::nullopt},
    };
    // The three inputs are printed on failure because many rows share a status.
    for (const Case& c : cases) {
        EXPECT_EQ(explain_http_answer(c.status, c.content_type, c.server), c.expected)
            << c.status << " " << c.content_type << " " << c.server;
    }
}

// Of the error kinds listed here tls alone counts as a certificate failure; a new kind has to be
// added to the loop to be covered.
TEST(ModelSources, CertificateFailuresAndErrorChains) {
    using net::HttpErrorKind;
    EXPECT_TRUE(is_certificate_failure(HttpErrorKind::tls));
    for (const HttpErrorKind other : {HttpErrorKind::connect, HttpErrorKind::timeout,
                                      HttpErrorKind::transport, HttpErrorKind::too_large})
        EXPECT_FALSE(is_certificate_failure(other)) << static_cast<int>(other);

    // The chain runs from the outermost error to its cause, and the texts are joined with ": " in
    // that order.
    const std::vector<std::string> chain = {"error sending request for url (https://x/a)",
                                            "client error (Connect)", "invalid peer certificate"};
    EXPECT_EQ(error_chain_text(chain),
              "error sending request for url (https://x/a): client error (Connect): invalid peer "
              "certificate");
    // No errors give an empty text, without a stray separator.
    EXPECT_EQ(error_chain_text({}), "");
}

// No verdict means that the body may be used. Otherwise an explained answer is Blocked and carries
// the explanation as its text; of the rest, 429 and the 5xx codes are tried again at the same
// source, and other codes move on to the next one.
TEST(ModelDownloadRules, VerdictOnAnAnswer) {
    struct Case {
        unsigned status;
        std::string content_type;
        std::string server;
        std::optional<AttemptFailure> expected;
    };
    // Codes without a known phrase are still sorted by their range: 599 is a Retry and 499 a
    // NextSource. The 502 rows show the explanation at work: with "cloudflare" as the server it is
    // an ordinary Retry, with no server name and an HTML page it is Blocked.
    const Case cases[] = {
        {200, "application/octet-stream", "", std::nullopt},
        {206, "", "", std::nullopt},
        {404, "", "", AttemptFailure{FailureKind::NextSource, "HTTP 404 Not Found"}},
        {416, "", "", AttemptFailure{FailureKind::NextSource, "HTTP 416 Range Not Satisfiable"}},
        {301, "", "", AttemptFailure{FailureKind::NextSource, "HTTP 301 Moved Permanently"}},
        {503, "text/plain", "", AttemptFailure{FailureKind::Retry, "HTTP 503 Service Unavailable"}},
        {500, "", "", AttemptFailure{FailureKind::Retry, "HTTP 500 Internal Server Error"}},
        {429, "", "", AttemptFailure{FailureKind::Retry, "HTTP 429 Too Many Requests"}},
        {599, "", "", AttemptFailure{FailureKind::Retry, "HTTP 599 <unknown status code>"}},
        {499, "", "", AttemptFailure{FailureKind::NextSource, "HTTP 499 <unknown status code>"}},
        {502, "text/html", "cloudflare",
         AttemptFailure{FailureKind::Retry, "HTTP 502 Bad Gateway"}},
        {403, "", "",
         AttemptFailure{FailureKind::Blocked, "HTTP 403: refused by the network or the source"}},
        {451, "", "",
         AttemptFailure{FailureKind::Blocked, "HTTP 451: refused by the network or the source"}},
        {407, "", "",
         AttemptFailure{FailureKind::Blocked, "HTTP 407: the network proxy wants credentials"}},
        {200, "text/html", "",
         AttemptFailure{FailureKind::Blocked,
                        "HTTP 200 with an HTML page instead of the model file"}},
        {502, "text/html", "",
         AttemptFailure{FailureKind::Blocked, "HTTP 502 with an HTML page from an unnamed server"}},
    };
    // AttemptFailure is compared whole, so both the kind and the exact text have to match.
    for (const Case& c : cases) {
        EXPECT_EQ(judge_answer(c.status, c.content_type, c.server), c.expected) << c.status;
    }
}

TEST(ModelDownloadRules, RequestsWithoutAnswer) {
    using net::HttpErrorKind;
    // Each row needs just the error kind, its text and the expected verdict, as the text has to
    // come back unchanged.
    const struct {
        HttpErrorKind kind;
        std::string text;
        FailureKind verdict;
    } cases[] = {
        {HttpErrorKind::tls, "error sending request for url (https://m/a): SSL certificate problem",
         FailureKind::Blocked},
        // The kind decides, not words that the address or the library's
        // account happen to hold.
        {HttpErrorKind::tls, "error sending request for url (https://m/a): public key mismatch",
         FailureKind::Blocked},
        {HttpErrorKind::connect,
         "error sending request for url (http://m/certificate.gguf): Connection refused",
         FailureKind::Retry},
        {HttpErrorKind::connect, "Could not resolve host: certificate.example", FailureKind::Retry},
        {HttpErrorKind::timeout, "operation timed out", FailureKind::Retry},
        {HttpErrorKind::transport, "SSL routines::wrong version number", FailureKind::Retry},
    };
    // Matching on words would go wrong both ways: "certificate.gguf" in an address would block a
    // source that merely refused the connection, and "public key mismatch" holds no such word
    // although its kind is tls.
    for (const auto& c : cases) {
        EXPECT_EQ(judge_request_failure(c.kind, c.text), (AttemptFailure{c.verdict, c.text}))
            << c.text;
    }
}

// Three small rules that the download leans on: how a header is read, whether a body may be
// appended to the part file, and how much of a part file counts.
TEST(ModelDownloadRules, HeaderValuesBodyStartAndPartBytes) {
    // Values are lower-cased, which lets the checks for "text/html" compare plainly.
    EXPECT_EQ(header_text("Text/HTML; Charset=UTF-8"), "text/html; charset=utf-8");
    EXPECT_EQ(header_text("a\tb"), "a\tb");
    // A byte outside ASCII or a NUL empties the whole value, not just that character; a tab is
    // allowed. The judging rules then see the same as for a header that was not sent.
    EXPECT_EQ(header_text("caf\xc3\xa9"), "");
    // The length is given because a string built from the bare literal would end at the NUL and
    // test just "a".
    EXPECT_EQ(header_text(std::string("a\0b", 3)), "");

    // Appending is right only if the server honoured the range and there was something to
    // continue. Adding a full body behind 10 bytes already on disk would spoil the file.
    EXPECT_TRUE(body_continues_part(206, 10));
    EXPECT_FALSE(body_continues_part(206, 0));   // 206 without a range: like 200
    EXPECT_FALSE(body_continues_part(200, 10));  // 200 to a range: from byte 0

    // A part of exactly the full size is kept whole, as it may just lack its final check. A longer
    // one can't be a beginning of the file, so the download starts from byte 0.
    EXPECT_EQ(usable_part_bytes(std::nullopt, 100), 0u);
    EXPECT_EQ(usable_part_bytes(40, 100), 40u);
    EXPECT_EQ(usable_part_bytes(100, 100), 100u);
    EXPECT_EQ(usable_part_bytes(101, 100), 0u);  // one byte too long counts as empty
}

// The wait is 2 to the power of the attempt, capped at 60 seconds: attempt 5 waits 32, attempt 6
// would wait 64 and gets 60.
TEST(ModelDownloadRules, BackOffSequence) {
    std::vector<std::uint64_t> waits;
    for (std::uint32_t attempt = 1; attempt <= 9; ++attempt)
        waits.push_back(backoff_secs(attempt));
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{2, 4, 8, 16, 32, 60, 60, 60, 60}));
    // The cap has to hold before the power is computed, since shifting by more than the width of
    // the integer is undefined.
    EXPECT_EQ(backoff_secs(std::numeric_limits<std::uint32_t>::max()), 60u);
}

// These texts reach people, so they are fixed word for word, each with the file's name in front
// except for plain I/O errors.
TEST(ModelFetchError, DisplayTexts) {
    EXPECT_EQ(display(ModelFetchError{ModelFetchError::Io{platform::io_error_from_errno(2)}}),
              "io: No such file or directory (os error 2)");
    EXPECT_EQ(
        display(ModelFetchError{ModelFetchError::NoSourceLeft{"a.gguf", "HTTP 404 Not Found"}}),
        "a.gguf: no source left to try (HTTP 404 Not Found)");
    EXPECT_EQ(display(ModelFetchError{ModelFetchError::SourceBlocked{
                  "a.gguf", "HTTP 403: refused by the network or the source"}}),
              "a.gguf: model source blocked by this network (HTTP 403: refused by the network or "
              "the source)");
    // Sizes are shown with one decimal: 12.34 becomes 12.3, and 3.0 keeps its zero.
    EXPECT_EQ(display(ModelFetchError{ModelFetchError::DiskShort{"a.gguf", 12.34, "/m/x", 3.0}}),
              "a.gguf: need 12.3 GiB free on /m/x, have 3.0 GiB");
}

// A plain name is a single path component. Just the exact names "." and ".." are special, so "..a"
// and "a.." pass.
TEST(ModelPaths, NamesThatStayInTheirFolder) {
    for (const char* ok : {"a.gguf", "qwen3-8b", "..a", "a..", "x.part", "sha256-00"})
        EXPECT_TRUE(is_plain_name(ok)) << ok;
    // Backslash and colon are refused on every platform, as on Windows they separate folders or
    // name a drive. The list holds std::string because a C string would lose what follows the NUL
    // and turn the last case into the valid name "a".
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."),
                                   std::string("a/b"), std::string("a\\b"), std::string("c:x"),
                                   std::string("a:b"), std::string("/a"), std::string("a\0b", 3)})
        EXPECT_FALSE(is_plain_name(bad)) << bad;
}

// Paths are compared component by component after "." and ".." are resolved, and the folder does
// not lie inside itself. The paths need not exist.
TEST(ModelPaths, InsideByComponentsNotText) {
    struct Case {
        std::string folder;
        std::string path;
        bool inside;
    };
    // "/s/models/a/../../etc/passwd" resolves to "/s/etc/passwd" and is outside although its text
    // begins with the folder, while "/s/models/../models/a" comes back in. A relative path is not
    // inside an absolute folder.
    const Case cases[] = {
        {"/s/models", "/s/models/a/x.gguf", true},
        {"/s/models", "/s/models/a", true},
        {"/s/models/", "/s/models/a", true},
        {"/s/models", "/s/models//a/x", true},
        {"/s/models", "/s/models", false},
        {"/s/models", "/s/models/", false},
        {"/s/models", "/s/models-old/a/x", false},  // a text prefix, not a component
        {"/s/models", "/s/modelsx", false},
        {"/s/models", "/s/models/a/../../etc/passwd", false},
        {"/s/models", "/s/models/../models/a", true},
        {"/s/models", "/s/models/..", false},
        {"/s/models/a", "/s/models/a/../b/x", false},
        {"/s/models", "s/models/a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_inside(c.folder, c.path), c.inside) << c.folder << " " << c.path;
}

// Valid UTF-8 passes unchanged, so the text can go into logs and JSON; the replacement loses the
// original byte, so such a text can't be used to open the file again.
TEST(ModelPaths, PathTextReplacesBytesThatAreNotUtf8) {
    EXPECT_EQ(path_text("/a/b\xc3\xa9"), "/a/b\xc3\xa9");
    // The literals are split because a hex escape takes every hex digit that follows, and "b" is
    // one. The three bytes expected are U+FFFD in UTF-8.
    EXPECT_EQ(path_text("/a/\xff"
                        "b"),
              "/a/\xef\xbf\xbd"
              "b");
}

// Fixes the layout on disk: member order, two-space indent and no newline at the end.
TEST(VerifiedCache, TextFormAndReading) {
    VerifiedMap cache;
    cache["/m/a/x.gguf"] = VerifiedEntry{5, 1700000000, std::string(64, 'a'), 1700000100};
    EXPECT_EQ(verified_cache_text(cache),
              "{\n"
              "  \"/m/a/x.gguf\": {\n"
              "    \"size\": 5,\n"
              "    \"mtime\": 1700000000,\n"
              "    \"sha256\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "    \"checked_at\": 1700000100\n"
                  "  }\n"
                  "}");
    // Reading back what was written has to give an equal map, or each restart would drop checks
    // already paid for.
    EXPECT_EQ(parse_verified_cache(verified_cache_text(cache)), cache);

    // checked_at may be missing; unknown members are ignored.
    auto read =
        parse_verified_cache(R"({"/m/x": {"sha256": "ab", "mtime": 2, "size": 1, "note": [1]}})");
    // Stops here on a failed parse, since the next line reads through the optional.
    ASSERT_TRUE(read);
    // A missing checked_at reads as 0, which the trust rule takes as never checked, so such a file
    // is hashed again instead of being believed.
    EXPECT_EQ(read->at("/m/x"), (VerifiedEntry{1, 2, "ab", 0}));
    EXPECT_EQ(parse_verified_cache("{}"), VerifiedMap{});

    // One bad entry refuses the whole text, even beside a good one as in the last case; no
    // half-read map comes out. Negative and fractional sizes and a digest that is no string are
    // bad too.
    for (const char* bad :
         {"", "not json", "[]", R"({"/m/x": 1})", R"({"/m/x": {"size": 1, "sha256": "ab"}})",
          R"({"/m/x": {"size": -1, "mtime": 2, "sha256": "ab"}})",
          R"({"/m/x": {"size": 1.5, "mtime": 2, "sha256": "ab"}})",
          R"({"/m/x": {"size": 1, "mtime": 2, "sha256": 7}})",
          R"({"/m/ok": {"size": 1, "mtime": 2, "sha256": "ab"}, "/m/x": {}})"})
        EXPECT_FALSE(parse_verified_cache(bad)) << bad;
}

// The setting is a number of days turned into seconds: "3" gives 3 * 86400 = 259200. Unset or
// unreadable text gives 7 days, 604800.
TEST(VerifiedCache, ReverifyInterval) {
    EXPECT_EQ(reverify_interval_from(std::nullopt), 604800u);
    EXPECT_EQ(reverify_interval_from("3"), 259200u);
    EXPECT_EQ(reverify_interval_from("+3"), 259200u);
    EXPECT_EQ(reverify_interval_from("0"), 0u);
    // Parsing is strict: no spaces, no fraction, no hex, and at most one plus sign with digits
    // after it.
    for (const char* bad : {"-3", "3.5", " 3", "3 ", "three", "", "+", "++3", "0x3"})
        EXPECT_EQ(reverify_interval_from(std::string(bad)), 604800u) << bad;
    // The largest 64-bit number of days parses, and its seconds stop at the maximum instead of
    // wrapping to a short interval. One more no longer parses and gives the default.
    EXPECT_EQ(reverify_interval_from("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(reverify_interval_from("18446744073709551616"), 604800u);
}

// A cached check spares the hashing only while size, time, digest and age all agree; one
// difference is enough to lose it.
TEST(VerifiedCache, TrustRule) {
    const std::string sha(64, 'c');
    // The shared entry: 100 bytes, modified at 5000, checked at 1000. Each case changes one thing
    // against it.
    const VerifiedEntry e{100, 5000, sha, 1000};
    const std::uint64_t week = 604800;
    struct Case {
        const char* what;
        VerifiedEntry entry;
        std::uint64_t size, mtime;
        std::string sha;
        std::uint64_t now, interval;
        bool trusted;
    };
    // The age must be below the interval: 604800 seconds is too old, 604799 is not, and interval 0
    // trusts nothing because even age 0 is not below it. A check dated after now counts as age 0;
    // a plain unsigned subtraction of 1000 from 10 would wrap to a huge age.
    const Case cases[] = {
        {"all match", e, 100, 5000, sha, 2000, week, true},
        {"grown", e, 101, 5000, sha, 2000, week, false},
        {"touched", e, 100, 5001, sha, 2000, week, false},
        {"other digest", e, 100, 5000, std::string(64, 'd'), 2000, week, false},
        {"never checked", VerifiedEntry{100, 5000, sha, 0}, 100, 5000, sha, 2000, week, false},
        {"exactly the interval old", e, 100, 5000, sha, 1000 + week, week, false},
        {"one second younger", e, 100, 5000, sha, 1000 + week - 1, week, true},
        {"checked in the future", e, 100, 5000, sha, 10, week, true},
        {"interval 0", e, 100, 5000, sha, 1000, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_trusted(c.entry, c.size, c.mtime, c.sha, c.now, c.interval), c.trusted)
            << c.what;
}

// The margin is a tenth of the volume, held between 20 and 50 GB: 300 GB gives 30, 1000 GB would
// give 100 and gets 50.
TEST(DiskBudget, MarginNeedAndBudget) {
    EXPECT_EQ(disk_margin(100'000'000'000), 20'000'000'000u);
    EXPECT_EQ(disk_margin(300'000'000'000), 30'000'000'000u);
    EXPECT_EQ(disk_margin(1'000'000'000'000), 50'000'000'000u);
    EXPECT_EQ(disk_margin(0), 20'000'000'000u);

    // The need is the file, a fiftieth of it rounded down, and 2 GiB on top. 10 GiB / 50 is
    // 214748364.8, hence the odd number.
    const std::uint64_t ten_gib = 10ull << 30;
    EXPECT_EQ(need_of(ten_gib), ten_gib + 214'748'364 + 2'147'483'648);
    EXPECT_EQ(need_of(0), 2'147'483'648u);
    // The sum saturates; wrapping would make an absurd size look as if it needed little room.
    EXPECT_EQ(need_of(UINT64_MAX), UINT64_MAX);

    struct Case {
        const char* what;
        VolumeSpace space;
        std::uint64_t on_disk, pct, max_gb, budget;
    };
    // 50 GB free of 300 GB, so the margin is 30 GB. With 30 GB of models on disk the room is 50 +
    // 30 - 30 = 50 GB, since the models' own bytes count as available to the store.
    const VolumeSpace v{50'000'000'000, 300'000'000'000};
    // A limit can lower the room but not raise it: 90 percent would be 270 GB and still gives 50.
    // Less than the margin gives 0 and not a wrapped number: 5 + 10 - 20. In the last row 199 /
    // 100 * 50 is 50, where multiplying first would give 99.
    const Case cases[] = {
        {"no limits", v, 30'000'000'000, 0, 0, 50'000'000'000},
        {"percentage", v, 30'000'000'000, 10, 0, 30'000'000'000},
        {"gigabytes", v, 30'000'000'000, 0, 40, 40'000'000'000},
        {"percentage wins", v, 30'000'000'000, 10, 45, 30'000'000'000},
        {"limit above the room", v, 30'000'000'000, 90, 0, 50'000'000'000},
        {"below the margin", VolumeSpace{5'000'000'000, 100'000'000'000}, 10'000'000'000, 0, 0, 0},
        {"gigabytes saturate", v, 0, 0, UINT64_MAX, 20'000'000'000},
        {"total / 100 comes first", VolumeSpace{100'000'000'000, 199}, 0, 50, 0, 50},
    };
    for (const Case& c : cases)
        EXPECT_EQ(budget_from(c.space, c.on_disk, c.pct, c.max_gb), c.budget) << c.what;
}

// 0 stands for no limit in both settings, and clearing the gigabytes with no value gives the same
// 0. The percentage is capped at 90 on the way in.
TEST(DiskBudget, LimitsAreClamped) {
    StoreLimits limits;
    set_disk_pct_limit(limits, 95);
    EXPECT_EQ(disk_pct_limit(limits), 90u);
    set_disk_pct_limit(limits, 0);
    EXPECT_EQ(disk_pct_limit(limits), 0u);
    set_max_disk_gb(limits, 40);
    EXPECT_EQ(max_disk_gb_limit(limits), 40u);
    set_max_disk_gb(limits, std::nullopt);
    EXPECT_EQ(max_disk_gb_limit(limits), 0u);

    // Creating the limits and the setter handed to the settings both go through the same cap, so
    // neither is a way around it.
    const auto made = make_store_limits(200, 7);
    EXPECT_EQ(disk_pct_limit(*made), 90u);
    EXPECT_EQ(max_disk_gb_limit(*made), 7u);
    disk_pct_setter(made)(95);
    EXPECT_EQ(disk_pct_limit(*made), 90u);
}

// The volume is the deepest mount point that contains the path, again by components.
TEST(DiskBudget, VolumeChoiceAndLabels) {
    using platform::DiskInfo;
    // The sizes serve as tags that tell the entries apart. "/dat" is there to catch a text
    // comparison, and "/data" appears twice because one place can be mounted over.
    const std::vector<DiskInfo> disks = {
        {"/", 1, 1}, {"/data", 2, 2}, {"/data/models", 3, 3}, {"/dat", 4, 4}, {"/data", 5, 5}};
    EXPECT_EQ(disk_holding(disks, "/data/models/x")->total_bytes, 3u);
    EXPECT_EQ(disk_holding(disks, "/data/modelsx/y")->total_bytes, 5u);  // later of equals
    // "/datax" is not below "/data", so the root volume holds it.
    EXPECT_EQ(disk_holding(disks, "/datax")->total_bytes, 1u);
    EXPECT_EQ(disk_holding(disks, "/")->total_bytes, 1u);
    // Without a mount that contains the path there is no answer, not a guess at the first disk.
    EXPECT_FALSE(disk_holding({{"/data", 1, 1}}, "/home/x"));
    EXPECT_FALSE(disk_holding({}, "/home/x"));

    // A separator at the end is dropped except where it is the whole label, an empty mount reads
    // as "/", and labels stop at 64 characters: the slash and 63 more.
    EXPECT_EQ(label_of_mount("D:\\"), "D:");
    EXPECT_EQ(label_of_mount("/"), "/");
    EXPECT_EQ(label_of_mount("/mnt/data/"), "/mnt/data");
    EXPECT_EQ(label_of_mount(""), "/");
    EXPECT_EQ(label_of_mount("/" + std::string(80, 'x')), "/" + std::string(63, 'x'));
}

// The reserve is the one other model that may stay when the unused ones are removed. Folder "k" is
// the kept one and can't be its own reserve.
TEST(Eviction, ReserveChoice) {
    using S = ScannedModel;
    struct Case {
        const char* what;
        std::vector<S> scan;
        std::optional<std::uint64_t> budget;
        std::optional<std::string> reserve;
    };
    // Candidates must be complete and not empty. With a budget, the candidate and the kept folder
    // together may reach it but not pass it: 20 + 6 is over 25, 20 + 5 is exactly 25 and fits.
    const Case cases[] = {
        {"equal sizes: the later wins; partial never",
         {S{"a", 10, false}, S{"b", 20, true}, S{"c", 10, false}, S{"k", 5, false}},
         std::nullopt,
         "c"},
        {"the largest",
         {S{"a", 30, false}, S{"b", 20, false}, S{"k", 5, false}},
         std::nullopt,
         "a"},
        {"must fit beside the kept one",
         {S{"a", 6, false}, S{"b", 5, false}, S{"k", 20, false}},
         25,
         "b"},
        {"nothing fits", {S{"a", 6, false}, S{"k", 20, false}}, 25, std::nullopt},
        {"empty folders never", {S{"a", 0, false}, S{"k", 1, false}}, std::nullopt, std::nullopt},
        {"no kept folder on disk", {S{"a", 6, false}}, 6, "a"},
        {"only the kept one", {S{"k", 6, false}}, std::nullopt, std::nullopt},
    };
    // The function answers with an index into the scan; it is turned into the id so that a failure
    // names the folder.
    for (const Case& c : cases) {
        auto i = choose_reserve(c.scan, "k", c.budget);
        std::optional<std::string> got;
        if (i)
            got = c.scan[*i].id;
        EXPECT_EQ(got, c.reserve) << c.what;
    }
}

}  // namespace
}  // namespace velnor::node::pool::models
