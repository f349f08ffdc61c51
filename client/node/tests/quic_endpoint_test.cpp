// The QUIC endpoint for real: endpoints in one process on loopback UDP
// sockets, dialling and accepting each other, streams carrying bytes both
// ways, closes, limits, time-outs and the endpoint's own close.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "co_require.hpp"
#include "loopback_test_support.hpp"
#include "models_test_support.hpp"
#include "net/byte_stream.hpp"
#include "pool/quic/endpoint.hpp"
#include "protocol/crypto.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool::quic {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using models::testing::run_async;
using velnor::testing::read_to_end;

// bind_endpoint offers this name by default and nearly all dials below ask for it; the test of
// another protocol binds its client with "other/1" instead.
constexpr const char* kRpcAlpn = "loomvale-llm/rpc/1";

// The seed is one byte repeated, so a given fill yields the same key on each call. A test can
// therefore work out an identity nobody has bound, as key_from(7).public_key() does for the
// wrong-key dial. Two endpoints that must differ need different fills; by habit the server takes 2
// and the client 1.
protocol::SigningKey key_from(std::uint8_t fill) {
    crypto::Ed25519Seed seed;
    seed.fill(fill);
    return protocol::SigningKey(seed);
}

// Port 0 lets the system pick a free port, so endpoints in one process do not collide. The real
// port has to be read back afterwards from local_endpoint() or address().
const udp::endpoint kLoopback4(asio::ip::make_address("127.0.0.1"), 0);
const udp::endpoint kLoopback6(asio::ip::make_address("::1"), 0);

// The base for the tests' limits: a test that needs a small window, a stream cap or a short
// time-out takes this and changes that field, leaving the rest at their defaults.
TransportLimits quick_limits() {
    TransportLimits limits;
    limits.close_drain = 1000ms;
    return limits;
}

// A failed bind is recorded as a test failure and gives back null instead of throwing, so a caller
// has to check the pointer before using it. The defaults bind to a free IPv4 loopback port with
// the RPC protocol name.
std::shared_ptr<Endpoint> bind_endpoint(const asio::any_io_executor& executor, std::uint8_t key,
                                        udp::endpoint at = kLoopback4,
                                        TransportLimits limits = quick_limits(),
                                        std::vector<std::string> alpns = {kRpcAlpn}) {
    auto bound = Endpoint::bind(executor, {.key = key_from(key),
                                           .alpns = std::move(alpns),
                                           .bind = at,
                                           .relay_url = std::nullopt,
                                           .limits = limits});
    EXPECT_TRUE(bound) << (bound ? "" : bound.error());
    return bound ? *bound : nullptr;
}

// Two endpoints on 127.0.0.1 and one connection between them, from both
// sides; none when a step failed (the failure is recorded).
struct Linked {
    // The tests reach these two pointers through structured bindings that refer to the members. A
    // reset() there drops the pair's own hold on the endpoint, which then goes unless a task still
    // keeps a copy.
    std::shared_ptr<Endpoint> server;
    std::shared_ptr<Endpoint> client;
    std::optional<Connection> conn;  // the dialling side's
    Connection incoming;             // the accepting side's, handshake done
};

// Binds the server with key 2 and the client with key 1, dials, and then takes the connection on
// the other side. A caller that gets a value may use both handles at once, as both handshakes are
// done.
awaitable<std::optional<Linked>> link_pair(const asio::any_io_executor& executor,
                                           TransportLimits server_limits = quick_limits(),
                                           TransportLimits client_limits = quick_limits()) {
    Linked linked;
    linked.server = bind_endpoint(executor, 2, kLoopback4, server_limits);
    linked.client = bind_endpoint(executor, 1, kLoopback4, client_limits);
    if (!linked.server || !linked.client)
        co_return std::nullopt;
    // The dial finishes before accept() is even called: the endpoints carry out the handshake
    // themselves, and the new connection waits in the server's queue. That is why one coroutine
    // can do both sides in turn.
    auto conn = co_await linked.client->connect(linked.server->address(), kRpcAlpn);
    if (!conn) {
        ADD_FAILURE() << "connect: " << conn.error();
        co_return std::nullopt;
    }
    linked.conn = *conn;
    linked.incoming = co_await linked.server->accept();
    // accept() gives an empty handle when it has no connection to hand out, so the handle is
    // tested first and the short-circuit keeps handshake() from being called on it.
    if (!linked.incoming || !co_await linked.incoming.handshake()) {
        ADD_FAILURE() << "accept";
        co_return std::nullopt;
    }
    co_return linked;
}

// The byte at `offset` of a test stream.
char pattern_at(std::uint64_t offset, std::uint8_t seed) {
    // The cast keeps the low byte. The product alone repeats every 256 bytes, so the shifted
    // offset is mixed in and changes the value every 2048. With seed 9, offset 0 gives 9 and
    // offset 2048 gives 9 ^ 1 = 8, so data displaced by 2048 bytes is noticed. The whole pattern
    // repeats after 512 KiB, which is why the callers compare the byte count as well.
    return static_cast<char>((offset * 131 + seed) ^ (offset >> 11));
}

// Suspends this coroutine without blocking the thread, so the endpoints and tasks on the same
// executor go on working while a test polls for a condition.
awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Writes `size` pattern bytes in pieces, then ends the stream.
awaitable<net::IoStatus> send_pattern(net::ByteWriter& writer, std::uint64_t size,
                                      std::uint8_t seed) {
    std::vector<char> block(256 * 1024);
    std::uint64_t at = 0;
    while (at < size) {
        // The last piece is cut to what is left. A size of 488,031 goes out as 262,144 and then
        // 225,887 bytes; a size of 0 skips the loop and just ends the stream.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
        for (std::size_t i = 0; i < n; ++i) {
            // The pattern follows the offset in the whole stream, not in this block, so the reader
            // can check it whatever sizes its reads come in.
            block[i] = pattern_at(at + i, seed);
        }
        auto written = co_await net::write_all(writer, {block.data(), n});
        // A failed write returns before the shutdown, so the stream is not ended as if it were
        // whole.
        if (!written) {
            co_return written;
        }
        at += n;
    }
    // Ending the stream is what lets check_pattern, or an echo at the other side, see a read of 0
    // and finish. Its status is the result of the whole send.
    co_return co_await writer.shutdown();
}

