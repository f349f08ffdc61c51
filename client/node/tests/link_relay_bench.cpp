// The throughput of a hub-relayed link next to plain TCP on the same machine.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=ON
//   cmake --build build-rel -j4 --target link_relay_bench velnor-test-hub
//   build-rel/bin/link_relay_bench [GIB] [RUNS]
//
// The relayed path is the one engine RPC traffic takes from a head to a
// worker: a sender writes GIB gibibytes (1 by default) into a head's loopback
// forwarder (metered pumps), which opens a link at the test hub
// (velnor-test-hub, a process of its own); the hub offers it to a worker
// whose real hub session accepts it and splices it to a loopback "RPC
// server" that drains it. The same run measures two plain loopback paths:
// the sender straight into the drain, and through one plain copy task in
// between (a read and a write through a 256 KiB buffer, as a forwarder
// without links would). The relayed and plain runs take turns, RUNS times
// each (3 by default), after one untimed run of each; the medians' rates in
// MB/s (10^6 bytes per second) and the ratios are printed. Not run by ctest.
// Use a Release build without sanitizers for the real figure.
#include <algorithm>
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
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "bench_rates.hpp"
#include "bench_worker.hpp"
#include "context_test_support.hpp"
#include "fixtures/test_hub_key.hpp"
#include "pool/dispatch/forwarder.hpp"
#include "pool/roles/start_role.hpp"
#include "pool/session/session.hpp"
#include "pool/session/session_context.hpp"
#include "pool/stream/link_stats.hpp"
#include "pool_fixtures.hpp"
#include "protocol/identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_hub_client.hpp"
#include "test_waits.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace runtime = velnor::runtime;
using asio::awaitable;
using asio::ip::tcp;
using velnor::bench::Clock;
using velnor::bench::median;
using velnor::bench::rate_mb;
using namespace std::chrono_literals;
using velnor::testing::wait_on;
using namespace velnor::node::pool;

namespace {

constexpr std::size_t kBlock = 262144;

std::shared_ptr<PoolContext> make_ctx(const fs::path& state, const std::string& hub_url) {
    return make_pool_context(
        velnor::testing::test_context_init(state, state.filename().string(), hub_url));
}

awaitable<void> send_bytes(tcp::socket& socket, std::uint64_t total) {
    std::vector<char> block(kBlock);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + 7);
    std::uint64_t left = total;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        boost::system::error_code ec;
        co_await asio::async_write(socket, asio::buffer(block.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        left -= n;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads until the end; the bytes and the moment the last one came.
struct Drained {
    std::uint64_t bytes = 0;
    Clock::time_point last;
};

awaitable<Drained> drain(tcp::socket socket) {
    Drained out;
    std::vector<char> block(kBlock);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(block), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) {
            out.bytes += n;
            out.last = Clock::now();
        }
        if (ec)
            co_return out;
    }
}

awaitable<Drained> accept_and_drain(tcp::acceptor& acceptor) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    co_return co_await drain(std::move(socket));
}

