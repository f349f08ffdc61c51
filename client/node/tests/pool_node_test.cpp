// The real `velnor-node pool` against a hub on the loopback interface: the
// signed handshake, the order gate, the session loop's waits and limits, and
// the node's lock.
#include <sys/file.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "pool/p2p/peer_addr.hpp"
#include "pool/quic/endpoint.hpp"
#include "pool_fixtures.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "protocol/json_read.hpp"
#include "test_ports.hpp"
#include "ws_test_server.hpp"

namespace {

using namespace std::chrono_literals;
using velnor::testing::Child;
using velnor::testing::ChildOptions;
using velnor::testing::ChildResult;
using velnor::testing::TempDir;
namespace fs = std::filesystem;
namespace ws = velnor::testing::ws_server;

// The nonce sent in the hub's challenge. Because it is fixed, the join test can rebuild the text
// the node signed and check the signature against it.
constexpr const char* kNonce = "c0ffee00c0ffee00c0ffee00c0ffee00";

// What the hub does on each connection, and what it saw.
struct HubScript {
    // Goes into the challenge. The node under test speaks 2, so another number makes it end the
    // session before its hello.
    int protocol = 2;
    std::optional<std::string> reject;       // reject the hello with this reason
    std::vector<std::string> after_welcome;  // frames sent once joined
    bool close_after = false;                // close once they are sent
};

// The server side appends here while the test body polls, so access to the list goes through the
// mutex. A node that reconnects adds to the same list, so messages of several sessions can follow
// one another.
struct HubRecord {
    std::mutex mutex;
    std::vector<std::string> messages;  // every text the node sent, in order

    // Hands out a copy, so a caller can loop over it without holding the lock while more messages
    // come in.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// A scripted hub that plays the same script on each connection: challenge, hello, then either a
// reject or a welcome with the extra frames. After that it only listens and records, unless the
// script tells it to close.
class TestHub {
  public:
    // The server's callback holds this object's address, so a TestHub has to stay where it was
    // built for as long as the server runs.
    explicit TestHub(HubScript script)
        : script_(std::move(script)), server_([this](ws::Side& side) { return serve(side); }) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    HubRecord& record() { return record_; }

    // Waits until a message containing `text` was recorded.
    bool wait_message(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Searches the whole record on each round, so a message that came in before the call
            // counts too.
            for (const auto& m : record_.all())
                if (m.find(text) != std::string::npos)
                    return true;
            // Sleeps without the record's lock, which all() has already given back, so the server
            // can go on recording.
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

  private:
    // Handles one connection from challenge to end. A failed write or an empty read means the node
    // has gone, and the coroutine then simply finishes.
    ws::awaitable<void> serve(ws::Side& side) {
        const std::string challenge = R"({"type":"challenge","protocol":)" +
                                      std::to_string(script_.protocol) + R"(,"nonce":")" + kNonce +
                                      "\"}";
        if (!co_await side.write_text(challenge))
            co_return;
        // A node that turns down the challenge leaves without a hello. The read then comes back
        // empty and nothing is recorded for that connection.
        auto hello = co_await side.read();
        if (!hello)
            co_return;
        // Kept before any answer goes out, so once a node has logged the join or the rejection,
        // its hello is already in the record.
        keep(*hello);
        if (script_.reject) {
            // The reason is pasted into the JSON without escaping, so a script must not put quotes
            // or backslashes in it. The hub does not close after a reject; it reads on until the
            // node leaves.
            co_await side.write_text(R"({"type":"reject","reason":")" + *script_.reject + "\"}");
        } else {
            co_await side.write_text(R"({"type":"welcome","node_id":"x"})");
            for (const auto& frame : script_.after_welcome)
                co_await side.write_text(frame);
            // Closing here skips the read loop below, so with this flag nothing the node sends
            // after its hello is recorded.
            if (script_.close_after) {
                co_await side.close(1000, "bye");
                co_return;
            }
        }
        // Keeps recording until a read comes back empty, which is how later reports such as
        // `lending` and `disk_short` reach the tests.
        while (auto message = co_await side.read())
            keep(*message);
    }

