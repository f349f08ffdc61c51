// Helpers shared by the websocket client's tests: a runtime per test, the
// test server's address, and timed waits.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "ws_test_server.hpp"

namespace velnor::net::ws_test {

template <typename T>
T run(boost::asio::awaitable<T> main) {
    auto built = runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 1});
    if (!built) {
        ADD_FAILURE() << built.error();
        std::abort();
    }
    return built->run_main(std::move(main));
}

inline std::string url_of(const testing::ws_server::Server& server,
                          std::string_view path = "/pool/v1/ws") {
    return "ws://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

inline boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Cancels `token` after `delay`, on a task of its own.
inline boost::asio::awaitable<void> cancel_after(runtime::CancellationToken token,
                                                 std::chrono::milliseconds delay) {
    co_await sleep(delay);
    token.cancel();
}

}  // namespace velnor::net::ws_test
