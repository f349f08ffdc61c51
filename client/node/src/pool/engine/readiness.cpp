#include "pool/engine/readiness.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool::engine {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A connection attempt to an address that drops packets would otherwise
// hang for minutes; the engine listens on this machine or its network, so
// an attempt that takes this long counts as closed and is tried again.
constexpr auto kConnectAttemptLimit = std::chrono::seconds(1);

// Completion token that hands errors back as values: a race of two such
// waits ends with whichever finishes first, whatever its outcome.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

long long whole_seconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Host and port of "host:port" or "[v6]:port".
std::pair<std::string, std::string> split_address(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return {std::string(address), ""};
    }
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return {std::string(host), std::string(address.substr(colon + 1))};
}

// One connection attempt; true when the address accepted it.
asio::awaitable<bool> try_connect(const std::string& host, const std::string& port,
                                  Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
    if (rerr) {
        co_return false;
    }
    for (const auto& entry : endpoints) {
        tcp::socket socket(ex);
        asio::steady_timer timer(ex, limit);
        // Both branches report failures as values, so the race ends with
        // whichever finishes first.
        auto connect = socket.async_connect(entry.endpoint(), use_tuple);
        auto expire = timer.async_wait(use_tuple);
        auto outcome = co_await (std::move(connect) || std::move(expire));
        if (outcome.index() == 0 && !std::get<0>(std::get<0>(outcome))) {
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return true;
        }
    }
    co_return false;
}

asio::awaitable<void> sleep(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Status<std::string>> wait_port_open(const EngineHandle& engine, std::string address,
                                                    Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    const auto [host, port] = split_address(address);
    for (;;) {
        if (auto end = engine.end_text()) {
            co_return Err(std::move(*end));
        }
        const auto left = deadline - Clock::now();
        const auto attempt_limit = std::max<Clock::duration>(
            std::min<Clock::duration>(left, kConnectAttemptLimit), std::chrono::milliseconds(100));
        if (co_await try_connect(host, port, attempt_limit)) {
            co_return Ok{};
        }
        if (Clock::now() >= deadline) {
            co_return Err(fmt::format("{} not listening after {}s", address, whole_seconds(limit)));
        }
        co_await sleep(kPortPollPeriod);
    }
}

asio::awaitable<Status<std::string>> wait_engine_health(const EngineHandle& engine,
                                                        std::string base_url,
                                                        Clock::duration limit) {
    if (auto ready = net::http_global_init(); !ready) {
        co_return Err(std::move(ready).error());
    }
    net::HttpRequest request;
    request.url = base_url + "/health";
    request.timeout = kHealthRequestLimit;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto end = engine.end_text()) {
            co_return Err(std::move(*end));
        }
        auto get = [request] { return net::http_send(request); };
        auto answer = co_await runtime::run_blocking(get);
        if (answer && answer->status >= 200 && answer->status <= 299) {
            co_return Ok{};
        }
        if (Clock::now() >= deadline) {
            co_return Err(fmt::format("head not healthy after {}s", whole_seconds(limit)));
        }
        co_await sleep(kHealthPollPeriod);
    }
}

}  // namespace velnor::node::pool::engine
