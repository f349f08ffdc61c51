// The coordinator API's pure pieces: the address rule, the request bodies
// byte for byte, the lenient reading of answers, the registration back-off
// and the has-GPU reading.
#include <gtest/gtest.h>

#include "coordinator/chat_task.hpp"
#include "coordinator/client.hpp"
#include "coordinator/run.hpp"
#include "coordinator/shared_state.hpp"
#include "protocol/json_read.hpp"

namespace velnor::node::coordinator {
namespace {

// Runs the coordinator client's pure functions on fixed inputs and compares the results, so no
// test opens a connection. JSON answers pass through parse into the read_* functions, while
// request bodies are compared as whole strings, which makes member order, spacing and escaping
// part of the contract. A text that fails to parse is recorded as a failure and replaced by a
// default value, so the caller still gets something to read. The tests share no state and can run
// in any order.
json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// The rule works on the text of the address, not on a parsed URL, and the hosted domain is passed
// in by the caller.
TEST(CoordinatorAddress, FollowsTheRule) {
    const std::string hosted = "coord.example.net";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"http://127.0.0.1:17001", "http://127.0.0.1:17000"},
        {"http://a:17001/x:17001", "http://a:17000/x:17000"},
        // The port rule wins over the hosted domain and keeps the scheme.
        {"http://coord.example.net:17001", "http://coord.example.net:17000"},
        {"http://coord.example.net", "https://coord.example.net"},
        {"http://http://coord.example.net/p", "https://coord.example.net/p"},
        {"coord.example.net", "https://coord.example.net"},
        {"https://coord.example.net", "https://coord.example.net"},
        {"httpsx://coord.example.net", "httpsx://coord.example.net"},
        {"http://127.0.0.1:9000/", "http://127.0.0.1:9000/"},
        {"http://other.example.net", "http://other.example.net"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(coordinator_base_address(c.in, hosted), c.out) << c.in;
}

// Comparing whole strings catches a changed member order or an added space, which a comparison of
// parsed JSON would let through.
TEST(CoordinatorBodies, AreCompactWithMembersInNameOrder) {
    RegisterRequest first{"", 1, {"qwen2.5-7b"}, "velnor-node"};
    EXPECT_EQ(register_body(first),
              R"({"hardware_info":"","max_concurrent_tasks":1,"models":["qwen2.5-7b"],)"
              R"("node_name":"velnor-node"})");
    // An empty model list is still written, as [], and the quote inside the name is escaped.
    RegisterRequest again{"", 2, {}, "n\"1"};
    EXPECT_EQ(register_body(again),
              R"({"hardware_info":"","max_concurrent_tasks":2,"models":[],"node_name":"n\"1"})");
    EXPECT_EQ(heartbeat_body(3, "id-1"), R"({"active_tasks":3,"node_id":"id-1"})");
    EXPECT_EQ(node_id_body("id-1"), R"({"node_id":"id-1"})");
    // The node id given first does not appear in the submit body. The real line break in the
    // response goes out as a backslash and an n.
    TaskResult r{"id-1", "t1", "Hi\n", "", 42, true};
    EXPECT_EQ(submit_body(r),
              R"({"duration_ms":42,"error_message":"","response_text":"Hi\n","success":true,)"
              R"("task_id":"t1"})");
}

TEST(CoordinatorAnswers, RegisterNeedsATextNodeId) {
    struct Case {
        std::string body;
        // Empty means the answer must be refused; the interval of such a row is not compared.
        std::optional<std::string> id;
        std::int64_t interval;
    };
    // A missing, negative or fractional interval falls back to 20, but 0 is kept, so users of the
    // answer must cope with a zero interval. A numeric node_id is refused rather than turned into
    // text.
    const Case cases[] = {
        {R"({"node_id":"a","heartbeat_interval_secs":5})", "a", 5},
        {R"({"node_id":"a"})", "a", 20},
        {R"({"node_id":"a","heartbeat_interval_secs":-1})", "a", 20},
        {R"({"node_id":"a","heartbeat_interval_secs":2.5})", "a", 20},
        {R"({"node_id":"a","heartbeat_interval_secs":0})", "a", 0},
        {R"({"node_id":7})", std::nullopt, 0},
        {R"([1,2])", std::nullopt, 0},
        {R"({"error":"busy"})", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        auto r = read_register_answer(parse(c.body));
        if (!c.id) {
            ASSERT_FALSE(r) << c.body;
            // The message is the same whatever was wrong: the coordinator's own "busy" is not
            // passed on.
            EXPECT_EQ(config::fmt_node_error(r.error()),
                      "Transport error: No node_id in register response");
            continue;
        }
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->node_id, *c.id);
        EXPECT_EQ(r->heartbeat_interval.count(), c.interval) << c.body;
    }
}

TEST(CoordinatorAnswers, HeartbeatLostRegistrationAndSignals) {
    // A lost registration wins over a signal in the same answer: the signal here is well formed
    // and is still dropped.
    auto lost = read_heartbeat_answer(
        parse(R"({"error":"Node not registered","signal":{"signal":"s","role":"r"}})"));
    EXPECT_TRUE(lost.registration_lost);
    EXPECT_FALSE(lost.signal);
    // The error text has to match exactly; another case, an added full stop or a number leaves the
    // registration in place.
    for (const char* other : {R"({"error":"node not registered"})",
                              R"({"error":"Node not registered."})", R"({"error":5})"}) {
        auto a = read_heartbeat_answer(parse(other));
        EXPECT_FALSE(a.registration_lost) << other;
        EXPECT_FALSE(a.signal) << other;
    }
    // An error with some other text does not suppress the signal.
    auto with_signal =
        read_heartbeat_answer(parse(R"({"error":"x","signal":{"signal":"go","role":"head"}})"));
    ASSERT_TRUE(with_signal.signal);
    EXPECT_EQ(with_signal.signal->signal, "go");
    EXPECT_EQ(with_signal.signal->role, "head");
    EXPECT_FALSE(read_heartbeat_answer(parse(R"({"signal":null})")).signal);
    // A signal member of the wrong type still counts as a signal, with both texts empty, unlike
    // null, which counts as none.
    for (const char* odd : {R"({"signal":3})", R"({"signal":"go"})"}) {
        auto a = read_heartbeat_answer(parse(odd));
        ASSERT_TRUE(a.signal) << odd;
        EXPECT_EQ(a.signal->signal, "");
        EXPECT_EQ(a.signal->role, "");
    }
}

TEST(CoordinatorAnswers, PollTaskWithDefaults) {
    // has_task must be the boolean true. The text "true", a task without the flag and an answer
    // that is no object all mean no work.
    EXPECT_FALSE(read_poll_answer(parse(R"({"has_task":"true","task":{}})")));
    EXPECT_FALSE(read_poll_answer(parse(R"({"has_task":false,"task":{"task_id":"a"}})")));
    EXPECT_FALSE(read_poll_answer(parse(R"({"task":{"task_id":"a"}})")));
    EXPECT_FALSE(read_poll_answer(parse(R"(true)")));

    // The flag alone is enough: without a task member the result is a task made of defaults, with
    // an empty id.
    auto bare = read_poll_answer(parse(R"({"has_task":true})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (CoordinatorTask{"", "", "", 0.7, 256}));

    struct Case {
        std::string task;
        double temperature;
        std::uint32_t max_tokens;
    };
    // Each member falls back by itself. 4294967297 is 2^32 + 1 and keeps its low 32 bits, giving
    // 1, while -5 and 12.0 become 256. Temperature has no range check, so -0.5 stays.
    const Case cases[] = {
        {R"({"temperature":1,"max_tokens":4294967297})", 1.0, 1},
        {R"({"temperature":-0.5,"max_tokens":-5})", -0.5, 256},
        {R"({"temperature":"hot","max_tokens":12.0})", 0.7, 256},
        {R"({"max_tokens":4294967295})", 0.7, 4294967295u},
    };
    for (const Case& c : cases) {
        auto t = read_poll_answer(parse(R"({"has_task":true,"task":)" + c.task + "}"));
        ASSERT_TRUE(t) << c.task;
        EXPECT_EQ(t->temperature, c.temperature) << c.task;
        EXPECT_EQ(t->max_tokens, c.max_tokens) << c.task;
    }
    auto full = read_poll_answer(
        parse(R"({"has_task":true,"task":{"task_id":"t","model":"m","prompt":"p","extra":1}})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (CoordinatorTask{"t", "m", "p", 0.7, 256}));
}

TEST(CoordinatorRun, RegistrationBackoffDoublesUpTo32) {
    // Attempts count from one: attempt 1 gives 2, attempt 5 gives 32, and from there the value
    // stays.
    const std::uint64_t expected[] = {2, 4, 8, 16, 32, 32, 32};
    for (std::uint32_t n = 1; n <= 7; ++n)
        EXPECT_EQ(registration_backoff_units(n), expected[n - 1]) << n;
    // A shift by this attempt count would be undefined, so the cap has to hold without computing
    // the power first.
    EXPECT_EQ(registration_backoff_units(4'000'000'000u), 32u);
}

TEST(CoordinatorSharedState, HasGpuAndModelFolder) {
    struct Case {
        const char* hardware;
        bool gpu;
    };
    // Matching depends on case: "NVIDIA" counts and "nvidia" does not. XM1000 passes without
    // naming a vendor, so a fragment inside a longer word is enough.
    const Case cases[] = {{"Apple M2 Max", true},   {"NVIDIA GeForce RTX 4090", true},
                          {"AMD with Metal", true}, {"XM1000", true},
                          {"nvidia rtx", false},    {"", false},
                          {"Intel Iris", false}};
    for (const Case& c : cases)
        EXPECT_EQ(hardware_has_gpu(c.hardware), c.gpu) << c.hardware;
    EXPECT_EQ(model_folder_text(std::filesystem::path("/home/u")), "/home/u/.velnor/qwen2.5-7b");
    // With no home folder the path becomes relative to the working directory.
    EXPECT_EQ(model_folder_text(std::nullopt), ".velnor/qwen2.5-7b");
}

TEST(ChatTask, PromptBodyAndDecoration) {
    EXPECT_EQ(chat_prompt("Hi"),
              "<|im_start|>system\nYou are Velnor, an expert coding assistant.<|im_end|>\n"
              "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    CoordinatorTask t{"t", "m", "Hi", 0.7, 256};
    EXPECT_EQ(local_inference_body(t),
              R"({"max_tokens":256,"prompt":")" +
                  std::string("<|im_start|>system\\nYou are Velnor, an expert coding "
                              "assistant.<|im_end|>\\n<|im_start|>user\\nHi<|im_end|>\\n<|im_"
                              "start|>assistant\\n") +
                  R"(","temperature":0.7})");
    // JSON has no infinity, so the number is written as null and the body stays valid.
    t.temperature = std::numeric_limits<double>::infinity();
    EXPECT_NE(local_inference_body(t).find(R"("temperature":null})"), std::string::npos);

    auto a = read_local_answer(parse(R"({"text":"Hello","tokens":3,"cluster":{"n":2}})"));
    EXPECT_EQ(decorate_answer(a.text, a.cluster), "Hello\n\n<!-- CLUSTER_META: {\"n\":2} -->");
    EXPECT_EQ(a.tokens, 3u);
    // A missing cluster gives empty text, which leaves two spaces before the closing marker; an
    // explicit null below gives the text "null" instead. A negative token count reads as 0.
    auto bare = read_local_answer(parse(R"({"text":"Hello"})"));
    EXPECT_EQ(decorate_answer(bare.text, bare.cluster), "Hello\n\n<!-- CLUSTER_META:  -->");
    auto null_cluster = read_local_answer(parse(R"({"cluster":null,"tokens":-1})"));
    EXPECT_EQ(null_cluster.cluster, "null");
    EXPECT_EQ(null_cluster.tokens, 0u);
    EXPECT_EQ(read_local_answer(parse(R"("just text")")).text, "");
}

}  // namespace
}  // namespace velnor::node::coordinator
