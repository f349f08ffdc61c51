// The plain decisions of pool mode's run and hub session: back-off, the
// websocket address, the order gate, assign handling, and node.lock.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "child_process.hpp"
#include "pool/node_lock.hpp"
#include "pool/p2p/p2p_node.hpp"
#include "pool/p2p/peer_addr.hpp"
#include "pool/roles/prefetch.hpp"
#include "pool/roles/start_role.hpp"
#include "pool/seed/seeding.hpp"
#include "pool/session/assignment_state.hpp"
#include "pool/session/backoff.hpp"
#include "pool/session/order_gate.hpp"
#include "pool_fixtures.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "protocol/to_node.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velnor::node::pool;
using velnor::protocol::ToNode;

TEST(SessionBackoff, DoublesUpToTheCapAndResetsAfterACleanOrLongSession) {
    const SessionBackoff rules;
    // The loop carries this value from one session to the next. It starts at the rules' own first
    // wait, which the expected list puts at 1 second.
    std::chrono::milliseconds b = rules.first;
    std::vector<long> waits;
    for (int i = 0; i < 8; ++i) {
        // Each round is a failed session of only 2 seconds, so this call hands the back-off
        // through unchanged. The wait is recorded before it is doubled, which is why the list
        // starts at 1 and not 2. After 16 the doubling would give 32, but the cap holds it at 30
        // from then on.
        b = backoff_after_session(b, true, 2s, rules);
        // Integer division keeps whole seconds only, so a wait with a fraction of a second would
        // be cut down here.
        waits.push_back(static_cast<long>(b.count() / 1000));
        b = doubled_backoff(b, rules);
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));

    // A failure after 59 whole seconds keeps the back-off; after 60 it resets.
    EXPECT_EQ(backoff_after_session(16s, true, 59s + 999ms, rules), 16s);
    EXPECT_EQ(backoff_after_session(16s, true, 60s, rules), 1s);
    EXPECT_EQ(backoff_after_session(16s, true, 70s, rules), 1s);
    // A clean end always starts again.
    EXPECT_EQ(backoff_after_session(30s, false, 1s, rules), 1s);
}

TEST(HubWsUrl, SchemeFollowsTheHubAddress) {
    // Replacing just "http" leaves the "s" of "https" in place, so the same replacement yields
    // "wss" here and "ws" for a plain address. A port stays as it is, and the path goes after it.
    EXPECT_EQ(hub_ws_url("https://hub.example"), "wss://hub.example/pool/v1/ws");
    EXPECT_EQ(hub_ws_url("http://127.0.0.1:17001"), "ws://127.0.0.1:17001/pool/v1/ws");
    EXPECT_EQ(hub_ws_url("https://hub.example:8443"), "wss://hub.example:8443/pool/v1/ws");
    // Only the first "http" is replaced; a text without one is kept.
    EXPECT_EQ(hub_ws_url("http://http.example"), "ws://http.example/pool/v1/ws");
    // An address that is already "ws" keeps its scheme but still gets the path appended.
    EXPECT_EQ(hub_ws_url("ws://hub"), "ws://hub/pool/v1/ws");
}

// ---- Order gate ------------------------------------------------------------------------

velnor::protocol::SigningKey test_hub_key() {
    // The seed is fixed so that every call yields the same key. gate() takes the hub's id from one
    // call and the tests sign with the key of another, so the two must agree.
    velnor::crypto::Ed25519Seed seed{};
    // The check is EXPECT and not ASSERT because a fatal assertion can only be used in a function
    // that returns void.
    EXPECT_TRUE(velnor::crypto::hex_decode_exact(
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed));
    return velnor::protocol::SigningKey(seed);
}

constexpr const char* kNode = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr const char* kNonce = "6a1f0c2e9b8d4f7a3c5e1d0b2a496877";
// A fixed clock: the expiry cases count from this value, so they do not depend on the machine's
// time.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr const char* kRelease = R"({"type":"release","generation":5})";

ToNode parse(const std::string& text) {
    auto m = velnor::protocol::read_to_node(text);
    EXPECT_TRUE(m) << text;
    // A text that cannot be read fails the test and yields an empty message, so the failed result
    // is never dereferenced.
    return m ? *m : ToNode{};
}

