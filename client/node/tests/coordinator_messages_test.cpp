// The coordinator websocket's message texts: the coordinator's messages as
// read (both forms, defaults, and the faults in the order a scanning reader
// meets them), the worker's messages byte for byte, and shape lists.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "coordinator/messages.hpp"

namespace velnor::node::coordinator {
namespace {

using Msg = CoordinatorMessage;

// Checks the websocket texts in both directions: coordinator messages go through
// decode_coordinator_message and come back as a variant or as an exact fault text, and worker
// messages go through encode_worker_message and are compared byte for byte. Shape lists have a
// reader of their own, read_size_list, with the same style of faults. When decoding fails
// unexpectedly, the helper records the fault and returns a default message, so a table loop
// carries on with its remaining rows. No state passes between the tests.
Msg decoded(const std::string& text) {
    auto m = decode_coordinator_message(text);
    EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().text());
    return m ? *m : Msg{};
}

// A text that is read after all yields "(read)", which equals none of the expected faults, so the
// caller's comparison fails as well.
std::string fault(const std::string& text) {
    auto m = decode_coordinator_message(text);
    EXPECT_FALSE(m) << text;
    return m ? std::string("(read)") : m.error().text();
}

// A document whose unknown member nests arrays so that the whole holds
// `depth` levels, the outer object counted.
std::string nested(std::size_t depth) {
    // The object is one level and the arrays are depth - 1 more, so nested(127) holds 126 arrays.
    // Depth must be at least 2: with 1 the member x has no value and the text is not JSON, and
    // with 0 the unsigned subtraction wraps round.
    return R"({"type":"Ping","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
}

// A message comes either as an object tagged by its type member or as an array with the tag first
// and the fields after it in declared order.
TEST(CoordinatorMessages, ReadsEveryVariantInBothForms) {
    struct Case {
        std::string text;
        Msg expected;
    };
    // For InferenceStart, absent and null sampling values both read as empty, and the array form
    // may leave them off the end. LayerAssignment fills in false and 0 for its last two fields.
    // Whole numbers are accepted where a float is wanted, so 1 gives 1.0. The integer rows reach
    // the top of their types, 4294967295 and 18446744073709551615. 127 levels of nesting are the
    // most that are read, as nested(128) in the fault table shows.
    const Case cases[] = {
        {R"({"type":"TrainShard","assignment_id":"a","layer_start":1,"layer_end":2,"data_url":"u"})",
         {Msg::TrainShard{"a", 1, 2, "u"}}},
        {R"(["TrainShard","a",1,2,"u"])", {Msg::TrainShard{"a", 1, 2, "u"}}},
        {R"({"type":"InferenceStart","request_id":"r1","token_ids":[1,2,3],"layer_start":0,)"
         R"("layer_end":13,"max_tokens":8})",
         {Msg::InferenceStart{"r1", {1, 2, 3}, 0, 13, 8, {}, {}, {}}}},
        {R"({"type":"InferenceStart","request_id":"r1","token_ids":[],"layer_start":0,)"
         R"("layer_end":13,"max_tokens":8,"temperature":null,"top_p":null,"top_k":null})",
         {Msg::InferenceStart{"r1", {}, 0, 13, 8, {}, {}, {}}}},
        {R"(["InferenceStart","r1",[4294967295],0,13,8,0.5,1,40])",
         {Msg::InferenceStart{"r1", {4294967295u}, 0, 13, 8, 0.5f, 1.0f, 40u}}},
        {R"(["InferenceStart","r1",[7],0,13,8])",
         {Msg::InferenceStart{"r1", {7}, 0, 13, 8, {}, {}, {}}}},
        {R"({"type":"InferenceForward","request_id":"r","hidden_states_ref":"h","layer_start":14,)"
         R"("layer_end":28,"is_last":true,"top_k":40})",
         {Msg::InferenceForward{"r", "h", 14, 28, true, {}, {}, 40u}}},
        {R"({"type":"InferenceContinue","request_id":"r","new_token_id":42,"layer_start":0,)"
         R"("layer_end":13,"max_tokens":8,"temperature":1})",
         {Msg::InferenceContinue{"r", 42, 0, 13, 8, 1.0f, {}, {}}}},
        // The tag need not come first.
        {R"({"request_id":"r1","type":"InferenceEnd"})", {Msg::InferenceEnd{"r1"}}},
        {R"(["InferenceEnd","r1"])", {Msg::InferenceEnd{"r1"}}},
        {R"({"type":"LayerAssignment","layer_start":0,"layer_end":13})",
         {Msg::LayerAssignment{0, 13, false, 0}}},
        {R"({"type":"LayerAssignment","layer_start":18446744073709551615,"layer_end":13,)"
         R"("skip_download":true,"generation":9})",
         {Msg::LayerAssignment{18446744073709551615u, 13, true, 9}}},
        {R"(["LayerAssignment",0,13])", {Msg::LayerAssignment{0, 13, false, 0}}},
        {R"({"type":"SwitchRole","role":"trainer","urgency":"low"})",
         {Msg::SwitchRole{"trainer", "low"}}},
        {R"({"type":"Ping"})", {Msg::Ping{}}},
        {R"({"type":"Ping","anything":{"deep":[1,{"x":null}]}})", {Msg::Ping{}}},
        {R"(["Ping"])", {Msg::Ping{}}},
        // Unknown members are skipped; white space around the document is fine.
        {" \t\r\n{\"type\":\"InferenceEnd\",\"extra\":[1,2],\"request_id\":\"r\"}\n",
         {Msg::InferenceEnd{"r"}}},
        {nested(127), {Msg::Ping{}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

// Reading has two stages, and the fault text tells which one failed. Faults met while scanning the
// text, up to and including the tag, carry a line and column. Faults met while building the
// variant from its members carry none, and they come before any complaint about text after the
// document.
TEST(CoordinatorMessages, FaultsAreTheFirstOneMetFromTheLeft) {
    // The unknown-variant fault lists the names in this order, so adding or moving a variant
    // changes the text expected here.
    const std::string variants =
        "one of `TrainShard`, `InferenceStart`, `InferenceForward`, `InferenceContinue`, "
        "`InferenceEnd`, `LayerAssignment`, `SwitchRole`, `Ping`";
    struct Case {
        std::string text;
        // The whole text, with its position where the fault has one.
        std::string fault;
    };
    // Columns count from 1 and point at the last character read: in {"type":"ping"} the tag's
    // closing quote is column 14. In nested(128) the first 19 characters lead up to the arrays and
    // the 127th bracket opens level 128, hence column 146. Array lengths leave out the tag, so
    // ["TrainShard","a",1,2] has length 3. A defaulted field may be absent but not null, and
    // InferenceContinue, unlike InferenceStart, requires a temperature. A negative or too large
    // integer is an invalid value; 1.0 and 1e3 are an invalid type.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"5",
         "invalid type: integer `5`, expected internally tagged enum CoordinatorMessage at line 1 "
         "column 1"},
        {R"("Ping")",
         "invalid type: string \"Ping\", expected internally tagged enum CoordinatorMessage at "
         "line 1 column 6"},
        {"x", "expected value at line 1 column 1"},
        {"{}", "missing field `type` at line 1 column 2"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"({"type":"Ping","type":"Ping"})", "duplicate field `type` at line 1 column 21"},
        {R"({"type":"ping"})",
         "unknown variant `ping`, expected " + variants + " at line 1 column 14"},
        {R"({"type":1})",
         "invalid type: integer `1`, expected variant identifier at line 1 "
         "column 9"},
        // The tag is matched the moment it is read: before a later syntax fault.
        {R"({"type":"Nope","x":)",
         "unknown variant `Nope`, expected " + variants + " at line 1 column 14"},
        // The variant is built before the rest of the text is looked at.
        {R"({"type":"InferenceEnd"} x)", "missing field `request_id`"},
        {R"({"type":"Ping"} x)", "trailing characters at line 1 column 17"},
        {R"({"type":"InferenceContinue","request_id":"r","new_token_id":1,"layer_start":0,)"
         R"("layer_end":1,"max_tokens":1})",
         "missing field `temperature`"},
        {R"({"type":"InferenceContinue","request_id":"r","new_token_id":1,"layer_start":0,)"
         R"("layer_end":1,"max_tokens":1,"temperature":null})",
         "invalid type: null, expected f32"},
        {R"({"type":"LayerAssignment","layer_start":0,"layer_end":1,"skip_download":null})",
         "invalid type: null, expected a boolean"},
        {R"({"type":"LayerAssignment","layer_start":0,"layer_end":1,"generation":null})",
         "invalid type: null, expected u64"},
        {R"({"type":"LayerAssignment","layer_end":1,"layer_end":1,"layer_start":0})",
         "duplicate field `layer_end`"},
        {R"({"type":"InferenceStart","request_id":"r","token_ids":[4294967296],"layer_start":0,)"
         R"("layer_end":1,"max_tokens":1})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"LayerAssignment","layer_start":-1,"layer_end":1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"LayerAssignment","layer_start":1.0,"layer_end":1})",
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"type":"LayerAssignment","layer_start":"1","layer_end":1})",
         "invalid type: string \"1\", expected u64"},
        {R"({"type":"LayerAssignment","layer_start":1e3,"layer_end":1})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"(["TrainShard","a",1,2])",
         "invalid length 3, expected struct variant CoordinatorMessage::TrainShard with 4 "
         "elements"},
        {R"(["InferenceEnd"])",
         "invalid length 0, expected struct variant CoordinatorMessage::InferenceEnd with 1 "
         "element"},
        {R"(["TrainShard","a",1,2,"u",5])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["Ping",1])", "invalid length 1, expected 0 elements in sequence"},
        {nested(128), "recursion limit exceeded at line 1 column 146"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault(c.text), c.fault) << c.text;
}

TEST(CoordinatorMessages, ValuesAreKeptAsWritten) {
    // Decoding checks types but not sense: the spaces round the id, a token limit of 0 and a
    // negative top_p come through unchanged.
    auto m = decoded(
        R"({"type":"InferenceStart","request_id":" r\u00e9 ","token_ids":[0],"layer_start":9,)"
        R"("layer_end":2,"max_tokens":0,"temperature":0.7,"top_p":-2})");
    // A reference into m, which therefore has to stay alive; std::get throws if the message turned
    // out to be another variant.
    const auto& start = std::get<Msg::InferenceStart>(m.value);
    EXPECT_EQ(start.request_id, " r\xc3\xa9 ");
    EXPECT_EQ(start.layer_start, 9u);  // not compared with layer_end
    // Compared as a float: 0.7 as a double is a different number, and the test would fail with it.
    EXPECT_EQ(start.temperature, 0.7f);
    EXPECT_EQ(start.top_p, -2.0f);
}

// ---- Worker messages --------------------------------------------------------------

TEST(WorkerMessages, AreWrittenByteForByte) {
    using W = WorkerMessage;
    // Pairs a message with its complete text. Members follow the type tag in a fixed order that is
    // not alphabetical, unlike the HTTP request bodies.
    struct Case {
        W message;
        std::string text;
    };
    const Case cases[] = {
        {{W::Pong{}}, R"({"type":"Pong"})"},
        {{W::StateUpdate{"connecting", "Waiting for layer assignment from coordinator"}},
         R"({"type":"StateUpdate","state":"connecting","detail":"Waiting for layer assignment from coordinator"})"},
        {{W::StateUpdate{"ready", "GPU node \xe2\x80\x94 waiting for layer assignment"}},
         "{\"type\":\"StateUpdate\",\"state\":\"ready\",\"detail\":\"GPU node \xe2\x80\x94 "
         "waiting for layer assignment\"}"},
        {{W::StateUpdate{"error", "a\"b\\c\n\t\x01"}},
         R"({"type":"StateUpdate","state":"error","detail":"a\"b\\c\n\t\u0001"})"},
        {{W::Register{"n", "NVIDIA RTX", {}, 48000, true, std::nullopt, "0.1.0-a9988f8", "linux"}},
         R"({"type":"Register","node_name":"n","hardware_info":"NVIDIA RTX","models":[],)"
         R"("ram_mb":48000,"has_gpu":true,"layer_range":null,"client_version":"0.1.0-a9988f8",)"
         R"("os":"linux"})"},
        {{W::Register{"n", "", {"a", "b"}, 1, false, std::pair{0u, 13u}, "v", "linux"}},
         R"({"type":"Register","node_name":"n","hardware_info":"","models":["a","b"],)"
         R"("ram_mb":1,"has_gpu":false,"layer_range":[0,13],"client_version":"v","os":"linux"})"},
        {{W::Heartbeat{2, "worker", 1024}},
         R"({"type":"Heartbeat","active_tasks":2,"current_role":"worker","gpu_memory_used_mb":1024})"},
        {{W::ShardComplete{"a1", std::numeric_limits<float>::quiet_NaN(), 3, {'\0', '\xff', '\7'}}},
         R"({"type":"ShardComplete","assignment_id":"a1","loss":null,"steps":3,"adapter_data":[0,255,7]})"},
        {{W::ShardComplete{"a1", -std::numeric_limits<float>::infinity(), 0, {}}},
         R"({"type":"ShardComplete","assignment_id":"a1","loss":null,"steps":0,"adapter_data":[]})"},
        {{W::ShardComplete{"a1", 0.3f, 0, {}}},
         R"({"type":"ShardComplete","assignment_id":"a1","loss":0.3,"steps":0,"adapter_data":[]})"},
        {{W::ForwardResult{"r1", {}, {1, 7, 3584}}},
         R"({"type":"ForwardResult","request_id":"r1","hidden_states":[],"shape":[1,7,3584]})"},
        {{W::ForwardResult{"r1", {}, {}}},
         R"({"type":"ForwardResult","request_id":"r1","hidden_states":[],"shape":[]})"},
        {{W::TokenGenerated{"r1", 4294967295u, true}},
         R"({"type":"TokenGenerated","request_id":"r1","token_id":4294967295,"is_eos":true})"},
    };
    // A failure prints both texts, which is enough to find the row.
    for (const auto& c : cases)
        EXPECT_EQ(encode_worker_message(c.message), c.text);
}

TEST(WorkerMessages, SizeLists) {
    struct Good {
        const char* text;
        std::vector<std::uint64_t> sizes;
    };
    // White space is allowed around brackets, commas and numbers, an empty list is valid, and the
    // largest 64-bit size is kept exactly.
    const Good good[] = {
        {"[1,5,3584]", {1, 5, 3584}},
        {" [ 1, 5 ,\t3584 ]\n", {1, 5, 3584}},
        {"[]", {}},
        {"[18446744073709551615]", {18446744073709551615u}},
    };
    for (const auto& c : good) {
        auto r = read_size_list(c.text);
        // Stops the test here, because the next line dereferences the result.
        ASSERT_TRUE(r) << c.text << ": " << r.error().text();
        EXPECT_EQ(*r, c.sizes) << c.text;
    }
    struct Bad {
        const char* text;
        const char* fault;
    };
    // Faults in a size list carry a position, even for a wrong number type, which a message field
    // reports without one. In [1,1.5] the bad number ends at column 6. 18446744073709551616 is one
    // past the 64-bit range, so it is read as a floating point number and refused as a type, not
    // as a value. 3584.0 is refused too, though it is whole. A map is rejected before its first
    // character is consumed, hence column 0.
    const Bad bad[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"[1,-7]", "invalid value: integer `-7`, expected u64 at line 1 column 5"},
        {"[1,1.5]", "invalid type: floating point `1.5`, expected u64 at line 1 column 6"},
        {"[1,7,3584.0]", "invalid type: floating point `3584.0`, expected u64 at line 1 column 11"},
        {"[18446744073709551616]",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 21"},
        {"[\"1\"]", "invalid type: string \"1\", expected u64 at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1] x", "trailing characters at line 1 column 5"},
    };
    for (const auto& c : bad) {
        auto r = read_size_list(c.text);
        // Reading the error of a successful result would be invalid, so the test stops if the text
        // was accepted.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.fault) << c.text;
    }
}

}  // namespace
}  // namespace velnor::node::coordinator
