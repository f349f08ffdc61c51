/*
 * Checks the assignment records from four sides: their JSON text, their equality, the arithmetic
 * that spreads layers over devices, and the decisions a node takes before it starts a role or
 * joins a link. Two small builders supply a complete model and a worker assignment, so a test
 * states just the values it is about. Most tests run a table of cases through one function and
 * print the case's label or input on failure. JSON, refusal and log texts are compared whole, so a
 * changed word or member order in the tested code fails here.
 */
#include "protocol/assignment.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velnor::protocol {
namespace {

// Held in 64 bits so that products such as 8 * GiB, which is 8589934592, do not overflow 32-bit
// arithmetic.
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The two parameter counts differ on purpose in how they print: 0.3f has no exact binary form and
// must still be written as 0.3, while the whole number 1 must keep its fraction and come out as
// 1.0. The head parts keep their defaults, so a head's share with this model is its own split
// entry alone.
ModelSpec small_model() {
    ModelSpec m;
    m.id = "m";
    m.name = "M";
    m.rank = 1;
    m.license = "MIT";
    m.params_total_b = 0.3f;
    m.params_active_b = 1;
    m.context = 4096;
    m.parallel = 1;
    m.overhead_pct = 10;
    m.files = {ModelFile{"m.gguf", 10, std::string(64, 'a'), {"https://a.invalid/m.gguf"}}};
    return m;
}

// Equal arguments give equal assignments, which the equality test builds on: its cases share
// generation 7 by default and differ from the held one just where they were changed.
Assignment worker_assignment(Role::Worker worker, std::uint64_t generation = 7) {
    return Assignment{generation, small_model(), Role{std::move(worker)}};
}

// Writes the role on its own, without the assignment around it, so that a case's expected text
// stays short.
std::string written(const Role& role) {
    json::Writer w;
    to_json(w, role);
    return w.take();
}

// Tells apart the members that vanish at their default from those written as null. A worker's
// ram_bytes of 0 and absent layers are left out, but an absent head_peer is written as null; a
// peer's direct and peer are null when absent too.
TEST(Assignment, WrittenFormsLeaveOutOrWriteNullAsSpecified) {
    struct Case {
        const char* label;
        Role role;
        std::string text;
    };
    // A peer's devices member is left out at 1, not at 0: w1 with one device has no such member,
    // and the last case must write "devices":0, or it would read back as 1. Layers that are
    // present but empty are still written, since they are not the same as no layers.
    const Case cases[] = {
        {"minimal worker", Role{Role::Worker{8589934592, 0, {}, {}}},
         R"({"role":"worker","mem_limit_bytes":8589934592,"head_peer":null})"},
        {"worker with everything",
         Role{Role::Worker{8 * GiB, GiB, "{\"id\":\"h\"}", WorkerLayers{{5, 6}, 1, 1}}},
         R"({"role":"worker","mem_limit_bytes":8589934592,"ram_bytes":1073741824,)"
         R"("head_peer":"{\"id\":\"h\"}","layers":{"split_bytes":[5,6],"first_device":1,)"
         R"("devices":1}})"},
        {"worker with layers but no head", Role{Role::Worker{1, 0, {}, WorkerLayers{{}, 0, 0}}},
         R"({"role":"worker","mem_limit_bytes":1,"head_peer":null,)"
         R"("layers":{"split_bytes":[],"first_device":0,"devices":0}})"},
        {"head",
         Role{Role::Head{{RpcPeer{"w1", {}, {}, 1}, RpcPeer{"w2", "10.0.0.2:50052", "p", 2}},
                         {1, 2, 3, 4}}},
         R"({"role":"head","peers":[{"node_id":"w1","direct":null,"peer":null},)"
         R"({"node_id":"w2","direct":"10.0.0.2:50052","peer":"p","devices":2}],)"
         R"("split_bytes":[1,2,3,4]})"},
        {"head without peers", Role{Role::Head{{}, {}}},
         R"({"role":"head","peers":[],"split_bytes":[]})"},
        {"peer with no devices", Role{Role::Head{{RpcPeer{"w", {}, {}, 0}}, {1}}},
         R"({"role":"head","peers":[{"node_id":"w","direct":null,"peer":null,"devices":0}],)"
         R"("split_bytes":[1]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written(c.role), c.text) << c.label;
        // Every written record reads back as an equal record, inside an
        // assignment too.
        auto back = json::read<Role>(c.text);
        // Stops the test on a failed read, because the next line dereferences the result.
        ASSERT_TRUE(back) << c.label << ": " << back.error().text();
        EXPECT_EQ(*back, c.role) << c.label;
        // The largest generation, 18446744073709551615, survives only if integers are never passed
        // through a double, which is exact just up to 2^53.
        const Assignment a{u64_max, small_model(), c.role};
        json::Writer w;
        to_json(w, a);
        auto again = json::read<Assignment>(w.text());
        ASSERT_TRUE(again) << c.label << ": " << again.error().text();
        EXPECT_EQ(*again, a) << c.label;
    }
}

// Fixes the complete text of an assignment. Both head parts of the model are zero and therefore
// missing between overhead_pct and files, and the outer "role" member holds an object whose own
// tag is called "role" as well.
TEST(Assignment, AssignmentWritesItsMembersInOrder) {
    const Assignment a = worker_assignment(Role::Worker{1, 0, {}, {}}, 9);
    json::Writer w;
    to_json(w, a);
    EXPECT_EQ(w.text(), R"({"generation":9,"model":{"id":"m","name":"M","rank":1,"license":"MIT",)"
                        R"("params_total_b":0.3,"params_active_b":1.0,"context":4096,"parallel":1,)"
                        R"("overhead_pct":10,"files":[{"name":"m.gguf","bytes":10,"sha256":")" +
                            std::string(64, 'a') +
                            R"(","urls":["https://a.invalid/m.gguf"]}]},)"
                            R"("role":{"role":"worker","mem_limit_bytes":1,"head_peer":null}})");
}