    void keep(std::string message) {
        std::lock_guard lock(record_.mutex);
        record_.messages.push_back(std::move(message));
    }

    HubScript script_;
    HubRecord record_;
    // Declared last on purpose: members are built in order and destroyed in reverse, so the script
    // and the record exist before the first connection and outlive the server that uses them.
    ws::Server server_;
};

fs::path node_bin() {
    return velnor::testing::bin_dir() / "velnor-node";
}

// Also used to form a hub address where the test starts no server, so that connecting fails.
std::uint16_t free_port() {
    return velnor::testing::reserve_port();
}

// The base environment of a test node, with its home inside the test's own folder. Tests override
// single entries afterwards. An entry of nullopt carries no value at all, which is not the same as
// an empty one: the restart test sets VELNOR_RESTARTED to "" and that counts as set.
ChildOptions node_env(const TempDir& dir, const std::string& hub_url) {
    ChildOptions o;
    o.cwd = dir.path;
    o.env = {{"HOME", (dir.path / "home").string()},
             {"VELNOR_CONFIG", std::nullopt},
             {"VELNOR_HUB", hub_url},
             {"VELNOR_STATE_DIR", std::nullopt},
             {"VELNOR_WALLET", std::nullopt},
             {"VELNOR_LOG", std::nullopt},
             {"VELNOR_RESTARTED", std::nullopt},
             {"VELNOR_CATALOG", std::nullopt},
             {"VELNOR_POOL_PONG_SECS", std::nullopt},
             {"NO_COLOR", "1"}};
    o.timeout = 30s;
    return o;
}

// Two calls with the same folder name the same state directory but ask for a port each time. Two
// nodes of one test therefore compete for the node lock and not for the API port.
std::vector<std::string> node_args(const TempDir& dir) {
    return {"pool", "--state-dir", (dir.path / "state").string(), "--api-port",
            std::to_string(free_port())};
}

ChildResult stop(Child& child) {
    // SIGINT kills a process that has not yet installed its handler, and the exit code checks
    // would then fail. So this waits for the handler first. It is an EXPECT because ASSERT cannot
    // be used in a function that returns a value, and the signal is still sent if the wait runs
    // out.
    EXPECT_TRUE(child.wait_signal_caught(SIGINT, 10s));
    child.signal(SIGINT);
    return child.wait();
}

// Returns the first string value under that name, or "" if there is none or it is not a string.
// The match ends at the next quote, so it suits plain values such as hex: from {"sig":"ab"} it
// takes ab.
std::string field(const std::string& json, const std::string& name) {
    const std::regex re("\"" + name + "\":\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(json, m, re) ? m[1].str() : std::string();
}

bool lock_is_free(const fs::path& path) {
    // Without O_CREAT a missing file makes the check fail, so a true result also shows that the
    // node did create its lock file.
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    // LOCK_NB makes a held lock an immediate failure instead of a wait. A lock gained here is
    // dropped again when the descriptor is closed.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST(PoolNode, JoinsWithASignedHelloReportsLendingAndStopsCleanly) {
    TempDir dir;
    TestHub hub({});
    Child node(node_bin(), node_args(dir), node_env(dir, hub.url()));
    ASSERT_TRUE(node.wait_for_output("Joined pool", 20s));
    // Lending rules are applied once after every welcome: a `lending`
    // report follows without any settings change.
    ASSERT_TRUE(hub.wait_message(R"("type":"lending")", 10s));
    const ChildResult r = stop(node);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.term_signal, 0);

    const auto messages = hub.record().all();
    ASSERT_FALSE(messages.empty());
    // The hub records the hello before it answers, so the first message of the first session is
    // the hello.
    const std::string& hello = messages.front();
    EXPECT_NE(hello.find(R"("type":"hello")"), std::string::npos) << hello;
    EXPECT_NE(hello.find(R"("protocol":2)"), std::string::npos) << hello;
    const std::string node_id = field(hello, "node_id");
    const std::string sig = field(hello, "sig");
    velnor::protocol::PublicKey key{};
    velnor::protocol::Signature signature{};
    ASSERT_TRUE(velnor::crypto::hex_decode_exact(node_id, key)) << hello;
    ASSERT_TRUE(velnor::crypto::hex_decode_exact(sig, signature)) << hello;
    // The node id is itself the public key in hex, so the hello can be checked with nothing but
    // its own fields and the nonce the hub chose.
    EXPECT_TRUE(
        velnor::protocol::verify(key, velnor::protocol::hello_text(kNonce, node_id), signature));
    EXPECT_NE(r.out.find("Joined pool hub=" + hub.url()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Pool node starting version="), std::string::npos) << r.out;
    EXPECT_TRUE(lock_is_free(dir.path / "state" / "node.lock"));
}

// On a first start the defaults already follow the flag; the choice must
// still be saved, or the next start without the flag stops lending.
TEST(PoolNode, ALendingChoiceOnAFirstStartHoldsAtTheNextStart) {
    TempDir dir;
    // No hub is started for this test. Settings are loaded and saved without a session, so the
    // "Pool node starting" line is enough to wait for.
    const std::string hub = "http://127.0.0.1:" + std::to_string(free_port());
    auto args = node_args(dir);
    args.push_back("--lend");
    Child first(node_bin(), args, node_env(dir, hub));
    ASSERT_TRUE(first.wait_for_output("Pool node starting", 20s));
    const ChildResult r1 = stop(first);
    EXPECT_EQ(r1.exit_code, 0) << r1.out << r1.err;
    EXPECT_NE(r1.out.find("Lending set on the command line; saved lending=true"), std::string::npos)
        << r1.out;

    // Same state folder but no --lend, so lending can only be on through what the first run saved.
    Child second(node_bin(), node_args(dir), node_env(dir, hub));
    ASSERT_TRUE(second.wait_for_output("Pool node starting", 20s));
    const ChildResult r2 = stop(second);
    EXPECT_EQ(r2.exit_code, 0) << r2.out << r2.err;
    EXPECT_NE(r2.out.find("Settings loaded"), std::string::npos) << r2.out;
    const auto starting = r2.out.find("Pool node starting");
    ASSERT_NE(starting, std::string::npos) << r2.out;
    // Cuts out just the starting line, so that a match elsewhere in the log cannot satisfy the
    // check. If no line end follows, find gives npos and substr simply runs to the end of the
    // text.
    const std::string line = r2.out.substr(starting, r2.out.find('\n', starting) - starting);
    EXPECT_NE(line.find(" lending=true "), std::string::npos) << line;
}

TEST(PoolNode, ASecondNodeOnTheSameStateFolderIsRefused) {
    TempDir dir;
    // No hub listens: the first node backs off between attempts.
    const std::string hub = "http://127.0.0.1:" + std::to_string(free_port());
    Child first(node_bin(), node_args(dir), node_env(dir, hub));
    ASSERT_TRUE(first.wait_for_output("Pool node starting", 20s));
    // Runs to its own end while the first node still holds the lock. It gets no signal, so the
    // refused node has to exit by itself.
    const ChildResult second =
        velnor::testing::run_child(node_bin(), node_args(dir), node_env(dir, hub));
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("another node runs from " + (dir.path / "state").string() +
                              " (node.lock held); not starting a second one"),
              std::string::npos)
        << second.err;
    // The first node must have survived the refused start: it still stops with 0, and the lock is
    // free only after that.
    const ChildResult r = stop(first);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(lock_is_free(dir.path / "state" / "node.lock"));
}

TEST(PoolNode, ARestartedNodeWaitsForTheLockOfTheOneItReplaces) {
    TempDir dir;
    const std::string hub = "http://127.0.0.1:" + std::to_string(free_port());
    Child first(node_bin(), node_args(dir), node_env(dir, hub));
    ASSERT_TRUE(first.wait_for_output("Pool node starting", 20s));
    // Started by an update, even with an empty value, the new process keeps
    // trying once a second instead of giving up.
    auto env = node_env(dir, hub);
    env.env["VELNOR_RESTARTED"] = "";
    Child second(node_bin(), node_args(dir), env);
    // With one try a second, 2.5 seconds leave room for about two more failed tries, so a node
    // that gave up or ignored the lock would show here or in the checks below.
    EXPECT_FALSE(second.wait_for_output("Pool node starting", 2500ms));
    // Ending the first node is what frees the lock. The second, already waiting, must then start
    // without being launched again.
    const ChildResult r1 = stop(first);
    EXPECT_EQ(r1.exit_code, 0) << r1.err;
    ASSERT_TRUE(second.wait_for_output("Pool node starting", 10s));
    const ChildResult r2 = stop(second);
    EXPECT_EQ(r2.exit_code, 0) << r2.err;
    EXPECT_EQ(r2.err.find("node.lock held"), std::string::npos) << r2.err;
}

TEST(PoolNode, BacksOffOneTwoFourSecondsAgainstARefusingHub) {
    TempDir dir;
    const std::string hub = "http://127.0.0.1:" + std::to_string(free_port());
    Child node(node_bin(), node_args(dir), node_env(dir, hub));
    // The waits double, so the line with 4 is the third failure and comes after pauses of 1 and 2
    // seconds, about 3 seconds in.
    ASSERT_TRUE(node.wait_for_output("retry_secs=4", 20s));
    const ChildResult r = stop(node);
    EXPECT_EQ(r.exit_code, 0);
    // The text of the connect error is left open, since it comes from the system. held_secs=0 is
    // fixed because no session was ever established.
    const std::regex line(
        R"(WARN velnor_node::pool::session: Pool session ended error=connect ws://127\.0\.0\.1:\d+/pool/v1/ws: [^\n]* retry_secs=(\d+) held_secs=0)");
    std::vector<std::string> retries;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
        retries.push_back((*it)[1].str());
    ASSERT_GE(retries.size(), 3u) << r.out;
    // Compares only the first three, since a further attempt may be logged before the node stops.
    // The size check above keeps begin() + 3 inside the vector.
    EXPECT_EQ(std::vector<std::string>(retries.begin(), retries.begin() + 3),
              (std::vector<std::string>{"1", "2", "4"}));
}

TEST(PoolNode, RefusesEveryOrderThatIsNotProperlySignedAndActsOnNone) {
    TempDir dir;
    HubScript script;
    // Frames are sent in this order and the reject comes last. Its reason in the log therefore
    // shows that the node got through the ones before it, including the text that is no message
    // and the second challenge.
    script.after_welcome = {
        R"({"type":"release","generation":1})",
        R"({"type":"update_lease","granted":true,"retry_secs":0})",
        // A signature that is not even hex never verifies.
        R"({"type":"signed","body":"{}","sig":"00"})",
        "garbage that is no message",
        R"({"type":"challenge","protocol":2,"nonce":"again"})",
        R"({"type":"reject","reason":"go away"})",
    };
    TestHub hub(script);
    Child node(node_bin(), node_args(dir), node_env(dir, hub.url()));
    // Not a plain ASSERT, so that on failure the child can be collected and its whole output put
    // into the message.
    if (!node.wait_for_output("error=rejected: go away", 20s)) {
        const ChildResult early = node.wait();
        FAIL() << early.out << early.err;
    }
    const ChildResult r = stop(node);
    EXPECT_EQ(r.exit_code, 0);
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1))
            ++n;
        return n;
    };
    // Two of the frames are unsigned orders, release and update_lease, and one has a bad
    // signature, hence 2 and 1. The counts are lower bounds because a node that reconnects is sent
    // the same frames again.
    EXPECT_GE(count("WARN velnor_node::pool::session: Refused an unsigned order\n"), 2u) << r.out;
    EXPECT_GE(count("WARN velnor_node::pool::session: Refused an order from the hub connection "
                    "error=the order's signature does not verify\n"),
              1u)
        << r.out;
    EXPECT_EQ(count("Assignment"), 0u);
    for (const auto& m : hub.record().all())
        EXPECT_EQ(m.find(R"("type":"engine")"), std::string::npos) << m;
}