std::string body(const std::string& node, const std::string& session, std::uint64_t counter,
                 std::uint64_t expires, const std::string& order) {
    // Doubled braces print as single ones. The order goes in without quotes and becomes a nested
    // JSON object, so it has to be valid JSON already; node and session are quoted but not
    // escaped.
    return fmt::format(R"({{"node_id":"{}","session":"{}","counter":{},"expires":{},"order":{}}})",
                       node, session, counter, expires, order);
}

// "accepted", "ignored", "unsigned", "rejected: {}" or "refused: {OrderError text}".
std::string gate(const std::string& text, std::uint64_t last_counter = 0,
                 std::string_view hub_key = {}) {
    static const std::string key = velnor::protocol::node_id_hex(test_hub_key());
    // An empty hub_key selects the test key's id. A case for a build without a key therefore has
    // to pass some non-empty text that is no key, such as "unset".
    const OrderGateState state{hub_key.empty() ? std::string_view(key) : hub_key, kNode, kNonce,
                               last_counter, kNow};
    const auto d = gate_hub_message(parse(text), state);
    // The last branch takes whatever alternative is left and reads its error. A new alternative
    // without an `error` member would stop the build here instead of passing as a refusal.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, GateDecision::Accepted>)
                return "accepted";
            else if constexpr (std::is_same_v<T, GateDecision::Ignore>)
                return "ignored";
            else if constexpr (std::is_same_v<T, GateDecision::Unsigned>)
                return "unsigned";
            else if constexpr (std::is_same_v<T, GateDecision::Rejected>)
                return "rejected: " + v.reason;
            else
                return "refused: " + velnor::protocol::display(v.error);
        },
        d.value);
}