// A sender may omit an optional member or send it as null, and both must give the same record. The
// second text also puts the tag after other members, so the reader cannot count on meeting "role"
// first.
TEST(Assignment, AbsentAndNullReadAlike) {
    auto absent = json::read<Role>(R"({"role":"worker","mem_limit_bytes":5})");
    auto null = json::read<Role>(
        R"({"mem_limit_bytes":5,"head_peer":null,"layers":null,"role":"worker","ram_bytes":0})");
    ASSERT_TRUE(absent);
    ASSERT_TRUE(null);
    EXPECT_EQ(*absent, *null);
    const auto& worker = std::get<Role::Worker>(absent->value);
    EXPECT_EQ(worker.ram_bytes, 0u);
    EXPECT_FALSE(worker.head_peer);
    EXPECT_FALSE(worker.layers);

    // The count of devices is the exception to an absent number meaning 0: without the member a
    // peer has one device.
    auto peer = json::read<RpcPeer>(R"({"node_id":"w","direct":null})");
    ASSERT_TRUE(peer);
    EXPECT_EQ(*peer, (RpcPeer{"w", {}, {}, 1}));
}

// Separates plain equality from the narrower question whether just the head peer changed. The
// second one tolerates different layers, but only when the head differs as well: other layers
// under the same head give false, while head-2 without layers gives true. A change of memory
// limit, RAM part, generation or model rules it out.
TEST(Assignment, EqualityAndOnlyHeadPeerChanged) {
    const Role::Worker base{8 * GiB, 0, "head-1", WorkerLayers{{GiB, GiB}, 1, 1}};
    const Assignment held = worker_assignment(base);

    struct Case {
        const char* label;
        Assignment next;
        bool equal;
        bool only_head_peer;
    };
    // Works on a copy of base, so a change made for one case does not leak into the next.
    auto with = [&](auto change) {
        Role::Worker w = base;
        change(w);
        return worker_assignment(w);
    };
    Assignment other_generation = held;
    other_generation.generation = 8;
    Assignment other_model = held;
    // URLs count in the equality of assignments, although they do not change which files the model
    // consists of.
    other_model.model.files[0].urls.clear();
    Assignment nan_model = worker_assignment(base);
    // NaN compares unequal to itself, so this model tests that the comparison goes by value and
    // takes no shortcut for identical objects.
    nan_model.model.params_total_b = std::nanf("");
    const Case cases[] = {
        {"the same", held, true, false},
        {"other layers", with([](Role::Worker& w) { w.layers->first_device = 0; }), false, false},
        {"no layers", with([](Role::Worker& w) { w.layers.reset(); }), false, false},
        {"other head", with([](Role::Worker& w) { w.head_peer = "head-2"; }), false, true},
        {"head gone", with([](Role::Worker& w) { w.head_peer.reset(); }), false, true},
        {"other head and other layers", with([](Role::Worker& w) {
             w.head_peer = "head-2";
             w.layers.reset();
         }),
         false, true},
        {"other head and other RAM part", with([](Role::Worker& w) {
             w.head_peer = "head-2";
             w.ram_bytes = 1;
         }),
         false, false},
        {"other head and other share", with([](Role::Worker& w) {
             w.head_peer = "head-2";
             w.mem_limit_bytes = 1;
         }),
         false, false},
        {"other generation", other_generation, false, false},
        {"model differs only in urls", other_model, false, false},
        {"a head", Assignment{7, small_model(), Role{Role::Head{{}, {1}}}}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(held == c.next, c.equal) << c.label;
        EXPECT_EQ(only_head_peer_changed(held, c.next), c.only_head_peer) << c.label;
    }

    // Two absent heads are no change; absent against present is one.
    const Assignment headless = worker_assignment(Role::Worker{1, 0, {}, {}});
    // The same headless assignment on both sides has no change to report, so the answer is false
    // even though everything else matches.
    EXPECT_FALSE(only_head_peer_changed(headless, headless));
    EXPECT_TRUE(only_head_peer_changed(headless, worker_assignment(Role::Worker{1, 0, "h", {}})));
    // A model whose float is NaN equals nothing, itself included.
    Assignment nan_head = nan_model;
    // The two assignments now differ in nothing but the head, yet the answer below must be false,
    // because their models do not compare equal.
    std::get<Role::Worker>(nan_head.role.value).head_peer = "head-2";
    EXPECT_FALSE(nan_model == nan_model);
    EXPECT_FALSE(only_head_peer_changed(nan_model, nan_head));
}

// A weight is the byte count divided by 1048576, rounded down and then raised to at least 1. So
// 1048575 gives 0 and becomes 1, and 3145727, one byte short of 3 MiB, gives 2. The largest input
// shows that nothing is added before the division, which would wrap around.
TEST(SplitWeights, WholeMibAtLeastOne) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 1},       {1, 1},       {1048575, 1}, {1048576, 1},
        {2097151, 1}, {3145727, 2}, {GiB, 1024},  {u64_max, u64_max / 1048576},
    };
    for (const auto& [bytes, weight] : cases)
        EXPECT_EQ(split_weight(bytes), weight) << bytes;
    // The weights are joined by commas without blanks, in the order of the devices; a device with
    // 0 bytes still gets 1 and keeps its place in the list.
    const std::vector<std::uint64_t> split = {0, 3145727, GiB};
    EXPECT_EQ(tensor_split_arg(split), "1,2,1024");
    EXPECT_EQ(tensor_split_arg({}), "");
}

