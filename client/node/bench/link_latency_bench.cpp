// Round trips of small messages through a head's loopback forwarder, over
// each path a head's engine reaches a worker's RPC server by, next to plain
// loopback TCP, in one run on this machine:
//
//   plain   client -> echo
//   relay   client -> forwarder -> test hub's link relay -> worker session -> echo
//   direct  client -> forwarder -> QUIC stream -> worker's endpoint -> echo
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=ON
//   cmake --build build-rel -j3 --target link_latency_bench velnor-test-hub
//   taskset -c 0-3 build-rel/bin/link_latency_bench [ROUND_TRIPS] [BYTES] [ROUNDS]
//
// The client and the echo are blocking sockets on threads of their own, as
// the engine and the RPC server are processes of their own; the forwarder,
// the worker's session and both QUIC endpoints run on one runtime sized as
// the node sizes its own. Each of ROUNDS rounds (3 by default) measures
// ROUND_TRIPS round trips (10000) of BYTES bytes (64) on each path in turn,
// after an untimed warm-up; printed are the median and p99 of all round
// trips of a path in microseconds, and the median added over plain TCP.
// BENCH_REPLY=N makes each answer N bytes instead of the request sent back
// (an engine's answer with a token's logits is about 128 KiB), and
// BENCH_PIECES=K writes each request in K writes (an engine writes a token's
// inputs as several commands before the one it waits on);
// BENCH_EVENT_THREADS=N sizes the runtime with N event threads instead;
// BENCH_ONLY=relay or BENCH_ONLY=QUIC measures plain TCP and that path
// alone (for profiling one path with perf).
// Not run by ctest. Use a Release build without sanitizers for the figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "bench_worker.hpp"
#include "context_test_support.hpp"
#include "fixtures/test_hub_key.hpp"
#include "pool/dispatch/direct_accept.hpp"
#include "pool/dispatch/forwarder.hpp"
#include "pool/p2p/p2p_node.hpp"
#include "pool/quic/endpoint.hpp"
#include "pool/roles/start_role.hpp"
#include "pool/session/session.hpp"
#include "pool/session/session_context.hpp"
#include "pool/stream/link_stats.hpp"
#include "pool_fixtures.hpp"
#include "protocol/identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_hub_client.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace runtime = velnor::runtime;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace velnor::node::pool;

namespace {

// The stand-in RPC server, a thread of its own per connection: each
// connection's bytes sent straight back, or with `request`/`reply` set, an
// answer of `reply` bytes for each whole request of `request` bytes.
class Echo {
  public:
    explicit Echo(std::size_t request = 0, std::size_t reply = 0)
        : request_(request),
          reply_(reply),
          acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] { accept_all(); });
    }
    ~Echo() {
        // A connection of its own wakes the blocked accept.
        stopping_ = true;
        tcp::socket wake(io_);
        boost::system::error_code ignored;
        wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port()), ignored);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    void accept_all() {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_)
                return;
            // Each ends when its link closes.
            std::thread([s = std::move(socket), request = request_, reply = reply_]() mutable {
                s.set_option(tcp::no_delay(true));
                if (reply > 0) {
                    std::vector<char> in(request);
                    std::vector<char> out(reply, 'a');
                    for (;;) {
                        boost::system::error_code e;
                        asio::read(s, asio::buffer(in), e);
                        if (e)
                            return;
                        out[0] = in[0];
                        asio::write(s, asio::buffer(out), e);
                        if (e)
                            return;
                    }
                }
                std::vector<char> buffer(65536);
                for (;;) {
                    boost::system::error_code e;
                    const std::size_t n = s.read_some(asio::buffer(buffer), e);
                    if (e)
                        return;
                    asio::write(s, asio::buffer(buffer.data(), n), e);
                    if (e)
                        return;
                }
            }).detach();
        }
    }

    std::size_t request_;
    std::size_t reply_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// ROUND_TRIPS round trips of `bytes` bytes on a connection to `port`: each