// Reads to the end, checking every byte against the pattern: the count, or
// the first difference or error as text.
awaitable<Result<std::uint64_t, std::string>> check_pattern(net::ByteReader& reader,
                                                            std::uint8_t seed) {
    // Smaller than the sender's 256 KiB pieces, so reads and writes do not line up. The check
    // holds because both sides compute the pattern from the stream offset.
    std::vector<char> buffer(200 * 1024);
    std::uint64_t at = 0;
    for (;;) {
        auto n = co_await reader.read_some(buffer);
        if (!n) {
            co_return Err(fmt::format("read failed at {}: {}", at, platform::display(n.error())));
        }
        // A read of 0 bytes is the end of the stream. A stream cut short but ended properly passes
        // the pattern check, so the count is returned for the caller to compare with the size it
        // expects.
        if (*n == 0) {
            co_return at;
        }
        for (std::size_t i = 0; i < *n; ++i) {
            if (buffer[i] != pattern_at(at + i, seed)) {
                co_return Err(fmt::format("byte {} differs", at + i));
            }
        }
        at += *n;
    }
}

// Copies a stream back to its sender until the end, then ends its side.
awaitable<void> echo_stream(net::ByteStreamHalves halves) {
    // The halves are taken by value, so this coroutine's frame owns both for as long as it runs,
    // even after the accept loop that spawned it has moved on.
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        auto n = co_await halves.reader->read_some(buffer);
        // A failed read and the end of the stream both leave the loop and go on to the shutdown
        // below; a failed write returns without one.
        if (!n || *n == 0) {
            break;
        }
        // Only the *n bytes just read are sent back, as the rest of the buffer may hold an earlier
        // read. The next read waits until they are written, so a sender that does not take its
        // echo slows this loop down and, in the end, its own writing.
        if (!co_await net::write_all(*halves.writer, {buffer.data(), *n})) {
            co_return;
        }
    }
    (void)co_await halves.writer->shutdown();
}

