/*
 * Reads JSON texts into ToNode messages and checks the alternative chosen and the values it holds.
 * The tests go through read_ok, read_to_node directly when a fault is expected, or
 * json::from_value for a message already parsed as part of another record. They also pin the tag
 * words, the split into orders and other messages, the nesting limit and the diagnostic texts.
 */
#include "protocol/to_node.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/debug_text.hpp"

// The error texts of every kind of fault are in the golden fixtures
// (golden/to_node/); these tests look at what a message reads as.

namespace velnor::protocol {
namespace {

// Names no head_bytes and gives params_active_b as a plain integer; the diagnostic test relies on
// both, expecting 0 and 1.0.
const std::string model_json =
    R"({"id":"m","name":"M","rank":1,"license":"MIT","params_total_b":0.3,"params_active_b":1,)"
    R"("context":4096,"parallel":1,"overhead_pct":10,"files":[{"name":"m.gguf","bytes":10,)"
    R"("sha256":"aa","urls":["https://a.invalid/m.gguf"]}]})";

// Uses EXPECT because the ASSERT macros need a function returning void. After a failure it hands
// back a default message, so the caller goes on and may report further mismatches.
ToNode read_ok(const std::string& text) {
    auto r = read_to_node(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
    return r ? *r : ToNode{};
}

TEST(ToNode, TheTagMayStandAnywhere) {
    // The role has its own tag, "role", placed behind one of its members, so the free position is
    // tested one level down as well.
    const std::string members[] = {
        R"("generation":7)",
        R"("model":)" + model_json,
        R"("role":{"split_bytes":[10,20],"role":"head","peers":[{"node_id":"w","devices":1}]})",
    };
    const std::string tag = R"("type":"assign")";
    const ToNode first =
        read_ok("{" + tag + "," + members[0] + "," + members[1] + "," + members[2] + "}");
    const ToNode last =
        read_ok("{" + members[2] + "," + members[1] + "," + members[0] + "," + tag + "}");
    const ToNode middle =
        read_ok("{" + members[1] + "," + tag + "," + members[2] + "," + members[0] + "}");
    EXPECT_EQ(first, last);
    EXPECT_EQ(first, middle);

    const auto& assign = std::get<ToNode::Assign>(first.value);
    EXPECT_EQ(assign.assignment.generation, 7u);
    EXPECT_EQ(assign.assignment.model.files.at(0).urls.at(0), "https://a.invalid/m.gguf");
    // Members missing from the peer, its "direct" and "peer", read as absent. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(std::get<Role::Head>(assign.assignment.role.value),
              (Role::Head{{RpcPeer{"w", {}, {}, 1}}, {10, 20}}));
}

TEST(ToNode, EveryVariantReadsItsMembers) {
    struct Case {
        std::string text;
        ToNode expected;
    };
    // The release case uses 2^64 - 1, the largest generation, which would lose digits if it passed
    // through a double. The link case names its members in another order than LinkOffer holds
    // them, so they have to be matched by name.
    const Case cases[] = {
        {R"({"type":"challenge","protocol":2,"nonce":"n"})", {ToNode::Challenge{2, "n"}}},
        {R"({"type":"welcome","node_id":"id"})", {ToNode::Welcome{"id"}}},
        {R"({"type":"reject","reason":"full"})", {ToNode::Reject{"full"}}},
        {R"({"type":"release","generation":18446744073709551615})",
         {ToNode::Release{18446744073709551615u}}},
        {R"({"type":"link","generation":3,"purpose":"rpc","from":"f","stream":"s"})",
         {ToNode::Link{LinkOffer{"s", "f", LinkPurpose::rpc, 3}}}},
        {R"({"type":"update_lease","granted":false,"retry_secs":0})",
         {ToNode::UpdateLease{false, 0}}},
        {R"({"type":"signed","body":"b","sig":"s"})", {ToNode::Signed{"b", "s"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_ok(c.text), c.expected) << c.text;

    const ToNode prefetch =
        read_ok(R"({"type":"prefetch","generation":4,"model":)" + model_json +
                R"(,"layers":{"split_bytes":[1,2],"first_device":1,"devices":1}})");
    const auto& p = std::get<ToNode::Prefetch>(prefetch.value);
    EXPECT_EQ(p.generation, 4u);
    EXPECT_EQ(p.model.id, "m");
    EXPECT_EQ(p.layers, (WorkerLayers{{1, 2}, 1, 1}));
}

TEST(ToNode, SignedBodyKeepsTheDecodedBytes) {
    // Escapes resolved, a surrogate pair joined, nothing else changed: these
    // bytes are what the signature covers.
    const ToNode m =
        read_ok(R"({"type":"signed","sig":"00","body":"{\"a\":\"\\n\u00e9\ud83d\ude00\/\"}\t "})");
    // The body holds a backslash followed by n, not a line break, because just one layer of
    // escaping is undone. The real tab and the blank at the end have to survive as well.
    EXPECT_EQ(std::get<ToNode::Signed>(m.value).body,
              "{\"a\":\"\\n\xC3\xA9\xF0\x9F\x98\x80/\"}\t ");
}

TEST(ToNode, NestingStopsAt127Levels) {
    // Wraps the arrays in a member the message does not know; skipped members still count towards
    // the depth.
    auto nested = [](int arrays) {
        return R"({"type":"release","generation":1,"x":)" + std::string(arrays, '[') +
               std::string(arrays, ']') + "}";
    };
    // The message's own object is the first level.
    EXPECT_TRUE(read_to_node(nested(126)));
    // 127 arrays plus the object make 128 levels. The text before the arrays is 37 characters
    // long, so the 127th bracket, where reading stops, is at column 164.
    auto deep = read_to_node(nested(127));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 164");
}

TEST(ToNode, KindsAndTagWords) {
    // Has to stay in the order of to_node_tags, since the loop pairs the two by index. The flag is
    // what is_order should answer: true for assign, release, link, update_lease and prefetch.
    const std::vector<std::pair<ToNode, bool>> messages = {
        {{ToNode::Challenge{}}, false},  {{ToNode::Welcome{}}, false}, {{ToNode::Reject{}}, false},
        {{ToNode::Assign{}}, true},      {{ToNode::Release{}}, true},  {{ToNode::Link{}}, true},
        {{ToNode::UpdateLease{}}, true}, {{ToNode::Prefetch{}}, true}, {{ToNode::Signed{}}, false},
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(tag_word(messages[i].first), to_node_tags[i]);
        EXPECT_EQ(is_order(messages[i].first), messages[i].second) << to_node_tags[i];
    }
}

TEST(ToNode, AnOrderInsideAnotherRecordReadsWithoutPositions) {
    // A signed order's body carries the order as a member; its faults carry
    // no position of the order's own.
    auto body = json::parse(R"({"order":{"type":"release","generation":-1},
                                "ok":{"generation":2,"type":"release"}})");
    ASSERT_TRUE(body);
    auto bad = json::from_value<ToNode>(*body->find("order"));
    ASSERT_FALSE(bad);
    // The fault names the value and the expected type but no line or column, because it comes from
    // a parsed value and not from text.
    EXPECT_EQ(bad.error().text(), "invalid value: integer `-1`, expected u64");
    auto good = json::from_value<ToNode>(*body->find("ok"));
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, ToNode{ToNode::Release{2}});
}

TEST(ToNode, DiagnosticTextsNestRecords) {
    const ToNode assign =
        read_ok(R"({"type":"assign","generation":7,"model":)" + model_json +
                R"(,"role":{"role":"worker","mem_limit_bytes":8,"ram_bytes":2,"head_peer":"h\"1",)"
                R"("layers":{"split_bytes":[],"first_device":0,"devices":1}}})");
    // Absent head sizes show as 0 here, and optionals that are set appear inside Some(...). A
    // quote within a text is escaped.
    EXPECT_EQ(debug_text(assign),
              "Assign(Assignment { generation: 7, model: ModelSpec { id: \"m\", name: \"M\", "
              "rank: 1, license: \"MIT\", params_total_b: 0.3, params_active_b: 1.0, context: "
              "4096, parallel: 1, overhead_pct: 10, head_bytes: 0, head_mapped_bytes: 0, files: "
              "[ModelFile { name: \"m.gguf\", bytes: 10, sha256: \"aa\", urls: "
              "[\"https://a.invalid/m.gguf\"] }] }, role: Worker { mem_limit_bytes: 8, ram_bytes: "
              "2, head_peer: Some(\"h\\\"1\"), layers: Some(WorkerLayers { split_bytes: [], "
              "first_device: 0, devices: 1 }) } })");
    // This message shows its members directly, whereas an assign wraps a whole Assignment record
    // in brackets.
    EXPECT_EQ(debug_text(ToNode{ToNode::UpdateLease{true, 30}}),
              "UpdateLease { granted: true, retry_secs: 30 }");
}

TEST(ToNode, DiagnosticFloatsAreShortestAndShowTheirFraction) {
    // The pairs mark where the form changes: 0.0001 and 1e15 are still written out, 1e-5 and 1e16
    // use an exponent. In the last pair the float holds about eight digits, so the shortest text
    // that identifies it is filled up with zeros.
    const std::pair<float, const char*> cases[] = {
        {0.3f, "0.3"},
        {125.0f, "125.0"},
        {-0.0f, "-0.0"},
        {1e-4f, "0.0001"},
        {1e-5f, "1e-5"},
        {1.5e-7f, "1.5e-7"},
        {1e15f, "1000000000000000.0"},
        {1e16f, "1e16"},
        {123456789012345.0f, "123456790000000.0"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(debug::of(value), text);
    EXPECT_EQ(debug::of(std::nanf("")), "NaN");
    // The product overflows a double and gives negative infinity.
    EXPECT_EQ(debug::of(-1e300 * 1e300), "-inf");
}

}  // namespace
}  // namespace velnor::protocol
