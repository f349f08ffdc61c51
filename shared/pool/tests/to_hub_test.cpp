/*
 * Compares the JSON text that write_to_hub produces with literals written out by hand, so member
 * order, spacing and left-out members are all under test. A message case builds one alternative of
 * ToHub, passes it through the written helper and compares the result; the hello cases share a
 * common start and append their own tails. Engine states are also read back, which ties the writer
 * to the reader. The closing tests cover clean_text and clean_hardware_texts, which tidy the texts
 * and the core count of a NodeCaps.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "protocol/json.hpp"
#include "protocol/to_hub.hpp"

namespace velnor::protocol {
namespace {

// The ull suffix keeps products in 64 bits: 64 * kGiB is 68719476736, which a 32-bit int cannot
// hold.
constexpr std::uint64_t kGiB = 1ull << 30;
const std::string kNodeId = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Parentheses matter here: with braces the string would be built from a list of two characters
// instead of 64 zeros.
const std::string kSha(64, '0');

// Takes the message by value and moves it into the ToHub variant; the type of the argument alone
// picks the alternative, and with it the "type" word in the text.
template <class M>
std::string written(M message) {
    return write_to_hub(ToHub{std::move(message)});
}

// The starting point of the hello tests. Its fields up to `lending` must agree with
// kPlainHelloStart, so a change to one needs the same change in the other.
ToHub::Hello plain_hello() {
    ToHub::Hello h;
    h.node_id = kNodeId;
    h.sig = "ab12";
    h.name = "kitchen-pc";
    h.version = "0.1.38+a9988f8";
    h.os = "windows";
    h.host = Machine{64 * kGiB, Accelerator{Accelerator::Cuda{24 * kGiB}}};
    // 11.5 GiB, a value above 32 bits, so a narrowed byte count would show up in the text.
    h.budget_bytes = 12348030976;
    h.lending = true;
    h.cached_models = {"qwen3-30b", "tiny"};
    // Zero is not the same as absent: a set 0 is written as "ram_budget_bytes":0, while a reset
    // optional drops the member.
    h.ram_budget_bytes = 0;
    // A NodeCaps with nothing filled in still counts as present and is written as "caps":{}.
    h.caps = NodeCaps{};
    return h;
}

// Stops after the comma behind "lending":true, because "direct" follows in every hello, as null
// when unset. It is joined from kNodeId at start-up, so it has to stay below that constant: within
// one source file such objects are initialized in order of definition.
const std::string kPlainHelloStart =
    R"({"type":"hello","protocol":2,"node_id":")" + kNodeId +
    R"(","sig":"ab12","name":"kitchen-pc","version":"0.1.38+a9988f8","os":"windows",)"
    R"("host":{"total_ram_bytes":68719476736,"accelerator":{"kind":"cuda","vram_bytes":25769803776}},)"
    R"("budget_bytes":12348030976,"lending":true,)";

// head_bytes is left at its default of zero, so the model's JSON goes straight from "overhead_pct"
// to "files".
ModelSpec small_model() {
    ModelSpec m;
    m.id = "qwen3-30b";
    m.name = "Qwen3 30B";
    m.rank = 90;
    m.license = "apache-2.0";
    m.params_total_b = 30.5f;
    // 3.3 has no exact binary form. The expected text says 3.3, so the writer has to give the
    // shortest digits for a float; widened to double first, it would come out as
    // 3.299999952316284.
    m.params_active_b = 3.3f;
    m.context = 32768;
    m.parallel = 4;
    m.overhead_pct = 15;
    m.files = {ModelFile{"q.gguf", 1000, kSha, {"https://mirror.example/m/q.gguf"}}};
    return m;
}

// The JSON of small_model(), whole and closed, for splicing in as a "model" member. It uses kSha
// and therefore has to be defined after it.
const std::string kSmallModel =
    R"({"id":"qwen3-30b","name":"Qwen3 30B","rank":90,"license":"apache-2.0",)"
    R"("params_total_b":30.5,"params_active_b":3.3,"context":32768,"parallel":4,)"
    R"("overhead_pct":15,"files":[{"name":"q.gguf","bytes":1000,"sha256":")" +
    kSha + R"(","urls":["https://mirror.example/m/q.gguf"]}]})";

TEST(ToHub, HelloOfANodeThatIsNotPaused) {
    // No paused member; direct and peer present as null.
    EXPECT_EQ(written(plain_hello()),
              kPlainHelloStart +
                  R"("direct":null,"cached_models":["qwen3-30b","tiny"],"peer":null,)"
                  R"("ram_budget_bytes":0,"caps":{}})");

    // Nothing at all optional given: only the members that are always written.
    ToHub::Hello bare = plain_hello();
    // An emptied list stays in the text as [], unlike the two optionals reset below, whose members
    // vanish.
    bare.cached_models.clear();
    bare.ram_budget_bytes.reset();
    bare.caps.reset();
    EXPECT_EQ(written(bare), kPlainHelloStart + R"("direct":null,"cached_models":[],"peer":null})");
}

// Fills the optional parts of a hello to pin the order in which they are written: "paused" goes
// between "peer" and "ram_budget_bytes", and "running", "wallet", "caps" and "lease" come last.
// The expected text is spelled out again because budget and lending differ from kPlainHelloStart.
TEST(ToHub, HelloWithEveryMemberInOrder) {
    ToHub::Hello h = plain_hello();
    h.lending = false;
    h.budget_bytes = 0;
    h.direct = DirectEndpoint{"192.168.1.5", 50052};
    // The peer is a text that happens to hold JSON. It must go out as a quoted string with its
    // inner quotes escaped, not as a nested object.
    h.peer = R"({"node_id":"x","addrs":[]})";
    h.paused = "on_battery";
    h.ram_budget_bytes = 3758096384;
    // This worker shows three rules at once: a zero ram_bytes is left out, absent layers are left
    // out, but an absent head_peer is written as null.
    Assignment a{7, small_model(), Role{Role::Worker{8 * kGiB, 0, std::nullopt, std::nullopt}}};
    h.running = RunningRole{a, false};
    h.wallet = "lvw_" + std::string(64, 'e');
    // The values are matched by position. The nullopt in fifth place is share_only_head, which is
    // why the expected text goes from "os_version" directly to "disk_free_bytes".
    h.caps = NodeCaps{"NVIDIA GeForce RTX 4090",
                      "AMD Ryzen 9",
                      16,
                      "Windows 11",
                      std::nullopt,
                      500 * kGiB,
                      48 * kGiB};
    h.lease = LeaseInfo{"0.1.39", 42};
    const std::string expected =
        R"({"type":"hello","protocol":2,"node_id":")" + kNodeId +
        R"(","sig":"ab12","name":"kitchen-pc","version":"0.1.38+a9988f8","os":"windows",)"
        R"("host":{"total_ram_bytes":68719476736,"accelerator":{"kind":"cuda","vram_bytes":25769803776}},)"
        R"("budget_bytes":0,"lending":false,"direct":{"host":"192.168.1.5","port":50052},)"
        R"("cached_models":["qwen3-30b","tiny"],"peer":"{\"node_id\":\"x\",\"addrs\":[]}",)"
        R"("paused":"on_battery","ram_budget_bytes":3758096384,)"
        R"("running":{"assignment":{"generation":7,"model":)" +
        kSmallModel +
        R"(,"role":{"role":"worker","mem_limit_bytes":8589934592,"head_peer":null}},"ready":false},)"
        R"("wallet":"lvw_)" +
        std::string(64, 'e') +
        R"(","caps":{"gpu":"NVIDIA GeForce RTX 4090","cpu":"AMD Ryzen 9","cpu_cores":16,)"
        R"("os_version":"Windows 11","disk_free_bytes":536870912000,"free_ram_bytes":51539607552},)"
        R"("lease":{"version":"0.1.39","age_secs":42}})";
    EXPECT_EQ(written(h), expected);
    // Compact and whole: it reads back as one JSON value.
    EXPECT_TRUE(json::parse(written(h)));
}

// Puts each role inside a running assignment and checks which members are left out at their
// default and which stay as null. In the head case the peer with one device has no "devices"
// member while the peer with two has it, and both keep "direct" and "peer" even when null.
TEST(ToHub, RunningRolesKeepTheirNullAndLeftOutRules) {
    struct Case {
        std::string name;
        Role role;
        // Goes into the model, not the role: 0 leaves "head_bytes" out, 5 puts it between
        // "overhead_pct" and "files".
        std::uint64_t head_bytes;
        std::string model_tail;  // what follows "overhead_pct":15
        std::string role_json;
    };
    // Ends with the brace that closes the model object, so a model_tail completes the opening text
    // built in the loop.
    const std::string files = R"("files":[{"name":"q.gguf","bytes":1000,"sha256":")" + kSha +
                              R"(","urls":["https://mirror.example/m/q.gguf"]}]})";
    const Case cases[] = {
        {"worker with RAM, head peer and layers",
         Role{Role::Worker{10, 4, "hp", WorkerLayers{{5, 6}, 1, 1}}}, 0, "," + files,
         R"({"role":"worker","mem_limit_bytes":10,"ram_bytes":4,"head_peer":"hp",)"
         R"("layers":{"split_bytes":[5,6],"first_device":1,"devices":1}})"},
        {"head with two peers",
         Role{Role::Head{{RpcPeer{"bb", "10.0.0.2:50052", std::nullopt, 1},
                          RpcPeer{"cc", std::nullopt, "p", 2}},
                         {1, 2, 3, 4}}},
         5, R"(,"head_bytes":5,)" + files,
         R"({"role":"head","peers":[{"node_id":"bb","direct":"10.0.0.2:50052","peer":null},)"
         R"({"node_id":"cc","direct":null,"peer":"p","devices":2}],"split_bytes":[1,2,3,4]})"},
    };
    for (const auto& c : cases) {
        ModelSpec model = small_model();
        model.head_bytes = c.head_bytes;
        ToHub::Hello h = plain_hello();
        // Without caps, "running" is the last member and the expected text can end right behind
        // it.
        h.caps.reset();
        h.running = RunningRole{Assignment{9, model, c.role}, true};
        // Left open after "overhead_pct":15 with no comma; the case's model_tail brings its own
        // comma, the optional "head_bytes" and the closing brace.
        const std::string model_json =
            R"({"id":"qwen3-30b","name":"Qwen3 30B","rank":90,"license":"apache-2.0",)"
            R"("params_total_b":30.5,"params_active_b":3.3,"context":32768,"parallel":4,)"
            R"("overhead_pct":15)" +
            c.model_tail;
        EXPECT_EQ(written(h),
                  kPlainHelloStart +
                      R"("direct":null,"cached_models":["qwen3-30b","tiny"],"peer":null,)"
                      R"("ram_budget_bytes":0,"running":{"assignment":{"generation":9,"model":)" +
                      model_json + R"(,"role":)" + c.role_json + R"(},"ready":true}})")
            << c.name;
    }
}

// The pause reason and the RAM budget are both dropped when absent, yet a RAM budget of 0 is
// written. When there is a reason, it stands between the two budgets.
TEST(ToHub, Lending) {
    EXPECT_EQ(
        written(ToHub::Lending{true, 3221225472, std::nullopt, 0}),
        R"({"type":"lending","lending":true,"budget_bytes":3221225472,"ram_budget_bytes":0})");
    EXPECT_EQ(
        written(ToHub::Lending{false, 0, "memory_pressure", 0}),
        R"({"type":"lending","lending":false,"budget_bytes":0,"paused":"memory_pressure","ram_budget_bytes":0})");
    EXPECT_EQ(written(ToHub::Lending{false, 0, std::nullopt, std::nullopt}),
              R"({"type":"lending","lending":false,"budget_bytes":0})");
}

// Takes each state along four paths that have to agree: the message text, the diagnostic text,
// reading the state object back, and building the value directly with engine_state_to_value.
TEST(ToHub, EngineStatesInTheirForms) {
    struct Case {
        EngineState state;
        std::string_view json;
        std::string_view debug;
    };
    const Case cases[] = {
        {EngineState{EngineState::Downloading{1048576, 4194304}},
         R"({"type":"engine","generation":7,"state":{"state":"downloading","done_bytes":1048576,"total_bytes":4194304}})",
         "Downloading { done_bytes: 1048576, total_bytes: 4194304 }"},
        {EngineState{EngineState::Starting{}},
         R"({"type":"engine","generation":7,"state":{"state":"starting"}})", "Starting"},
        {EngineState{EngineState::Ready{}},
         R"({"type":"engine","generation":7,"state":{"state":"ready"}})", "Ready"},
        {EngineState{EngineState::Failed{"port 18200 \"busy\"\n"}},
         R"({"type":"engine","generation":7,"state":{"state":"failed","detail":"port 18200 \"busy\"\n"}})",
         R"(Failed { detail: "port 18200 \"busy\"\n" })"},
        {EngineState{EngineState::Stopped{}},
         R"({"type":"engine","generation":7,"state":{"state":"stopped"}})", "Stopped"},
    };
    for (const auto& c : cases) {
        const std::string text = written(ToHub::Engine{7, c.state});
        EXPECT_EQ(text, c.json);
        EXPECT_EQ(debug_text(c.state), c.debug);
        // The state object reads back to the same state.
        auto whole = json::parse(text);
        // Has to stop the test on failure, since the next line dereferences the parsed result.
        ASSERT_TRUE(whole);
        auto back = json::from_value<EngineState>(*whole->find("state"));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, c.state);
        // Both sides are turned into text, so this also compares the order of members, not just
        // their values.
        EXPECT_EQ(json::to_text(engine_state_to_value(c.state)),
                  json::to_text(*whole->find("state")));
    }
}

// A fault in the tag carries a position and a missing member of a known variant does not. For the
// unknown variant, column 16 is the closing quote of "Ready"; the word is refused because tags are
// matched by case.
TEST(ToHub, EngineStateReadFaults) {
    struct Case {
        std::string_view text;
        std::string_view fault;
    };
    const Case cases[] = {
        {R"({})", "missing field `state` at line 1 column 2"},
        {R"({"state":"Ready"})",
         "unknown variant `Ready`, expected one of `downloading`, `starting`, `ready`, `failed`, "
         "`stopped` at line 1 column 16"},
        {R"({"state":"downloading","done_bytes":1})", "missing field `total_bytes`"},
        {R"({"state":"failed"})", "missing field `detail`"},
    };
    for (const auto& c : cases) {
        auto r = json::read<EngineState>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.fault);
    }
    // The tag anywhere; members of other names, and of unit variants, ignored.
    auto r =
        json::read<EngineState>(R"({"total_bytes":2,"x":0,"done_bytes":1,"state":"downloading"})");
    ASSERT_TRUE(r) << r.error().text();
    // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
    // braces, and {1, 2} contains one.
    EXPECT_EQ(*r, (EngineState{EngineState::Downloading{1, 2}}));
    // A ready state has no members, so "detail" is passed over even though its value is a number
    // instead of a text.
    EXPECT_EQ(*json::read<EngineState>(R"({"state":"ready","detail":5})"),
              EngineState{EngineState::Ready{}});
}

TEST(ToHub, Stats) {
    // The last value is the list of links; while it is empty, the whole "links" member is left
    // out.
    ToHub::Stats s{7, 120, 2, 50000, 40000, 31.25, {}};
    EXPECT_EQ(
        written(s),
        R"({"type":"stats","generation":7,"requests_total":120,"requests_active":2,)"
        R"("prompt_tokens_total":50000,"predicted_tokens_total":40000,"predicted_tps":31.25})");
    s.predicted_tps = 0.1;
    // The closing brace in the search text proves that the number ends there and is the last
    // member, so 0.1 cannot pass as the start of a longer run of digits.
    EXPECT_NE(written(s).find(R"("predicted_tps":0.1})"), std::string::npos);
    // A whole number keeps its fraction as 12.0, so it still reads as a floating-point value.
    s.predicted_tps = 12.0;
    EXPECT_NE(written(s).find(R"("predicted_tps":12.0})"), std::string::npos);
    // JSON has no form for NaN or the infinities, so they are written as null and the message
    // stays valid.
    for (double not_finite : {std::nan(""), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()}) {
        s.predicted_tps = not_finite;
        EXPECT_NE(written(s).find(R"("predicted_tps":null})"), std::string::npos);
    }
    s.predicted_tps = 1.5;
    // An empty third field leaves "net" out, as in the second link; counts of zero are still
    // written, as in the first.
    s.links = {LinkReport{"bb", "direct", "lan", 3, 0, 0},
               LinkReport{"cc", "relay", "", 40, 2, 17}};
    EXPECT_EQ(
        written(s),
        R"({"type":"stats","generation":7,"requests_total":120,"requests_active":2,)"
        R"("prompt_tokens_total":50000,"predicted_tokens_total":40000,"predicted_tps":1.5,)"
        R"("links":[{"node_id":"bb","path":"direct","net":"lan","rtt_ms":3,"waits":0,"wait_ms":0},)"
        R"({"node_id":"cc","path":"relay","rtt_ms":40,"waits":2,"wait_ms":17}]})");
}

TEST(ToHub, UpdateMessages) {
    EXPECT_EQ(written(ToHub::UpdateLease{"0.1.39"}),
              R"({"type":"update_lease","version":"0.1.39"})");
    EXPECT_EQ(
        written(ToHub::UpdateCheck{"auto", "0.1.39", 1700000000, "downloading"}),
        R"({"type":"update_check","mode":"auto","latest":"0.1.39","checked_at":1700000000,"state":"downloading"})");
    // A missing "latest" is dropped, but a checked_at of 0 is written.
    EXPECT_EQ(written(ToHub::UpdateCheck{"off", std::nullopt, 0, "idle"}),
              R"({"type":"update_check","mode":"off","checked_at":0,"state":"idle"})");
}

TEST(ToHub, Telemetry) {
    ToHub::Telemetry t{
        8 * kGiB,
        {ModelReport{"qwen3-30b", 17 * kGiB, true, 0}, ModelReport{"tiny", 5, false, 12}},
        "paused (on_battery)",
        {"line one", "tab\there"},
        3600};
    // The longer raw-string delimiter j is needed because the state text ends in a bracket
    // followed by a quote, which would close a plain raw string early.
    EXPECT_EQ(
        written(t),
        R"({"type":"telemetry","free_ram_bytes":8589934592,"models":[)"
        R"({"id":"qwen3-30b","bytes":18253611008,"complete":true,"shard_tensors":0},)"
        R"({"id":"tiny","bytes":5,"complete":false,"shard_tensors":12}],)"
        R"j("state":"paused (on_battery)","engine_log":["line one","tab\there"],"uptime_secs":3600})j");
    // Empty lists of models and log lines are written as [], unlike the links of a stats message;
    // the absent state is dropped.
    EXPECT_EQ(
        written(ToHub::Telemetry{0, {}, std::nullopt, {}, 0}),
        R"({"type":"telemetry","free_ram_bytes":0,"models":[],"engine_log":[],"uptime_secs":0})");
}

// Both halves of the message are optional, and so are some sizes within them. An unknown size is
// left out while a known 0 stays, and "over_link" appears just when it is true.
TEST(ToHub, DiskShort) {
    const DiskUsage usage{20 * kGiB, 100 * kGiB, 200 * kGiB};
    EXPECT_EQ(
        written(ToHub::DiskShort{std::nullopt, usage}),
        R"({"type":"disk_short","disk":{"models_bytes":21474836480,"free_bytes":107374182400,"limit_bytes":214748364800}})");
    EXPECT_EQ(written(ToHub::DiskShort{std::nullopt, DiskUsage{0, std::nullopt, std::nullopt}}),
              R"({"type":"disk_short","disk":{"models_bytes":0}})");
    // The volume holds a single backslash, which JSON doubles.
    EXPECT_EQ(
        written(ToHub::DiskShort{DiskShortage{30 * kGiB, 1 * kGiB, "C:\\", false}, usage}),
        R"({"type":"disk_short","short":{"needs_free_bytes":32212254720,"free_bytes":1073741824,"volume":"C:\\"},)"
        R"("disk":{"models_bytes":21474836480,"free_bytes":107374182400,"limit_bytes":214748364800}})");
    EXPECT_EQ(
        written(ToHub::DiskShort{DiskShortage{5, std::nullopt, "/", true}, std::nullopt}),
        R"({"type":"disk_short","short":{"needs_free_bytes":5,"volume":"/","over_link":true}})");
    EXPECT_EQ(written(ToHub::DiskShort{}), R"({"type":"disk_short"})");
}

TEST(ToHub, TextsAreEscapedOnlyWhereJsonNeedsIt) {
    ToHub::UpdateLease m{std::string("q\" b\\ s/ \xC3\xA9\xE2\x82\xAC \x01\x1f\x7f \b\f\n\r\t") +
                         '\0'};
    EXPECT_EQ(written(m),
              "{\"type\":\"update_lease\",\"version\":\"q\\\" b\\\\ s/ \xC3\xA9\xE2\x82\xAC "
              "\\u0001\\u001f\x7f \\b\\f\\n\\r\\t\\u0000\"}");
}

// Pins how many U+FFFD replace bad input: the cut-off sequence E2 82 gives one, while FF FE and C0
// AF give one per byte. The complete E2 82 AC is kept.
TEST(ToHub, BytesThatAreNotUtf8GoOutAsReplacementCharacters) {
    // An engine's output can hold anything; the frame must still be UTF-8.
    ToHub::Telemetry t{0, {}, std::nullopt, {"cut \xE2\x82", "ok \xE2\x82\xAC", "\xFF\xFE"}, 0};
    t.models = {ModelReport{"m\xC0\xAF", 0, false, 0}};  // an overlong "/"
    EXPECT_EQ(written(t),
              "{\"type\":\"telemetry\",\"free_ram_bytes\":0,\"models\":[{\"id\":"
              "\"m\xEF\xBF\xBD\xEF\xBF\xBD\","
              "\"bytes\":0,\"complete\":false,\"shard_tensors\":0}],\"engine_log\":[\"cut "
              "\xEF\xBF\xBD\",\"ok "
              "\xE2\x82\xAC\",\"\xEF\xBF\xBD\xEF\xBF\xBD\"],\"uptime_secs\":0}");
}

TEST(ToHub, WriteAppendsAndTypeWords) {
    std::string out = "x";
    // This overload adds to the caller's string and leaves what it already holds, here the "x".
    write_to_hub(ToHub{ToHub::UpdateLease{"1"}}, out);
    EXPECT_EQ(out, R"(x{"type":"update_lease","version":"1"})");
    EXPECT_EQ(type_word(ToHub{ToHub::DiskShort{}}), "disk_short");
    EXPECT_EQ(type_word(ToHub{ToHub::Hello{}}), "hello");
    EXPECT_EQ(ToHub::Hello{}.protocol, 2);
}

// clean_text works in a fixed order: drop control characters, trim white space at both ends, cut
// to 64 characters. Several rows pass in that order alone.
TEST(CleanText, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string hundred(100, 'g');
    const std::string e_acute = "\xC3\xA9";
    std::string seventy_e, sixty_four_e;
    for (int i = 0; i < 70; ++i)
        seventy_e += e_acute;
    for (int i = 0; i < 64; ++i)
        sixty_four_e += e_acute;
    // Dropped controls leave no blank behind, so a tab between two words joins them. Some literals
    // are split because a hex escape would otherwise take in a following letter such as b or c as
    // another digit; the NUL row gives its length of 8 because the text would otherwise end at the
    // NUL.
    const Case cases[] = {
        {" NVIDIA\tGeForce RTX 4090\r\n", "NVIDIAGeForce RTX 4090"},
        {hundred, hundred.substr(0, 64)},
        {std::string(64, 'g'), std::string(64, 'g')},
        {"  \t\r\n \x01  ", ""},
        {"", ""},
        // Cut by characters: 64 two-byte letters are 128 bytes.
        {seventy_e, sixty_four_e},
        // C1 controls (U+0085 is also white space) and DEL go; U+00A0 is trimmed only at the ends.
        {"a\xC2\x85"
         "b\x7f"
         "c\xC2\x9F"
         "d",
         "abcd"},
        {"\xC2\xA0 x\xC2\xA0y \xE2\x80\x83", "x\xC2\xA0y"},
        // Controls are removed before trimming, so they do not shield white space.
        {"\x01 gpu \x02", "gpu"},
        // Trimming comes before the cut: leading blanks do not use up the 64.
        {"   " + hundred, hundred.substr(0, 64)},
        // Only the cut can leave white space at the end.
        {std::string(63, 'g') + "  z", std::string(63, 'g') + " "},
        // Bytes that are not UTF-8 become U+FFFD.
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {std::string("nul\0here", 8), "nulhere"},
    };
    // The quoted form makes invisible characters readable in a failure message.
    for (const auto& c : cases)
        EXPECT_EQ(clean_text(c.in), c.out) << text::debug_quote(c.in);
}

// Cleaning can remove a value altogether: a text with nothing left and a core count out of range
// both become absent.
TEST(CleanText, HardwareReport) {
    NodeCaps caps;
    caps.gpu = " \t\r\n ";
    caps.cpu = " AMD\tRyzen\r\n";
    caps.os_version = std::string(100, 'w');
    caps.cpu_cores = 0;
    caps.share_only_head = false;
    caps.disk_free_bytes = 0;
    caps.free_ram_bytes = 7;
    const NodeCaps cleaned = clean_hardware_texts(caps);
    EXPECT_FALSE(cleaned.gpu);
    EXPECT_EQ(cleaned.cpu, "AMDRyzen");
    EXPECT_EQ(cleaned.os_version, std::string(64, 'w'));
    EXPECT_FALSE(cleaned.cpu_cores);
    // Compared with the value itself, so a lost setting fails here too; false and a size of 0 are
    // real answers and have to survive.
    EXPECT_EQ(cleaned.share_only_head, false);
    EXPECT_EQ(cleaned.disk_free_bytes, 0u);
    EXPECT_EQ(cleaned.free_ram_bytes, 7u);

    // Both ends of the accepted range, 1 to 4096, are tried together with their outside neighbours
    // 0 and 4097.
    const std::pair<std::uint32_t, bool> cores[] = {{0, false},   {1, true},     {16, true},
                                                    {4096, true}, {4097, false}, {5000, false}};
    for (const auto& [count, kept] : cores) {
        NodeCaps c;
        c.cpu_cores = count;
        EXPECT_EQ(clean_hardware_texts(c).cpu_cores.has_value(), kept) << count;
    }
    // Absent stays absent.
    EXPECT_EQ(clean_hardware_texts(NodeCaps{}), NodeCaps{});

    json::Writer w;
    // Writes the cleaned report: the emptied gpu and cpu_cores leave no member behind, while false
    // and 0 are written.
    to_json(w, cleaned);
    EXPECT_EQ(w.text(), R"({"cpu":"AMDRyzen","os_version":")" + std::string(64, 'w') +
                            R"(","share_only_head":false,"disk_free_bytes":0,"free_ram_bytes":7})");
}

}  // namespace
}  // namespace velnor::protocol