// Echoes every stream of every incoming connection until the endpoint
// closes.
awaitable<void> echo_connection(Connection conn) {
    // Streams are taken only after the handshake has succeeded; a connection that fails it is
    // dropped without a recorded failure, since the test's own dial reports that.
    if (!co_await conn.handshake()) {
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    // accept_bi() gives nothing once the connection is closed, which ends the loop. Each stream
    // gets a task of its own so that one slow stream does not keep the others waiting.
    while (auto halves = co_await conn.accept_bi()) {
        runtime::spawn(executor, echo_stream(std::move(*halves)), "echo stream");
    }
}

// The task holds a share of the endpoint for as long as accept() waits. A test that spawns it
// therefore has to call close() on the server to end the loop; letting go of its own pointer would
// not.
awaitable<void> echo_server(std::shared_ptr<Endpoint> endpoint) {
    auto executor = co_await asio::this_coro::executor;
    while (auto conn = co_await endpoint->accept()) {
        runtime::spawn(executor, echo_connection(conn), "echo connection");
    }
}

// Opening an IPv6 socket can succeed on a machine where ::1 is not configured, so the address is
// bound as well. The calls are synchronous, so the io_context need not run, and the socket closes
// again on return.
bool has_ipv6_loopback() {
    asio::io_context io;
    udp::socket s(io);
    boost::system::error_code ec;
    s.open(udp::v6(), ec);
    if (!ec) {
        s.bind(kLoopback6, ec);
    }
    return !ec;
}

// ---- Tests ------------------------------------------------------------------

class QuicLink : public ::testing::TestWithParam<const char*> {};

// One exchange seen from both sides: the client sends "ping" and ends its half, the server reads
// to that end and answers "pong" the same way. Both check the other's key and the agreed protocol.
TEST_P(QuicLink, LinksTwoEndpointsAndNamesEachSide) {
    const udp::endpoint at(asio::ip::make_address(GetParam()), 0);
    // GTEST_SKIP leaves the test body with a plain return, which a coroutine does not allow, so
    // the check stands outside run_async.
    if (at.address().is_v6() && !has_ipv6_loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback address";
    }
    run_async([&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto server = bind_endpoint(executor, 2, at);
        auto client = bind_endpoint(executor, 1, at);
        CO_REQUIRE(server && client, "bind");
        // An endpoint bound to one concrete address lists just that address, with the port the
        // system chose in place of the 0 asked for.
        EXPECT_EQ(server->address().addrs, std::vector<udp::endpoint>{server->local_endpoint()});

        // The lambda takes what it needs as parameters and captures nothing. A coroutine's frame
        // copies its parameters, while captures stay in the closure, a temporary that is destroyed
        // at the end of this statement, before the task is done. The tasks in the other tests
        // follow the same rule.
        auto accepted = runtime::spawn_task(
            executor,
            [](std::shared_ptr<Endpoint> server, EndpointId client_id) -> awaitable<void> {
                Connection conn = co_await server->accept();
                CO_REQUIRE(conn, "accept");
                auto shaken = co_await conn.handshake();
                CO_REQUIRE(shaken, shaken.error());
                EXPECT_EQ(conn.peer_id(), client_id);
                EXPECT_EQ(conn.alpn(), kRpcAlpn);
                // In QUIC a peer learns of a stream from the frames sent on it, so this returns
                // once the client has written, not when it calls open_bi().
                auto halves = co_await conn.accept_bi();
                CO_REQUIRE(halves, "accept_bi");
                // Returns only when the client has shut its writer down; without that end the two
                // sides would wait for each other.
                auto got = co_await read_to_end(*halves->reader);
                CO_REQUIRE(got, platform::display(got.error()));
                EXPECT_EQ(*got, "ping");
                CO_REQUIRE(co_await net::write_all(*halves->writer, std::string_view("pong")),
                           "write");
                CO_REQUIRE(co_await halves->writer->shutdown(), "shutdown");
                (void)co_await conn.accept_bi();  // until the client closes
            }(server, client->id()));

        auto conn = co_await client->connect(server->address(), kRpcAlpn);
        CO_REQUIRE(conn, conn.error());
        EXPECT_EQ(conn->peer_id(), server->id());
        EXPECT_EQ(conn->alpn(), kRpcAlpn);
        // connect() has already waited for the handshake, so asking again on the dialling side has
        // to report the same success.
        EXPECT_TRUE(co_await conn->handshake());
        EXPECT_FALSE(conn->close_reason());
        const PathSnapshot paths = conn->paths();
        CO_REQUIRE(paths.selected && paths.paths.size() == 1, "one path");
        // The remote address is a variant, and std::get throws if the path is not a plain UDP one,
        // so this also checks the kind of the path.
        EXPECT_EQ(std::get<udp::endpoint>(paths.paths[0].remote), server->local_endpoint());
        EXPECT_GT(paths.paths[0].rtt.count(), 0);

        auto halves = co_await conn->open_bi();
        CO_REQUIRE(halves, halves.error());
        CO_REQUIRE(co_await net::write_all(*halves->writer, std::string_view("ping")), "write");
        CO_REQUIRE(co_await halves->writer->shutdown(), "shutdown");
        auto got = co_await read_to_end(*halves->reader);
        CO_REQUIRE(got, platform::display(got.error()));
        EXPECT_EQ(*got, "pong");
        // Comes after "pong" has been read in full, since closing a QUIC connection gives up
        // whatever is still under way on its streams. It also ends the server task's last
        // accept_bi(), without which the join below would wait on.
        conn->close(0, "done");
        co_await accepted.join();
        co_await client->close();
        co_await server->close();
    }());
}

INSTANTIATE_TEST_SUITE_P(Loopback, QuicLink, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and, with care,
                             // underscores, so the addresses with their dots and colons cannot
                             // serve as names themselves.
                             return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

// The default socket serves IPv4 peers too, and shows them as IPv4; its
// address lists the machine's interfaces with its port.
TEST(QuicEndpoint, TheWildcardSocketServesIPv4PeersAndListsTheInterfaces) {
    if (!has_ipv6_loopback()) {
        GTEST_SKIP() << "this machine has no IPv6: the default socket cannot be bound";
    }
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // The IPv6 wildcard with port 0 takes traffic for all the machine's addresses, and IPv4
        // peers as well, which the dial further down relies on.
        auto server = bind_endpoint(executor, 2, udp::endpoint(asio::ip::address_v6::any(), 0));
        auto client = bind_endpoint(executor, 1, udp::endpoint(asio::ip::address_v6::any(), 0));
        CO_REQUIRE(server && client, "bind");
        const EndpointAddr addr = server->address();
        EXPECT_EQ(addr.id, server->id());
        CO_REQUIRE(!addr.addrs.empty(), "no address listed");
        // Each listed address has to be one a peer could dial. The wildcard names no host, and a
        // link-local address means nothing without the interface it belongs to, so neither may
        // appear.
        for (const udp::endpoint& e : addr.addrs) {
            EXPECT_EQ(e.port(), server->local_endpoint().port());
            EXPECT_FALSE(e.address().is_unspecified());
            EXPECT_FALSE(e.address().is_v6() && e.address().to_v6().is_link_local());
        }

        const udp::endpoint v4(asio::ip::make_address("127.0.0.1"),
                               server->local_endpoint().port());
        auto serving =
            runtime::spawn_task(executor, [](std::shared_ptr<Endpoint> server) -> awaitable<void> {
                Connection conn = co_await server->accept();
                CO_REQUIRE(conn, "accept");
                auto shaken = co_await conn.handshake();
                CO_REQUIRE(shaken, shaken.error());
                const PathSnapshot paths = conn.paths();
                CO_REQUIRE(paths.paths.size() == 1, "one path");
                // An IPv6 socket reports an IPv4 sender in the mapped form ::ffff:127.0.0.1. The
                // comparison with the plain IPv4 address fails unless the endpoint has turned it
                // back.
                EXPECT_EQ(std::get<udp::endpoint>(paths.paths[0].remote).address(),
                          asio::ip::make_address("127.0.0.1"));
                auto halves = co_await conn.accept_bi();
                CO_REQUIRE(halves, "accept_bi");
                auto got = co_await read_to_end(*halves->reader);
                EXPECT_TRUE(got && *got == "hi");
            }(server));
        EndpointAddr target;
        target.id = server->id();
        target.addrs = {v4};
        auto conn = co_await client->connect(target, kRpcAlpn);
        CO_REQUIRE(conn, conn.error());
        EXPECT_EQ(std::get<udp::endpoint>(conn->paths().paths.at(0).remote), v4);
        auto halves = co_await conn->open_bi();
        CO_REQUIRE(halves, halves.error());
        CO_REQUIRE(co_await net::write_all(*halves->writer, std::string_view("hi")), "write");
        CO_REQUIRE(co_await halves->writer->shutdown(), "shutdown");
        // The server task has to finish reading "hi" before the client's endpoint closes, or the
        // close could overtake the data.
        co_await serving.join();
        co_await client->close();
        co_await server->close();
    }());
}

TEST(QuicEndpoint, AClientRefusesAServerWithAnotherKey) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto server = bind_endpoint(executor, 2);
        auto client = bind_endpoint(executor, 1);
        CO_REQUIRE(server && client, "bind");
        EndpointAddr wrong = server->address();
        // The address still leads to the real server, but the identity is that of a key nobody
        // holds here. The server proves key 2 while the client expects key 7, so the dial has to
        // fail on the identity and not for want of an answer.
        wrong.id = key_from(7).public_key();

        // The client may give up before the server takes the connection: an
        // incoming connection that ended untaken leaves the queue, and the
        // accept then waits on until the endpoint closes.
        auto serving =
            runtime::spawn_task(executor, [](std::shared_ptr<Endpoint> server) -> awaitable<void> {
                Connection conn = co_await server->accept();
                if (!conn) {
                    co_return;
                }
                auto shaken = co_await conn.handshake();
                EXPECT_FALSE(shaken);
                EXPECT_TRUE(conn.close_reason());
            }(server));
        auto conn = co_await client->connect(wrong, kRpcAlpn);
        CO_REQUIRE(!conn, "connected to the wrong key");
        EXPECT_EQ(conn.error(), "the peer's key is not the endpoint it was dialled as");
        co_await client->close();
        // The server closes before the join, unlike in most tests here: the task may still be
        // waiting in accept(), and this close is what ends that wait.
        co_await server->close();
        co_await serving.join();
    }());
}