// one's time, from the first byte written to the last one read back. Empty
// when the path failed.
std::vector<Clock::duration> round_trips(std::uint16_t port, std::size_t count, std::size_t bytes,
                                         std::size_t reply, std::size_t pieces) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec)
        return {};
    socket.set_option(tcp::no_delay(true));
    std::vector<char> out(bytes, 'r');
    std::vector<char> in(reply);
    std::vector<Clock::duration> times;
    times.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[0] = static_cast<char>(i);
        const auto start = Clock::now();
        const std::size_t piece = (bytes + pieces - 1) / pieces;
        for (std::size_t at = 0; at < bytes && !ec; at += piece)
            asio::write(socket, asio::buffer(out.data() + at, std::min(piece, bytes - at)), ec);
        if (!ec)
            asio::read(socket, asio::buffer(in), ec);
        if (ec || in[0] != out[0])
            return {};
        times.push_back(Clock::now() - start);
    }
    return times;
}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

Clock::duration quantile(std::vector<Clock::duration>& all, double q) {
    std::sort(all.begin(), all.end());
    return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
}

std::shared_ptr<quic::Endpoint> bind_endpoint(runtime::Runtime& rt) {
    quic::EndpointConfig config{
        .key = velnor::protocol::generate_signing_key(),
        .alpns = {std::string(p2p::kRpcAlpn)},
        .bind = udp::endpoint(asio::ip::address_v4::loopback(), 0),
        .relay_url = std::nullopt,
        .limits = {},
    };
    auto bound = quic::Endpoint::bind(rt.make_executor(), std::move(config));
    if (!bound) {
        std::cerr << "cannot bind a QUIC endpoint: " << bound.error() << "\n";
        std::exit(1);
    }
    return *bound;
}

struct Path {
    std::string name;
    std::uint16_t port = 0;
    std::vector<Clock::duration> all;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const std::size_t bytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    if (std::getenv("VELNOR_BIN_DIR") == nullptr)
        ::setenv("VELNOR_BIN_DIR", fs::absolute(argv[0]).parent_path().c_str(), 1);
    velnor::log::init(velnor::log::Config{"velnor_node=warn", false, {}});

    velnor::testing::TestHub hub;
    velnor::testing::TempDir dir;
    const char* threads_env = std::getenv("BENCH_EVENT_THREADS");
    auto built = runtime::Runtime::build(
        {.worker_threads = threads_env ? std::strtoul(threads_env, nullptr, 10) : 0,
         .blocking_threads = 2});
    if (!built) {
        std::cerr << "Failed building the Runtime: " << built.error() << "\n";
        return 1;
    }
    runtime::Runtime rt = std::move(*built);
    runtime::CancellationToken shutdown;
    const char* reply_env = std::getenv("BENCH_REPLY");
    const std::size_t reply = reply_env ? std::max(1ul, std::strtoul(reply_env, nullptr, 10)) : 0;
    const char* pieces_env = std::getenv("BENCH_PIECES");
    const std::size_t pieces =
        pieces_env ? std::max(1ul, std::strtoul(pieces_env, nullptr, 10)) : 1;
    Echo echo(bytes, reply);

    // The worker: its hub session splices relayed links to the echo, and its
    // endpoint joins direct streams to it.
    auto worker_ctx = make_pool_context(
        velnor::testing::test_context_init(dir.path / "worker", "worker", hub.hub_url()));
    if (!velnor::testing::start_bench_worker(rt, hub, worker_ctx, echo.port(), shutdown))
        return 1;
    auto worker_p2p = p2p::make_p2p_node(bind_endpoint(rt));
    auto head_p2p = p2p::make_p2p_node(bind_endpoint(rt));
    p2p::set_direct_gate(*worker_p2p,
                         p2p::DirectGate{head_p2p->endpoint->id(), 7, nullptr, echo.port()});
    std::optional<runtime::TaskHandle> accepting = runtime::spawn_task(
        rt.make_executor(), dispatch::p2p_accept_loop(worker_p2p), "p2p accept");

