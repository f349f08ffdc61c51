// The copy pump's throughput next to a plain socket-to-socket copy.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=ON
//   cmake --build build-rel -j4 --target link_pump_bench
//   build-rel/bin/link_pump_bench [GIB] [RUNS]
//
// Each run carries GIB gibibytes (1 by default) over loopback TCP: a sender
// task writes them into one connection, a copier takes them from its other
// end and writes them into a second connection, and a receiver task drains
// that one. The copier is either the request pump (stream::copy_pump with a meter,
// over the TCP byte streams) or a plain loop of read_some and write over the
// same two sockets with a buffer of the same size. Each task runs on a
// strand of its own of one runtime, as a link task's would. The two copiers
// take turns, RUNS times each (3 by default), after one untimed run of each;
// the medians' rates in MB/s (10^6 bytes per second) and their ratio are
// printed. Not run by ctest. Use a Release build without sanitizers for the
// real figure.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench_rates.hpp"
#include "loopback_test_support.hpp"
#include "net/byte_stream.hpp"
#include "pool/stream/link_stats.hpp"
#include "pool/stream/pump.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using velnor::bench::Clock;
using velnor::bench::median;
using velnor::bench::rate_mb;
namespace net = velnor::net;
namespace stream = velnor::node::pool::stream;
using velnor::testing::tcp_pair;
using velnor::testing::TcpPair;

namespace {

enum class Copier { pump, plain };

awaitable<void> send_bytes(tcp::socket& socket, std::uint64_t total) {
    std::vector<char> block(stream::kPumpBufferBytes);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + 7);
    std::uint64_t left = total;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        co_await asio::async_write(socket, asio::buffer(block.data(), n), asio::use_awaitable);
        left -= n;
    }
    socket.shutdown(tcp::socket::shutdown_send);
}

awaitable<void> drain(tcp::socket& socket, std::uint64_t& received) {
    std::vector<char> block(stream::kPumpBufferBytes);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(block), asio::redirect_error(asio::use_awaitable, ec));
        received += n;
        if (ec)
            co_return;
    }
}

// What a forwarder would do without the pump: read, write it all, again.
awaitable<void> plain_copy(tcp::socket& from, tcp::socket& to, std::uint64_t& copied) {
    std::vector<char> block(stream::kPumpBufferBytes);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await from.async_read_some(
            asio::buffer(block), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        co_await asio::async_write(to, asio::buffer(block.data(), n), asio::use_awaitable);
        copied += n;
    }
    to.shutdown(tcp::socket::shutdown_send);
}

awaitable<void> pump_copy(net::ByteReader& reader, net::ByteWriter& writer, std::uint64_t& copied) {
    auto result = co_await stream::copy_pump(reader, writer, stream::new_link_stats(),
                                             stream::PumpSide::request);
    if (!result)
        std::cerr << "pump: " << velnor::platform::display(result.error()) << "\n";
    copied = result ? *result : 0;
}

// One run: the time from the first byte sent to the last one received.
awaitable<Clock::duration> one_run(Copier copier, std::uint64_t total) {
    auto executor = co_await asio::this_coro::executor;
    TcpPair in = co_await tcp_pair();
    TcpPair out = co_await tcp_pair();
    std::uint64_t received = 0;
    std::uint64_t copied = 0;

    const auto start = Clock::now();
    auto sender = velnor::runtime::spawn_task(executor, send_bytes(in.near, total), "sender");
    auto receiver = velnor::runtime::spawn_task(executor, drain(out.far, received), "receiver");
    net::ByteStreamHalves from;
    net::ByteStreamHalves to;
    if (copier == Copier::pump) {
        from = net::tcp_byte_stream(std::move(in.far));
        to = net::tcp_byte_stream(std::move(out.near));
    }
    const velnor::runtime::TaskHandle middle =
        copier == Copier::pump ? velnor::runtime::spawn_task(
                                     executor, pump_copy(*from.reader, *to.writer, copied), "pump")
                               : velnor::runtime::spawn_task(
                                     executor, plain_copy(in.far, out.near, copied), "plain copy");
    co_await sender.join();
    co_await middle.join();
    co_await receiver.join();
    const auto took = Clock::now() - start;
    if (copied != total || received != total)
        std::cerr << fmt::format("carried {} and {} of {} bytes\n", copied, received, total);
    co_return took;
}

awaitable<int> bench(std::uint64_t total, int runs) {
    std::vector<Clock::duration> pump_runs;
    std::vector<Clock::duration> plain_runs;
    // Round 0 is untimed: it warms the allocator and the loopback path.
    for (int round = 0; round <= runs; ++round) {
        const auto pump = co_await one_run(Copier::pump, total);
        const auto plain = co_await one_run(Copier::plain, total);
        if (round == 0)
            continue;
        pump_runs.push_back(pump);
        plain_runs.push_back(plain);
    }
    const auto each = [&](const std::vector<Clock::duration>& series) {
        return velnor::bench::rates_text(total, series);
    };
    const double pump_rate = rate_mb(total, median(pump_runs));
    const double plain_rate = rate_mb(total, median(plain_runs));
    std::cout << fmt::format("carried         {:.2f} GiB per run over loopback TCP, median of {}\n",
                             static_cast<double>(total) / 1073741824.0, runs);
    std::cout << fmt::format("copy_pump       {:.0f} MB/s  (runs:{})\n", pump_rate,
                             each(pump_runs));
    std::cout << fmt::format("plain copy      {:.0f} MB/s  (runs:{})\n", plain_rate,
                             each(plain_runs));
    std::cout << fmt::format("pump / plain    {:.2f}\n", pump_rate / plain_rate);
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double gib = 1;
    int runs = 3;
    if (argc > 1)
        gib = std::atof(argv[1]);
    if (argc > 2)
        runs = std::max(1, std::atoi(argv[2]));
    const auto total = static_cast<std::uint64_t>(gib * 1073741824.0);
    auto built = velnor::runtime::Runtime::build();
    if (!built) {
        std::cerr << "Failed building the Runtime: " << built.error() << "\n";
        return 1;
    }
    return built->run_main(bench(total, runs));
}