TEST(OrderGate, EachMessageGetsItsDecision) {
    const auto hub = test_hub_key();
    // Signs properly but is not the hub's key. The gate is expected to answer with the same text
    // as for a damaged signature.
    const auto other = velnor::protocol::generate_signing_key();
    // Counter 1 is above the default last counter of 0, and the order expires exactly at kNow,
    // which still counts as in time. The refused cases built on this body differ from it in one
    // respect each.
    const std::string ok = body(kNode, kNonce, 1, kNow, kRelease);
    struct Case {
        std::string name;
        std::string text;
        std::uint64_t last_counter;
        std::string expected;
    };
    // The last counter must be below the order's own: counter 1 passes after 0 and is a replay
    // after 1 or 7. Expiry has some slack, since an order 299 seconds late is accepted and one 301
    // seconds late is refused. A reject is obeyed when it comes bare, but inside a signed envelope
    // it is malformed, because it is not an order.
    const std::vector<Case> cases = {
        {"signed release", velnor::testing::signed_envelope(hub, ok), 0, "accepted"},
        {"bare order", kRelease, 0, "unsigned"},
        {"bare assign-like lease", R"({"type":"update_lease","granted":true,"retry_secs":0})", 0,
         "unsigned"},
        {"challenge", R"({"type":"challenge","protocol":2,"nonce":"n"})", 0, "ignored"},
        {"welcome", R"({"type":"welcome","node_id":"x"})", 0, "ignored"},
        {"unsigned reject", R"({"type":"reject","reason":"full"})", 0, "rejected: full"},
        {"bad signature", velnor::testing::signed_envelope(hub, ok, true), 0,
         "refused: the order's signature does not verify"},
        {"another key", velnor::testing::signed_envelope(other, ok), 0,
         "refused: the order's signature does not verify"},
        {"replayed", velnor::testing::signed_envelope(hub, ok), 1,
         "refused: the order is replayed"},
        {"older counter", velnor::testing::signed_envelope(hub, ok), 7,
         "refused: the order is replayed"},
        {"wrong node",
         velnor::testing::signed_envelope(hub,
                                          body(std::string(64, 'a'), kNonce, 1, kNow, kRelease)),
         0, "refused: the order is for another node or session"},
        {"wrong session",
         velnor::testing::signed_envelope(hub, body(kNode, "other", 1, kNow, kRelease)), 0,
         "refused: the order is for another node or session"},
        {"expired 299 s ago",
         velnor::testing::signed_envelope(hub, body(kNode, kNonce, 1, kNow - 299, kRelease)), 0,
         "accepted"},
        {"expired 301 s ago",
         velnor::testing::signed_envelope(hub, body(kNode, kNonce, 1, kNow - 301, kRelease)), 0,
         "refused: the order has expired"},
        {"signed reject",
         velnor::testing::signed_envelope(
             hub, body(kNode, kNonce, 1, kNow, R"({"type":"reject","reason":"x"})")),
         0, "refused: the order is malformed: not an order"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gate(c.text, c.last_counter), c.expected) << c.name;

    // A malformed body names the reader's fault.
    EXPECT_EQ(gate(velnor::testing::signed_envelope(hub, "{}"))
                  .rfind("refused: the order is malformed: ", 0),
              0u);
    // A build without a hub key refuses every order.
    EXPECT_EQ(gate(velnor::testing::signed_envelope(hub, ok), 0, "unset"),
              "refused: the order's signature does not verify");
}

// ---- Assign handling --------------------------------------------------------------------

velnor::protocol::Assignment worker(std::uint64_t generation, std::optional<std::string> head) {
    // Only the generation, model id and role are set. The other fields keep their defaults, so two
    // results differ just where the arguments do.
    velnor::protocol::Assignment a;
    a.generation = generation;
    a.model.id = "m";
    velnor::protocol::Role::Worker w;
    w.head_peer = std::move(head);
    a.role.value = w;
    return a;
}

TEST(AssignAction, KeepMoveOrReplace) {
    const auto a = worker(3, "peer-a");
    // A null pointer means that nothing is assigned yet.
    EXPECT_EQ(assign_action(nullptr, a), AssignAction::start);
    EXPECT_EQ(assign_action(&a, a), AssignAction::keep);
    // With generation, model and role the same, a different head peer moves the head without
    // replacing the role. Losing the head, as in the next check, counts as a move too.
    EXPECT_EQ(assign_action(&a, worker(3, "peer-b")), AssignAction::move_head);
    EXPECT_EQ(assign_action(&a, worker(3, std::nullopt)), AssignAction::move_head);
    EXPECT_EQ(assign_action(&a, worker(4, "peer-a")), AssignAction::replace);
    // The generation stays 3 here, so the model alone forces the replacement.
    auto other_model = a;
    other_model.model.id = "n";
    EXPECT_EQ(assign_action(&a, other_model), AssignAction::replace);
    // Generation and model match the new assignment; only the role differs, and that is enough to
    // replace.
    velnor::protocol::Assignment head = a;
    head.role.value = velnor::protocol::Role::Head{};
    EXPECT_EQ(assign_action(&head, a), AssignAction::replace);
}

TEST(PrefetchPlan, OnlyARelayWorkerMissingFilesFetchesItsShare) {
    using velnor::config::PoolTransport;
    using velnor::protocol::WorkerLayers;
    // The two shares differ only in their middle value, 0 for the head and 1 for the worker.
    const WorkerLayers head{{10, 20}, 0, 1};
    const WorkerLayers worker{{10, 20}, 1, 1};
    struct Case {
        std::optional<WorkerLayers> layers;
        PoolTransport transport;
        std::uint64_t missing;
        PrefetchPlan plan;
    };
    // Each of the first four rows breaks one condition: no layers, the head's layers, a direct
    // transport, or nothing missing. Only the last row meets them all, and a single missing unit
    // is enough.
    const Case cases[] = {
        {std::nullopt, PoolTransport::relay, 100, PrefetchPlan::WholeModel},
        {head, PoolTransport::relay, 100, PrefetchPlan::WholeModel},
        {worker, PoolTransport::direct, 100, PrefetchPlan::WholeModel},
        {worker, PoolTransport::relay, 0, PrefetchPlan::WholeModel},
        {worker, PoolTransport::relay, 1, PrefetchPlan::WorkerShare},
    };
    // The failure text prints 99 for a case without layers, which has no first_device to read.
    for (const auto& c : cases)
        EXPECT_EQ(choose_prefetch_plan(c.layers, c.transport, c.missing), c.plan)
            << (c.layers ? c.layers->first_device : 99) << " " << c.missing;
}

}  // namespace

// ---- The worker's direct-link gate ------------------------------------------------------

