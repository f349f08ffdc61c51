/*
 * Checks which signed orders verify_signed_order lets through and which refusal it gives for the
 * others. For the tables, body_of builds a body from Fields, run signs those exact bytes unless a
 * signature is given and verifies them for a fixed node and session, and outcome turns the result
 * into text. A row therefore states only how it departs from a good order. Rows with several
 * faults at once pin the sequence of checks: signature, reading of the body, addressee, counter,
 * then time, with the kind of order looked at after the counter. The last counter and the clock
 * are arguments, so no test depends on another or on real time.
 */
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "protocol/signed_order.hpp"
#include "signature_fixtures.hpp"

using namespace velnor::protocol;
using velnor::Result;
namespace crypto = velnor::crypto;

namespace {

// For counters at the end of their range and for expiry times where adding the grace of 300 could
// wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The hub's test key: RFC 8032 section 7.1, TEST 1.
SigningKey hub_key() {
    // A fixed seed gives the same key pair on each run. The decoder fills the seed in place, so it
    // has to run before the SigningKey is made from it.
    crypto::Ed25519Seed seed{};
    EXPECT_TRUE(crypto::hex_decode_exact(
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed));
    return SigningKey(seed);
}

// These constants are set up before main in the order written. The key text is derived from kHub,
// so the two lines cannot be swapped.
const SigningKey kHub = hub_key();
const std::string kHubKey = node_id_hex(kHub);
// This node: the public key of RFC 8032 TEST 2.
constexpr const char* kNode = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// Matched as plain text against the session in the body, so a blank or a missing digit makes it
// another session.
constexpr const char* kSession = "6a1f0c2e9b8d4f7a3c5e1d0b2a496877";
// Both the expiry in the default body and the default clock in Check, so a default order is
// verified exactly at its expiry, which still passes.
constexpr std::uint64_t kExpires = 1'800'000'000;
constexpr const char* kRelease = R"({"type":"release","generation":5})";

// The parts of a body as JSON source text. Counter and expires are strings so that a test can put
// in what a std::uint64_t cannot hold, such as -1, 1.0 or 18446744073709551616. Some tests fill
// the members by position, and since they share one type, a swapped pair would still compile.
struct Fields {
    std::string node = kNode;
    std::string session = kSession;
    std::string counter = "1";
    std::string expires = std::to_string(kExpires);
    std::string order = kRelease;
};

// Node and session go between quotes without escaping. The other three go in bare, so a text in
// place of a number must bring its own quotes, as "\"soon\"" does. A doubled brace in the format
// string stands for a single one.
std::string body_of(const Fields& f) {
    return fmt::format(R"({{"node_id":"{}","session":"{}","counter":{},"expires":{},"order":{}}})",
                       f.node, f.session, f.counter, f.expires, f.order);
}

// The signature covers the bytes as given, so the verifier must be handed the very same text, down
// to blanks and member order.
std::string sign(std::string_view body) {
    return sign_hex(kHub, body);
}

std::string upper(std::string s) {
    return velnor::testing::upper_case(std::move(s));
}

// The display text of the outcome, "ok" when the order passed.
std::string outcome(const Result<SignedOrder, OrderError>& r) {
    return r ? std::string("ok") : display(r.error());
}

// The arguments of one verification, with defaults under which a good order passes. Rows fill it
// by position: {} for sig means none was given, so run signs the body, while "" is a signature
// that is present but empty. The counter must be greater than last, so with last at 0 the first
// one to pass is 1.
struct Check {
    std::string body;
    std::optional<std::string> sig = std::nullopt;  // default: the hub's signature of body
    std::string key = kHubKey;
    std::uint64_t last = 0;
    std::uint64_t now = kExpires;
};

// Without a given signature even malformed text is signed correctly, so under the default key a
// refusal has to come from a later check. Node and session are fixed here; tests vary the
// addressee through the body.
Result<SignedOrder, OrderError> run(const Check& c) {
    const std::string sig = c.sig ? *c.sig : sign(c.body);
    return verify_signed_order(c.body, sig, c.key, kNode, kSession, c.last, c.now);
}

// DisplayTexts ties these four texts to their error kinds, which lets the other tests tell the
// refusals apart by text alone.
constexpr const char* kBadSig = "the order's signature does not verify";
constexpr const char* kWrongTarget = "the order is for another node or session";
constexpr const char* kReplayed = "the order is replayed";
constexpr const char* kExpired = "the order has expired";

}  // namespace

