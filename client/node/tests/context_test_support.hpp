// A PoolContext over a temporary state folder, with the three watch channels
// held by the test so it can move the settings, power and memory signals.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "pool/node/context.hpp"
#include "protocol/identity.hpp"
#include "runtime/notify.hpp"
#include "runtime/watch.hpp"

namespace velnor::testing {

inline constexpr std::uint64_t kGiB = 1ull << 30;

inline protocol::Machine cuda_machine(std::uint64_t vram, std::uint64_t ram = 64 * kGiB) {
    protocol::Machine m;
    m.total_ram_bytes = ram;
    m.accelerator.value = protocol::Accelerator::Cuda{vram};
    return m;
}

inline node::pool::Settings lending_settings() {
    node::pool::Settings s;
    s.lending = true;
    s.memory_fraction = 0.5f;
    s.pause_on_battery = true;
    s.pause_on_low_power = false;
    s.ram_fraction = 0.5f;
    return s;
}

// The start of a test node's context: lending settings, a machine with 8 GiB
// of CUDA memory, 32 GiB of free memory, no wallet, channels nobody else
// holds. A test changes the members its case is about before it makes the
// context (make_pool_context).
inline node::pool::PoolContextInit test_context_init(std::filesystem::path state_dir,
                                                     std::string name = "test-node",
                                                     std::string hub_url = "http://127.0.0.1:9") {
    std::filesystem::create_directories(state_dir);
    return node::pool::PoolContextInit{
        .machine = cuda_machine(8 * kGiB),
        .name = std::move(name),
        .hub_url = std::move(hub_url),
        .state_dir = std::move(state_dir),
        .identity = protocol::generate_signing_key(),
        .settings = runtime::make_watch(lending_settings()).first,
        .power = runtime::make_watch(node::pool::PowerState{}).first,
        .memory_pressure = runtime::make_watch(false).first,
        .shutdown = runtime::CancellationToken{},
        .wallet = std::nullopt,
        .start_free_ram = 32 * kGiB,
    };
}

struct ContextFixture {
    TempDir dir;
    std::shared_ptr<node::pool::PoolContext> ctx;

    explicit ContextFixture(
        node::pool::Settings settings = lending_settings(),
        protocol::Machine machine = cuda_machine(8 * kGiB),
        std::uint64_t start_free_ram = 32 * kGiB,
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now()) {
        // Trailing slashes: the context removes them.
        auto init = test_context_init(dir.path, "test-node", "http://127.0.0.1:9//");
        init.machine = std::move(machine);
        init.settings = runtime::make_watch(settings).first;
        init.start_free_ram = start_free_ram;
        init.started = started;
        ctx = node::pool::make_pool_context(std::move(init));
    }

    // Through the local API's own path (which also saves the file).
    void set_settings(const node::pool::Settings& s) {
        node::pool::SettingsChange change{s.lending,          s.memory_fraction,
                                          s.pause_on_battery, s.pause_on_low_power,
                                          s.ram_fraction,     s.disk_pct};
        auto applied = node::pool::apply_settings_change(ctx->settings, change);
        EXPECT_TRUE(applied);
    }
    void set_power(bool on_battery, bool low_power) {
        ctx->power.send(node::pool::PowerState{on_battery, low_power});
    }
    void set_memory_pressure(bool pressure) { ctx->memory_pressure.send(pressure); }
};

// Whether the notification holds a permit now (consumes it), waiting at
// most `limit`.
inline boost::asio::awaitable<bool> notified_within(runtime::Notify n,
                                                    std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto which = co_await (n.notified() || timer.async_wait(boost::asio::use_awaitable));
    co_return which.index() == 0;
}

}  // namespace velnor::testing