// The application, not the handshake, turns away a peer that speaks
// another protocol.
TEST(QuicEndpoint, AnotherProtocolCompletesTheHandshakeAndIsClosedByTheServer) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto server = bind_endpoint(executor, 2);
        // The client offers a name the server was not bound with, so the two lists have nothing in
        // common and the decision is left to the code that reads alpn().
        auto client = bind_endpoint(executor, 1, kLoopback4, quick_limits(), {"other/1"});
        CO_REQUIRE(server && client, "bind");
        auto serving =
            runtime::spawn_task(executor, [](std::shared_ptr<Endpoint> server) -> awaitable<void> {
                Connection conn = co_await server->accept();
                CO_REQUIRE(conn, "accept");
                auto shaken = co_await conn.handshake();
                CO_REQUIRE(shaken, shaken.error());
                EXPECT_NE(conn.alpn(), kRpcAlpn);
                conn.close(1, "not your worker");
                // The reason is set by the time close() returns. The closing side records it as
                // local; the client sees the same code and text further down as an application
                // close.
                EXPECT_EQ(conn.close_reason(),
                          (CloseReason{CloseReason::Kind::local, 1, "not your worker"}));
            }(server));
        auto conn = co_await client->connect(server->address(), "other/1");
        CO_REQUIRE(conn, conn.error());
        EXPECT_NE(conn->alpn(), kRpcAlpn);
        // The close reaches the client whatever it was doing.
        auto accepted = co_await conn->accept_bi();
        EXPECT_FALSE(accepted);
        EXPECT_EQ(conn->close_reason(),
                  (CloseReason{CloseReason::Kind::application, 1, "not your worker"}));
        EXPECT_EQ(display(*conn->close_reason()), "closed by peer: 1 not your worker");
        // A closed connection refuses new streams with a result that tests false, so a caller does
        // not wait for one.
        auto opened = co_await conn->open_bi();
        EXPECT_FALSE(opened);
        co_await serving.join();
        co_await client->close();
        co_await server->close();
    }());
}

// 64 MiB up and the same back, each direction ended with FIN, every byte
// checked.
TEST(QuicEndpoint, CarriesBulkBothWaysByteForByte) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto server = bind_endpoint(executor, 2);
        auto client = bind_endpoint(executor, 1);
        CO_REQUIRE(server && client, "bind");
        // Spawned without a handle to join: its loop ends when the server closes at the end of the
        // test.
        runtime::spawn(executor, echo_server(server), "echo server");
        auto conn = co_await client->connect(server->address(), kRpcAlpn);
        CO_REQUIRE(conn, conn.error());
        auto halves = co_await conn->open_bi();
        CO_REQUIRE(halves, halves.error());
        // 64 << 20 is 67,108,864 bytes, which send_pattern writes as 256 pieces of 256 KiB.
        constexpr std::uint64_t kSize = 64ull << 20;
        // Sending runs beside the reading. If all of it were written first, the echo could fill
        // the way back, stop reading and so stall the sender, with nobody left to drain either
        // side.
        auto sending =
            runtime::spawn_task(executor, [](net::ByteWriter& writer) -> awaitable<void> {
                auto sent = co_await send_pattern(writer, kSize, 9);
                EXPECT_TRUE(sent) << platform::display(sent.error());
            }(*halves->writer));
        auto got = co_await check_pattern(*halves->reader, 9);
        // The task uses the writer inside `halves` by reference, so it is joined before the check
        // below can leave the coroutine and destroy it.
        co_await sending.join();
        CO_REQUIRE(got, got.error());
        EXPECT_EQ(*got, kSize);
        co_await client->close();
        co_await server->close();
    }());
}

TEST(QuicEndpoint, ManyStreamsOnOneConnectionEachEchoTheirOwn) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto server = bind_endpoint(executor, 2);
        auto client = bind_endpoint(executor, 1);
        CO_REQUIRE(server && client, "bind");
        runtime::spawn(executor, echo_server(server), "echo server");
        auto conn = co_await client->connect(server->address(), kRpcAlpn);
        CO_REQUIRE(conn, conn.error());
        std::vector<runtime::TaskHandle> tasks;
        // Shared by reference with all the tasks; the joins below keep it alive until the last one
        // is done with it.
        std::atomic<int> good{0};
        for (int i = 0; i < 50; ++i) {
            tasks.push_back(runtime::spawn_task(
                executor, [](Connection conn, int i, std::atomic<int>& good) -> awaitable<void> {
                    auto halves = co_await conn.open_bi();
                    CO_REQUIRE(halves, halves.error());
                    // The seeds 0 to 49 are all different, so bytes that turn up on the wrong
                    // stream fail the pattern check.
                    const auto seed = static_cast<std::uint8_t>(i);
                    // Sizes run from 100,000 bytes for the first stream to 488,031 for the last
                    // (100,000 + 49 * 7,919), so the streams end at different points while others
                    // are still busy.
                    const std::uint64_t size = 100'000 + static_cast<std::uint64_t>(i) * 7919;
                    auto executor = co_await asio::this_coro::executor;
                    auto sending =
                        runtime::spawn_task(executor,
                                            [](net::ByteWriter& w, std::uint64_t size,
                                               std::uint8_t seed) -> awaitable<void> {
                                                EXPECT_TRUE(co_await send_pattern(w, size, seed));
                                            }(*halves->writer, size, seed));
                    auto got = co_await check_pattern(*halves->reader, seed);
                    // Joined before a failed check can return, because the inner task writes
                    // through this frame's `halves`.
                    co_await sending.join();
                    CO_REQUIRE(got, got.error());
                    EXPECT_EQ(*got, size);
                    ++good;
                }(*conn, i, good)));
        }
        for (auto& t : tasks) {
            co_await t.join();
        }
        // A failed CO_REQUIRE ends just the task it stands in, so the count shows that all 50 came
        // to their end.
        EXPECT_EQ(good.load(), 50);
        co_await client->close();
        co_await server->close();
    }());
}

