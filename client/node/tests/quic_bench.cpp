// One QUIC stream's throughput next to a plain TCP connection, both over
// loopback.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=ON
//   cmake --build build-rel -j4 --target quic_bench
//   build-rel/bin/quic_bench [MIB] [RUNS]
//
// Each run carries MIB mebibytes (64 by default) one way: a sender task
// writes them into the link in pieces of 256 KiB and ends it, a receiver
// task on the other side reads until the end. The link is either a new
// stream on one QUIC connection between two endpoints bound to 127.0.0.1
// (the node's own endpoint with its default limits), or a new loopback TCP
// connection; both sides use the link byte streams, as a direct link's
// pumps would. Each task runs on a strand of its own of one runtime. The
// two take turns, RUNS times each (5 by default), after one untimed run of
// each; the medians' rates in MB/s (10^6 bytes per second) and their ratio
// are printed. Not run by ctest. Use a Release build without sanitizers for
// the real figure.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_rates.hpp"
#include "net/byte_stream.hpp"
#include "pool/quic/endpoint.hpp"
#include "protocol/crypto.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using velnor::bench::Clock;
using velnor::bench::median;
using velnor::bench::rate_mb;
using namespace velnor::node::pool;
namespace net = velnor::net;

namespace {

constexpr std::size_t kPiece = 256 * 1024;
constexpr const char* kAlpn = "loomvale-llm/rpc/1";

velnor::protocol::SigningKey key_from(std::uint8_t fill) {
    velnor::crypto::Ed25519Seed seed;
    seed.fill(fill);
    return velnor::protocol::SigningKey(seed);
}

awaitable<void> send_bytes(net::ByteWriter& writer, std::uint64_t total) {
    std::vector<char> block(kPiece);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(i * 131 + 7);
    }
    std::uint64_t left = total;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (auto written = co_await net::write_all(writer, {block.data(), n}); !written) {
            std::cerr << "send: " << velnor::platform::display(written.error()) << "\n";
            co_return;
        }
        left -= n;
    }
    (void)co_await writer.shutdown();
}

awaitable<void> drain(net::ByteReader& reader, std::uint64_t& received) {
    std::vector<char> block(kPiece);
    for (;;) {
        auto n = co_await reader.read_some(block);
        if (!n) {
            std::cerr << "drain: " << velnor::platform::display(n.error()) << "\n";
            co_return;
        }
        if (*n == 0) {
            co_return;
        }
        received += *n;
    }
}

// The time from the first byte written to the end read on the far side.
awaitable<Clock::duration> carry(net::ByteWriter& writer, net::ByteReader& reader,
                                 std::uint64_t total) {
    auto executor = co_await asio::this_coro::executor;
    std::uint64_t received = 0;
    const auto start = Clock::now();
    auto sender = velnor::runtime::spawn_task(executor, send_bytes(writer, total), "sender");
    auto receiver = velnor::runtime::spawn_task(executor, drain(reader, received), "receiver");
    co_await sender.join();
    co_await receiver.join();
    const auto took = Clock::now() - start;
    if (received != total) {
        std::cerr << fmt::format("carried {} of {} bytes\n", received, total);
    }
    co_return took;
}

struct QuicLink {
    std::shared_ptr<quic::Endpoint> server;
    std::shared_ptr<quic::Endpoint> client;
    quic::Connection dialled;
    quic::Connection accepted;
};

awaitable<QuicLink> quic_link() {
    auto executor = co_await asio::this_coro::executor;
    const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    QuicLink link;
    const auto config = [&](std::uint8_t key) {
        return quic::EndpointConfig{.key = key_from(key),
                                    .alpns = {kAlpn},
                                    .bind = loopback,
                                    .relay_url = std::nullopt,
                                    .limits = {}};
    };
    link.server = *quic::Endpoint::bind(executor, config(2));
    link.client = *quic::Endpoint::bind(executor, config(1));
    auto dialled = co_await link.client->connect(link.server->address(), kAlpn);
    if (!dialled) {
        std::cerr << "connect: " << dialled.error() << "\n";
        std::exit(1);
    }
    link.dialled = *dialled;
    link.accepted = co_await link.server->accept();
    (void)co_await link.accepted.handshake();
    co_return link;
}

awaitable<Clock::duration> quic_run(QuicLink& q, std::uint64_t total) {
    auto mine = co_await q.dialled.open_bi();
    if (!mine) {
        std::cerr << "open: " << mine.error() << "\n";
        std::exit(1);
    }
    // The peer learns of a stream with its first bytes: start writing, then
    // take it.
    auto executor = co_await asio::this_coro::executor;
    std::uint64_t received = 0;
    const auto start = Clock::now();
    auto sender = velnor::runtime::spawn_task(executor, send_bytes(*mine->writer, total), "sender");
    auto theirs = co_await q.accepted.accept_bi();
    if (!theirs) {
        std::cerr << "accept: the connection ended\n";
        std::exit(1);
    }
    auto receiver =
        velnor::runtime::spawn_task(executor, drain(*theirs->reader, received), "receiver");
    co_await sender.join();
    co_await receiver.join();
    const auto took = Clock::now() - start;
    if (received != total) {
        std::cerr << fmt::format("carried {} of {} bytes\n", received, total);
    }
    co_return took;
}

awaitable<Clock::duration> tcp_run(std::uint64_t total) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket near(executor);
    co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket far = co_await acceptor.async_accept(asio::use_awaitable);
    auto a = net::tcp_byte_stream(std::move(near));
    auto b = net::tcp_byte_stream(std::move(far));
    co_return co_await carry(*a.writer, *b.reader, total);
}

awaitable<int> bench(std::uint64_t total, int runs) {
    QuicLink q = co_await quic_link();
    std::vector<Clock::duration> quic_runs;
    std::vector<Clock::duration> tcp_runs;
    // Round 0 is untimed: it warms the allocator, the loopback path and the
    // connection's congestion window.
    for (int round = 0; round <= runs; ++round) {
        const auto quic = co_await quic_run(q, total);
        const auto plain = co_await tcp_run(total);
        if (round == 0) {
            continue;
        }
        quic_runs.push_back(quic);
        tcp_runs.push_back(plain);
    }
    const double quic_rate = rate_mb(total, median(quic_runs));
    const double tcp_rate = rate_mb(total, median(tcp_runs));
    std::cout << fmt::format("carried         {} MiB per run over loopback, median of {}\n",
                             total >> 20, runs);
    std::cout << fmt::format("QUIC stream     {:.0f} MB/s  (runs:{})\n", quic_rate,
                             velnor::bench::rates_text(total, quic_runs));
    std::cout << fmt::format("TCP             {:.0f} MB/s  (runs:{})\n", tcp_rate,
                             velnor::bench::rates_text(total, tcp_runs));
    std::cout << fmt::format("QUIC / TCP      {:.2f}\n", quic_rate / tcp_rate);
    q.dialled = {};
    q.accepted = {};
    co_await q.client->close();
    co_await q.server->close();
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double mib = 64;
    int runs = 5;
    if (argc > 1) {
        mib = std::atof(argv[1]);
    }
    if (argc > 2) {
        runs = std::max(1, std::atoi(argv[2]));
    }
    const auto total = static_cast<std::uint64_t>(mib * 1048576.0);
    auto built = velnor::runtime::Runtime::build();
    if (!built) {
        std::cerr << "Failed building the Runtime: " << built.error() << "\n";
        return 1;
    }
    return built->run_main(bench(total, runs));
}