    // The head's two forwarders: one through the hub alone, one direct.
    auto head_ctx = make_pool_context(
        velnor::testing::test_context_init(dir.path / "head", "head", hub.hub_url()));
    const auto forwarder = [&](std::optional<dispatch::DirectTarget> direct) {
        tcp::acceptor listener(rt.io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const std::uint16_t port = listener.local_endpoint().port();
        auto task = runtime::spawn_task(
            rt.make_executor(),
            dispatch::rpc_forwarder(std::move(listener), worker_ctx->node_id, hub_access(head_ctx),
                                    std::move(direct), stream::new_link_stats(), 7,
                                    velnor::protocol::LinkPurpose::rpc),
            "forwarder");
        return std::make_pair(port, std::optional<runtime::TaskHandle>(std::move(task)));
    };
    auto [relay_port, relay_task] = forwarder(std::nullopt);
    const quic::EndpointAddr worker_addr{worker_p2p->endpoint->id(),
                                         {worker_p2p->endpoint->local_endpoint()}};
    auto [direct_port, direct_task] = forwarder(dispatch::DirectTarget{head_p2p, worker_addr});

    std::vector<Path> paths = {
        {"plain TCP", echo.port(), {}},
        {"relay link", relay_port, {}},
        {"direct QUIC", direct_port, {}},
    };
    // BENCH_ONLY=relay or =direct keeps plain TCP and that path alone (for
    // profiling one path).
    if (const char* only = std::getenv("BENCH_ONLY")) {
        std::erase_if(paths, [&](const Path& p) {
            return p.name != "plain TCP" && p.name.find(only) == std::string::npos;
        });
    }
    for (int round = 0; round <= rounds; ++round) {
        for (Path& path : paths) {
            // Round 0 is untimed: it opens the QUIC connection and warms the
            // allocator and the loopback path.
            auto times = round_trips(path.port, round == 0 ? 200 : count, bytes,
                                     reply > 0 ? reply : bytes, pieces);
            if (times.empty()) {
                std::cerr << path.name << ": the round trips failed\n";
                return 1;
            }
            if (round > 0)
                path.all.insert(path.all.end(), times.begin(), times.end());
        }
    }

    std::cout << fmt::format(
        "{} round trips of {} bytes in {} writes answered by {} per path, {} rounds, {} event "
        "threads\n",
        count, bytes, pieces, reply > 0 ? reply : bytes, rounds, rt.worker_threads());
    std::cout << fmt::format("{:<12} {:>12} {:>12} {:>14}\n", "path", "median µs", "p99 µs",
                             "added µs");
    const double plain = micros(quantile(paths[0].all, 0.5));
    for (Path& path : paths) {
        const double median = micros(quantile(path.all, 0.5));
        const double p99 = micros(quantile(path.all, 0.99));
        std::cout << fmt::format("{:<12} {:>12.1f} {:>12.1f} {:>14.1f}\n", path.name, median, p99,
                                 median - plain);
    }

    // Everything that holds an executor goes before the runtime's io_context.
    relay_task->abort();
    direct_task->abort();
    relay_task.reset();
    direct_task.reset();
    for (const auto& node : {worker_p2p, head_p2p}) {
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        rt.spawn(
            [](std::shared_ptr<quic::Endpoint> endpoint,
               std::shared_ptr<std::promise<void>> p) -> awaitable<void> {
                co_await endpoint->close();
                p->set_value();
            }(node->endpoint, closed),
            "close endpoint");
        (void)done.wait_for(5s);
    }
    accepting.reset();
    worker_p2p.reset();
    head_p2p.reset();
    shutdown.cancel();
    rt.shutdown();
    return 0;
}