TEST(SignedOrder, AcceptedOrderComesBackWhole) {
    const std::string body = body_of({});
    auto r = verify_signed_order(body, sign(body), kHubKey, kNode, kSession, 0, kExpires);
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(r->node_id, kNode);
    EXPECT_EQ(r->session, kSession);
    EXPECT_EQ(r->counter, 1u);
    EXPECT_EQ(r->expires, kExpires);
    // std::get throws when the variant holds another kind, so the test must stop here first.
    ASSERT_TRUE(std::holds_alternative<ToNode::Release>(r->order.value));
    EXPECT_EQ(std::get<ToNode::Release>(r->order.value).generation, 5u);
}

TEST(SignedOrder, DisplayTexts) {
    EXPECT_EQ(display(OrderError{OrderError::BadSignature{}}), kBadSig);
    // Malformed is the one refusal here that carries a detail, which is shown after a colon.
    EXPECT_EQ(display(OrderError{OrderError::Malformed{"not an order"}}),
              "the order is malformed: not an order");
    EXPECT_EQ(display(OrderError{OrderError::WrongTarget{}}), kWrongTarget);
    EXPECT_EQ(display(OrderError{OrderError::Replayed{}}), kReplayed);
    EXPECT_EQ(display(OrderError{OrderError::Expired{}}), kExpired);
}