// A block number is the run of decimal digits after "blk.", ended by a dot or by the end of the
// name. Leading zeros are fine, so blk.007 is 7; a sign, a trailing letter, another case of the
// prefix or a value above 4294967295 means the name has no block number.
TEST(LayerPlacement, BlockNumbersAndLayerCount) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"blk.0.attn_q.weight", 0},
        {"blk.12", 12},
        {"blk.007.ffn", 7},
        {"blk.4294967295.x", 4294967295u},
        {"blk.4294967296.x", std::nullopt},
        {"blk.", std::nullopt},
        {"blk.x.y", std::nullopt},
        {"blk.3x", std::nullopt},
        {"blk.-1.a", std::nullopt},
        {"blk.+1.a", std::nullopt},
        {"Blk.1.a", std::nullopt},
        {"output.weight", std::nullopt},
        {"token_embd.weight", std::nullopt},
    };
    for (const auto& [name, block] : cases)
        EXPECT_EQ(block_number(name), block) << name;

    // The names list block 2 before block 1, so the count of 3 must not depend on their order, and
    // the tensors outside the blocks add nothing.
    const std::vector<std::string> names = {"token_embd.weight", "blk.0.a", "blk.2.b", "blk.1.c",
                                            "output.weight"};
    EXPECT_EQ(layer_count(names), 3u);
    EXPECT_EQ(layer_count(std::vector<std::string>{"output.weight"}), 0u);
}