TEST(PoolNode, EndsASilentSessionAfterThePongLimit) {
    TempDir dir;
    TestHub hub({});
    auto env = node_env(dir, hub.url());
    // Cuts the limit to one second. The scripted hub sends no message after its welcome, so the
    // session runs into it soon.
    env.env["VELNOR_POOL_PONG_SECS"] = "1";
    Child node(node_bin(), node_args(dir), env);
    ASSERT_TRUE(node.wait_for_output("error=no word from the hub in 1 s", 20s));
    const ChildResult r = stop(node);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(PoolNode, RefusesAHubOfAnotherProtocolWithoutSendingTheHello) {
    TempDir dir;
    HubScript script;
    script.protocol = 1;
    TestHub hub(script);
    Child node(node_bin(), node_args(dir), node_env(dir, hub.url()));
    ASSERT_TRUE(node.wait_for_output("error=hub speaks protocol 1, this node 2", 20s));
    const ChildResult r = stop(node);
    EXPECT_EQ(r.exit_code, 0);
    // The hub would have recorded a hello had one arrived. Usually the list is empty here, and the
    // loop then passes with nothing to look at.
    for (const auto& m : hub.record().all())
        EXPECT_EQ(m.find(R"("type":"hello")"), std::string::npos);
}

TEST(PoolNode, AHubRejectionEndsTheSessionWithItsReason) {
    TempDir dir;
    HubScript script;
    script.reject = "unknown node";
    TestHub hub(script);
    Child node(node_bin(), node_args(dir), node_env(dir, hub.url()));
    ASSERT_TRUE(node.wait_for_output("error=rejected: unknown node", 20s));
    const ChildResult r = stop(node);
    EXPECT_EQ(r.exit_code, 0);
    // The join is logged only after a welcome, which a rejected node never gets.
    EXPECT_EQ(r.out.find("Joined pool"), std::string::npos);
}

// A failed ASSERT leaves only this function. The test is marked as failed but its body goes on.
void write_text(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(velnor::platform::write_file(path, text)) << path;
}

// The message of that type the node sent first, or "".
std::string first_of_type(const std::vector<std::string>& messages, const std::string& type) {
    // Looks for the exact text "type":"hello" or the like, so it relies on the node writing its
    // JSON without spaces.
    for (const auto& m : messages)
        if (m.find("\"type\":\"" + type + "\"") != std::string::npos)
            return m;
    return {};
}

TEST(PoolNode, DirectTransportAdvertisesOnlyAPrivateAddress) {
    struct Case {
        std::string pool_table;
        std::string hello_has;
        std::string log_has;  // "" when nothing in particular is logged
    };
    // Each table is appended under [node.pool]. The second case sets no rpc_port, so the 50052 it
    // expects is the default. The third names a public address, so the hello must carry null
    // instead of an address.
    const std::vector<Case> cases = {
        // No advertised host: the address towards the hub (here loopback).
        {"transport = \"direct\"\nrpc_port = 50123\n",
         R"("direct":{"host":"127.0.0.1","port":50123})", ""},
        {"transport = \"direct\"\nadvertise_host = \"192.168.7.9\"\n",
         R"("direct":{"host":"192.168.7.9","port":50052})", ""},
        {"transport = \"direct\"\nadvertise_host = \"8.8.8.8\"\n", R"("direct":null)",
         "WARN velnor_node::pool::session: Direct RPC needs a private network address; using "
         "links host=8.8.8.8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pool_table);
        TempDir dir;
        // The node has not run yet, so its state folder must be made here for pool.toml to be in
        // place at the first start.
        fs::create_directories(dir.path / "state");
        write_text(dir.path / "state" / "pool.toml", "[node.pool]\n" + c.pool_table);
        TestHub hub({});
        Child node(node_bin(), node_args(dir), node_env(dir, hub.url()));
        ASSERT_TRUE(node.wait_for_output("Joined pool", 20s));
        const ChildResult r = stop(node);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Holds in the third case too, where the address is refused: the log tells which transport
        // was set, not whether an address was advertised.
        EXPECT_NE(r.out.find("direct=true"), std::string::npos) << r.out;
        const std::string hello = first_of_type(hub.record().all(), "hello");
        EXPECT_NE(hello.find(c.hello_has), std::string::npos) << hello;
        if (!c.log_has.empty()) {
            EXPECT_NE(r.out.find(c.log_has), std::string::npos) << r.out;
        }
        // Direct transport never makes a p2p key.
        EXPECT_FALSE(fs::exists(dir.path / "state" / "p2p.key"));
    }
}

TEST(PoolNode, TheRelayTransportBindsTheDirectLinkEndpointAndTheHelloNamesIt) {
    TempDir dir;
    TestHub hub({});
    Child node(node_bin(), node_args(dir), node_env(dir, hub.url()));
    ASSERT_TRUE(node.wait_for_output("Joined pool", 20s));
    const ChildResult r = stop(node);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // The endpoint's id is the public key of the p2p key it made.
    std::ifstream key_file(dir.path / "state" / "p2p.key", std::ios::binary);
    // Read after the node has stopped. A file that could not be opened gives an empty string, and
    // the size printed by the next check then shows 0.
    const std::string seed{std::istreambuf_iterator<char>(key_file), {}};
    auto key = velnor::protocol::signing_key_from_bytes(seed);
    ASSERT_TRUE(key) << seed.size();
    const auto id = key->public_key();
    const std::string short_hex = velnor::node::pool::quic::short_id(id);
    EXPECT_NE(r.out.find("INFO velnor_node::pool::p2p: Direct links ready id=" + short_hex),
              std::string::npos)
        << r.out;

    const std::string hello = first_of_type(hub.record().all(), "hello");
    auto parsed = velnor::json::parse(hello);
    ASSERT_TRUE(parsed) << hello;
    const auto* peer = parsed->find("peer");
    ASSERT_TRUE(peer && peer->is_string()) << hello;
    auto addr = velnor::node::pool::p2p::parse_peer_addr(peer->as_string());
    ASSERT_TRUE(addr) << peer->as_string();
    // The same key must stand behind the file, the short id in the log and the full id in the
    // hello; otherwise other nodes would be given an identity this one cannot prove.
    EXPECT_EQ(addr->id, id);
    EXPECT_FALSE(addr->addrs.empty()) << peer->as_string();
}

TEST(PoolNode, TheHelloAndTheDiskReportDescribeTheModelStore) {
    TempDir dir;
    constexpr std::string_view kSha =
        "abababababababababababababababababababababababababababababababab";
    // Both models are in the catalog but only tiny gets a file, so a hello that listed the catalog
    // instead of the disk would fail.
    write_text(dir.path / "catalog.toml",
               velnor::testing::catalog_model_toml("tiny", 1, 5, kSha) +
                   velnor::testing::catalog_model_toml("absent", 2, 5, kSha));
    fs::create_directories(dir.path / "state" / "models" / "tiny");
    // Five bytes, as the catalog entry says, but their SHA-256 is not the one given there. The
    // hello is still expected to list the model, so that list does not depend on a matching hash.
    write_text(dir.path / "state" / "models" / "tiny" / "tiny.gguf", "12345");

    TestHub hub({});
    auto env = node_env(dir, hub.url());
    env.env["VELNOR_CATALOG"] = (dir.path / "catalog.toml").string();
    Child node(node_bin(), node_args(dir), env);
    ASSERT_TRUE(node.wait_for_output("Joined pool", 20s));
    // The disk report is a message of its own after the join, so it must have arrived before the
    // node is stopped.
    ASSERT_TRUE(hub.wait_message(R"("type":"disk_short")", 10s));
    const ChildResult r = stop(node);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    const auto messages = hub.record().all();
    const std::string hello = first_of_type(messages, "hello");
    EXPECT_NE(hello.find(R"("cached_models":["tiny"])"), std::string::npos) << hello;
    const std::string disk = first_of_type(messages, "disk_short");
    EXPECT_NE(disk.find(R"("disk":{"models_bytes":5)"), std::string::npos) << disk;
    // The quotes matter: the type "disk_short" does not contain "short" with a quote in front, so
    // only a separate key of that name would match.
    EXPECT_EQ(disk.find(R"("short")"), std::string::npos) << disk;
}

}  // namespace
