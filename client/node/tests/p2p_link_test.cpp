// Direct links between two nodes in one process, each with its own QUIC
// endpoint on 127.0.0.1: the worker's gate and the close codes it sends,
// streams served to a loopback TCP echo standing in for the RPC server, and
// the head's side through a real forwarder, with the test hub's link relay
// behind it for the links that find no direct path.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "context_test_support.hpp"
#include "little_endian.hpp"
#include "loopback_test_support.hpp"
#include "models_test_support.hpp"
#include "net/byte_stream.hpp"
#include "pool/dispatch/direct_accept.hpp"
#include "pool/dispatch/forwarder.hpp"
#include "pool/node/context.hpp"
#include "pool/p2p/connect.hpp"
#include "pool/p2p/labels.hpp"
#include "pool/p2p/p2p_node.hpp"
#include "pool/seed/seeding.hpp"
#include "pool/seed/tensor_hash.hpp"
#include "pool/stream/link_stats.hpp"
#include "protocol/identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_hub_client.hpp"
#include "test_waits.hpp"

namespace velnor::node::pool::quic {
// For the failure messages of the close-reason checks.
void PrintTo(const CloseReason& reason, std::ostream* out) {
    *out << display(reason);
}
}  // namespace velnor::node::pool::quic

namespace velnor::node::pool::p2p {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using models::testing::LogCapture;
using models::testing::random_bytes;
using net::ByteStreamHalves;
using platform::IoError;
using velnor::testing::closed_port;
using velnor::testing::connect_local;
using velnor::testing::le64;
using velnor::testing::read_to_end;
using velnor::testing::TempDir;
using velnor::testing::TestHub;
using velnor::testing::wait_on;
using velnor::testing::wait_until;

const std::string kP2p = "velnor_node::pool::p2p: ";

awaitable<bool> close_endpoint(std::shared_ptr<quic::Endpoint> endpoint) {
    co_await endpoint->close();
    co_return true;
}

// Writes `bytes`, ends the sending side and reads everything that comes
// back, both at once, so that an echo never waits for a reader.
awaitable<Result<std::string, IoError>> exchange(net::ByteStreamHalves& stream, std::string bytes) {
    auto send = [](net::ByteWriter& writer, std::string data) -> awaitable<net::IoStatus> {
        if (auto sent = co_await net::write_all(writer, data); !sent)
            co_return sent;
        co_return co_await writer.shutdown();
    };
    auto [sent, got] =
        co_await (send(*stream.writer, std::move(bytes)) && read_to_end(*stream.reader));
    if (!sent)
        co_return Err(sent.error());
    co_return got;
}

// A client of a forwarder: one connection, `bytes` out, everything back.
awaitable<Result<std::string, IoError>> through_port(std::uint16_t port, std::string bytes) {
    auto local = co_await connect_local(port);
    if (!local)
        co_return Err(local.error());
    co_return co_await exchange(*local, std::move(bytes));
}

std::string command(std::uint8_t cmd, const std::string& payload) {
    return std::string(1, static_cast<char>(cmd)) + le64(payload.size()) + payload;
}

// The stand-in RPC server: sends back every byte of every connection, and
// ends its side when the connection's sender does.
class EchoServer {
  public:
    explicit EchoServer(runtime::Runtime& rt)
        : acceptor_(rt.io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        port_ = acceptor_.local_endpoint().port();
        rt.spawn(serve(std::move(acceptor_), connections_), "echo server");
    }
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_->load(); }

  private:
    static awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<std::atomic<int>> count) {
        const auto executor = co_await asio::this_coro::executor;
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
            ++*count;
            runtime::spawn(executor, echo(std::move(socket)), "echo");
        }
    }
    static awaitable<void> echo(tcp::socket socket) {
        std::vector<char> buffer(65536);
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = co_await socket.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
            co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
        }
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }

    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::shared_ptr<std::atomic<int>> connections_ = std::make_shared<std::atomic<int>>(0);
};