awaitable<void> plain_copy(tcp::socket from, tcp::socket to) {
    std::vector<char> block(kBlock);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await from.async_read_some(
            asio::buffer(block), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        co_await asio::async_write(to, asio::buffer(block.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

enum class Path { relayed, direct, one_copy };

// One run: from the sender's first byte to the drain's last one.
awaitable<Clock::duration> one_run(Path path, std::uint64_t total, std::uint16_t forwarder,
                                   tcp::acceptor& rpc_server) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor drain_here(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor copy_here(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor& sink = path == Path::relayed ? rpc_server : drain_here;

    auto drained = std::make_shared<Drained>();
    const runtime::TaskHandle draining = runtime::spawn_task(
        executor,
        [](tcp::acceptor& a, std::shared_ptr<Drained> out) -> awaitable<void> {
            *out = co_await accept_and_drain(a);
        }(sink, drained),
        "drain");

    std::uint16_t port = forwarder;
    if (path == Path::direct)
        port = drain_here.local_endpoint().port();
    if (path == Path::one_copy)
        port = copy_here.local_endpoint().port();
    tcp::socket sender(executor);
    const auto start = Clock::now();
    co_await sender.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::use_awaitable);
    if (path == Path::one_copy) {
        tcp::socket in = co_await copy_here.async_accept(asio::use_awaitable);
        tcp::socket out(executor);
        co_await out.async_connect(drain_here.local_endpoint(), asio::use_awaitable);
        runtime::spawn(executor, plain_copy(std::move(in), std::move(out)), "plain copy");
    }
    co_await send_bytes(sender, total);
    co_await draining.join();
    const Drained got = *drained;
    if (got.bytes != total)
        std::cerr << fmt::format("carried {} of {} bytes\n", got.bytes, total);
    co_return got.last - start;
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
    if (std::getenv("VELNOR_BIN_DIR") == nullptr)
        ::setenv("VELNOR_BIN_DIR", fs::absolute(argv[0]).parent_path().c_str(), 1);
    velnor::log::init(velnor::log::Config{"velnor_node=warn", false, {}});

    velnor::testing::TestHub hub;
    velnor::testing::TempDir dir;
    auto built = runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 2});
    if (!built) {
        std::cerr << "Failed building the Runtime: " << built.error() << "\n";
        return 1;
    }
    runtime::Runtime rt = std::move(*built);
    runtime::CancellationToken shutdown;

    auto rpc_server = std::make_unique<tcp::acceptor>(
        rt.io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto worker_ctx = make_ctx(dir.path / "worker", hub.hub_url());
    if (!velnor::testing::start_bench_worker(rt, hub, worker_ctx,
                                             rpc_server->local_endpoint().port(), shutdown))
        return 1;

    auto head_ctx = make_ctx(dir.path / "head", hub.hub_url());
    auto meter = velnor::node::pool::stream::new_link_stats();
    tcp::acceptor listener(rt.io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t forwarder = listener.local_endpoint().port();
    std::optional<runtime::TaskHandle> forwarding = runtime::spawn_task(
        rt.make_executor(),
        velnor::node::pool::dispatch::rpc_forwarder(
            std::move(listener), worker_ctx->node_id, velnor::node::pool::hub_access(head_ctx),
            std::nullopt, meter, 7, velnor::protocol::LinkPurpose::rpc),
        "forwarder");

    std::vector<Clock::duration> relayed;
    std::vector<Clock::duration> direct;
    std::vector<Clock::duration> one_copy;
    // Round 0 is untimed: it warms the allocator and the loopback path.
    for (int round = 0; round <= runs; ++round) {
        const auto r = wait_on(rt, one_run(Path::relayed, total, forwarder, *rpc_server),
                               std::chrono::minutes(10));
        const auto d = wait_on(rt, one_run(Path::direct, total, forwarder, *rpc_server),
                               std::chrono::minutes(10));
        const auto c = wait_on(rt, one_run(Path::one_copy, total, forwarder, *rpc_server),
                               std::chrono::minutes(10));
        if (round == 0)
            continue;
        relayed.push_back(r);
        direct.push_back(d);
        one_copy.push_back(c);
    }
    const auto each = [&](const std::vector<Clock::duration>& series) {
        return velnor::bench::rates_text(total, series);
    };
    const double relayed_rate = rate_mb(total, median(relayed));
    const double direct_rate = rate_mb(total, median(direct));
    const double copy_rate = rate_mb(total, median(one_copy));
    std::cout << fmt::format("carried           {:.2f} GiB per run over loopback, median of {}\n",
                             static_cast<double>(total) / 1073741824.0, runs);
    std::cout << fmt::format("hub-relayed link  {:.0f} MB/s  (runs:{})\n", relayed_rate,
                             each(relayed));
    std::cout << fmt::format("plain TCP         {:.0f} MB/s  (runs:{})\n", direct_rate,
                             each(direct));
    std::cout << fmt::format("plain TCP copy    {:.0f} MB/s  (runs:{})\n", copy_rate,
                             each(one_copy));
    std::cout << fmt::format("relayed / plain TCP       {:.2f}\n", relayed_rate / direct_rate);
    std::cout << fmt::format("relayed / plain TCP copy  {:.2f}\n", relayed_rate / copy_rate);

    forwarding->abort();
    forwarding.reset();  // before the runtime's io_context goes
    rpc_server.reset();
    shutdown.cancel();
    std::this_thread::sleep_for(200ms);
    rt.shutdown();
    return 0;
}