// A few bytes there and back on a stream of their own; false when any step
// failed.
awaitable<bool> round_trip(const Connection& conn, const Connection& incoming) {
    // The stream is opened, written and ended before the other side accepts it, as the peer does
    // not learn of it earlier. One coroutine can play both sides because the four bytes fit in the
    // buffers. No other stream may be waiting on `incoming`, or accept_bi() would hand that one
    // over instead.
    auto mine = co_await conn.open_bi();
    if (!mine || !co_await net::write_all(*mine->writer, std::string_view("ping")) ||
        !co_await mine->writer->shutdown())
        co_return false;
    auto theirs = co_await incoming.accept_bi();
    if (!theirs)
        co_return false;
    auto got = co_await read_to_end(*theirs->reader);
    if (!got || !co_await net::write_all(*theirs->writer, *got) ||
        !co_await theirs->writer->shutdown())
        co_return false;
    auto back = co_await read_to_end(*mine->reader);
    co_return back&&* back == "ping";
}

// A reader that does not read holds its writer: the writer takes the
// receive window and its own buffer, and then waits.
TEST(QuicEndpoint, AReaderThatDoesNotReadHoldsTheWriter) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        TransportLimits limits = quick_limits();
        // Small sizes make the writer stop soon: 262,144 bytes of window and 131,072 of send
        // buffer let it get rid of at most 393,216 bytes while nobody reads.
        limits.stream_window = 256 * 1024;
        limits.stream_send_buffer = 128 * 1024;
        auto linked = co_await link_pair(executor, limits, limits);
        CO_REQUIRE(linked, "link");
        auto& [server, client, conn, incoming] = *linked;
        auto halves = co_await conn->open_bi();
        CO_REQUIRE(halves, halves.error());

        std::atomic<std::uint64_t> taken{0};
        std::atomic<bool> waiting{false};
        auto writing = runtime::spawn_task(executor,
                                           [](net::ByteWriter& w, std::atomic<std::uint64_t>& taken,
                                              std::atomic<bool>& waiting) -> awaitable<void> {
                                               std::vector<char> block(64 * 1024, 'x');
                                               for (;;) {
                                                   // Raised just before the write and lowered right
                                                   // after it, so a true value seen from outside means
                                                   // the writer is inside write_some().
                                                   waiting = true;
                                                   auto n = co_await w.write_some(block);
                                                   waiting = false;
                                                   if (!n) {
                                                       co_return;
                                                   }
                                                   // write_some() may take less than the 64 KiB
                                                   // offered, so the amount it reports is added, not
                                                   // the block's size.
                                                   taken += *n;
                                               }
                                           }(*halves->writer, taken, waiting));
        // Accepted now, and left unread, so that the accept_bi() in round_trip gets its own stream
        // and not this one.
        auto theirs = co_await incoming.accept_bi();
        CO_REQUIRE(theirs, "accept_bi");
        const std::uint64_t bound = limits.stream_window + limits.stream_send_buffer;
        // The writer fills the reader's window and its own buffer (a waiting
        // writer is woken for a good part of it), and no more, however long
        // it is left. A loaded machine may take a while to get there.
        const std::uint64_t filled_at_least =
            limits.stream_window + limits.stream_send_buffer * 3 / 4;
        // Polls every 10 ms for up to 3,000 turns, about 30 seconds, and stops as soon as 360,448
        // bytes are taken: the window of 262,144 plus three quarters of the buffer, 98,304.
        for (int i = 0; i < 3000 && taken.load() < filled_at_least; ++i) {
            co_await sleep(10ms);
        }
        EXPECT_GE(taken.load(), filled_at_least);
        // An exchange on a stream of its own carries the acknowledgements of
        // all that was sent before it, and the writer has long been woken for
        // them by the end of the next: from then on it takes no more.
        for (int i = 0; i < 2; ++i)
            CO_REQUIRE(co_await round_trip(*conn, incoming), "round trip");
        // Taken as the level at rest. It must not pass the bound, and one more round trip must
        // leave it unchanged with the writer still waiting. The round trips passing at all shows
        // that the blocked stream does not hold up the others on the connection.
        const std::uint64_t filled = taken.load();
        EXPECT_LE(filled, bound);
        CO_REQUIRE(co_await round_trip(*conn, incoming), "round trip");
        EXPECT_EQ(taken.load(), filled);
        EXPECT_TRUE(waiting.load());

        // Reading lets it go on.
        std::vector<char> buffer(64 * 1024);
        std::uint64_t read = 0;
        // Four times the bound, 1,572,864 bytes, is far more than was stored while nobody read, so
        // the loop can finish only if reading makes room for the writer again.
        while (read < 4 * bound) {
            auto n = co_await theirs->reader->read_some(buffer);
            // The writer does not end its stream, so a read of 0 would be wrong here and is
            // treated like an error.
            CO_REQUIRE(n && *n > 0, "read");
            read += *n;
        }
        // The count is raised after write_some() has returned, so it can trail the bytes already
        // read; one window of slack allows for that. The figure to pass is 1,572,864 - 262,144 =
        // 1,310,720.
        EXPECT_GT(taken.load(), 4 * bound - limits.stream_window);
        // The writer's loop has no end while the connection is up, so it is aborted. The join then
        // makes sure it no longer touches the writer and the two counters in this frame.
        writing.abort();
        co_await writing.join();
        co_await client->close();
        co_await server->close();
    }());
}

