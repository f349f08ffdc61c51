// The pure pieces of direct links: the path labels, the endpoint address
// text, the relay setting, the failed-attempt record and the gate's own
// bookkeeping.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "base/build_settings.hpp"
#include "pool/p2p/labels.hpp"
#include "pool/p2p/p2p_node.hpp"
#include "pool/p2p/peer_addr.hpp"
#include "pool/p2p/relay.hpp"
#include "pool/seed/seeding.hpp"
#include "pool/stream/pump.hpp"
#include "protocol/identity.hpp"

namespace velnor::node::pool::p2p {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;

// The address text must parse, because make_address throws on a malformed literal and the test
// then fails on its own input. The default port is the 4433 that the written address text shows
// further down.
udp::endpoint ip(const char* address, std::uint16_t port = 4433) {
    return {asio::ip::make_address(address), port};
}

// The first 7 is the selected id and the second is the id of the only path, so the selection
// always resolves to the given remote. Change one without the other and the labels read as
// unknown.
quic::PathSnapshot over(quic::RemoteAddr remote, std::chrono::nanoseconds rtt) {
    return quic::PathSnapshot{7, {quic::NetworkPath{7, std::move(remote), rtt}}};
}

// ---- Path labels --------------------------------------------------------------------------

TEST(P2pLabels, SelectedPathGivesTypeRoundTripAndNetwork) {
    struct Case {
        quic::RemoteAddr remote;
        std::string_view type;
        std::string_view net;
    };
    const quic::RemoteAddr relay = quic::RelayAddr{"https://relay.example.org"};
    const std::vector<Case> cases = {
        {relay, "relay", "relay"},
        {ip("192.168.1.5"), "direct", "lan"},
        {ip("192.169.1.5"), "direct", "internet"},
        {ip("100.64.0.1"), "direct", "internet"},
        {ip("10.0.0.1"), "direct", "lan"},
        {ip("11.0.0.1"), "direct", "internet"},
        {ip("172.15.255.255"), "direct", "internet"},
        {ip("172.16.0.1"), "direct", "lan"},
        {ip("172.31.255.255"), "direct", "lan"},
        {ip("172.32.0.1"), "direct", "internet"},
        {ip("127.0.0.1"), "direct", "lan"},
        {ip("127.200.0.9"), "direct", "lan"},
        {ip("169.254.3.4"), "direct", "lan"},
        {ip("169.253.3.4"), "direct", "internet"},
        {ip("8.8.8.8"), "direct", "internet"},
        {ip("fe80::1"), "direct", "lan"},
        {ip("febf::1"), "direct", "lan"},
        {ip("fec0::1"), "direct", "internet"},
        {ip("fc00::1"), "direct", "lan"},
        {ip("fdff:1::1"), "direct", "lan"},
        {ip("fe00::1"), "direct", "internet"},
        {ip("::1"), "direct", "lan"},
        {ip("::"), "direct", "internet"},
        {ip("2001:db8::1"), "direct", "internet"},
        // Judged by the IPv6 rule, not by the IPv4 address inside.
        {ip("::ffff:192.168.1.1"), "direct", "internet"},
        {ip("::ffff:127.0.0.1"), "direct", "internet"},
    };
    for (const Case& c : cases) {
        // This is no whole number of milliseconds or microseconds, so any rounding on the way to
        // the label would change the value compared below.
        const auto paths = over(c.remote, 12'345'678ns);
        const auto [type, rtt] = conn_type_label(paths);
        // The variant has to be asked first: std::get on a relay remote would throw instead of
        // giving a name for the failure message.
        const std::string shown = std::holds_alternative<udp::endpoint>(c.remote)
                                      ? std::get<udp::endpoint>(c.remote).address().to_string()
                                      : "relay";
        EXPECT_EQ(type, c.type) << shown;
        EXPECT_EQ(rtt, 12'345'678ns) << shown;
        EXPECT_EQ(net_kind_label(paths), c.net) << shown;
    }
}

TEST(P2pLabels, NoUsableSelectedPathIsUnknown) {
    const std::vector<quic::PathSnapshot> cases = {
        {},
        // Paths, but none selected.
        {std::nullopt, {quic::NetworkPath{1, ip("192.168.1.5"), 5ms}}},
        // The selected id names no path of the list.
        {2, {quic::NetworkPath{1, ip("192.168.1.5"), 5ms}}},
    };
    for (const auto& paths : cases) {
        // Without a usable path the round trip is zero rather than one borrowed from an unselected
        // path: the 5ms entries must not leak through.
        EXPECT_EQ(conn_type_label(paths), std::make_pair(std::string_view("unknown"), 0ns));
        EXPECT_EQ(net_kind_label(paths), "unknown");
    }
}

TEST(P2pLabels, TheSelectedPathIsTheOneRead) {
    // The selected path is in the middle of the list, and its neighbours differ in kind and time.
    // Reading the first entry would give relay and 90ms; reading the last would give internet and
    // 40ms.
    const quic::PathSnapshot paths{
        2,
        {quic::NetworkPath{1, quic::RelayAddr{"https://relay.example.org"}, 90ms},
         quic::NetworkPath{2, ip("192.168.1.5"), 3ms}, quic::NetworkPath{3, ip("8.8.8.8"), 40ms}}};
    EXPECT_EQ(conn_type_label(paths),
              std::make_pair(std::string_view("direct"), std::chrono::nanoseconds(3ms)));
    EXPECT_EQ(net_kind_label(paths), "lan");
}

TEST(P2pLabels, RoundTripInWholeMilliseconds) {
    // Fractions are cut off, not rounded: 1'999'999ns is one nanosecond short of 2 ms and still
    // gives 1.
    EXPECT_EQ(rtt_millis(0ns), 0u);
    EXPECT_EQ(rtt_millis(999'999ns), 0u);
    EXPECT_EQ(rtt_millis(1'999'999ns), 1u);
    EXPECT_EQ(rtt_millis(2s + 5ms + 7ns), 2005u);
    // The result is unsigned, so a negative duration has to be held at 0; a plain conversion would
    // wrap it to a huge count.
    EXPECT_EQ(rtt_millis(-5ms), 0u);
}

TEST(P2pLabels, CarriedCountsInDebugForm) {
    using Carried = Result<std::uint64_t, platform::IoError>;
    // Zero bytes carried is still a count and prints as Some(0). Only an error prints as None, and
    // its kind and message are dropped.
    EXPECT_EQ(stream::count_text(Carried(std::uint64_t{0})), "Some(0)");
    EXPECT_EQ(stream::count_text(Carried(std::uint64_t{70043})), "Some(70043)");
    EXPECT_EQ(stream::count_text(
                  Carried(Err(platform::io_error(platform::IoErrorKind::BrokenPipe, "x")))),
              "None");
}

// ---- Endpoint address text ----------------------------------------------------------------

quic::EndpointId some_id() {
    // The id comes from a real key pair because the parser refuses bytes that are no Ed25519 key,
    // so an arbitrary pattern would not do. Tests that call this twice count on getting two
    // different ids.
    return protocol::generate_signing_key().public_key();
}

// Writes the high half of each byte first, so 0xAF becomes "af", and a 32-byte id becomes 64
// digits. The digits must be lower case, since the parser refuses the same id in upper case.
std::string hex_of(const quic::EndpointId& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : id) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The id is put between quotes but addrs goes in as raw JSON, which lets callers pass null, a
// number list or an unclosed array. Nothing is escaped. Member order and the absence of spaces
// match the writer's output, which is compared byte for byte.
std::string text_with(std::string_view id, std::string_view addrs) {
    return "{\"id\":\"" + std::string(id) + "\",\"addrs\":" + std::string(addrs) + "}";
}

TEST(P2pPeerAddr, WritesIdAndAddressesAndReadsThemBack) {
    quic::EndpointAddr addr{some_id(),
                            {ip("192.168.1.5"), ip("fe80::1", 9), ip("2001:db8::7", 65535)}};
    const auto text = peer_addr_text(addr);
    ASSERT_TRUE(text);
    // IPv6 addresses are bracketed so that the port can be told from the last group, and the
    // addresses keep the order of the list.
    EXPECT_EQ(*text, text_with(hex_of(addr.id),
                               R"(["192.168.1.5:4433","[fe80::1]:9","[2001:db8::7]:65535"])"));
    EXPECT_EQ(parse_peer_addr(*text), addr);

    // An empty address list is a valid value: the id alone survives the round trip.
    quic::EndpointAddr bare{some_id(), {}};
    EXPECT_EQ(parse_peer_addr(peer_addr_text(bare).value()), bare);
}

TEST(P2pPeerAddr, TextLongerThan2048BytesIsNotWritten) {
    quic::EndpointAddr addr{some_id(), {}};
    std::optional<std::string> last;
    // The loop has no bound of its own and ends only when the writer refuses. With a cap of 2048,
    // an entry with a two-digit port costs 22 bytes including its comma, so 89 addresses make 2032
    // bytes and the 90th would make 2054.
    for (std::uint16_t port = 1;; ++port) {
        addr.addrs.push_back(ip("2001:db8::abcd", port));
        auto text = peer_addr_text(addr);
        if (!text)
            break;
        last = std::move(text);
    }
    ASSERT_TRUE(last);
    EXPECT_LE(last->size(), kMaxPeerAddrBytes);
    EXPECT_GT(last->size(), kMaxPeerAddrBytes - 30);  // the next address made it too long
}

TEST(P2pPeerAddr, LengthCapAndWhatMayFollowTheValue) {
    const std::string valid = text_with(hex_of(some_id()), R"(["10.0.0.2:7000"])");
    // total must not be below valid.size(), or the unsigned subtraction wraps. The valid text is
    // 99 bytes, so both uses below are far above that.
    const auto padded = [&](std::size_t total) {
        return valid + std::string(total - valid.size(), ' ');
    };
    EXPECT_TRUE(parse_peer_addr(padded(kMaxPeerAddrBytes)));
    // White space is otherwise fine: the length alone refuses this one.
    EXPECT_FALSE(parse_peer_addr(padded(kMaxPeerAddrBytes + 1)));

    struct Case {
        std::string after;
        bool accepted;
    };
    // Only JSON's four white space characters may follow the value. Form feed and vertical tab
    // count as space for isspace but not here. The NUL row is built by count because a "\0"
    // literal would convert to an empty string and repeat the accepted first row.
    const std::vector<Case> cases = {
        {"", true},        {"\n  ", true},
        {" \t\r\n", true}, {"x", false},
        {"\n  }", false},  {"\f", false},
        {"\v", false},     {",", false},
        {"{}", false},     {std::string(1, '\0'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_peer_addr(valid + c.after).has_value(), c.accepted)
            << '"' << c.after << '"';
    EXPECT_TRUE(parse_peer_addr(" \n" + valid));
}

TEST(P2pPeerAddr, AnyUnreadableMemberRefusesTheText) {
    const std::string id = hex_of(some_id());
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Most rows break one thing in an otherwise readable text. The ids of 63 and 65 digits bracket
    // the exact length. Port 65536 would become 0 in 16 bits, while "+80" and "80 " catch a number
    // reader that tolerates signs or trailing space. Unbracketed fe80::1:4433 is itself a whole
    // IPv6 address, so it has no port. Host names are refused, not looked up.
    const std::vector<std::string> refused = {
        "",
        "null",
        "[]",
        "\"text\"",
        "{}",
        R"({"addrs":[]})",
        "{\"id\":\"" + id + "\"}",
        text_with(id, "null"),
        text_with(id, "\"10.0.0.2:7000\""),
        text_with(id, "[7000]"),
        text_with(id.substr(1), "[]"),
        text_with(id + "0", "[]"),
        text_with(upper, "[]"),
        text_with(std::string(64, 'g'), "[]"),
        // 32 bytes that name no Ed25519 key.
        text_with(std::string(64, 'f'), "[]"),
        "{\"id\":7,\"addrs\":[]}",
        "{\"id\":\"" + id + "\",\"id\":\"" + id + "\",\"addrs\":[]}",
        text_with(id, R"(["10.0.0.2"])"),
        text_with(id, R"(["10.0.0.2:"])"),
        text_with(id, R"(["10.0.0.2:0"])"),
        text_with(id, R"(["10.0.0.2:65536"])"),
        text_with(id, R"(["10.0.0.2:+80"])"),
        text_with(id, R"(["10.0.0.2:80 "])"),
        text_with(id, R"(["10.0.0.256:80"])"),
        text_with(id, R"(["fe80::1:4433"])"),
        text_with(id, R"(["[10.0.0.2]:80"])"),
        text_with(id, R"(["[fe80::1]"])"),
        text_with(id, R"(["hub.example.org:443"])"),
        text_with(id, R"([":80"])"),
        // One bad address among good ones.
        text_with(id, R"(["10.0.0.2:80","nowhere","[::1]:80"])"),
        text_with(id, R"(["10.0.0.2:80")"),
        text_with(id, "[]") + "}",
        std::string(200, '[') + std::string(200, ']'),
    };
    for (const std::string& text : refused)
        EXPECT_FALSE(parse_peer_addr(text)) << text;
}

TEST(P2pPeerAddr, OtherMembersAreSkipped) {
    const quic::EndpointId id = some_id();
    // Members may come in any order, here addrs before id, and an unknown one is passed over even
    // when its value is nested. A repeated id, in contrast, is refused above.
    const auto read =
        parse_peer_addr("{\"relay\":{\"url\":[1,2]},\"addrs\":[\"[::1]:80\"],\"id\":\"" +
                        hex_of(id) + "\",\"v\":2}");
    ASSERT_TRUE(read);
    // The outer parentheses are needed because the preprocessor splits macro arguments at commas
    // inside braces.
    EXPECT_EQ(*read, (quic::EndpointAddr{id, {ip("::1", 80)}}));
}

// ---- Relay setting ---------------------------------------------------------------------

TEST(P2pRelay, RelayFromTheHubAddress) {
    const std::string hub(build::default_hub_url());
    const std::string relay(build::default_relay_url());
    struct Case {
        std::string hub;
        std::optional<std::string> relay;
    };
    // Trailing slashes are ignored before the hub is compared with the default, so both spellings
    // give the default relay. Any other https hub serves as its own relay, keeping port and path:
    // ":8443/pool///" ends as ":8443/pool". Plain http, an upper-case scheme, a missing scheme and
    // an unreadable host give no relay.
    const std::vector<Case> cases = {
        {hub + "//", relay},
        {hub, relay},
        {"http://127.0.0.1:8080", std::nullopt},
        {"http://127.0.0.1:8080/", std::nullopt},
        {"https://hub.example.org/", "https://hub.example.org"},
        {"https://hub.example.org:8443/pool///", "https://hub.example.org:8443/pool"},
        {"///", std::nullopt},
        {"", std::nullopt},
        {"https://hub example.org", std::nullopt},
        {"https://[::1:8443", std::nullopt},
        {"HTTPS://hub.example.org", std::nullopt},
        {"hub.example.org", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relay_url_or_default(c.hub), c.relay) << c.hub;
}

TEST(P2pRelay, DefaultsComeFromTheCaller) {
    // The arguments are the hub in use, the default hub and the default relay. The first two
    // differ only by a slash, so they count as equal and the third is returned.
    EXPECT_EQ(relay_url_or_default("https://a.example/", "https://a.example", "https://r.example"),
              "https://r.example");
    // Only a hub reached over TLS gets a relay, the default one too.
    EXPECT_EQ(relay_url_or_default("http://a.example", "http://a.example", "https://r.example"),
              std::nullopt);
    // The default relay is read as a URL like any other.
    EXPECT_EQ(relay_url_or_default("https://a.example", "https://a.example", "https://r x"),
              std::nullopt);
}

// ---- Failed direct connects ------------------------------------------------------------

TEST(P2pAttempts, ARecentFailureLeavesOneAttempt) {
    using Clock = std::chrono::steady_clock;
    auto p2p = make_p2p_node(nullptr);
    const quic::EndpointId peer = some_id();
    const quic::EndpointId other = some_id();
    // Every call takes its time as an argument, so hours can pass in the test without sleeping and
    // the results don't depend on how fast it runs.
    const Clock::time_point t0 = Clock::now();

    EXPECT_EQ(direct_attempts_for(*p2p, peer, t0), 3u);
    record_direct_result(*p2p, peer, false, t0);
    struct Step {
        Clock::duration at;
        std::uint32_t attempts;
    };
    // A failure counts while its age is under 300s: at 299.9s one attempt is left, at exactly 300s
    // all three are back. The order of the steps matters too, since the last one finds the record
    // again after two lookups that saw it expired; a lookup must therefore not delete it.
    for (const Step& s : std::vector<Step>{{0s, 1},
                                           {100s, 1},
                                           {299'900ms, 1},
                                           {300s, 3},
                                           {5000s, 3},
                                           // A failure "in the future" is as old as none.
                                           {-5s, 1}}) {
        EXPECT_EQ(direct_attempts_for(*p2p, peer, t0 + s.at), s.attempts)
            << std::chrono::duration<double>(s.at).count();
    }
    // Failures are kept per peer, so this one has its full three attempts.
    EXPECT_EQ(direct_attempts_for(*p2p, other, t0), 3u);

    // The later failure is the one kept.
    record_direct_result(*p2p, peer, false, t0 + 200s);
    // At 350s the new failure is 150s old and still counts, while the first would have expired. At
    // 500s the new one is exactly 300s old and is forgotten.
    EXPECT_EQ(direct_attempts_for(*p2p, peer, t0 + 350s), 1u);
    EXPECT_EQ(direct_attempts_for(*p2p, peer, t0 + 500s), 3u);
    // A connection clears the record at once.
    record_direct_result(*p2p, peer, true, t0 + 201s);
    // The failure would be only 2s old here, so three attempts can come only from the cleared
    // record.
    EXPECT_EQ(direct_attempts_for(*p2p, peer, t0 + 202s), 3u);
    record_direct_result(*p2p, peer, true, t0 + 203s);  // nothing to clear
    EXPECT_EQ(direct_attempts_for(*p2p, peer, t0 + 204s), 3u);
}

TEST(P2pAttempts, FailureMemoryIsATiming) {
    using Clock = std::chrono::steady_clock;
    // Only failure_memory is replaced; the other timings keep their defaults. The edge behaves as
    // with the default: 499ms is remembered, 500ms is not.
    auto p2p = make_p2p_node(nullptr, DirectTimings{.failure_memory = 500ms});
    const quic::EndpointId peer = some_id();
    const Clock::time_point t0 = Clock::now();
    record_direct_result(*p2p, peer, false, t0);
    EXPECT_EQ(direct_attempts_for(*p2p, peer, t0 + 499ms), 1u);
    EXPECT_EQ(direct_attempts_for(*p2p, peer, t0 + 500ms), 3u);
}

// ---- The gate's own bookkeeping ---------------------------------------------------------

TEST(P2pGate, SetReadAndClear) {
    auto p2p = make_p2p_node(nullptr);
    const quic::EndpointId head = some_id();
    // This returns the gate's generation rather than a yes or no, so an unset gate is nullopt and
    // not zero.
    EXPECT_EQ(direct_gate_is_set(*p2p), std::nullopt);
    EXPECT_EQ(read_direct_gate(*p2p), std::nullopt);

    auto seeder = std::make_shared<seed::SeedContext>();
    set_direct_gate(*p2p, DirectGate{head, 5, seeder, 50052});
    EXPECT_EQ(direct_gate_is_set(*p2p), 5u);
    EXPECT_EQ(read_direct_gate(*p2p), (GateView{head, 5}));
    // One reference is the test's and one is the stored gate's. The temporary gate is gone by now,
    // and the view read above holds only the head and generation, so reading must not keep the
    // seeding context alive.
    EXPECT_EQ(seeder.use_count(), 2);

    // The old gate's reference to its seeding context goes with it.
    set_direct_gate(*p2p, DirectGate{head, 6, nullptr, 50052});
    EXPECT_EQ(seeder.use_count(), 1);
    EXPECT_EQ(direct_gate_is_set(*p2p), 6u);

    set_direct_gate(*p2p, std::nullopt);
    EXPECT_EQ(direct_gate_is_set(*p2p), std::nullopt);
}

TEST(P2pGate, MatchNeedsTheSameGenerationAndHead) {
    const quic::EndpointId head = some_id();
    const quic::EndpointId other = some_id();
    const std::optional<GateView> gate = GateView{head, 5};
    // Each call below changes one input from this match: first the generation, then the head, then
    // the gate itself. An unset gate matches nothing, whatever is asked for.
    EXPECT_TRUE(gate_matches(gate, 5, head));
    EXPECT_FALSE(gate_matches(gate, 6, head));
    EXPECT_FALSE(gate_matches(gate, 5, other));
    EXPECT_FALSE(gate_matches(std::nullopt, 5, head));
}

}  // namespace
}  // namespace velnor::node::pool::p2p
