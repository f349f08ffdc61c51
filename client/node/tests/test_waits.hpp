// Waiting from a test's own thread: until a condition holds, or for one step
// run as a task on the runtime.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace velnor::testing {

// Polls `done` until it holds; false when `limit` passed first.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs `task` on the runtime and gives its value. A step that has not ended
// within `limit` fails the test and aborts: its task still uses the test's
// objects, so the test cannot go on safely.
template <typename T>
T wait_on(runtime::Runtime& rt, boost::asio::awaitable<T> task,
          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    rt.spawn(
        [](boost::asio::awaitable<T> t,
           std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
            p->set_value(co_await std::move(t));
        }(std::move(task), promise),
        "test step");
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the step did not finish in time";
        std::abort();
    }
    return future.get();
}

}  // namespace velnor::testing