std::shared_ptr<PoolContext> make_ctx(const TempDir& dir, const std::string& hub_url) {
    return make_pool_context(
        velnor::testing::test_context_init(dir.path / "head", "head", hub_url));
}

quic::TransportLimits test_limits() {
    quic::TransportLimits limits;
    limits.idle_timeout = 5s;
    limits.keep_alive = 1s;
    limits.handshake_timeout = 2s;
    limits.close_drain = 200ms;
    return limits;
}

// Short enough that three attempts against a silent peer take about a second.
constexpr DirectTimings kTestTimings{
    .attempt_deadline = 300ms, .attempt_pause = 100ms, .failure_memory = 300s};

// Two nodes with their endpoints bound on 127.0.0.1: a worker whose accept
// loop runs, and a head that dials it. Skipped while the node has no QUIC
// transport.
class P2pLinks : public ::testing::Test {
  protected:
    LogCapture logs;
    TempDir dir;
    std::optional<runtime::Runtime> rt;
    std::vector<std::shared_ptr<quic::Endpoint>> endpoints;
    std::shared_ptr<P2pNode> worker;
    std::shared_ptr<P2pNode> head;
    quic::EndpointAddr worker_addr;
    std::optional<runtime::TaskHandle> accept_loop;
    // The worker's limits; a fixture may change them before SetUp.
    quic::TransportLimits worker_limits = test_limits();

    void SetUp() override {
        auto built = runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 4});
        ASSERT_TRUE(built);
        rt.emplace(std::move(*built));
        auto worker_endpoint = bind(worker_limits);
        ASSERT_TRUE(worker_endpoint) << worker_endpoint.error();
        auto head_endpoint = bind();
        ASSERT_TRUE(head_endpoint) << head_endpoint.error();
        worker = make_p2p_node(*worker_endpoint, kTestTimings);
        head = make_p2p_node(*head_endpoint, kTestTimings);
        worker_addr = address_of(**worker_endpoint);
        accept_loop =
            runtime::spawn_task(rt->make_executor(), dispatch::p2p_accept_loop(worker), "accept");
    }

    void TearDown() override {
        if (!rt)
            return;
        for (const auto& endpoint : endpoints)
            wait_on(*rt, close_endpoint(endpoint));
        // Everything that holds an executor or a socket goes before the
        // runtime's io_context does.
        accept_loop.reset();
        worker.reset();
        head.reset();
        endpoints.clear();
        rt->shutdown();
    }

    Result<std::shared_ptr<quic::Endpoint>, std::string> bind(
        quic::TransportLimits limits = test_limits()) {
        quic::EndpointConfig config{
            .key = protocol::generate_signing_key(),
            .alpns = {std::string(kRpcAlpn)},
            .bind = udp::endpoint(asio::ip::address_v4::loopback(), 0),
            .relay_url = std::nullopt,
            .limits = limits,
        };
        auto bound = quic::Endpoint::bind(rt->make_executor(), std::move(config));
        if (bound)
            endpoints.push_back(*bound);
        return bound;
    }

    static quic::EndpointAddr address_of(const quic::Endpoint& endpoint) {
        return quic::EndpointAddr{endpoint.id(), {endpoint.local_endpoint()}};
    }

    void open_gate(std::uint64_t generation, std::uint16_t rpc_port,
                   std::shared_ptr<const seed::SeedContext> seeder = nullptr) {
        set_direct_gate(*worker,
                        DirectGate{head->endpoint->id(), generation, std::move(seeder), rpc_port});
    }

    // A connection from `from` to the worker, as a head dials it (no cache,
    // no log); an empty one when the connect failed.
    quic::Connection dial(quic::Endpoint& from, std::string_view alpn = kRpcAlpn) {
        auto connected =
            wait_on(*rt,
                    [](quic::Endpoint& e, quic::EndpointAddr to,
                       std::string protocol) -> awaitable<Result<quic::Connection, std::string>> {
                        co_return co_await e.connect(to, protocol);
                    }(from, worker_addr, std::string(alpn)));
        if (!connected) {
            ADD_FAILURE() << "connect: " << connected.error();
            return {};
        }
        return *connected;
    }

    std::size_t accepted_count() {
        return worker->accepted.read([](const auto& list) { return list.size(); });
    }

    // Waits for the connection to end, and gives why.
    static std::optional<quic::CloseReason> ended(const quic::Connection& connection,
                                                  std::chrono::milliseconds limit = 5s) {
        wait_until([&] { return connection.close_reason().has_value(); }, limit);
        return connection.close_reason();
    }

    static quic::CloseReason closed_by_peer(std::uint64_t code, std::string_view reason) {
        return quic::CloseReason{quic::CloseReason::Kind::application, code, std::string(reason)};
    }

    // A stream on `connection`: `bytes` out, everything back.
    Result<std::string, std::string> stream_exchange(const quic::Connection& connection,
                                                     std::string bytes) {
        return wait_on(*rt,
                       [](quic::Connection c,
                          std::string data) -> awaitable<Result<std::string, std::string>> {
                           auto stream = co_await c.open_bi();
                           if (!stream)
                               co_return Err(stream.error());
                           auto got = co_await exchange(*stream, std::move(data));
                           if (!got)
                               co_return Err(platform::display(got.error()));
                           co_return std::move(*got);
                       }(connection, std::move(bytes)));
    }
};

