// The shard indexes of a whole model from the loopback mirror: all files or
// none, which sources count as the mirror, the signature text's forms, and
// which refusals are logged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pool/roles/shard_index_fetch.hpp"
#include "roles_fetch_support.hpp"

namespace velnor::node::pool::roles {
namespace {

using models::testing::run_async;
using namespace pool::testing;
namespace fs = std::filesystem;

// The log is searched for this text and the next one, so each must match the logged message
// exactly. Both contain "shard index", which is why a zero from `index_lines()` rules out either
// warning.
constexpr std::string_view kSignatureWarning =
    "A shard index fails its signature; using the whole file";
constexpr std::string_view kOtherFileWarning =
    "A shard index names another file; using the whole file";

// Each test damages what the mirror serves, then reads the result, the request log and the
// captured log lines. `fetch` returns only once the coroutine has given its result, so the counts
// can be read straight after it.
struct ShardIndexFetchTest : MirrorTest {
    std::optional<std::vector<ShardedFile>> fetch(protocol::ModelSpec model) {
        return run_async(fetch_shard_index(std::move(model), source()));
    }
    // Parses the served JSON directly, so the expected value does not pass through the fetch under
    // test.
    seed::ShardIndex index_of(const std::string& name) {
        auto index = seed::read_shard_index(index_json(name));
        EXPECT_TRUE(index);
        return *index;
    }
    // Log lines about shard indexes at warn level or any other.
    std::size_t index_lines() const { return logs.count("shard index"); }
};

TEST_F(ShardIndexFetchTest, EveryFileGivesItsMirrorUrlAndIndexInOrder) {
    protocol::ModelFile a = publish("a.gguf", pool::testing::gguf_model(2, 1));
    protocol::ModelFile b = publish("b.gguf", pool::testing::gguf_model(3, 2));
    // A source elsewhere comes first in the catalog; only the mirror's counts.
    a.urls.insert(a.urls.begin(), "http://127.0.0.1:1/models/a.gguf");
    // The order of the files in the model sets the order of the results, checked below by
    // position.
    const auto got = fetch(model_of("m", {a, b}));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].first, server->url("/models/a.gguf"));
    EXPECT_EQ((*got)[0].second, index_of("a.gguf"));
    EXPECT_EQ((*got)[1].first, server->url("/models/b.gguf"));
    EXPECT_EQ((*got)[1].second, index_of("b.gguf"));
    // One request at a time: each index before its signature, files in order.
    EXPECT_EQ(server->requests(),
              (std::vector<std::string>{"GET /models/a.gguf.shards.json range=-",
                                        "GET /models/a.gguf.shards.json.sig range=-",
                                        "GET /models/b.gguf.shards.json range=-",
                                        "GET /models/b.gguf.shards.json.sig range=-"}));
    EXPECT_EQ(index_lines(), 0u);
}

// An empty list is a success and differs from no value: a caller can tell "nothing to fetch" from
// "no index to be had".
TEST_F(ShardIndexFetchTest, AModelWithoutFilesGivesAnEmptyList) {
    const auto got = fetch(model_of("empty", {}));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ShardIndexFetchTest, ASecondFileThatFailsDropsTheFirst) {
    const protocol::ModelFile a = publish("a.gguf", pool::testing::gguf_model(2, 1));
    const std::string b_bytes = pool::testing::gguf_model(2, 2);
    // The second file's signature fails, its index names another file, or
    // its index is missing: nothing for the whole model.
    const std::vector<std::function<void()>> spoil = {
        [&] { put_index("b.gguf", index_json("b.gguf"), std::string(128, '0')); },
        [&] {
            seed::ShardIndex index = *seed::read_shard_index(index_json("b.gguf"));
            index.file = "a.gguf";
            put_index("b.gguf", seed::write_shard_index(index));
        },
        [&] { fs::remove(served / "models" / "b.gguf.shards.json"); },
    };
    // Publishing `b` again at the start of each round undoes the damage of the round before, so
    // each case fails for its own reason alone. The spoiling step must therefore come after the
    // publish.
    for (std::size_t i = 0; i < spoil.size(); ++i) {
        SCOPED_TRACE(i);
        const protocol::ModelFile b = publish("b.gguf", b_bytes);
        spoil[i]();
        // The server's counts run on across rounds, so the check is on the difference. One more
        // request for the first file's index shows that the fetch got as far as `a` and was not
        // refused beforehand.
        const std::size_t asked = server->count("/models/a.gguf.shards.json");
        EXPECT_FALSE(fetch(model_of("m", {a, b})));
        EXPECT_EQ(server->count("/models/a.gguf.shards.json"), asked + 1);
    }
    // The first file still fetches by itself, so the refusals above came from `b`.
    ASSERT_TRUE(fetch(model_of("m", {a})));
}