TEST(WorkerGate, FollowsTheHeadOnlyWhileItStandsForTheGeneration) {
    SessionContextInit init;
    init.roles = velnor::node::pool::roles::engine_role_runtime();
    init.rpc_port = 50123;
    init.direct = p2p::make_p2p_node(nullptr);
    auto sctx = make_session_context(std::move(init));
    // The node was moved into the context with init, so from here on it is reached through sctx.
    p2p::P2pNode& direct = *sctx->direct;
    auto seeder = std::make_shared<const seed::SeedContext>();
    // The seeder is filed under generation 5. The gate checks below depend on that number matching
    // or not.
    sctx->seeding.set(seed::SeedingSlot{5, seeder});

    // Endpoint ids are real keys: the address reader refuses anything else.
    auto id_of = [](std::uint8_t key) {
        // Filling the seed with one byte gives each small number its own repeatable key, so an id
        // can be rebuilt later for comparison.
        velnor::crypto::Ed25519Seed seed{};
        seed.fill(key);
        return velnor::protocol::SigningKey(seed).public_key();
    };
    auto address = [&](std::uint8_t key) {
        quic::EndpointAddr addr;
        addr.id = id_of(key);
        // Address and port are the same for every key, so only the id tells one head from another.
        addr.addrs.push_back({boost::asio::ip::make_address("192.168.1.5"), 4433});
        return *p2p::peer_addr_text(addr);
    };
    auto gate_head = [&]() -> std::optional<std::uint8_t> {
        auto gate = p2p::read_direct_gate(direct);
        // Tries keys 1 to 7 and returns the one whose id the gate holds. Testing the gate in the
        // loop condition keeps head_id from being read when there is none. An empty result can
        // mean a closed gate or an unknown head, so the closing checks use direct_gate_is_set
        // instead.
        for (std::uint8_t key = 1; gate && key < 8; ++key) {
            if (gate->head_id == id_of(key))
                return key;
        }
        return std::nullopt;
    };

    // No gate yet: a moved head is only remembered.
    move_worker_head(*sctx, worker(5, address(1)));
    EXPECT_EQ(p2p::direct_gate_is_set(direct), std::nullopt);
    EXPECT_EQ(sctx->worker_head.get()->head_peer, address(1));

    // The role start points the gate at its head, with that generation's seeder.
    gate_for_head(*sctx, direct, 5, address(1));
    EXPECT_EQ(p2p::direct_gate_is_set(direct), 5u);
    EXPECT_EQ(gate_head(), 1);
    direct.gate.read([&](const std::optional<p2p::DirectGate>& gate) {
        // A fatal assertion leaves only this lambda, not the test, but that is enough to protect
        // the reads of the gate below it.
        ASSERT_TRUE(gate);
        EXPECT_EQ(gate->seeder, seeder);
        EXPECT_EQ(gate->rpc_port, 50123);
    });

    // The head moves: the gate follows; another generation's move does not.
    move_worker_head(*sctx, worker(5, address(2)));
    EXPECT_EQ(gate_head(), 2);
    move_worker_head(*sctx, worker(6, address(3)));
    // The gate stands for generation 5, so the move for generation 6 leaves it at head 2.
    EXPECT_EQ(gate_head(), 2);

    // A head without a readable address closes the gate.
    sctx->worker_head.set(std::nullopt);
    gate_for_head(*sctx, direct, 5, address(2));
    // This head is present and is well-formed JSON, but its id is no key. The later move has no
    // head at all, and both must close the gate.
    move_worker_head(*sctx, worker(5, std::string("{\"id\":\"not hex\",\"addrs\":[]}")));
    EXPECT_EQ(p2p::direct_gate_is_set(direct), std::nullopt);
    // The gate is opened again first; otherwise the next check would pass on the gate closed just
    // before.
    gate_for_head(*sctx, direct, 5, address(2));
    move_worker_head(*sctx, worker(5, std::nullopt));
    EXPECT_EQ(p2p::direct_gate_is_set(direct), std::nullopt);

    // A seeder of another generation is not handed to the gate.
    gate_for_head(*sctx, direct, 7, address(4));
    // The gate still opens for generation 7 and takes its head. Only the seeder is left out,
    // because the one on file belongs to generation 5.
    EXPECT_EQ(gate_head(), 4);
    direct.gate.read([&](const std::optional<p2p::DirectGate>& gate) {
        ASSERT_TRUE(gate);
        EXPECT_EQ(gate->seeder, nullptr);
    });
}
