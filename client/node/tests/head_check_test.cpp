// The check of completion bodies on their way to a head engine and the error
// answers of the head's paths: tables of bodies in and texts out.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pool/head/completion_check.hpp"

namespace velnor::node::pool::head {
namespace {

// One body handed to the checker and the exact text expected back. The tables here and the helper
// below share it. streamed defaults to false, so a row names it only when the checker must report
// a streaming request. in and out own their text because some tests build theirs at run time,
// while what is a view and must point at text that outlives the case.
struct BodyCase {
    std::string_view what;
    std::string in;
    std::string out;
    bool streamed = false;
};

// Runs one accepted body. The ASSERT guards the value() calls after it, and on failure it returns
// from this helper alone, so a caller's loop still goes on to its remaining rows.
void expect_rewritten(const BodyCase& c) {
    const auto r = check_completion_body(c.in);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
    // A byte comparison: key order, spacing and the spelling of numbers and escapes all count, not
    // just equal JSON.
    EXPECT_EQ(r.value().body, c.out) << c.what;
    EXPECT_EQ(r.value().streamed, c.streamed) << c.what;
}

// A body with neither max_tokens nor max_completion_tokens gains max_tokens 32768. n_predict is
// capped like them but does not count as a limit: {"n_predict":64} keeps its 64 and still gets
// max_tokens. streamed is true just for a top-level literal true; "true", 1 and null pass through
// unchanged and leave it false.
TEST(HeadCheckBody, TokenLimitsAndStream) {
    const BodyCase cases[] = {
        {"cap, keys sorted, no spaces", R"({ "messages": [], "max_tokens": 50000 })",
         R"({"max_tokens":32768,"messages":[]})"},
        {"limit added", R"({"prompt":"hi"})", R"({"max_tokens":32768,"prompt":"hi"})"},
        {"max_completion_tokens is a limit", R"({"prompt":"hi","max_completion_tokens":100})",
         R"({"max_completion_tokens":100,"prompt":"hi"})"},
        {"n_predict alone is not", R"({"prompt":"hi","n_predict":64})",
         R"({"max_tokens":32768,"n_predict":64,"prompt":"hi"})"},
        {"every key capped", R"({"n_predict":0,"max_completion_tokens":1e3,"max_tokens":-5})",
         R"({"max_completion_tokens":32768,"max_tokens":32768,"n_predict":32768})"},
        {"n_predict capped", R"({"n_predict":40000})", R"({"max_tokens":32768,"n_predict":32768})"},
        {"stream true", R"({"stream":true})", R"({"max_tokens":32768,"stream":true})", true},
        {"stream false", R"({"stream":false})", R"({"max_tokens":32768,"stream":false})"},
        {"stream as text", R"({"stream":"true"})", R"({"max_tokens":32768,"stream":"true"})"},
        {"stream as number", R"({"stream":1})", R"({"max_tokens":32768,"stream":1})"},
        {"stream null", R"({"stream":null})", R"({"max_tokens":32768,"stream":null})"},
        {"stream nested is not the flag", R"({"o":{"stream":true}})",
         R"({"max_tokens":32768,"o":{"stream":true}})"},
        // A repeated key: the last value counts for the checks and the text alike.
        {"last max_tokens capped", R"({"max_tokens":5,"max_tokens":50000})",
         R"({"max_tokens":32768})"},
        {"last max_tokens kept", R"({"max_tokens":50000,"max_tokens":5})", R"({"max_tokens":5})"},
        {"last stream wins (off)", R"({"stream":true,"stream":false})",
         R"({"max_tokens":32768,"stream":false})"},
        {"last stream wins (on)", R"({"stream":false,"stream":true})",
         R"({"max_tokens":32768,"stream":true})", true},
        {"repeated key inside", R"({"max_tokens":9,"m":[{"x":1,"y":0,"x":2}],"m2":{"a":1,"a":{}}})",
         R"({"m":[{"x":2,"y":0}],"m2":{"a":{}},"max_tokens":9})"},
    };
    for (const BodyCase& c : cases)
        expect_rewritten(c);
}

// A limit survives if it is written as an integer from 1 to 32768; anything else becomes 32768.
// The spelling matters as well as the size: 1e3 and 100.0 would fit, yet they are replaced because
// they are not in integer form.
TEST(HeadCheckBody, TokenLimitValues) {
    struct Case {
        // Just the value's JSON text; the loop below wraps it in a body.
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"1", "1"},
        {"32767", "32767"},
        {"32768", "32768"},
        {"100000", "32768"},
        {"18446744073709551615", "32768"},
        {"18446744073709551616", "32768"},  // past u64: a double
        {"0", "32768"},
        {"-0", "32768"},
        {"-1", "32768"},
        {"1.5", "32768"},
        {"1e3", "32768"},
        {"100.0", "32768"},
        {R"("100")", "32768"},
        {"true", "32768"},
        {"null", "32768"},
        {"[]", "32768"},
        {"{}", "32768"},
    };
    for (const Case& c : cases) {
        // Each body holds one of the two keys, so the expected text also shows that a bad value
        // still counts as a limit being present: {"max_completion_tokens":null} becomes
        // {"max_completion_tokens":32768}, with no max_tokens added.
        for (std::string_view key : {"max_tokens", "max_completion_tokens"}) {
            const std::string in = "{\"" + std::string(key) + "\":" + std::string(c.in) + "}";
            const std::string out = "{\"" + std::string(key) + "\":" + std::string(c.out) + "}";
            // The value's text doubles as the case's label, and streamed stays false since these
            // bodies have no stream key.
            expect_rewritten({c.in, in, out});
        }
    }
}

// Each row carries "max_tokens":7, a valid limit, so that nothing is capped or added and the
// difference between input and output is the rewriting alone.
TEST(HeadCheckBody, WrittenBackCanonically) {
    // Keys sort by their UTF-8 bytes: the empty key, then B (0x42), a (0x61) and é (0xC3 first)
    // last. Integers stay exact from the lowest signed to the highest unsigned 64-bit value; one
    // step outside, as in -9223372036854775809, they turn into doubles. 1e-400 underflows to 0.0
    // and is accepted, whereas the refusals below include 1e400.
    const BodyCase cases[] = {
        {"sorted at every depth, arrays in order",
         R"({"b":{"d":[{"z":1,"y":{"k":2,"j":1}},3,2],"c":0},"a":null,"max_tokens":7})",
         R"({"a":null,"b":{"c":0,"d":[{"y":{"j":1,"k":2},"z":1},3,2]},"max_tokens":7})"},
        {"byte order of keys", R"({"max_tokens":7,"é":1,"z":2,"B":3,"a":4,"":5})",
         R"({"":5,"B":3,"a":4,"max_tokens":7,"z":2,"é":1})"},
        {"integers exact",
         R"({"max_tokens":7,"u":18446744073709551615,"i":-9223372036854775808,"n":-1,"z":0})",
         R"({"i":-9223372036854775808,"max_tokens":7,"n":-1,"u":18446744073709551615,"z":0})"},
        {"other numbers as shortest doubles",
         R"({"max_tokens":7,"a":1.0,"b":1e300,"c":0.1,"d":1E2,"e":-0,"f":2.50,
             "g":18446744073709551616,"h":-9223372036854775809,"i":5e-324,"j":1e-400,
             "k":0.30000000000000004,"l":1.5e-7,"m":123456789012345678901234567890})",
         R"({"a":1.0,"b":1e300,"c":0.1,"d":100.0,"e":-0.0,"f":2.5,"g":1.8446744073709552e19,)"
         R"("h":-9.223372036854776e18,"i":5e-324,"j":0.0,"k":0.30000000000000004,"l":1.5e-7,)"
         R"("m":1.2345678901234568e29,"max_tokens":7})"},
        {"escapes decoded to UTF-8",
         R"({"max_tokens":7,"s":"caf\u00e9 \ud83d\ude00 \/ \u2028 \u007f","\u006b":1})",
         "{\"k\":1,\"max_tokens\":7,\"s\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 / \xE2\x80\xA8 \x7F\"}"},
        {"only the escapes JSON requires",
         R"({"max_tokens":7,"s":"q\" b\\ \n\t\r\b\f \u0001 \u001f ü"})",
         "{\"max_tokens\":7,\"s\":\"q\\\" b\\\\ \\n\\t\\r\\b\\f \\u0001 \\u001f \xC3\xBC\"}"},
        {"white space of every kind", "\r\n\t {\t\"max_tokens\" :\n7 , \"x\" : [ 1 , { } ] }\n ",
         R"({"max_tokens":7,"x":[1,{}]})"},
    };
    for (const BodyCase& c : cases)
        expect_rewritten(c);
}