TEST(QuicEndpoint, AResetStreamFailsItsReaderAndTheConnectionGoesOn) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto linked = co_await link_pair(executor);
        CO_REQUIRE(linked, "link");
        auto& [server, client, conn, incoming] = *linked;

        auto halves = co_await conn->open_bi();
        CO_REQUIRE(halves, halves.error());
        CO_REQUIRE(co_await net::write_all(*halves->writer, std::string_view("partial")), "write");
        // Taking the stream before the writer is dropped makes sure the server already knows it
        // when the reset arrives.
        auto theirs = co_await incoming.accept_bi();
        CO_REQUIRE(theirs, "accept_bi");
        halves->writer.reset();  // dropped before its end: the stream is reset
        // The bytes of "partial" do not count as a result: without a proper end the whole read
        // fails, so a cut-off message cannot pass for a complete one.
        auto got = co_await read_to_end(*theirs->reader);
        CO_REQUIRE(!got, "read to an end after a reset");
        EXPECT_EQ(got.error().kind, platform::IoErrorKind::ConnectionReset);
        EXPECT_EQ(platform::display(got.error()), "stream reset by peer (code 0)");

        // The connection carries on.
        auto again = co_await conn->open_bi();
        CO_REQUIRE(again, again.error());
        CO_REQUIRE(co_await net::write_all(*again->writer, std::string_view("whole")), "write");
        CO_REQUIRE(co_await again->writer->shutdown(), "shutdown");
        auto next = co_await incoming.accept_bi();
        CO_REQUIRE(next, "accept_bi");
        auto whole = co_await read_to_end(*next->reader);
        CO_REQUIRE(whole, platform::display(whole.error()));
        EXPECT_EQ(*whole, "whole");
        EXPECT_FALSE(conn->close_reason());
        co_await client->close();
        co_await server->close();
    }());
}

// The peer's limit on open streams is raised as its streams close: many
// more streams than the limit go through one after another.
TEST(QuicEndpoint, StreamLimitIsRaisedAsStreamsClose) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        TransportLimits limits = quick_limits();
        // Both endpoints allow four streams at a time, and the test opens 5 * 4 = 20 on one
        // connection. The first wave uses up the whole allowance, so the fifth open_bi() depends
        // on the server having raised it.
        limits.max_streams_bidi = 4;
        auto server = bind_endpoint(executor, 2, kLoopback4, limits);
        auto client = bind_endpoint(executor, 1, kLoopback4, limits);
        CO_REQUIRE(server && client, "bind");
        runtime::spawn(executor, echo_server(server), "echo server");
        auto conn = co_await client->connect(server->address(), kRpcAlpn);
        CO_REQUIRE(conn, conn.error());
        for (int wave = 0; wave < 5; ++wave) {
            // Holds the wave's four streams open together, so the limit is really reached. They
            // are let go at the end of each turn, before the next wave opens its own.
            std::vector<net::ByteStreamHalves> open;
            for (int i = 0; i < 4; ++i) {
                auto halves = co_await conn->open_bi();
                CO_REQUIRE(halves, halves.error());
                open.push_back(std::move(*halves));
            }
            for (auto& h : open) {
                // A named string, so the text outlives the suspended write and is still there to
                // compare with the echo.
                const std::string text = fmt::format("wave {}", wave);
                CO_REQUIRE(co_await net::write_all(*h.writer, text), "write");
                CO_REQUIRE(co_await h.writer->shutdown(), "shutdown");
                // Reading to the end finishes the second direction. With both directions ended,
                // the stream no longer counts against the limit.
                auto got = co_await read_to_end(*h.reader);
                CO_REQUIRE(got, platform::display(got.error()));
                EXPECT_EQ(*got, text);
            }
        }
        co_await client->close();
        co_await server->close();
    }());
}

// Passes datagrams between one client and a server on loopback, counting
// those of each way: what crosses an otherwise idle connection shows.
class DatagramRelay {
  public:
    // The relay has a port of its own on loopback. The client dials that port, and the server sees
    // the relay as its peer, so both directions pass through this one socket.
    DatagramRelay(const asio::any_io_executor& executor, udp::endpoint server)
        : socket_(executor, kLoopback4), server_(server) {}

    udp::endpoint address() const { return socket_.local_endpoint(); }
    std::uint64_t to_server() const { return to_server_.load(); }
    std::uint64_t to_client() const { return to_client_.load(); }

    // Sorts datagrams by sender: those from the server go to the client, all others to the server.
    // Whoever last sent from elsewhere counts as the client, so it serves one at a time. It runs
    // on members of the relay, which has to outlive the task.
    awaitable<void> run() {
        // Larger than any UDP payload, so no datagram is cut short; a truncated QUIC packet would
        // fail its integrity check at the receiver.
        std::vector<char> buffer(65536);
        std::optional<udp::endpoint> client;
        for (;;) {
            udp::endpoint from;
            // With as_tuple an error comes back as a value instead of an exception, so a cancelled
            // or failed receive ends the loop quietly.
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                               asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            const bool from_server = from == server_;
            if (!from_server)
                client = from;
            // Until a client has been heard from there is no address to send the server's datagram
            // to, so it is dropped.
            if (from_server && !client)
                continue;
            const udp::endpoint to = from_server ? *client : server_;
            auto [sent_ec, sent] = co_await socket_.async_send_to(
                asio::buffer(buffer.data(), n), to, asio::as_tuple(asio::use_awaitable));
            // Only datagrams that were really sent are counted, each under the direction it went.
            if (!sent_ec)
                ++(from_server ? to_client_ : to_server_);
        }
    }

  private:
    udp::socket socket_;
    udp::endpoint server_;
    // Atomic, as the test reads the counters while run() is at work on the executor.
    std::atomic<std::uint64_t> to_server_{0};
    std::atomic<std::uint64_t> to_client_{0};
};

