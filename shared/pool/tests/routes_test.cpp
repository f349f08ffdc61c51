/*
 * Pins down how Route, PoolStatus and PoolState are read from JSON, and the exact text a
 * PoolStatus is written as. Faults are compared as whole strings with line and column, so a change
 * to the wording, to the order of checks or to the place where the reader stops shows up here.
 * Tables of FaultCase go through fault_of, which turns a read into one string. The tests for good
 * input read a record directly, and two of them also compare its written text. The tests share
 * nothing but constants, so they can run in any order.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "protocol/json.hpp"
#include "protocol/routes.hpp"

namespace velnor::protocol {
namespace {

// One refused input and the complete error text it must give. Both are views, so a row has to
// point at string literals or other storage that outlives the loop; a temporary string here would
// dangle.
struct FaultCase {
    std::string_view text;
    std::string_view fault;
};

// Folds the outcome of a read into one string. A text that reads by mistake gives "(read)", which
// equals no expected fault, so the case fails with a readable message and the error of a
// successful result is never touched.
template <class T>
std::string fault_of(std::string_view text) {
    auto r = json::read<T>(text);
    return r ? std::string("(read)") : r.error().text();
}

// For the test where a head must come back unchanged. The reader does not insist on this length:
// the one-letter head at the end of ReadFaults reads as well.
const std::string kHead(64, 'a');

// The unknown member "newer" comes twice, once as a nested object and once as null, and both are
// skipped. Repeats are refused for known members, as the second generation in ReadFaults shows.
TEST(Route, ReadsAllFiveMembersInAnyOrderSkippingOthers) {
    const std::string text = R"({"context":32768,"head":")" + kHead +
                             R"(","newer":{"a":[1]},"model_name":"Qwen 3","generation":12,)"
                             R"("model_id":"qwen3-30b","newer":null})";
    auto r = json::read<Route>(text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (Route{12, "qwen3-30b", "Qwen 3", kHead, 32768}));
}

TEST(Route, ReadFaults) {
    // The column tells how far the reader had got. A missing member is reported at the closing
    // brace (59 is the length of the first text), a bad number at its last digit, and a duplicate
    // at the end of the second name, before its value is read. A sequence in place of the record
    // gives column 0, before the bracket is consumed. 4294967296 is 2^32, one more than a u32
    // holds.
    const FaultCase cases[] = {
        {R"({"generation":1,"model_id":"m","model_name":"M","head":"h"})",
         "missing field `context` at line 1 column 59"},
        {R"({"model_id":"m","model_name":"M","head":"h","context":1})",
         "missing field `generation` at line 1 column 56"},
        {R"({"generation":1,"model_name":"M","head":"h","context":1})",
         "missing field `model_id` at line 1 column 56"},
        {R"({"generation":1,"model_id":"m","head":"h","context":1})",
         "missing field `model_name` at line 1 column 54"},
        {R"({"generation":1,"model_id":"m","model_name":"M","context":1})",
         "missing field `head` at line 1 column 60"},
        {R"({"generation":1,"model_id":"m","model_name":"M","head":"h","context":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 79"},
        {R"({"generation":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
        {R"({"generation":1.0})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 17"},
        {R"({"head":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"generation":1,"generation":2})", "duplicate field `generation` at line 1 column 28"},
        {"[]", "invalid type: sequence, expected struct Route at line 1 column 0"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault_of<Route>(c.text), c.fault) << c.text;
    // The largest context there is still reads.
    auto r = json::read<Route>(
        R"({"generation":18446744073709551615,"model_id":"m","model_name":"M","head":"h","context":4294967295})");
    ASSERT_TRUE(r) << r.error().text();
    // Both numbers are the largest of their type, 2^32 - 1 and 2^64 - 1. A reader that passed the
    // generation through a signed 64-bit integer or a double would not give it back exactly.
    EXPECT_EQ(r->context, 4294967295u);
    EXPECT_EQ(r->generation, 18446744073709551615u);
}

TEST(PoolStatus, OnlyTheRequiredMembersReadWithNothingElse) {
    auto s = json::read<PoolStatus>(
        R"({"state":"idle","members":3,"nodes_online":2,"nodes_lending":1,"lent_bytes":1024})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->state, PoolState::idle);
    EXPECT_FALSE(s->generation);
    EXPECT_FALSE(s->model_id);
    EXPECT_FALSE(s->model_name);
    EXPECT_EQ(s->clusters, 0u);
    EXPECT_FALSE(s->waiting);
    // An absent generation, model id or model name is written as null, but an absent waiting is
    // left out altogether. Clusters is written even when it was not given and counts as 0.
    EXPECT_EQ(json::to_text(pool_status_to_value(*s)),
              R"({"state":"idle","generation":null,"model_id":null,"model_name":null,)"
              R"("members":3,"nodes_online":2,"nodes_lending":1,"lent_bytes":1024,"clusters":0})");
}

// A null and a missing member must give equal records, for waiting as well as for generation and
// the two model members. That goes for optional members only: a null for clusters is refused in
// ReadFaults.
TEST(PoolStatus, NullStandsForNone) {
    auto with_nulls = json::read<PoolStatus>(
        R"({"state":"forming","generation":null,"model_id":null,"model_name":null,"members":0,)"
        R"("nodes_online":0,"nodes_lending":0,"lent_bytes":0,"waiting":null})");
    auto without = json::read<PoolStatus>(
        R"({"state":"forming","members":0,"nodes_online":0,"nodes_lending":0,"lent_bytes":0})");
    ASSERT_TRUE(with_nulls) << with_nulls.error().text();
    ASSERT_TRUE(without) << without.error().text();
    EXPECT_EQ(*with_nulls, *without);
}

TEST(PoolStatus, FullStatusWritesInItsOrderAndReadsBack) {
    // Members given in another order, with a newer hub's additions.
    const std::string text =
        R"({"waiting":{"nodes_lending":2,"extra":true,"lent_bytes":5,"min_members":3,)"
        R"("footprint_bytes":40000000000,"model_name":"Big","model_id":"big"},"clusters":2,)"
        R"("lent_bytes":9,"nodes_lending":4,"nodes_online":5,"members":6,"model_name":"Small",)"
        R"("model_id":"small","generation":41,"state":"serving","region":"eu"})";
    auto s = json::read<PoolStatus>(text);
    ASSERT_TRUE(s) << s.error().text();
    // The written order is fixed and does not follow the input. The unknown members extra and
    // region are dropped, so the text differs from the one read, while the record read back from
    // it is still equal.
    const std::string written = json::to_text(pool_status_to_value(*s));
    EXPECT_EQ(written,
              R"({"state":"serving","generation":41,"model_id":"small","model_name":"Small",)"
              R"("members":6,"nodes_online":5,"nodes_lending":4,"lent_bytes":9,"clusters":2,)"
              R"("waiting":{"model_id":"big","model_name":"Big","footprint_bytes":40000000000,)"
              R"("min_members":3,"lent_bytes":5,"nodes_lending":2}})");
    auto back = json::read<PoolStatus>(written);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, *s);
}

TEST(PoolStatus, ReadFaults) {
    // Completes each text in states to an otherwise valid object, so that the state is the only
    // thing to refuse. It is appended at the end and leaves the columns alone: 18 is the closing
    // quote of "Serving".
    const std::string rest = R"(,"members":1,"nodes_online":1,"nodes_lending":1,"lent_bytes":1})";
    const FaultCase states[] = {
        {R"({"state":"Serving")",
         "unknown variant `Serving`, expected one of `idle`, `forming`, `serving` at line 1 "
         "column 18"},
        {R"({"state":"busy")",
         "unknown variant `busy`, expected one of `idle`, `forming`, `serving` at line 1 column "
         "15"},
        {R"({"state":" idle")",
         "unknown variant ` idle`, expected one of `idle`, `forming`, `serving` at line 1 column "
         "16"},
        {R"({"state":null)", "invalid type: null, expected enum PoolState at line 1 column 13"},
        {R"({"state":2)", "invalid type: integer `2`, expected enum PoolState at line 1 column 10"},
    };
    for (const auto& c : states)
        EXPECT_EQ(fault_of<PoolStatus>(std::string(c.text) + rest), c.fault) << c.text;

    // Columns inside waiting still count from the start of the outer text: the missing model_name
    // is reported at 42, the inner closing brace, one before the outer one. Rows with a bad value
    // lack other required members too, yet the bad value is reported, because missing members come
    // up only at the closing brace.
    const FaultCase cases[] = {
        {R"({"state":"idle","members":1,"nodes_online":1,"nodes_lending":1})",
         "missing field `lent_bytes` at line 1 column 63"},
        {R"({"members":1,"nodes_online":1,"nodes_lending":1,"lent_bytes":1})",
         "missing field `state` at line 1 column 63"},
        {R"({"state":"idle","members":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 28"},
        {R"({"state":"idle","lent_bytes":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 32"},
        {R"({"state":"idle","clusters":null})",
         "invalid type: null, expected u64 at line 1 column 31"},
        {R"({"state":"idle","generation":"7"})",
         "invalid type: string \"7\", expected u64 at line 1 column 32"},
        {R"({"state":"idle","state":"idle"})", "duplicate field `state` at line 1 column 23"},
        {R"({"state":"idle","waiting":{"model_id":"m","model_name":"M","footprint_bytes":1,)"
         R"("min_members":-1,"lent_bytes":0,"nodes_lending":0}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 95"},
        {R"({"state":"idle","waiting":{"model_id":"m"}})",
         "missing field `model_name` at line 1 column 42"},
        {R"({"state":"idle","waiting":[]})",
         "invalid type: sequence, expected struct Waiting at line 1 column 26"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault_of<PoolStatus>(c.text), c.fault) << c.text;
}

TEST(PoolState, WordsBothWays) {
    const std::pair<PoolState, std::string_view> words[] = {{PoolState::idle, "idle"},
                                                            {PoolState::forming, "forming"},
                                                            {PoolState::serving, "serving"}};
    for (const auto& [state, word] : words) {
        EXPECT_EQ(pool_state_word(state), word);
        EXPECT_EQ(to_value(state), json::Value(word));
        // The quotes make the word a JSON text of its own, so the enum is read without a record
        // around it.
        auto back = json::read<PoolState>(std::string("\"").append(word) + "\"");
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, state);
    }
    json::Value doc = json::Value::object();
    // The caller chooses the member's name, and the word is added to an object that exists
    // already.
    put_pool_state(doc, "pool_state", PoolState::forming);
    EXPECT_EQ(json::to_text(doc), R"({"pool_state":"forming"})");
}

}  // namespace
}  // namespace velnor::protocol