TEST_F(ShardIndexFetchTest, A404ForEitherDocumentGivesNothingWithoutAWarning) {
    for (const char* missing : {".shards.json.sig", ".shards.json"}) {
        SCOPED_TRACE(missing);
        const protocol::ModelFile a = publish("a.gguf", pool::testing::gguf_model(2, 1));
        fs::remove(served / "models" / ("a.gguf" + std::string(missing)));
        EXPECT_FALSE(fetch(model_of("m", {a})));
    }
    // The signature is not asked for when the index is missing.
    EXPECT_EQ(server->count("/models/a.gguf.shards.json.sig"), 1u);
    EXPECT_EQ(index_lines(), 0u);
}

TEST_F(ShardIndexFetchTest, WithoutAMirrorUrlNothingIsAskedForAnyFile) {
    const protocol::ModelFile a = publish("a.gguf", pool::testing::gguf_model(2, 1));
    const protocol::ModelFile c = publish("c.gguf", pool::testing::gguf_model(2, 3));
    // Carries the scheme, host and port the sources below are built from. For the last one,
    // `substr(4)` drops "http" and leaves "://" and the rest, so putting "https" in front changes
    // the scheme only.
    const std::string base = server->url("");
    // Sources that only look like the mirror: the prefix is compared byte
    // for byte.
    for (const std::string& url : {std::string("http://upstream.example/models/b.gguf"),
                                   base + "/MODELS/b.gguf", base + "/models-old/b.gguf",
                                   base + "/b.gguf", "https" + base.substr(4) + "/models/b.gguf"}) {
        SCOPED_TRACE(url);
        // Copying `a` leaves just the name and the source different, so the source is what decides
        // the refusal.
        protocol::ModelFile b = a;
        b.name = "b.gguf";
        b.urls = {url};
        const std::size_t before = server->requests().size();
        // With the unusable source first, not even the index of `a` may be requested, although the
        // mirror has it.
        EXPECT_FALSE(fetch(model_of("m", {b, a})));
        EXPECT_EQ(server->requests().size(), before);
        // Behind a file that has its index, none for a later file either.
        EXPECT_FALSE(fetch(model_of("m", {a, b, c})));
        // `c` has an index on the mirror, so zero requests show that the fetch stopped at `b`
        // instead of going on and dropping the result later.
        EXPECT_EQ(index_requests("c.gguf"), 0u);
    }
    EXPECT_EQ(index_lines(), 0u);
}

