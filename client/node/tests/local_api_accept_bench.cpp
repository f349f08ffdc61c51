// How fast the local API's server takes new connections while others are
// held open, idle.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=ON
//   cmake --build build-rel -j4 --target local_api_accept_bench
//   build-rel/bin/local_api_accept_bench [REQUESTS] [RUNS]
//
// The server runs in this process on a runtime of its own, with a handler
// that answers 204 at once. For each count of held connections (100, 1,000
// and 9,900, opened first and left idle), one client thread makes REQUESTS
// new connections one after another (2,000 by default), each with one
// request ("connection: close") read to its end, RUNS times (3 by default)
// after one untimed run. Printed: the median run's rate in connections a
// second, its median request time, and the rate's ratio to the rate with 100
// held (near 1 when accepting costs the same however many are open). The
// descriptor limit's soft value is raised to the hard one. Not run by ctest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bench_rates.hpp"
#include "net/http_server.hpp"
#include "pool/local_api/server.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"

namespace net = velnor::net;
namespace local_api = velnor::node::pool::local_api;
using velnor::bench::Clock;
using velnor::bench::median;

namespace {

class NoContent final : public net::HttpRequestHandler {
  public:
    boost::asio::awaitable<net::ServerAnswer> answer(const net::ServerRequest&,
                                                     net::RequestBody&) override {
        net::ServerAnswer a;
        a.status = 204;
        co_return a;
    }
};

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        std::cerr << "connect failed: " << std::strerror(errno) << "\n";
        std::exit(1);
    }
    return fd;
}

// One connection, one request, its answer read to the end.
void one_request(std::uint16_t port) {
    static const std::string request =
        "GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n";
    const int fd = connect_to(port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        std::cerr << "send failed\n";
        std::exit(1);
    }
    char piece[512];
    while (::recv(fd, piece, sizeof piece, 0) > 0) {
    }
    ::close(fd);
}

struct Run {
    Clock::duration whole;
    Clock::duration median_request;
};

Run timed_run(std::uint16_t port, int requests) {
    std::vector<Clock::duration> each;
    each.reserve(static_cast<std::size_t>(requests));
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        const auto t = Clock::now();
        one_request(port);
        each.push_back(Clock::now() - t);
    }
    return Run{Clock::now() - start, median(each)};
}

// The "Local API listening" port, read from the log.
std::uint16_t listening_port(const std::vector<std::string>& lines) {
    constexpr std::string_view kListening = "Local API listening addr=127.0.0.1:";
    for (const std::string& line : lines) {
        const auto at = line.find(kListening);
        if (at != std::string::npos)
            return static_cast<std::uint16_t>(std::atoi(line.c_str() + at + kListening.size()));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // Both ends of every held connection are in this process: 9,900 held fit a
    // hard limit of 20,000 descriptors.
    const std::vector<std::size_t> held_counts = {100, 1000, 9900};

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    // Each held connection takes a descriptor on both sides.
    const std::size_t needed = 2 * held_counts.back() + 200;
    if (files.rlim_cur < needed) {
        std::cerr << "needs " << needed << " descriptors, the hard limit is " << files.rlim_max
                  << "\n";
        return 1;
    }

    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    velnor::log::init(velnor::log::Config{"velnor_node=info", false, [&](std::string_view line) {
                                              std::lock_guard lock(log_mutex);
                                              log_lines.emplace_back(line);
                                          }});

    auto built = velnor::runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 2});
    if (!built) {
        std::cerr << built.error() << "\n";
        return 1;
    }
    velnor::runtime::Runtime rt = std::move(*built);
    velnor::runtime::CancellationToken shutdown;
    local_api::LocalApiOptions options;
    options.max_connections = held_counts.back() + 1000;
    rt.spawn(local_api::serve_local_router(std::make_shared<NoContent>(), 0, shutdown, options),
             "server");
    std::uint16_t port = 0;
    for (int i = 0; i < 1000 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(log_mutex);
        port = listening_port(log_lines);
    }
    if (port == 0) {
        std::cerr << "the server did not listen\n";
        return 1;
    }

    fmt::print("{} connections with one request each, {} runs; medians\n", requests, runs);
    double reference = 0;
    for (const std::size_t held_count : held_counts) {
        std::vector<int> held;
        held.reserve(held_count);
        for (std::size_t i = 0; i < held_count; ++i)
            held.push_back(connect_to(port));
        // Every held connection is accepted before the timing starts.
        one_request(port);
        (void)timed_run(port, requests / 4);
        std::vector<Run> timed;
        for (int r = 0; r < runs; ++r)
            timed.push_back(timed_run(port, requests));
        std::sort(timed.begin(), timed.end(),
                  [](const Run& a, const Run& b) { return a.whole < b.whole; });
        const Run& mid = timed[timed.size() / 2];
        const double rate = requests / std::chrono::duration<double>(mid.whole).count();
        if (reference == 0)
            reference = rate;
        fmt::print(
            "held {:>6}: {:>8.0f} connections/s, request {:>7.3f} ms, ratio to 100 held {:.2f}\n",
            held_count, rate, std::chrono::duration<double, std::milli>(mid.median_request).count(),
            rate / reference);
        for (const int fd : held)
            ::close(fd);
    }
    shutdown.cancel();
    rt.shutdown();
    return 0;
}