// Malformed text and well-formed JSON that is not an object get different messages: "[]" is
// body_not_object, but "[" is body_not_json.
TEST(HeadCheckBody, Refusals) {
    struct Case {
        std::string_view what;
        std::string in;
        std::string_view message;
    };
    // The object plus 126 arrays makes 127 levels, the most that is accepted. The refused row with
    // 127 arrays makes 128, so the two together pin the limit from both sides.
    const std::string deepest_read =
        "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
    const Case cases[] = {
        {"empty", "", body_not_json},
        {"white space only", " \r\n\t ", body_not_json},
        {"array", "[]", body_not_object},
        {"array of objects", R"([{"prompt":"hi"}])", body_not_object},
        {"string", R"("prompt")", body_not_object},
        {"number", "42", body_not_object},
        {"null", "null", body_not_object},
        {"boolean", "true", body_not_object},
        {"cut off", R"({"prompt":"hi")", body_not_json},
        {"cut off array", "[", body_not_json},
        {"trailing text", R"({"prompt":"hi"}x)", body_not_json},
        {"two objects", "{}{}", body_not_json},
        {"trailing comma", R"({"prompt":"hi",})", body_not_json},
        {"single quotes", "{'prompt':'hi'}", body_not_json},
        {"byte order mark", "\xEF\xBB\xBF{}", body_not_json},
        {"invalid UTF-8 in a string", "{\"prompt\":\"a\xFFz\"}", body_not_json},
        {"overlong UTF-8 in a key", "{\"\xC0\xAF\":1}", body_not_json},
        {"UTF-8 cut off in a string", "{\"prompt\":\"\xE2\x82\"}", body_not_json},
        {"surrogate written as UTF-8", "{\"prompt\":\"\xED\xA0\x80\"}", body_not_json},
        {"lone surrogate escape", R"({"prompt":"\ud800"})", body_not_json},
        {"raw control character", "{\"prompt\":\"a\nb\"}", body_not_json},
        {"number too large for a double", R"({"temperature":1e400})", body_not_json},
        {"nested one level past the reader's limit",
         "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", body_not_json},
        {"nested far past it", std::string(200000, '['), body_not_json},
        {"objects nested far past it", std::string(100000, '{'), body_not_json},
    };
    for (const Case& c : cases) {
        const auto r = check_completion_body(c.in);
        // This ASSERT sits in the test itself, so the first body wrongly accepted ends the test,
        // including the deepest-nesting check after the loop. The streamed text is evaluated only
        // on failure, when value() does exist.
        ASSERT_FALSE(r.has_value()) << c.what << ": " << r.value().body;
        EXPECT_EQ(r.error(), c.message) << c.what;
    }
    // The deepest nesting the reader takes goes through whole.
    expect_rewritten(
        {"deepest nesting read", deepest_read,
         "{\"a\":" + std::string(126, '[') + std::string(126, ']') + ",\"max_tokens\":32768}"});
}