TEST_F(ShardIndexFetchTest, TheSignatureTextMayCarryWhiteSpaceButNotOneDigitMoreOrLess) {
    const protocol::ModelFile a = publish("a.gguf", pool::testing::gguf_model(2, 1));
    const std::string json = index_json("a.gguf");
    // An Ed25519 signature is 64 bytes, hence 128 hex digits. Cutting the text there leaves the
    // bare digits, to which each case adds its own ending.
    const std::string hex = seed::sign_shard_index(release_secret, json).substr(0, 128);
    ASSERT_EQ(hex.size(), 128u);
    struct Case {
        std::string signature;
        bool kept;
        std::string error;
    };
    // A wrong digit count, 127 or 129, is refused while decoding. The last case keeps 128 valid
    // digits but changes the final one ('0' becomes '1', any other becomes '0'), so it decodes and
    // fails only at verification.
    const std::vector<Case> cases = {
        {hex + "\n", true, ""},
        {hex, true, ""},
        {" \t" + hex + "\r\n\n", true, ""},
        {hex.substr(0, 127), false, "bad signature encoding"},
        {hex + "0", false, "bad signature encoding"},
        {hex.substr(0, 127) + (hex[127] == '0' ? "1" : "0"), false,
         "manifest signature does not verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        put_index("a.gguf", json, c.signature);
        // Warnings pile up over the cases, so each case compares with the count taken just before
        // its own fetch.
        const std::size_t before = logs.count(std::string(kSignatureWarning));
        const auto got = fetch(model_of("m", {a}));
        EXPECT_EQ(got.has_value(), c.kept);
        const auto warned = logs.with(std::string(kSignatureWarning));
        if (c.kept) {
            EXPECT_EQ(warned.size(), before);
            continue;
        }
        ASSERT_EQ(warned.size(), before + 1);
        EXPECT_NE(warned.back().find(c.error), std::string::npos) << warned.back();
        EXPECT_NE(warned.back().find("a.gguf"), std::string::npos) << warned.back();
        EXPECT_NE(warned.back().find("velnor_node::pool::session"), std::string::npos)
            << warned.back();
    }
    // A signature by another key fails the same way.
    crypto::Ed25519Seed other = release_secret;
    // Flipping one bit of the seed gives a different key pair. The document and the form of the
    // signature stay valid, so the key alone causes the refusal.
    other[0] ^= 1;
    put_index("a.gguf", json, seed::sign_shard_index(other, json));
    EXPECT_FALSE(fetch(model_of("m", {a})));
    EXPECT_NE(
        logs.with(std::string(kSignatureWarning)).back().find("manifest signature does not verify"),
        std::string::npos);
}

TEST_F(ShardIndexFetchTest, ASignedIndexOfAnotherFileOrSizeIsRefusedWithAWarning) {
    const protocol::ModelFile a = publish("a.gguf", pool::testing::gguf_model(2, 1));
    const seed::ShardIndex good = index_of("a.gguf");
    seed::ShardIndex renamed = good;
    renamed.file = "other.gguf";
    seed::ShardIndex resized = good;
    resized.bytes = good.bytes + 1;
    // Each copy differs from the good index in one field, so the name and the size are shown to be
    // checked separately.
    for (const seed::ShardIndex& index : {renamed, resized}) {
        SCOPED_TRACE(index.file + " " + std::to_string(index.bytes));
        put_index("a.gguf", seed::write_shard_index(index));
        const std::size_t before = logs.count(std::string(kOtherFileWarning));
        EXPECT_FALSE(fetch(model_of("m", {a})));
        const auto warned = logs.with(std::string(kOtherFileWarning));
        ASSERT_EQ(warned.size(), before + 1);
        EXPECT_NE(warned.back().find("a.gguf"), std::string::npos) << warned.back();
    }
    // None of the refusals above came from the signature: these documents verify, and it is their
    // content that does not match the catalog's file.
    EXPECT_EQ(logs.count(std::string(kSignatureWarning)), 0u);
}

TEST_F(ShardIndexFetchTest, ASignedDocumentThatIsNoIndexGivesNothingSilently) {
    const protocol::ModelFile a = publish("a.gguf", pool::testing::gguf_model(2, 1));
    // Each text is well-formed JSON, but none reads as an index: an object with only a file name,
    // an array, a bare string, and an entry without the `t` field.
    for (const std::string& json :
         {std::string(R"({"file":"a.gguf"})"), std::string("[1,2,3]"), std::string("\"a.gguf\""),
          std::string(
              R"({"file":"a.gguf","bytes":10,"tensors":[{"h":"00","o":0,"n":0,"s":""}]})")}) {
        SCOPED_TRACE(json);
        put_index("a.gguf", json);
        EXPECT_FALSE(fetch(model_of("m", {a})));
    }
    // Neither warning may appear here, unlike for an index that parses but names another file or
    // size.
    EXPECT_EQ(index_lines(), 0u);
}

}  // namespace
}  // namespace velnor::node::pool::roles
