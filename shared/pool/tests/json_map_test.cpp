/*
 * Checks how JSON text and ready-made values are mapped onto C++ records, and pins the exact
 * wording, position and path of the faults. Each sample record has a from_json overload that names
 * its members on an ObjectReader and ends with finish(); the one for Message first picks a variant
 * with read_tagged. Tests on text go through read<T>, which parses and maps in one call, while
 * others hand over a Value, whose faults carry no position. Results are turned into strings so
 * that tables of text and expected fault can be compared in a loop.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/json.hpp"

// Small records in the style the protocol records use, to show the mapper's
// behaviour without depending on them.
namespace sample {

using velnor::json::ObjectReader;
using velnor::json::ReadContext;
using velnor::json::ReadStatus;
using velnor::json::Value;

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
};

// The order of the two required calls matters for the array form, where values are matched to
// members by position: ["b", 81] gives host "b" and port 81. Swapping them would break that form,
// while objects would still read because their members are matched by name.
ReadStatus from_json(const Value& v, Endpoint& out, ReadContext& ctx) {
    return ObjectReader(v, ctx, "struct Endpoint")
        .accept_array_form()
        .required("host", out.host)
        .required("port", out.port)
        .finish();
}

// The initializers are part of the behaviour under test: a defaulted member that the text lacks
// keeps the value it has here, so a Job read without "retries" ends up with 3.
struct Job {
    std::string name;
    std::uint64_t generation = 0;
    std::optional<std::string> note;
    std::uint32_t retries = 3;
    std::vector<Endpoint> peers;
    std::optional<Endpoint> primary;
    float share = 0.5f;
    std::map<std::string, std::int64_t> limits;
};

// An optional member may be absent or null, and both leave it empty. A defaulted member may be
// absent too but refuses null, so "retries":null is a fault. accept_array_form() is not called, so
// an array such as ["j", 1] is refused as a whole.
ReadStatus from_json(const Value& v, Job& out, ReadContext& ctx) {
    return ObjectReader(v, ctx, "struct Job")
        .required("name", out.name)
        .required("generation", out.generation)
        .optional("note", out.note)
        .defaulted("retries", out.retries)
        .defaulted("peers", out.peers)
        .optional("primary", out.primary)
        .defaulted("share", out.share)
        .defaulted("limits", out.limits)
        .finish();
}

// A message tagged by "type", as the hub's messages are.
struct Start {
    std::uint64_t generation = 0;
    Endpoint endpoint;  // its members stand beside "type"
};
struct Stop {
    std::uint64_t generation = 0;
};
// Has no members of its own, so whatever stands beside its tag is passed over.
struct Ping {};
// A default-built Message holds a Start, as a variant begins with its first alternative. from_json
// replaces it once a body has been read without a fault.
struct Message {
    std::variant<Start, Stop, Ping> body;
};

// The position of a word in this list is the variant index that from_json switches on, so the
// order must stay in step with the case labels there. "stop" is at index 1 and is read by case 1.
constexpr std::array<std::string_view, 3> message_tags = {"start", "stop", "ping"};

// Reading takes two stages: read_tagged finds the tag and holds the remaining content, then the
// chosen case maps that content onto its own type. Because the content is held, the tag may stand
// after the members it governs.
ReadStatus from_json(const Value& v, Message& out, ReadContext& ctx) {
    const velnor::json::TagSpec spec{"type", message_tags, "internally tagged enum Message", true};
    auto tagged = velnor::json::read_tagged(v, ctx, spec);
    // A missing, repeated or unknown tag ends the read here with its own fault, so the switch
    // below sees an index that belongs to a known word.
    if (!tagged)
        return velnor::Err(std::move(tagged).error());
    const Value& content = tagged->content;
    switch (tagged->variant) {
        case 0: {
            // Two readers go over the same content, and each skips the names it does not know:
            // Endpoint passes over "generation", and the second reader passes over "host" and
            // "port". Endpoint runs first, so its faults win when both parts are wrong;
            // {"type":"start"} alone would report `host`, not `generation`.
            Start s;
            // The carried record reads from the same members.
            if (auto st = from_json(content, s.endpoint, ctx); !st)
                return st;
            // This reader does not accept the array form, so a Start can be read from an object
            // but not from ["start", ...], unlike Stop below.
            if (auto st = ObjectReader(content, ctx, "struct variant Message::Start")
                              .required("generation", s.generation)
                              .finish();
                !st)
                return st;
            out.body = std::move(s);
            return velnor::Ok{};
        }
        case 1: {
            Stop s;
            // By the time this reader sees an array the tag word is gone, so generation is element
            // 0 of the content: ["stop", 9] gives 9.
            auto st = ObjectReader(content, ctx, "struct variant Message::Stop")
                          .accept_array_form()
                          .required("generation", s.generation)
                          .finish();
            // The body is replaced after a good read; a fault such as "generation":5.0 leaves
            // out.body as it was.
            if (st)
                out.body = s;
            return st;
        }
        // Index 2, "ping", lands here and its content is not looked at. A word added to
        // message_tags without a case of its own would also be read as a Ping, so add both
        // together.
        default:
            out.body = Ping{};
            return velnor::Ok{};
    }
}

// Puts a tagged record inside an ordinary one, to show what position a fault from held content
// gets once an outer reader passes it on.
struct Envelope {
    std::uint32_t id = 0;
    Message message;
};

ReadStatus from_json(const Value& v, Envelope& out, ReadContext& ctx) {
    return ObjectReader(v, ctx, "struct Envelope")
        .required("id", out.id)
        .required("message", out.message)
        .finish();
}

}  // namespace sample

namespace velnor::json {
namespace {

// Gives the fault text, or the marker "(read)" when the text is accepted. A case that wrongly
// succeeds then shows up as a plain string mismatch, and error() is not called on a good result.
template <class T>
std::string fault_of(std::string_view text) {
    auto r = read<T>(text);
    return r ? std::string("(read)") : r.error().text();
}

struct FaultCase {
    std::string text;
    std::string fault;
};

// A repeated name is passed over when the record does not know it, as with "extra", and in a map
// the last one wins, so "x" ends as 3 and not -1. The second peer uses Endpoint's array form, and
// the integer 1 is accepted for the float share.
TEST(JsonMap, RecordReadsMembersInAnyOrderAndSkipsOthers) {
    auto job = read<sample::Job>(R"({
        "extra": {"deep": [1, 2, {"x": null}]},
        "peers": [{"port": 80, "host": "a"}, ["b", 81]],
        "generation": 7, "extra": "again",
        "note": null, "name": "j", "share": 1, "limits": {"x": -1, "y": 2, "x": 3}
    })");
    // ASSERT rather than EXPECT, because the lines below dereference job. The streamed error() is
    // evaluated just when the assertion fails, so it does not run on a good result.
    ASSERT_TRUE(job) << job.error().text();
    EXPECT_EQ(job->name, "j");
    EXPECT_EQ(job->generation, 7u);
    EXPECT_FALSE(job->note);
    EXPECT_EQ(job->retries, 3u);  // absent: the default stays
    ASSERT_EQ(job->peers.size(), 2u);
    EXPECT_EQ(job->peers[1].host, "b");
    EXPECT_EQ(job->peers[1].port, 81);
    EXPECT_FALSE(job->primary);
    EXPECT_EQ(job->share, 1.0f);
    EXPECT_EQ(job->limits, (std::map<std::string, std::int64_t>{{"x", 3}, {"y", 2}}));
}

// Columns count the characters consumed when the fault is raised. In {"name":"a","generation":5.0}
// the scalar fills columns 26 to 28, so its fault stands at 28; with [5] the bracket at 26 is not
// yet consumed, so the fault stands at 25. At the start of the text this gives column 0. A
// repeated name is reported before its colon, and a space between the two is counted, hence 18 and
// 19.
TEST(JsonMap, RecordFaultsCarryTheScanningReadersPositions) {
    const FaultCase cases[] = {
        {"{}", "missing field `name` at line 1 column 2"},
        {"{ }", "missing field `name` at line 1 column 3"},
        {R"({"name":"a"})", "missing field `generation` at line 1 column 12"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","name" :"b"})", "duplicate field `name` at line 1 column 19"},
        // Scalars are refused once read, containers at their opening bracket.
        {R"({"name":"a","generation":5.0})",
         "invalid type: floating point `5.0`, expected u64 at line 1 column 28"},
        {R"({"name":"a","generation":5e0})",
         "invalid type: floating point `5.0`, expected u64 at line 1 column 28"},
        {R"({"name":"a","generation":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 27"},
        {R"({"name":"a","generation":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 45"},
        {R"({"name":"a","generation":"5"})",
         "invalid type: string \"5\", expected u64 at line 1 column 28"},
        {R"({"name":"a","generation":[5]})",
         "invalid type: sequence, expected u64 at line 1 column 25"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":"a","generation":1,"retries":null})",
         "invalid type: null, expected u32 at line 1 column 41"},
        {R"({"name":"a","generation":1,"retries":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
        {R"({"name":"a","generation":1,"peers":{}})",
         "invalid type: map, expected a sequence at line 1 column 35"},
        {R"({"name":"a","generation":1,"peers":[{"host":"b","port":70000}]})",
         "invalid value: integer `70000`, expected u16 at line 1 column 60"},
        {R"({"name":"a","generation":1,"peers":[["b"]]})",
         "invalid length 1, expected struct Endpoint with 2 elements at line 1 column 41"},
        {R"({"name":"a","generation":1,"peers":[["b",1,2]]})",
         "trailing characters at line 1 column 44"},
        {R"({"name":"a","generation":1,"primary":"b"})",
         "invalid type: string \"b\", expected struct Endpoint at line 1 column 40"},
        {R"({"name":"a","generation":1,"share":true})",
         "invalid type: boolean `true`, expected f32 at line 1 column 39"},
        {R"({"name":"a","generation":1,"limits":{"x":9223372036854775808}})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 60"},
        {"\"job\"", "invalid type: string \"job\", expected struct Job at line 1 column 5"},
        {"[\"j\", 1]", "invalid type: sequence, expected struct Job at line 1 column 0"},
        {"{\n  \"name\": \"a\",\n  \"generation\": 1.5\n}",
         "invalid type: floating point `1.5`, expected u64 at line 3 column 19"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault_of<sample::Job>(c.text), c.fault) << c.text;
}

// The path is kept apart from the text: text() leaves it out and text_with_path() puts it in
// front. Array elements appear by zero-based index, so the second peer is peers[1].
TEST(JsonMap, FaultPathNamesTheMember) {
    auto r = read<sample::Job>(
        R"({"name":"a","generation":1,"peers":[{"host":"b","port":1},{"host":"c","port":-2}]})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, "peers[1].port");
    EXPECT_EQ(r.error().category, ErrorCategory::data);
    EXPECT_EQ(r.error().text_with_path(),
              "peers[1].port: invalid value: integer `-2`, expected u16 at line 1 column 79");

    // A missing member belongs to the record that lacks it.
    r = read<sample::Job>(R"({"name":"a","generation":1,"primary":{"host":"b"}})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text_with_path(), "primary: missing field `port` at line 1 column 49");
    // Here the outermost record lacks the member, so the path is empty and text_with_path() adds
    // no prefix.
    r = read<sample::Job>(R"({"name":"a"})");
    EXPECT_EQ(r.error().text_with_path(), "missing field `generation` at line 1 column 12");
}

// Mapping and scanning must report whichever fault comes first in the text. In {"peers":[1, 2 3]
// the 1 at column 11 is refused as an Endpoint before the missing comma further on matters.
// Members the record does not know are still checked for syntax, so the broken "x" wins over the
// later "generation". An unclosed "primary":[ gives an EOF fault because Endpoint accepts arrays
// and the reader goes inside, whereas the bracket after "generation" is refused on sight.
TEST(JsonMap, FaultsComeInTheOrderOfTheText) {
    const FaultCase cases[] = {
        // A member fault before a syntax fault wins, as it would for a reader
        // that maps while it scans; a syntax fault before it wins too.
        {R"({"generation":"x","name":tru)",
         "invalid type: string \"x\", expected u64 at line 1 column 17"},
        {R"({"generation":1,"name":"a","generation":2,)",
         "duplicate field `generation` at line 1 column 39"},
        {R"({"x":[1,}, "generation":"x"})", "expected value at line 1 column 9"},
        {R"({"peers":[{"host":"a","port":1}, {"host":7)",
         "invalid type: integer `7`, expected a string at line 1 column 42"},
        {R"({"peers":[1, 2 3], "name": 5})",
         "invalid type: integer `1`, expected struct Endpoint at line 1 column 11"},
        {R"({"name":"a","generation":1)", "EOF while parsing an object at line 1 column 26"},
        {R"({"name":"a","generation":1,"primary":[)",
         "EOF while parsing a list at line 1 column 38"},
        // A container where a scalar belongs is refused on sight, before its broken content.
        {R"({"name":"a","generation":[1,)",
         "invalid type: sequence, expected u64 at line 1 column 25"},
        // A member fault wins over trailing characters.
        {R"({"name":"a","generation":-1} x)",
         "invalid value: integer `-1`, expected u64 at line 1 column 27"},
        {R"({"name":"a","generation":1} x)", "trailing characters at line 1 column 29"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault_of<sample::Job>(c.text), c.fault) << c.text;
}

// Integers are tried at the edge of their range and one step past it: 255 fits a uint8_t and 256
// does not. A number that is an integer but too large or small is an "invalid value", while a
// number of another kind is an "invalid type".
TEST(JsonMap, BasicTypes) {
    EXPECT_EQ(*read<std::uint8_t>("255"), 255);
    EXPECT_EQ(fault_of<std::uint8_t>("256"),
              "invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(*read<std::uint64_t>("18446744073709551615"),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(*read<std::int64_t>("-9223372036854775808"),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(fault_of<std::int32_t>("-2147483649"),
              "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
    // Minus zero is held as floating point, since an integer would lose the sign, and so no
    // integer type accepts it.
    EXPECT_EQ(fault_of<std::int64_t>("-0"),
              "invalid type: floating point `-0.0`, expected i64 at line 1 column 2");
    EXPECT_EQ(fault_of<bool>("1"),
              "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(fault_of<std::string>("{}"),
              "invalid type: map, expected a string at line 1 column 0");
    EXPECT_EQ(fault_of<double>("\"1\""),
              "invalid type: string \"1\", expected f64 at line 1 column 3");

    // Floats take any number; an f32 takes the nearest value, infinity beyond its range.
    EXPECT_EQ(*read<double>("1"), 1.0);
    EXPECT_EQ(*read<double>("-3"), -3.0);
    EXPECT_EQ(*read<float>("0.1"), 0.1f);
    // 16777217 is 2^24 + 1, halfway between the neighbouring floats 16777216 and 16777218; the tie
    // goes to the even one, 16777216.
    EXPECT_EQ(*read<float>("16777217"), 16777216.0f);
    EXPECT_EQ(*read<float>("3.4028235e38"), std::numeric_limits<float>::max());
    // Halfway between the largest float and 2^128 rounds to even: infinity.
    EXPECT_EQ(*read<float>("3.4028235677973362e38"), std::numeric_limits<float>::max());
    EXPECT_EQ(*read<float>("3.4028235677973366e38"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(*read<float>("-1e39"), -std::numeric_limits<float>::infinity());
    // Too small for even the least float above zero, so it becomes 0 without a fault, just as a
    // value that is too large becomes infinity.
    EXPECT_EQ(*read<float>("1e-50"), 0.0f);

    EXPECT_EQ(*read<std::optional<std::uint16_t>>("null"), std::nullopt);
    EXPECT_EQ(*read<std::optional<std::uint16_t>>("7"), 7);
    const std::vector<std::string> strings = {"a", "b"};
    EXPECT_EQ(*read<std::vector<std::string>>(R"(["a", "b"])"), strings);
    EXPECT_EQ(fault_of<std::vector<std::uint32_t>>("[1, 4294967296]"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 14");
    using BoolMap = std::map<std::string, bool>;
    EXPECT_EQ(fault_of<BoolMap>("[]"), "invalid type: sequence, expected a map at line 1 column 0");

    // Reading into a Value keeps the tree as parsed, so the faults left are those of syntax.
    auto any = read<Value>(R"({"a": [1, "x"]})");
    ASSERT_TRUE(any);
    EXPECT_EQ(any->find("a")->as_array().size(), 2u);
    EXPECT_EQ(fault_of<Value>("[1, x]"), "expected value at line 1 column 5");
}

// These strings are the "found" half of the type faults above, so a change here changes those
// messages too. Scalars show their value, containers just their kind, and a whole floating value
// keeps ".0" so that it cannot be mistaken for an integer.
TEST(JsonMap, DescriptionsOfFoundValues) {
    EXPECT_EQ(describe(Value("a\"b\\c\n\r\t")), R"(string "a\"b\\c\n\r\t")");
    // The length is given because a string built from the bare literal would end at its leading
    // null character.
    EXPECT_EQ(describe(Value(std::string("\0\x01\x7f", 3))), R"(string "\0\u{1}\u{7f}")");
    // Printable characters beyond ASCII stay as they are, so the é is kept, while the invisible
    // U+00A0 and U+200B are written as escapes that a reader of the message can see.
    EXPECT_EQ(describe(Value("caf\xC3\xA9 \xC2\xA0 \xE2\x80\x8B")),
              "string \"caf\xC3\xA9 \\u{a0} \\u{200b}\"");
    EXPECT_EQ(describe(Value(5.0)), "floating point `5.0`");
    EXPECT_EQ(describe(Value(1e21)), "floating point `1e21`");
    EXPECT_EQ(describe(Value(-7)), "integer `-7`");
    EXPECT_EQ(describe(Value(false)), "boolean `false`");
    EXPECT_EQ(describe(Value()), "null");
    EXPECT_EQ(describe(Value::array()), "sequence");
    EXPECT_EQ(describe(Value::object()), "map");
}

std::string message_fault(std::string_view text) {
    return fault_of<sample::Message>(text);
}

// With the tag last, the members before it have to be held until the variant is known; both orders
// must give the same Stop. The repeated "x" is harmless because Stop has no such member.
TEST(JsonMap, TaggedRecordFindsTheTagAnywhere) {
    auto first = read<sample::Message>(R"({"type":"stop","generation":5})");
    auto last = read<sample::Message>(R"({"generation":5,"x":[{}],"x":1,"type":"stop"})");
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(std::get<sample::Stop>(first->body).generation, 5u);
    EXPECT_EQ(std::get<sample::Stop>(last->body).generation, 5u);

    // One flat object feeds two records: host and port go to the nested Endpoint and generation to
    // Start itself.
    auto start = read<sample::Message>(R"({"port":80,"generation":2,"host":"h","type":"start"})");
    ASSERT_TRUE(start) << start.error().text();
    EXPECT_EQ(std::get<sample::Start>(start->body).endpoint.port, 80);

    auto ping = read<sample::Message>(R"({"type":"ping","anything":[1,2,3]})");
    ASSERT_TRUE(ping);
    EXPECT_TRUE(std::holds_alternative<sample::Ping>(ping->body));

    // The array form: the tag word, then the members by position.
    auto positional = read<sample::Message>(R"(["stop", 9])");
    ASSERT_TRUE(positional) << positional.error().text();
    EXPECT_EQ(std::get<sample::Stop>(positional->body).generation, 9u);
    // An escaped tag word is compared decoded.
    EXPECT_TRUE(read<sample::Message>(R"({"type":"\u0070ing"})"));
}

// Faults in the tag are raised during the scan and have a position; faults in the variant's
// members come from held content and have none. Element counts leave out the tag word, so ["stop"]
// has length 0 and ["stop", 1, 2] has length 2. Surplus elements are worded differently from those
// of a peer read straight from text, which are reported as trailing characters.
TEST(JsonMap, TaggedRecordFaults) {
    const FaultCase cases[] = {
        {"{}", "missing field `type` at line 1 column 2"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"({"type":3})",
         "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"type":{}})", "invalid type: map, expected variant identifier at line 1 column 8"},
        {R"({"type":"Stop"})",
         "unknown variant `Stop`, expected one of `start`, `stop`, `ping` at line 1 column 14"},
        {R"(["halt"])",
         "unknown variant `halt`, expected one of `start`, `stop`, `ping` at line 1 column 7"},
        {R"({"type":"stop","type":"stop"})", "duplicate field `type` at line 1 column 21"},
        {"\"stop\"",
         "invalid type: string \"stop\", expected internally tagged enum Message at line 1 column "
         "6"},
        {"null", "invalid type: null, expected internally tagged enum Message at line 1 column 4"},
        {"5",
         "invalid type: integer `5`, expected internally tagged enum Message at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"x", "expected value at line 1 column 1"},
        // The variant's members are read from held content: no position.
        {R"({"type":"stop"})", "missing field `generation`"},
        {R"({"type":"stop","generation":5.0})", "invalid type: floating point `5.0`, expected u64"},
        {R"({"type":"stop","generation":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type":"stop","generation":1,"generation":2})", "duplicate field `generation`"},
        {R"({"type":"start","host":"h","generation":1})", "missing field `port`"},
        {R"(["stop"])", "invalid length 0, expected struct variant Message::Stop with 1 element"},
        {R"(["stop", 1, 2])", "invalid length 2, expected 1 element in sequence"},
        // A bad tag is found the moment it is read, before a later syntax fault;
        // a member fault only after the whole object has been scanned.
        {R"({"type":"halt","x":[})",
         "unknown variant `halt`, expected one of `start`, `stop`, `ping` at line 1 column 14"},
        {R"({"x":[},"type":"halt")", "expected value at line 1 column 7"},
        {R"({"type":"stop","generation":5.0,"x":tru)",
         "EOF while parsing a value at line 1 column 39"},
        {R"({"type":"stop","generation":5.0} x)",
         "invalid type: floating point `5.0`, expected u64"},
        {R"({"type":"stop","generation":5} x)", "trailing characters at line 1 column 32"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_fault(c.text), c.fault) << c.text;
}

// The wording depends on the number of known words: one stands alone, two are joined by "or", and
// three or more, as in the message tests, follow "one of". These values were built in code, so no
// position is added.
TEST(JsonMap, TwoOrOneVariantsAreListedPlainly) {
    constexpr std::array<std::string_view, 2> two = {"rpc", "api"};
    constexpr std::array<std::string_view, 1> one = {"only"};
    ReadContext ctx;
    EXPECT_EQ(read_variant(Value("x"), ctx, two).error().text(),
              "unknown variant `x`, expected `rpc` or `api`");
    EXPECT_EQ(read_variant(Value("x"), ctx, one).error().text(),
              "unknown variant `x`, expected `only`");
    // The result is the index into the given list, not the word itself.
    EXPECT_EQ(*read_variant(Value("api"), ctx, two), 1u);
}

// The two calls each take one form and refuse the other, where read_tagged, as Message uses it,
// takes both.
TEST(JsonMap, ObjectAndArrayFormsApart) {
    const TagSpec spec{"type", sample::message_tags, "internally tagged enum Message"};
    ReadContext ctx;
    Value object = *parse(R"({"generation":1,"type":"stop"})");
    Value array = *parse(R"(["stop",1])");
    // Despite its name, read_content_seq takes the object and refuses the array.
    EXPECT_EQ(read_content_seq(object, ctx, spec)->variant, 1u);
    EXPECT_EQ(read_content_seq(array, ctx, spec).error().text(),
              "invalid type: sequence, expected internally tagged enum Message");
    auto positional = read_tagged_content(array, ctx, spec);
    ASSERT_TRUE(positional);
    // The tag word has been removed from the content, so the first element is the member after it.
    EXPECT_EQ(positional->content.as_array().at(0), Value(1));
    EXPECT_EQ(read_tagged_content(object, ctx, spec).error().text(),
              "invalid type: map, expected internally tagged enum Message");

    // The largest 64-bit value has to come through exactly, which it could not do by way of a
    // double. Minus one and 1.0 are both refused, the latter although it is a whole number.
    EXPECT_EQ(*content_to_u64(Value(18446744073709551615u), ctx), 18446744073709551615u);
    EXPECT_EQ(content_to_u64(Value(-1), ctx).error().text(),
              "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(content_to_u64(Value(1.0), ctx).error().text(),
              "invalid type: floating point `1.0`, expected u64");
}

// The inner fault arrives without a position and takes the outer reader's place. In the first text
// that is column 42, the closing brace of the tagged record, with the comma after it not consumed.
// In the second the record ends at column 33 and is the last member, so the space and the outer
// brace are consumed as well, giving 35.
TEST(JsonMap, TaggedRecordInsideARecordGetsThePositionAfterIt) {
    EXPECT_EQ(fault_of<sample::Envelope>(R"({"message":{"type":"stop","generation":-1},"id":1})"),
              "invalid value: integer `-1`, expected u64 at line 1 column 42");
    EXPECT_EQ(fault_of<sample::Envelope>(R"({"id":1,"message":{"type":"stop"} })"),
              "missing field `generation` at line 1 column 35");
    // Scanning faults of the tagged record keep their own positions.
    EXPECT_EQ(
        fault_of<sample::Envelope>(R"({"id":1,"message":{"type":"halt"}})"),
        "unknown variant `halt`, expected one of `start`, `stop`, `ping` at line 1 column 32");
    // The path does reach into held content, even though the position does not.
    auto r = read<sample::Envelope>(R"({"message":{"type":"stop","generation":-1},"id":1})");
    EXPECT_EQ(r.error().path, "message.generation");
}

// A Value made in code has no text behind it, so the fault ends after its wording.
TEST(JsonMap, ValuesBuiltInCodeMapWithoutPositions) {
    Value v = Value::object();
    v.set("host", "h");
    v.set("port", 70000);
    auto r = from_value<sample::Endpoint>(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid value: integer `70000`, expected u16");
    // Setting "port" again has to replace the earlier value: a second member of that name would be
    // refused as a duplicate field.
    v.set("port", 7);
    ASSERT_TRUE(from_value<sample::Endpoint>(v));
    EXPECT_EQ(from_value<sample::Endpoint>(v)->port, 7);
}

}  // namespace
}  // namespace velnor::json