// ---- The worker's gate ---------------------------------------------------------------------

TEST_F(P2pLinks, WithoutAGateEveryConnectionIsRefusedSilently) {
    const quic::Connection connection = dial(*head->endpoint);
    ASSERT_TRUE(connection);
    EXPECT_EQ(ended(connection), closed_by_peer(0, "not a worker"));
    EXPECT_EQ(logs.count(kP2p), 0u);
    EXPECT_EQ(accepted_count(), 0u);
}

TEST_F(P2pLinks, OnlyTheGatesHeadWithTheRpcProtocolIsAdmitted) {
    open_gate(5, closed_port());
    auto stranger = bind();
    ASSERT_TRUE(stranger);
    struct Case {
        const char* label;
        quic::Endpoint* from;
        std::string alpn;
    };
    const std::vector<Case> cases = {
        {"another node", stranger->get(), std::string(kRpcAlpn)},
        {"the head with another protocol", head->endpoint.get(), "loomvale-llm/rpc/2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t before =
            logs.count("Direct link from a node that is not this worker's head");
        const quic::Connection connection = dial(*c.from, c.alpn);
        ASSERT_TRUE(connection);
        EXPECT_EQ(ended(connection), closed_by_peer(1, "not your worker"));
        EXPECT_EQ(logs.count(fmt::format(
                      " WARN {}Direct link from a node that is not this worker's head remote={}",
                      kP2p, quic::short_id(c.from->id()))),
                  1u);
        EXPECT_EQ(logs.count("Direct link from a node that is not this worker's head"), before + 1);
        EXPECT_EQ(quic::short_id(c.from->id()).size(), 10u);
    }
    EXPECT_EQ(logs.count("Head connected directly"), 0u);
    EXPECT_EQ(accepted_count(), 0u);
}

TEST_F(P2pLinks, AGateChangeClosesWhatItNoLongerCovers) {
    open_gate(5, closed_port());
    const quic::Connection first = dial(*head->endpoint);
    const quic::Connection second = dial(*head->endpoint);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(wait_until([&] { return accepted_count() == 2; }));
    EXPECT_EQ(logs.count(kP2p + "Head connected directly generation=5 path=direct"), 2u);
    EXPECT_EQ(logs.count("net=lan"), 2u);

    // An ended connection leaves the list; the same gate again keeps the
    // live one.
    const auto worker_side = worker->accepted.read([](const auto& list) { return list; });
    ASSERT_EQ(worker_side.size(), 2u);
    first.close(0, "done");
    ASSERT_TRUE(wait_until([&] {
        return std::count_if(worker_side.begin(), worker_side.end(), [](const DirectConn& c) {
                   return c.connection.close_reason().has_value();
               }) == 1;
    }));
    ASSERT_TRUE(wait_until([&] { return accepted_count() == 1; }));
    open_gate(5, closed_port());
    EXPECT_EQ(accepted_count(), 1u);
    EXPECT_FALSE(second.close_reason());

    // Generation 6 for the same head: the connection of generation 5 goes.
    open_gate(6, closed_port());
    EXPECT_EQ(ended(second), closed_by_peer(2, "gate changed"));
    EXPECT_EQ(accepted_count(), 0u);

    // A connection of generation 6, then no gate at all.
    const quic::Connection third = dial(*head->endpoint);
    ASSERT_TRUE(third);
    ASSERT_TRUE(wait_until([&] { return accepted_count() == 1; }));
    set_direct_gate(*worker, std::nullopt);
    EXPECT_EQ(ended(third), closed_by_peer(2, "gate changed"));
    EXPECT_EQ(accepted_count(), 0u);
}

TEST_F(P2pLinks, ConnectionsTheHeadClosesLeaveTheAcceptedList) {
    open_gate(5, closed_port());
    constexpr std::size_t kCycles = 12;
    for (std::size_t i = 1; i <= kCycles; ++i) {
        SCOPED_TRACE(fmt::format("cycle {}", i));
        const quic::Connection connection = dial(*head->endpoint);
        ASSERT_TRUE(connection);
        quic::Connection admitted;
        ASSERT_TRUE(wait_until([&] {
            admitted = worker->accepted.read([](const auto& list) {
                return list.empty() ? quic::Connection{} : list.back().connection;
            });
            return static_cast<bool>(admitted);
        }));
        connection.close(0, "done");
        EXPECT_EQ(ended(admitted), closed_by_peer(0, "done"));
        ASSERT_TRUE(wait_until([&] { return accepted_count() == 0; }));
    }
    EXPECT_EQ(logs.count("Head connected directly"), kCycles);
    // The gate itself is untouched by all of it.
    EXPECT_EQ(direct_gate_is_set(*worker), std::optional<std::uint64_t>(5));
}

// ---- Streams of admitted connections -----------------------------------------------------------

TEST_F(P2pLinks, StreamsReachTheRpcServerWithWhatTheGateHeldAtAcceptance) {
    EchoServer echo(*rt);
    // A seeding context that knows one tensor, in a local part.
    const std::string tensor = random_bytes(3000, 31);
    const std::uint64_t hash = seed::fnv1a64(tensor);
    const fs::path part = dir.path / "part.gguf";
    models::testing::write_bytes(part, random_bytes(100, 32) + tensor);
    auto seeder = std::make_shared<seed::SeedContext>();
    seeder->local.cache_dir = dir.path / "engine" / "rpc";
    seeder->local.parts.push_back({part, seed::RpcTensorMap{{hash, {100, tensor.size()}}}});
    open_gate(5, echo.port(), seeder);

    const quic::Connection connection = dial(*head->endpoint);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(wait_until([&] { return accepted_count() == 1; }));
    // Set again with nothing to seed and a port where nothing listens: the
    // admitted connection keeps what it was admitted with.
    open_gate(5, closed_port(), nullptr);

    const std::string commands = command(0, "") + command(7, le64(0x1111) + le64(hash)) +
                                 command(9, random_bytes(70000, 33));
    auto got = stream_exchange(connection, commands);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == commands) << "the echo did not come back byte for byte";
    EXPECT_EQ(echo.connections(), 1);
    EXPECT_TRUE(wait_until([&] {
        return logs.count(fmt::format("{}Direct RPC stream served hits=Some(1) down=Some({})", kP2p,
                                      commands.size())) == 1;
    }));

    // A second stream on the same connection.
    const std::string ping = command(1, "ping");
    auto again = stream_exchange(connection, ping);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, ping);
    EXPECT_EQ(echo.connections(), 2);
}