// With n blocks there are n + 1 positions, the last one for the output tensors. Position p belongs
// to the device whose range of cumulated weight holds p / (n + 1), and a position exactly on a
// bound goes to the later device: with two equal devices and n = 3, position 2 is 2 / 4 = 0.5 and
// falls to the second.
TEST(LayerPlacement, PositionsOfTheWorkersDevices) {
    struct Case {
        const char* label;
        std::vector<std::uint64_t> split_bytes;
        std::uint32_t first_device;
        std::uint32_t devices;
        std::uint64_t n;
        std::vector<std::uint64_t> positions;
    };
    // The splits of 1 byte rely on the minimum weight of 1. In the last case first_device +
    // devices exceeds 32 bits, so a sum taken in that width would wrap around to a valid-looking
    // range.
    const Case cases[] = {
        // Two equal devices, three blocks: 0 and 1 on the head, block 2 and
        // the output tensors (position 3) on the worker.
        {"second of two equal", {GiB, GiB}, 1, 1, 3, {2, 3}},
        {"first of two equal", {GiB, GiB}, 0, 1, 3, {0, 1}},
        {"both devices", {GiB, GiB}, 0, 2, 3, {0, 1, 2, 3}},
        {"empty split", {}, 0, 1, 3, {}},
        {"devices beyond the split", {GiB, GiB}, 2, 1, 3, {}},
        {"no devices", {GiB, GiB}, 1, 0, 3, {}},
        // Weights 1, 1, 2 over 8 positions: bounds 0.25, 0.5, 1.
        {"middle of three", {1, 1, 2 * 1048576}, 1, 1, 7, {2, 3}},
        {"last of three", {1, 1, 2 * 1048576}, 2, 1, 7, {4, 5, 6, 7}},
        {"worker with GPU and CPU", {1, 1, 2 * 1048576}, 1, 2, 7, {2, 3, 4, 5, 6, 7}},
        {"without blocks the output falls to the first device", {GiB, GiB}, 0, 1, 0, {0}},
        {"without blocks nothing falls to the second", {GiB, GiB}, 1, 1, 0, {}},
        {"first_device and devices at their largest", {GiB}, 4294967295u, 4294967295u, 2, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(worker_positions({c.split_bytes, c.first_device, c.devices}, c.n), c.positions)
            << c.label;
}

// The head itself counts as one device before its peers, so peers with 1 and 2 devices make 4, and
// a head without peers still needs one split entry.
TEST(RoleStart, HeadChecks) {
    const ModelSpec model = [] {
        ModelSpec m = small_model();
        m.head_bytes = 100;
        return m;
    }();
    const Role::Head two_peers{{RpcPeer{"a", {}, {}, 1}, RpcPeer{"b", {}, {}, 2}}, {1, 2, 3}};
    EXPECT_EQ(head_device_count(two_peers), 4u);
    EXPECT_EQ(check_head_split(two_peers).error(), "split has 3 entries for 4 devices");
    Role::Head four = two_peers;
    four.split_bytes.push_back(4);
    EXPECT_TRUE(check_head_split(four));
    EXPECT_EQ(check_head_split(Role::Head{{}, {}}).error(), "split has 0 entries for 1 devices");

    // The head's share is its own entry, the first of the split, plus the model's head_bytes: 1 +
    // 100 = 101. A budget equal to the share is enough.
    EXPECT_EQ(head_share_bytes(four, model), 101u);
    EXPECT_TRUE(check_head_budget(four, model, 101));
    EXPECT_EQ(check_head_budget(four, model, 100).error(),
              "head share 101 B exceeds local budget 100 B");
    // An empty split or a share beyond 64 bits counts as the largest share.
    EXPECT_EQ(check_head_budget(Role::Head{{}, {}}, model, u64_max - 1).error(),
              "head share 18446744073709551615 B exceeds local budget 18446744073709551614 B");
    // Adding 100 to a value 50 below the limit would wrap to 49 and slip under nearly every
    // budget; the sum stays at the largest value instead.
    EXPECT_EQ(head_share_bytes(Role::Head{{}, {u64_max - 50}}, model), u64_max);
    EXPECT_TRUE(check_head_budget(Role::Head{{}, {}}, model, u64_max));
    // Lending off gives a budget of 0.
    EXPECT_EQ(check_head_budget(Role::Head{{}, {1}}, small_model(), 0).error(),
              "head share 1 B exceeds local budget 0 B");
}

// The GPU part is the share minus the RAM part, so the RAM part must be compared with the share
// first, or the subtraction would wrap. Cases one and two would also fail a later check, which
// shows that the first failure is the one reported. A part equal to its budget passes, as 6 GiB of
// 6 GiB does.
TEST(RoleStart, WorkerChecksInOrder) {
    struct Case {
        Role::Worker worker;
        std::uint64_t budget, ram_budget;
        std::string refusal;
    };
    const Case cases[] = {
        {{8 * GiB, 10 * GiB, {}, {}}, 0, 0, "RAM part 10737418240 B exceeds share 8589934592 B"},
        {{8 * GiB, 2 * GiB, {}, {}},
         6 * GiB - 1,
         0,
         "GPU part 6442450944 B exceeds local budget 6442450943 B"},
        {{8 * GiB, 2 * GiB, {}, {}},
         6 * GiB,
         2 * GiB - 1,
         "RAM part 2147483648 B exceeds local RAM budget 2147483647 B"},
        {{8 * GiB, 2 * GiB, {}, {}}, 6 * GiB, 2 * GiB, ""},
        {{8 * GiB, 0, {}, {}}, 8 * GiB, 0, ""},
        {{0, 0, {}, {}}, 0, 0, ""},
    };
    for (const Case& c : cases) {
        auto st = check_worker_share(c.worker, c.budget, c.ram_budget);
        // An empty refusal in the table stands for a check that passed.
        EXPECT_EQ(st ? std::string() : st.error(), c.refusal);
    }
}

// The generation is compared first: a node without one answers other_generation whatever else
// holds. Then the purpose must suit the role, rpc for a worker and api for a head, and an api link
// also needs the head to be ready. Readiness does not make up for a wrong role.
TEST(LinkOffers, DecisionsAndTheirLogLines) {
    const LinkOffer rpc{"0a", "f00d", LinkPurpose::rpc, 8};
    const LinkOffer api{"0b", "f00d", LinkPurpose::api, 8};
    struct Case {
        const char* label;
        // A reference, so the offers above must outlive the table.
        const LinkOffer& offer;
        std::optional<std::uint64_t> generation;
        std::optional<std::string_view> role;
        bool head_ready;
        LinkDecision decision;
    };
    const Case cases[] = {
        {"rpc to a worker", rpc, 8, "worker", false, LinkDecision::join_rpc_server},
        {"api to a ready head", api, 8, "head", true, LinkDecision::serve_api},
        {"another generation", rpc, 7, "worker", false, LinkDecision::other_generation},
        {"no role", api, std::nullopt, std::nullopt, true, LinkDecision::other_generation},
        {"api to a starting head", api, 8, "head", false, LinkDecision::head_not_ready},
        {"rpc to a head", rpc, 8, "head", true, LinkDecision::role_mismatch},
        {"api to a worker", api, 8, "worker", true, LinkDecision::role_mismatch},
        {"a generation without a role word", rpc, 8, std::nullopt, false,
         LinkDecision::role_mismatch},
        {"role words are exact", rpc, 8, "Worker", false, LinkDecision::role_mismatch},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decide_link_offer(c.offer, c.generation, c.role, c.head_ready), c.decision)
            << c.label;

    // Each refusal has its own log line, while serving the API yields an empty text, as there is
    // nothing to report.
    EXPECT_EQ(link_decision_message(LinkDecision::other_generation),
              "Link for another generation ignored");
    EXPECT_EQ(link_decision_message(LinkDecision::head_not_ready),
              "API link before the head is ready");
    EXPECT_EQ(link_decision_message(LinkDecision::role_mismatch),
              "Link does not match this node's role");
    EXPECT_EQ(link_decision_message(LinkDecision::serve_api), "");
    // The diagnostic form is capitalised, and the word from purpose_word is lower case; the two
    // must not be swapped.
    EXPECT_EQ(debug_text(LinkPurpose::rpc), "Rpc");
    EXPECT_EQ(debug_text(LinkPurpose::api), "Api");
    EXPECT_EQ(purpose_word(LinkPurpose::api), "api");
    EXPECT_EQ(role_word(Role{Role::Head{}}), "head");
    // A default-constructed role holds a worker.
    EXPECT_EQ(role_word(Role{}), "worker");
}

}  // namespace
}  // namespace velnor::protocol