// Idle connections stay up on keep-alive pings; when the peer vanishes
// without a word, the idle time-out ends the connection.
TEST(QuicEndpoint, KeepAliveHoldsAndAVanishedPeerTimesOut) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        TransportLimits limits = quick_limits();
        limits.idle_timeout = 1s;
        // A ping every 100 ms falls about ten times within the idle time-out of one second, so a
        // single late one does not end the connection.
        limits.keep_alive = 100ms;
        auto server = bind_endpoint(executor, 2, kLoopback4, limits);
        auto client = bind_endpoint(executor, 1, kLoopback4, limits);
        CO_REQUIRE(server && client, "bind");
        DatagramRelay relay(executor, server->local_endpoint());
        auto relaying = runtime::spawn_task(executor, relay.run(), "datagram relay");
        // Named: g++ 12 miscompiles an aggregate built in the co_await's own
        // statement.
        const EndpointAddr through_relay{server->id(), {relay.address()}};
        auto conn = co_await client->connect(through_relay, kRpcAlpn);
        CO_REQUIRE(conn, conn.error());
        Connection incoming = co_await server->accept();
        CO_REQUIRE(incoming && co_await incoming.handshake(), "accept");

        // No stream is open: only pings and their acknowledgements cross, both
        // ways, until the connection has outlived its idle time-out.
        const std::uint64_t up = relay.to_server();
        const std::uint64_t down = relay.to_client();
        const auto outlived = std::chrono::steady_clock::now() + limits.idle_timeout;
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        // Goes on until three things hold: ten more datagrams up, ten more down, and more than the
        // idle time-out elapsed. A closed connection or 20 seconds also end it, and the checks
        // below then show which condition was missed.
        while (!(relay.to_server() >= up + 10 && relay.to_client() >= down + 10 &&
                 std::chrono::steady_clock::now() > outlived) &&
               !conn->close_reason() && std::chrono::steady_clock::now() < give_up) {
            co_await sleep(10ms);
        }
        EXPECT_FALSE(conn->close_reason());
        EXPECT_FALSE(incoming.close_reason());
        EXPECT_GE(relay.to_server(), up + 10);
        EXPECT_GE(relay.to_client(), down + 10);

        server.reset();  // gone, and nothing said
        // The server side's handle knows at once that its endpoint is gone. The client is told
        // nothing and has to find out by its own time-out, which the loop below waits for, up to
        // about 20 seconds.
        EXPECT_TRUE(incoming.close_reason());
        for (int i = 0; i < 2000 && !conn->close_reason(); ++i) {
            co_await sleep(10ms);
        }
        EXPECT_EQ(conn->close_reason(), (CloseReason{CloseReason::Kind::timed_out, 0, {}}));
        // The handle outlived its endpoint and still answers.
        auto opened = co_await incoming.open_bi();
        EXPECT_FALSE(opened);
        // The client closes while the relay is still running; then the relay is stopped and
        // joined, because its task works on an object in this frame.
        co_await client->close();
        relaying.abort();
        co_await relaying.join();
    }());
}

// Handles of connections and streams may outlive their endpoints: they
// fail cleanly, and nothing they point at is gone.
TEST(QuicEndpoint, HandlesOutliveTheirEndpoints) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto linked = co_await link_pair(executor);
        CO_REQUIRE(linked, "link");
        auto& [server, client, conn, incoming] = *linked;
        auto mine = co_await conn->open_bi();
        CO_REQUIRE(mine, mine.error());
        // One byte is sent without an end. Accepting the stream below shows that it has reached
        // the server, which the read after both endpoints are gone relies on.
        CO_REQUIRE(co_await net::write_all(*mine->writer, std::string_view("x")), "write");
        auto theirs = co_await incoming.accept_bi();
        CO_REQUIRE(theirs, "accept_bi");

        // A read waiting when its endpoint goes ends with the connection.
        auto reading =
            runtime::spawn_task(executor, [](net::ByteReader& reader) -> awaitable<void> {
                auto got = co_await read_to_end(reader);
                CO_REQUIRE(!got, "read to an end");
                EXPECT_EQ(platform::display(got.error()), "connection closed");
            }(*mine->reader));
        // The bindings name the members of `linked`, so these two calls release the endpoints
        // themselves while the connection and stream handles stay in this frame.
        client.reset();
        server.reset();
        co_await reading.join();

        std::array<char, 16> buf{};
        auto read = co_await theirs->reader->read_some(buf);
        EXPECT_TRUE(read && *read == 1);  // what had arrived is still there
        // With the buffered byte gone, the read reports an error and not 0: the stream's end was
        // never sent, so a clean end would be untrue.
        read = co_await theirs->reader->read_some(buf);
        EXPECT_FALSE(read);
        EXPECT_FALSE(co_await theirs->writer->write_some(std::string_view("y")));
        EXPECT_FALSE(co_await mine->writer->shutdown());
        EXPECT_FALSE(co_await conn->open_bi());
        EXPECT_FALSE(co_await incoming.accept_bi());
        // The endpoint's going counts as a local close with code 0 and no text. The first reason
        // stands: the later close(1, "late") must neither replace it nor fail.
        EXPECT_EQ(conn->close_reason(), (CloseReason{CloseReason::Kind::local, 0, {}}));
        conn->close(1, "late");
        EXPECT_EQ(conn->close_reason(), (CloseReason{CloseReason::Kind::local, 0, {}}));
    }());
}

TEST(QuicEndpoint, IncomingConnectionsAreLimitedPerAddress) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        TransportLimits limits = quick_limits();
        limits.max_connections_per_address = 2;
        auto server = bind_endpoint(executor, 2, kLoopback4, limits);
        CO_REQUIRE(server, "bind");
        // Keeps the earlier clients and their connections alive. If they went out of scope they
        // would close and could free a place for the third.
        std::vector<std::shared_ptr<Endpoint>> clients;
        std::vector<Connection> conns;
        for (int i = 0; i < 2; ++i) {
            clients.push_back(bind_endpoint(executor, static_cast<std::uint8_t>(10 + i)));
            auto conn = co_await clients.back()->connect(server->address(), kRpcAlpn);
            CO_REQUIRE(conn, conn.error());
            conns.push_back(*conn);
        }
        clients.push_back(bind_endpoint(executor, 12));
        auto third = co_await clients.back()->connect(server->address(), kRpcAlpn);
        CO_REQUIRE(!third, "a third connection from one address");
        // Transport error 2 is QUIC's CONNECTION_REFUSED. The server sent no text with it, so the
        // message ends in the space that would come before one.
        EXPECT_EQ(third.error(), "closed by peer: transport error 2 ");
        for (int i = 0; i < 2; ++i) {
            Connection incoming = co_await server->accept();
            EXPECT_TRUE(incoming && co_await incoming.handshake());
        }
        // Nothing more waits to be accepted.
        auto executor2 = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor2, 100ms);
        // The first to finish wins and the other is cancelled; index 0 is the accept and 1 the
        // timer. The timer winning after 100 ms shows that the refused connection was not put in
        // the queue.
        auto which = co_await (server->accept() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(which.index(), 1u);
        for (auto& c : clients) {
            co_await c->close();
        }
        co_await server->close();
    }());
}