// A long chat history already in the written form comes back byte for byte.
TEST(HeadCheckBody, LongHistoryComesBackWhole) {
    std::string in = R"({"max_tokens":512,"messages":[)";
    for (int i = 0; i < 4000; ++i) {
        // Commas go between turns only; a trailing one would make the body invalid JSON.
        if (i > 0)
            in += ',';
        in += R"({"content":"turn )" + std::to_string(i) +
              R"( \"quoted\" \\ line\nnext \u0007 caf)"
              "\xC3\xA9"
              R"(","role":")" +
              (i % 2 ? "assistant" : "user") + "\"}";
    }
    in += R"(],"model":"m","stream":true,"temperature":0.7})";
    // Keeps the test meaningful if the turns are ever shortened: 4000 turns of over 70 bytes each
    // clear this bound easily.
    ASSERT_GT(in.size(), 200'000u);
    expect_rewritten({"long history", in, in, true});
}

// The message is escaped into a fixed JSON shape whose type is "pool_error" for each status tried,
// and an empty message still gets its key.
TEST(HeadCheckErrorAnswer, Shape) {
    struct Case {
        unsigned status;
        std::string message;
        std::string body;
    };
    // In the raw literal C:\tmp the \t is a backslash and a letter, not a tab, so the answer must
    // double the backslash. UTF-8 text passes through unescaped.
    const Case cases[] = {
        {404, "only chat and text completions are served",
         R"({"error":{"message":"only chat and text completions are served","type":"pool_error"}})"},
        {400, "body must be a JSON object",
         R"({"error":{"message":"body must be a JSON object","type":"pool_error"}})"},
        {502, R"(engine: "x" at C:\tmp)",
         R"({"error":{"message":"engine: \"x\" at C:\\tmp","type":"pool_error"}})"},
        {502, "engine: a\nb\x01 caf\xC3\xA9",
         "{\"error\":{\"message\":\"engine: a\\nb\\u0001 caf\xC3\xA9\",\"type\":\"pool_error\"}}"},
        {405, "", R"({"error":{"message":"","type":"pool_error"}})"},
    };
    for (const Case& c : cases) {
        const ErrorAnswer a = error_response(c.status, c.message);
        // The extra parentheses are needed: the preprocessor does not group by braces, so the
        // commas inside would otherwise split the macro's arguments.
        EXPECT_EQ(a, (ErrorAnswer{c.status, "application/json", c.body})) << c.message;
    }
}

}  // namespace
}  // namespace velnor::node::pool::head
