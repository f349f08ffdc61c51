// The layer training job formats: the job record in its two shapes, shard
// lines, the training data file, the submit body and the packed adapter.
#include <zlib.h>

#include <gtest/gtest.h>

#include "coordinator/training_formats.hpp"
#include "protocol/crypto.hpp"
#include "protocol/json_read.hpp"

namespace velnor::node::coordinator {
namespace {

// A text that does not parse is reported but does not stop the test: the caller gets a default
// json::Value, so later checks still run.
json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// The whole gzip member inflated; none when it does not inflate cleanly.
std::optional<std::string> gunzip(const std::string& gz) {
    z_stream z{};
    // Window bits of 15 plus 16 make zlib accept a gzip wrapper only, so a bare deflate or zlib
    // stream is refused.
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buffer[4096];
    int rc;
    // Each pass offers the whole buffer again and appends just the part that was filled. The loop
    // goes on while zlib makes progress; the end of the stream or an error, such as cut-off input,
    // leaves it.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (rc == Z_OK);
    // Bytes left over after the first gzip member count as a failure too, so extra data behind a
    // valid member is noticed.
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? std::optional<std::string>(out) : std::nullopt;
}

TEST(TrainingFormats, ClaimAnswerShapes) {
    const LayerAssignment a1{"a1", 0, 3, 100, 20};
    struct Case {
        std::string answer;
        bool job;
    };
    // An object may carry extra members, but an array must have exactly five elements. The
    // rejected answers cover a missing member, -1, 3.0 and "3" as numbers, a repeated key, a
    // numeric id, and an "error" member even when it is null.
    const Case cases[] = {
        {R"({"assignment":{"assignment_id":"a1","layer_start":0,"layer_end":3,)"
         R"("data_shard_start":100,"data_shard_size":20,"extra":[1]}})",
         true},
        {R"({"assignment":["a1",0,3,100,20]})", true},
        {R"({"assignment":["a1",0,3,100,20,7]})", false},
        {R"({"assignment":["a1",0,3,100]})", false},
        {R"({"assignment":{"assignment_id":"a1","layer_start":0,)"
         R"("data_shard_start":100,"data_shard_size":20}})",
         false},
        {R"({"assignment":{"assignment_id":"a1","layer_start":-1,"layer_end":3,)"
         R"("data_shard_start":100,"data_shard_size":20}})",
         false},
        {R"({"assignment":{"assignment_id":"a1","layer_start":3.0,"layer_end":3,)"
         R"("data_shard_start":100,"data_shard_size":20}})",
         false},
        {R"({"assignment":{"assignment_id":"a1","layer_start":"3","layer_end":3,)"
         R"("data_shard_start":100,"data_shard_size":20}})",
         false},
        {R"({"assignment":{"assignment_id":"a1","layer_start":0,"layer_start":0,"layer_end":3,)"
         R"("data_shard_start":100,"data_shard_size":20}})",
         false},
        {R"({"assignment":{"assignment_id":1,"layer_start":0,"layer_end":3,)"
         R"("data_shard_start":100,"data_shard_size":20}})",
         false},
        {R"({"error":"none","assignment":["a1",0,3,100,20]})", false},
        {R"({"error":null,"assignment":["a1",0,3,100,20]})", false},
        {R"({"assignment":null})", false},
        {R"({})", false},
        {R"(["a1",0,3,100,20])", false},
    };
    for (const Case& c : cases) {
        auto job = read_claim_answer(parse(c.answer));
        EXPECT_EQ(job.has_value(), c.job) << c.answer;
        // A wrong refusal has already been reported above; this guard keeps an empty result from
        // being dereferenced.
        if (job && c.job) {
            EXPECT_EQ(*job, a1);
        }
    }
    // No relation between the values is enforced.
    auto odd = read_claim_answer(parse(R"({"assignment":["x",9,2,0,0]})"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, (LayerAssignment{"x", 9, 2, 0, 0}));
    // The last path part is the shard's size, not its end: start 1200 with size 50 gives 1200/50,
    // not 1200/1250.
    EXPECT_EQ(shard_route(1200, 50), "/api/v1/layer-training/shard/1200/50");
    EXPECT_EQ(claim_body("n1"), R"({"node_id":"n1"})");
}

TEST(TrainingFormats, ShardLinesBecomeDataFileLines) {
    // Nine lines go in and four come out. Dropped are the blank line, the plain text, the object
    // without a response, the array of three and the object with text behind it. Blanks around a
    // line, swapped members and a missing final line feed do no harm.
    const std::string shard =
        "{\"instruction\":\"a\",\"response\":\"b\",\"source\":\"x\"}\r\n"
        "   \r\n"
        "not json\n"
        "[\"c\\nd\",\"e/\\u00e9\\u0001\"]\n"
        "{\"instruction\":\"f\"}\n"
        "[\"g\",\"h\",\"i\"]\n"
        "  {\"response\":\"r\",\"instruction\":\"q\"}  \n"
        "{\"instruction\":\"z\",\"response\":\"y\"} trailing\n"
        "{\"instruction\":\"last\",\"response\":\"no line feed\"}";
    const auto examples = parse_shard_text(shard);
    ASSERT_EQ(examples.size(), 4u);
    EXPECT_EQ(examples[1], (TrainingExample{"c\nd", "e/\xc3\xa9\x01"}));
    // Written lines put the instruction first, leave the slash and UTF-8 text unescaped, escape
    // control characters again and end in a line feed, even the last one.
    EXPECT_EQ(training_data_text(examples),
              "{\"instruction\":\"a\",\"response\":\"b\"}\n"
              "{\"instruction\":\"c\\nd\",\"response\":\"e/\xc3\xa9\\u0001\"}\n"
              "{\"instruction\":\"q\",\"response\":\"r\"}\n"
              "{\"instruction\":\"last\",\"response\":\"no line feed\"}\n");
    // Control characters other than the named ones use lower-case hex digits.
    EXPECT_EQ(training_data_text({{"\x1f\t\b\f\r", "\"\\"}}),
              "{\"instruction\":\"\\u001f\\t\\b\\f\\r\",\"response\":\"\\\"\\\\\"}\n");
    EXPECT_TRUE(parse_shard_text("").empty());
    EXPECT_EQ(training_data_text({}), "");
    EXPECT_EQ(parse_shard_text("{\"instruction\":\"a\",\"response\":\"b\"}\n"),
              parse_shard_text("{\"instruction\":\"a\",\"response\":\"b\"}\r\n"));
}

TEST(TrainingFormats, SubmitBodyOrderAndLossWidening) {
    // Comparing the whole text pins the member order and the absence of blanks, which a comparison
    // of parsed values would miss.
    EXPECT_EQ(adapter_submit_body("QUJD", "a1", 1.5f, 12),
              R"({"adapter_base64":"QUJD","assignment_id":"a1","compressed":true,"loss":1.5,)"
              R"("steps":12})");
    // The loss is a float printed as a double: 0.1f widens to 0.10000000149011612, while 1.5f
    // above is exact in both. The comma in the pattern makes the whole number match.
    EXPECT_NE(adapter_submit_body("", "a1", 0.1f, 0).find(R"("loss":0.10000000149011612,)"),
              std::string::npos);
    // JSON has no NaN, so the member stays and its value becomes null.
    EXPECT_NE(adapter_submit_body("", "a1", std::numeric_limits<float>::quiet_NaN(), 0)
                  .find(R"("loss":null,)"),
              std::string::npos);
}

TEST(TrainingFormats, AdapterPackedAsGzipLevelOneOs255ThenBase64) {
    std::string adapter;
    for (int i = 0; i < 200000; ++i)
        adapter.push_back(static_cast<char>((i * 7) % 251));
    // The empty adapter checks that no input still gives a complete gzip member; the 200000 bytes
    // need many passes of the inflate buffer.
    for (const std::string& bytes : {adapter, std::string()}) {
        auto packed = pack_adapter(bytes);
        ASSERT_TRUE(packed);
        EXPECT_EQ(packed->base64.find_first_of("\r\n"), std::string::npos);
        auto gz = crypto::base64_decode(packed->base64);
        ASSERT_TRUE(gz);
        EXPECT_EQ(gz->size(), packed->compressed_size);
        // A gzip member has at least a 10-byte header and an 8-byte trailer. Stopping here also
        // keeps the header reads below within the data.
        ASSERT_GE(gz->size(), 18u);
        const auto* h = reinterpret_cast<const unsigned char*>(gz->data());
        EXPECT_EQ(h[0], 0x1f);
        EXPECT_EQ(h[1], 0x8b);
        EXPECT_EQ(h[2], 8);                       // deflate
        EXPECT_EQ(h[3], 0);                       // no name, comment, extra field or header CRC
        EXPECT_EQ(h[4] | h[5] | h[6] | h[7], 0);  // modification time 0
        EXPECT_EQ(h[8], 4);                       // fastest compression
        EXPECT_EQ(h[9], 255);                     // operating system unknown
        // A stream that fails to inflate gives none, which differs from an empty string, so the
        // empty adapter cannot pass by accident.
        EXPECT_EQ(gunzip(*gz), bytes);
    }
}

}  // namespace
}  // namespace velnor::node::coordinator