TEST_F(P2pLinks, NothingListeningLosesTheStreamNotTheConnection) {
    open_gate(5, closed_port());
    const quic::Connection connection = dial(*head->endpoint);
    ASSERT_TRUE(connection);
    for (int i = 1; i <= 2; ++i) {
        auto got = stream_exchange(connection, "request");
        if (got) {
            EXPECT_EQ(*got, "");  // the stream ends without an answer
        }
        EXPECT_TRUE(wait_until([&] {
            return logs.count(kP2p +
                              "Direct link: engine not reachable error=Connection refused") ==
                   static_cast<std::size_t>(i);
        }));
        EXPECT_FALSE(connection.close_reason());
    }
}

TEST_F(P2pLinks, AStreamAfterTheGateMovedClosesTheConnection) {
    EchoServer echo(*rt);
    open_gate(5, echo.port());
    const quic::Connection connection = dial(*head->endpoint);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(wait_until([&] { return accepted_count() == 1; }));
    // The gate moves without the pruning pass, as when it changes between a
    // connection's copy of the gate and its entry in the list.
    worker->gate.set(DirectGate{head->endpoint->id(), 6, nullptr, echo.port()});

    (void)stream_exchange(connection, "request");
    EXPECT_EQ(ended(connection), closed_by_peer(2, "gate changed"));
    EXPECT_EQ(echo.connections(), 0);
}