TEST(SignedOrder, SequenceAndTime) {
    const auto body = [](std::uint64_t counter, std::uint64_t expires) {
        Fields f;
        f.counter = std::to_string(counter);
        f.expires = std::to_string(expires);
        return body_of(f);
    };
    // An order passes while the clock is at most expires + 300, so 300 late is accepted and 301 is
    // not. The sum must not wrap: with expires at kMax - 10 it would come round to 289 and look
    // long past, yet that row must pass. With kMax - 301 the sum is kMax - 1, one below the clock,
    // and the order has expired. Counters may leave gaps but must rise, so nothing can follow
    // kMax.
    const struct {
        const char* name;
        Check check;
        const char* expected;
    } cases[] = {
        {"counter 0 in a fresh session", {body(0, kExpires)}, kReplayed},
        {"first counter is 1", {body(1, kExpires)}, "ok"},
        {"counters may jump", {body(5, kExpires), {}, kHubKey, 1}, "ok"},
        {"repeat of 5", {body(5, kExpires), {}, kHubKey, 5}, kReplayed},
        {"4 after 5", {body(4, kExpires), {}, kHubKey, 5}, kReplayed},
        {"largest counter", {body(kMax, kExpires), {}, kHubKey, kMax - 1}, "ok"},
        {"nothing after the largest", {body(kMax, kExpires), {}, kHubKey, kMax}, kReplayed},
        {"at E + 300", {body(1, kExpires), {}, kHubKey, 0, kExpires + 300}, "ok"},
        {"at E + 301", {body(1, kExpires), {}, kHubKey, 0, kExpires + 301}, kExpired},
        {"long before E", {body(1, kExpires), {}, kHubKey, 0, 0}, "ok"},
        {"E near the top never lapses", {body(1, kMax - 300), {}, kHubKey, 0, kMax}, "ok"},
        {"E close to the top", {body(1, kMax - 10), {}, kHubKey, 0, kMax}, "ok"},
        {"E just below the wrap", {body(1, kMax - 301), {}, kHubKey, 0, kMax}, kExpired},
        {"replayed beats expired", {body(3, 10), {}, kHubKey, 3, kExpires}, kReplayed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(run(c.check)), c.expected) << c.name;
}

TEST(SignedOrder, Addressee) {
    // The setter changes a good set of fields before the body is built. The signature is then made
    // over the changed text and holds, which leaves the addressee as the reason for refusal.
    const auto with = [](auto setter) {
        Fields f;
        setter(f);
        return body_of(f);
    };
    // Node and session must match exactly. An upper-case node id is another node, although the
    // signature and the hub key are accepted in upper case.
    const struct {
        const char* name;
        Check check;
        const char* expected;
    } cases[] = {
        {"node id in upper case", {with([](Fields& f) { f.node = upper(kNode); })}, kWrongTarget},
        {"another node", {with([](Fields& f) { f.node = std::string(64, 'a'); })}, kWrongTarget},
        {"previous session",
         {with([](Fields& f) { f.session = "00000000000000000000000000000000"; })},
         kWrongTarget},
        {"session with a trailing blank",
         {with([](Fields& f) { f.session += " "; })},
         kWrongTarget},
        {"session a prefix", {with([](Fields& f) { f.session.pop_back(); })}, kWrongTarget},
        {"empty node id", {with([](Fields& f) { f.node.clear(); })}, kWrongTarget},
        // Wrong target is looked at before the sequence and the time.
        {"another node, replayed and expired",
         {with([](Fields& f) {
             // Counter 0 would be refused as replayed and expiry 1 as expired, so the expected
             // text shows which check comes first.
             f.node = std::string(64, 'b');
             f.counter = "0";
             f.expires = "1";
         })},
         kWrongTarget},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(run(c.check)), c.expected) << c.name;
}

TEST(SignedOrder, SignatureTextAndKey) {
    const std::string body = body_of({});
    const std::string sig = sign(body);
    // This text and the next hold the same JSON content as body, one with an extra blank and the
    // other with its first two members swapped. The signature made for body must fail on both,
    // because it covers bytes and not meaning.
    const std::string respaced = R"({"node_id": ")" + std::string(kNode) + R"(", "session":")" +
                                 kSession + R"(","counter":1,"expires":)" +
                                 std::to_string(kExpires) + R"(,"order":)" + kRelease + "}";
    const std::string reordered = R"({"session":")" + std::string(kSession) + R"(","node_id":")" +
                                  kNode + R"(","counter":1,"expires":)" + std::to_string(kExpires) +
                                  R"(,"order":)" + kRelease + "}";
    // The 32-byte encoding of the neutral element, a 1 followed by zeros. It serves below as the
    // key and as R, and the 64 zeros after it are S.
    const std::string identity_point = "01" + std::string(62, '0');
    // A second key pair, tried both ways round: its signature under the hub's key, and its key
    // with the hub's signature.
    const std::string other_hub = node_id_hex(SigningKey(crypto::Ed25519Seed{7}));

    // A signature is 128 hex digits. 127 and 129 digits do not make whole bytes, while 126 and 130
    // would decode to 63 and 65 bytes and must be refused for their length. White space around the
    // signature is ignored, including the UTF-8 em space and no-break space, but a line end after
    // the hub key makes that key fail.
    const struct {
        const char* name;
        Check check;
        const char* expected;
    } cases[] = {
        {"plain", {body, sig}, "ok"},
        {"blanks around", {body, "  " + sig + " "}, "ok"},
        {"trailing line feed", {body, sig + "\n"}, "ok"},
        {"unicode white space", {body, "\xe2\x80\x83" + sig + "\xc2\xa0"}, "ok"},
        {"upper case", {body, upper(sig)}, "ok"},
        {"hub key in upper case", {body, sig, upper(kHubKey)}, "ok"},
        {"127 digits", {body, sig.substr(0, 127)}, kBadSig},
        {"129 digits", {body, sig + "0"}, kBadSig},
        {"126 digits", {body, sig.substr(0, 126)}, kBadSig},
        {"130 digits", {body, sig + "00"}, kBadSig},
        {"not hexadecimal", {body, sig.substr(0, 127) + "z"}, kBadSig},
        {"empty", {body, ""}, kBadSig},
        {"re-spaced body", {respaced, sig}, kBadSig},
        {"re-ordered body", {reordered, sig}, kBadSig},
        {"body with a final line end", {body + "\n", sig}, kBadSig},
        {"another hub's signature",
         {body, sign_hex(SigningKey(crypto::Ed25519Seed{7}), body)},
         kBadSig},
        {"another hub's key", {body, sig, other_hub}, kBadSig},
        {"S not below the group order",
         {body, velnor::testing::with_s_plus_group_order(sig)},
         kBadSig},
        // Neutral element as key and R with S = 0: the cofactorless equation
        // holds for any body; strict verification refuses small order.
        {"small-order key and R",
         {body, identity_point + std::string(64, '0'), identity_point},
         kBadSig},
        {"hub key unset", {body, sig, "unset"}, kBadSig},
        {"hub key empty", {body, sig, ""}, kBadSig},
        {"hub key 63 digits", {body, sig, kHubKey.substr(0, 63)}, kBadSig},
        {"hub key with a line end", {body, sig, kHubKey + "\n"}, kBadSig},
        {"hub key not a point", {body, sig, "02" + std::string(62, '0')}, kBadSig},
        // The signature is checked before anything in the body is read.
        {"not JSON with a bad signature", {"not json", sig}, kBadSig},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(run(c.check)), c.expected) << c.name;
}

TEST(SignedOrder, BuildKeyUnsetRefusesEverything) {
    if (velnor::build::hub_order_key() != "unset")
        GTEST_SKIP() << "this build carries a hub key";
    // The body is good and correctly signed with the test key, so the build's key is the only
    // thing left that can cause the refusal.
    const std::string body = body_of({});
    auto r = verify_signed_order(body, sign(body), velnor::build::hub_order_key(), kNode, kSession,
                                 0, kExpires);
    EXPECT_EQ(outcome(r), kBadSig);
}