// A server that has every client prove its address first, on both
// families: the dial goes through a Retry and the connection carries
// streams like any other.
TEST(QuicEndpoint, AClientCompletesThroughARetry) {
    for (const udp::endpoint& at : {kLoopback4, kLoopback6}) {
        if (at.address().is_v6() && !has_ipv6_loopback()) {
            // Passes over the IPv6 turn alone; skipping the test here would also hide that IPv4
            // was checked.
            continue;
        }
        SCOPED_TRACE(at.address().to_string());
        run_async([&]() -> awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            TransportLimits limits = quick_limits();
            // With a threshold of 0 even the first handshake is asked to retry, so one client is
            // enough to take that way.
            limits.retry_after_handshakes = 0;
            auto server = bind_endpoint(executor, 2, at, limits);
            auto client = bind_endpoint(executor, 1, at);
            CO_REQUIRE(server && client, "bind");
            runtime::spawn(executor, echo_server(server), "echo server");
            auto conn = co_await client->connect(server->address(), kRpcAlpn);
            CO_REQUIRE(conn, conn.error());
            EXPECT_EQ(conn->peer_id(), server->id());
            auto halves = co_await conn->open_bi();
            CO_REQUIRE(halves, halves.error());
            CO_REQUIRE(co_await net::write_all(*halves->writer, std::string_view("ping")), "write");
            CO_REQUIRE(co_await halves->writer->shutdown(), "shutdown");
            auto got = co_await read_to_end(*halves->reader);
            CO_REQUIRE(got, platform::display(got.error()));
            EXPECT_EQ(*got, "ping");
            co_await client->close();
            co_await server->close();
        }());
    }
}

// A dial that nothing answers ends with the handshake time-out, and one
// that is abandoned by its caller ends at once.
TEST(QuicEndpoint, DialsTimeOutAndCanBeAbandoned) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        TransportLimits limits = quick_limits();
        limits.handshake_timeout = 300ms;
        auto client = bind_endpoint(executor, 1, kLoopback4, limits);
        CO_REQUIRE(client, "bind");
        // The socket stays bound for the whole test. A closed port could make the system answer
        // with an ICMP error, and the dial might then fail for another reason than its time-out.
        udp::socket silent(executor, kLoopback4);  // takes datagrams, never answers
        const EndpointAddr nobody{key_from(5).public_key(), {silent.local_endpoint()}};
        auto conn = co_await client->connect(nobody, kRpcAlpn);
        CO_REQUIRE(!conn, "connected to a silent socket");
        EXPECT_EQ(conn.error(), "handshake timed out");

        // Well under the 300 ms handshake limit, so the timer ends the race. The unfinished dial
        // is cancelled, and the client's close afterwards has to cope with that.
        asio::steady_timer timer(executor, 50ms);
        auto which =
            co_await (client->connect(nobody, kRpcAlpn) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(which.index(), 1u);
        co_await client->close();
    }());
}

// The peer's addresses are tried together; the one that answers wins.
TEST(QuicEndpoint, DialRacesThePeersAddresses) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto server = bind_endpoint(executor, 2);
        auto client = bind_endpoint(executor, 1);
        CO_REQUIRE(server && client, "bind");
        udp::socket silent(executor, kLoopback4);
        EndpointAddr addr = server->address();
        // The silent address goes first: trying them strictly one after another would spend the
        // handshake time there. The last address cannot even be sent to, and that failure must not
        // sink the dial.
        addr.addrs.insert(addr.addrs.begin(), silent.local_endpoint());
        addr.addrs.push_back(kLoopback6);  // not reachable from an IPv4 socket
        auto conn = co_await client->connect(addr, kRpcAlpn);
        CO_REQUIRE(conn, conn.error());
        // The path has to show the address that answered, not the first one in the list.
        EXPECT_EQ(std::get<udp::endpoint>(conn->paths().paths.at(0).remote),
                  server->local_endpoint());
        co_await client->close();
        co_await server->close();
    }());
}

TEST(QuicEndpoint, CloseEndsAcceptAndEveryConnection) {
    run_async([]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto linked = co_await link_pair(executor);
        CO_REQUIRE(linked, "link");
        auto& [server, client, conn, incoming] = *linked;
        auto halves = co_await conn->open_bi();
        CO_REQUIRE(halves, halves.error());

        // The linked connection has already been taken, so this accept has nothing to return and
        // waits until the close ends it with an empty handle.
        auto accepting =
            runtime::spawn_task(executor, [](std::shared_ptr<Endpoint> server) -> awaitable<void> {
                Connection next = co_await server->accept();
                EXPECT_FALSE(next);
            }(server));
        auto reading =
            runtime::spawn_task(executor, [](net::ByteReader& reader) -> awaitable<void> {
                auto got = co_await read_to_end(reader);
                CO_REQUIRE(!got, "read to an end after the peer closed");
                EXPECT_EQ(platform::display(got.error()), "connection closed by peer: 0 ");
            }(*halves->reader));
        // One close has to end both waits: the accept at the server and the read at the client,
        // which learns of it through the close message with code 0.
        co_await server->close();
        co_await accepting.join();
        co_await reading.join();
        // The same close looks different from each end: local for the side that closed,
        // application for the side that was told.
        EXPECT_EQ(incoming.close_reason(), (CloseReason{CloseReason::Kind::local, 0, {}}));
        EXPECT_EQ(conn->close_reason(), (CloseReason{CloseReason::Kind::application, 0, {}}));
        // An accept begun after the close returns an empty handle as well, so a late caller does
        // not hang.
        EXPECT_FALSE(co_await server->accept());
        // A dial to the closed endpoint finds nobody: it gives up after its
        // (here short) handshake limit.
        TransportLimits impatient = quick_limits();
        impatient.handshake_timeout = 300ms;
        auto late = bind_endpoint(executor, 3, kLoopback4, impatient);
        CO_REQUIRE(late, "bind");
        // The closed endpoint object is still held here and still gives its address, which makes
        // it possible to dial the place where it used to listen.
        auto after = co_await late->connect(server->address(), kRpcAlpn);
        EXPECT_FALSE(after);
        co_await late->close();
        co_await client->close();
    }());
}

}  // namespace
}  // namespace velnor::node::pool::quic