TEST_F(P2pLinks, ClosingTheEndpointEndsTheAcceptLoop) {
    EXPECT_FALSE(accept_loop->is_finished());
    wait_on(*rt, close_endpoint(worker->endpoint));
    EXPECT_TRUE(wait_until([&] { return accept_loop->is_finished(); }));
}

// ---- The head's side ------------------------------------------------------------------------

struct Forwarder {
    std::uint16_t port;
    runtime::TaskHandle task;
};

class P2pForwarding : public P2pLinks {
  protected:
    std::shared_ptr<PoolContext> ctx;
    std::shared_ptr<stream::LinkStats> meter = stream::new_link_stats();
    // The worker's node id at the hub, for the hub links.
    std::string worker_node = std::string(64, 'd');

    void SetUp() override {
        P2pLinks::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ctx = make_ctx(dir, "http://127.0.0.1:9");
    }

    Forwarder start(quic::EndpointAddr to) {
        tcp::acceptor listener(rt->io_context(),
                               tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const std::uint16_t port = listener.local_endpoint().port();
        dispatch::DirectTarget direct{head, std::move(to)};
        runtime::TaskHandle task = runtime::spawn_task(
            rt->make_executor(),
            dispatch::rpc_forwarder(std::move(listener), worker_node, hub_access(ctx),
                                    std::move(direct), meter, 5, protocol::LinkPurpose::rpc),
            "forwarder");
        return Forwarder{port, std::move(task)};
    }

    Result<std::string, IoError> through(const Forwarder& f, std::string bytes) {
        return wait_on(*rt, through_port(f.port, std::move(bytes)));
    }

    std::optional<quic::Connection> cached() {
        return head->connections.read([&](const auto& map) -> std::optional<quic::Connection> {
            const auto at = map.find(worker_addr.id);
            if (at == map.end())
                return std::nullopt;
            return at->second;
        });
    }
};

TEST_F(P2pForwarding, RpcBytesEndToEndOverADirectStream) {
    EchoServer echo(*rt);
    open_gate(5, echo.port());
    meter->rtt_ms = 999'999;  // shows that the link task wrote it
    Forwarder f = start(worker_addr);

    const std::string request = random_bytes(1 << 20, 41);
    auto got = through(f, request);
    ASSERT_TRUE(got) << platform::display(got.error());
    EXPECT_TRUE(*got == request) << "the echo did not come back byte for byte";

    EXPECT_TRUE(wait_until([&] {
        return logs.count(fmt::format("{}Direct RPC stream closed up=Some({}) down=Some({})", kP2p,
                                      request.size(), request.size())) == 1;
    }));
    EXPECT_EQ(logs.count(fmt::format("{}Direct link up peer={} path=direct net=lan", kP2p,
                                     quic::short_id(worker_addr.id))),
              1u);
    EXPECT_EQ(logs.count(kP2p + "Head connected directly generation=5"), 1u);
    const auto entry = stream::link_stats_snapshot(*meter, "w");
    EXPECT_EQ(entry.path, "direct");
    EXPECT_EQ(entry.net, "lan");
    EXPECT_LT(entry.rtt_ms, 1000u);
    EXPECT_GE(entry.waits, 1u);

    // The second link takes a new stream on the same connection.
    const auto first = cached();
    ASSERT_TRUE(first);
    auto again = through(f, "second");
    ASSERT_TRUE(again) << platform::display(again.error());
    EXPECT_EQ(*again, "second");
    EXPECT_EQ(logs.count("Direct link up"), 1u);
    EXPECT_EQ(logs.count("Head connected directly"), 1u);
    EXPECT_EQ(cached(), first);

    // A cached connection that has ended is passed over for a new one.
    first->close(0, "gone");
    auto third = through(f, "third");
    ASSERT_TRUE(third) << platform::display(third.error());
    EXPECT_EQ(*third, "third");
    EXPECT_EQ(logs.count("Direct link up"), 2u);
    EXPECT_NE(cached(), first);
    EXPECT_TRUE(head->direct_failures.read([](const auto& m) { return m.empty(); }));
    f.task.abort();
}

TEST_F(P2pForwarding, ASilentPeerSendsTheLinkThroughTheHub) {
    TestHub hub;
    ctx = make_ctx(dir, hub.hub_url());
    // A socket that takes every datagram and never answers.
    udp::socket silent(rt->io_context(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
    quic::EndpointAddr silent_addr{protocol::generate_signing_key().public_key(),
                                   {silent.local_endpoint()}};
    Forwarder f = start(silent_addr);
    const auto no_path = [&](int attempts) {
        return fmt::format(
            " WARN {}No direct path to this worker; its RPC stream goes through the hub for the "
            "life of the cluster peer={} attempts={} error=direct connect timed out",
            kP2p, quic::short_id(silent_addr.id), attempts);
    };

    for (const int attempts : {3, 1}) {
        SCOPED_TRACE(attempts);
        const std::size_t from = hub.events().size();
        const auto started = std::chrono::steady_clock::now();
        (void)through(f, "request");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(logs.count(no_path(attempts)), 1u);
        // Each attempt waits for its deadline; the pauses come between them.
        EXPECT_GE(took, attempts * kTestTimings.attempt_deadline +
                            (attempts - 1) * kTestTimings.attempt_pause);
        // Then the hub link, which the hub refuses: it does not know the worker.
        auto asked = hub.wait_event("link", 5s, from);
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->text("path"),
                  "/pool/v1/link?to=" + worker_node + "&purpose=rpc&generation=5");
        EXPECT_TRUE(wait_until([&] {
            return logs.count("Link refused") == static_cast<std::size_t>(attempts == 3 ? 1 : 2);
        }));
    }
    EXPECT_EQ(logs.count("Direct link up"), 0u);
    EXPECT_FALSE(cached());
    EXPECT_EQ(head->direct_failures.read([](const auto& m) { return m.size(); }), 1u);
    f.task.abort();
}

TEST_F(P2pForwarding, ASuccessClearsThePeersFailure) {
    EchoServer echo(*rt);
    open_gate(5, echo.port());
    record_direct_result(*head, worker_addr.id, false, std::chrono::steady_clock::now());
    Forwarder f = start(worker_addr);
    auto got = through(f, "request");
    ASSERT_TRUE(got) << platform::display(got.error());
    EXPECT_EQ(*got, "request");
    EXPECT_EQ(logs.count("Direct link up"), 1u);
    EXPECT_EQ(direct_attempts_for(*head, worker_addr.id, std::chrono::steady_clock::now()), 3u);
    f.task.abort();
}

// A worker that closes the connection under a running link: that link's
// pumps end, and the next link connects anew.
TEST_F(P2pForwarding, AConnectionClosedByTheWorkerIsReplaced) {
    EchoServer echo(*rt);
    open_gate(5, echo.port());
    Forwarder f = start(worker_addr);
    auto got = through(f, "one");
    ASSERT_TRUE(got) << platform::display(got.error());
    const auto first = cached();
    ASSERT_TRUE(first);

    open_gate(6, echo.port());  // closes the generation-5 connection
    EXPECT_EQ(ended(*first), closed_by_peer(2, "gate changed"));
    auto again = through(f, "two");
    ASSERT_TRUE(again) << platform::display(again.error());
    EXPECT_EQ(*again, "two");
    EXPECT_EQ(logs.count("Direct link up"), 2u);
    EXPECT_EQ(logs.count(kP2p + "Head connected directly generation=6"), 1u);
    f.task.abort();
}

// A worker that takes one stream at a time: a second link waits for stream
// credit on the cached connection.
class P2pOneStream : public P2pForwarding {
  protected:
    P2pOneStream() { worker_limits.max_streams_bidi = 1; }
};

awaitable<Result<net::ByteStreamHalves, IoError>> open_held_link(std::uint16_t port) {
    auto local = co_await connect_local(port);
    if (!local)
        co_return Err(local.error());
    if (auto sent = co_await net::write_all(*local->writer, std::string_view("held")); !sent)
        co_return Err(sent.error());
    std::string echoed(4, '\0');
    if (auto got = co_await net::read_exact(*local->reader, echoed); !got)
        co_return Err(got.error());
    co_return std::move(*local);
}

// The connection ends while a link waits to open its stream: the link goes
// to the hub, and the connection leaves the cache, so that the next link
// connects anew.
TEST_F(P2pOneStream, ARefusedStreamDropsTheCachedConnection) {
    EchoServer echo(*rt);
    open_gate(5, echo.port());
    Forwarder f = start(worker_addr);
    auto held = wait_on(*rt, open_held_link(f.port));
    ASSERT_TRUE(held) << platform::display(held.error());
    ASSERT_TRUE(cached());

    auto second = std::async(std::launch::async, [&] { return through(f, "second"); });
    const auto connection = cached();
    // Expected, not asserted: the gate change below is what lets the second
    // link's thread end.
    EXPECT_TRUE(connection && wait_until([&] { return connection->opens_waiting() == 1; }))
        << "the second link never waited for its stream";
    EXPECT_EQ(logs.count("Direct stream refused"), 0u);
    set_direct_gate(*worker, std::nullopt);

    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    (void)second.get();  // the hub at port 9 refuses the link
    EXPECT_TRUE(wait_until([&] {
        return logs.count(
                   "DEBUG " + kP2p +
                   "Direct stream refused; using the hub link error=connection closed by peer: 2 "
                   "gate changed") == 1 &&
               logs.count("Link refused") == 1;
    }));
    EXPECT_FALSE(cached());
    // Not a failed connect: the peer keeps its three attempts.
    EXPECT_EQ(direct_attempts_for(*head, worker_addr.id, std::chrono::steady_clock::now()), 3u);
    f.task.abort();
}

}  // namespace
}  // namespace velnor::node::pool::p2p