TEST(SignedOrder, BodyMustBeASignedOrderOfAnOrderKind) {
    const auto with_order = [](const char* order) {
        Fields f;
        f.order = order;
        return body_of(f);
    };
    const std::string base = body_of({});
    // Formatted apart from body_of, which always puts in an expires member.
    const std::string no_expires = fmt::format(
        R"({{"node_id":"{}","session":"{}","counter":1,"order":{}}})", kNode, kSession, kRelease);
    // Cuts off the opening brace, since the new text brings its own. The next line cuts off the
    // closing brace in the same way to add a second counter. An unknown member is ignored, but a
    // repeated known one is refused.
    const std::string with_comment = R"({"comment":"issued by hub 3",)" + base.substr(1);
    const std::string twice = base.substr(0, base.size() - 1) + R"(,"counter":2})";

    // Welcome, challenge, reject and signed are message kinds the reader knows, so they are
    // refused as "not an order", while reboot already fails as an unknown variant. White space
    // after the body passes here because it was signed along with it. The counters 1.0 and 1e0
    // equal 1 but are refused for their type, and 18446744073709551616 is 2^64, one past the
    // largest counter.
    const struct {
        const char* name;
        std::string body;
        const char* expected;  // "ok" or the start of the display text
    } cases[] = {
        {"welcome inside", with_order(R"({"type":"welcome","node_id":"x"})"),
         "the order is malformed: not an order"},
        {"challenge inside", with_order(R"({"type":"challenge","protocol":2,"nonce":"n"})"),
         "the order is malformed: not an order"},
        {"reject inside", with_order(R"({"type":"reject","reason":"r"})"),
         "the order is malformed: not an order"},
        {"signed inside", with_order(R"({"type":"signed","body":"{}","sig":"00"})"),
         "the order is malformed: not an order"},
        {"update lease", with_order(R"({"type":"update_lease","granted":true,"retry_secs":60})"),
         "ok"},
        {"unknown kind", with_order(R"({"type":"reboot"})"),
         "the order is malformed: unknown variant `reboot`"},
        {"order not an object", with_order("5"), "the order is malformed: invalid type"},
        {"order missing its members", with_order(R"({"type":"release"})"),
         "the order is malformed: missing field `generation`"},
        {"missing expires", no_expires, "the order is malformed: missing field `expires`"},
        {"comment ignored", with_comment, "ok"},
        {"member twice", twice, "the order is malformed: duplicate field `counter`"},
        {"second JSON value", base + " {}", "the order is malformed: trailing characters"},
        {"non-white character after", base + " x", "the order is malformed: trailing characters"},
        {"white space after", base + " \t\r\n", "ok"},
        {"negative counter",
         body_of(Fields{kNode, kSession, "-1", std::to_string(kExpires), kRelease}),
         "the order is malformed: invalid value"},
        {"counter with a fraction",
         body_of(Fields{kNode, kSession, "1.0", std::to_string(kExpires), kRelease}),
         "the order is malformed: invalid type"},
        {"counter with an exponent",
         body_of(Fields{kNode, kSession, "1e0", std::to_string(kExpires), kRelease}),
         "the order is malformed: invalid type"},
        {"counter beyond 64 bits",
         body_of(
             Fields{kNode, kSession, "18446744073709551616", std::to_string(kExpires), kRelease}),
         "the order is malformed: invalid"},
        {"expires as text", body_of(Fields{kNode, kSession, "1", "\"soon\"", kRelease}),
         "the order is malformed: invalid type"},
        {"not an object", "[1,2,3]", "the order is malformed: invalid type"},
        {"not JSON", "not json", "the order is malformed: expected"},
        // The body is read before the addressee: a malformed body of another
        // node is malformed.
        {"malformed for another node",
         body_of(Fields{std::string(64, 'c'), kSession, "x", "1", kRelease}),
         "the order is malformed:"},
        // The kind comes last: a welcome that is replayed is replayed.
        {"welcome replayed",
         body_of(Fields{kNode, kSession, "0", std::to_string(kExpires),
                        R"({"type":"welcome","node_id":"x"})"}),
         kReplayed},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(run(Check{c.body}));
        // Comparing only the start leaves out the reader's positions and lists of variants. A
        // refusal cannot pass for "ok", since the display texts begin with "the order".
        EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    }
}
