// The worker side of the link benchmarks: a node's hub session on the test
// hub that takes the test worker assignment (generation 7) with a role that
// only waits, so that each link the hub relays to it for that generation is
// spliced to the RPC server on `rpc_port` (with no seeding context).
#pragma once

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "fixtures/test_hub_key.hpp"
#include "pool/roles/start_role.hpp"
#include "pool/session/session.hpp"
#include "pool/session/session_context.hpp"
#include "pool_fixtures.hpp"
#include "runtime/runtime.hpp"
#include "test_hub_client.hpp"

namespace velnor::testing {

inline boost::asio::awaitable<Result<node::pool::RunningRole, std::string>> hold_role(
    runtime::CancellationToken cancel) {
    co_await cancel.wait();
    co_return Err(std::string("stopped"));
}

// Starts the worker's session loop on `rt` until `shutdown`; false (and why,
// on standard error) when it did not join the hub or take its assignment
// within 10 s.
inline bool start_bench_worker(runtime::Runtime& rt, TestHub& hub,
                               std::shared_ptr<node::pool::PoolContext> ctx, std::uint16_t rpc_port,
                               runtime::CancellationToken shutdown) {
    using namespace node::pool;
    using namespace std::chrono_literals;
    SessionContextInit init;
    init.roles = roles::engine_role_runtime();
    init.ctx = ctx;
    init.rpc_port = rpc_port;
    init.roles.start = [](std::shared_ptr<SessionContext>, protocol::Assignment,
                          runtime::CancellationToken cancel, EventSender,
                          std::uint64_t) { return hold_role(std::move(cancel)); };
    auto worker = make_session_context(std::move(init));
    SessionOptions options{.hub_order_key = std::string(kTestHubKeyHex)};
    rt.spawn(run_session_loop(worker, std::move(shutdown), std::move(options)), "session loop");
    if (!hub.wait_received("hello", 10s) ||
        !hub.command("assign " + std::string(kWorkerAssignment))) {
        std::cerr << "the worker did not join the test hub\n";
        return false;
    }
    const auto joined = std::chrono::steady_clock::now();
    while (ctx->engine.get().generation != 7u) {
        if (std::chrono::steady_clock::now() - joined > 10s) {
            std::cerr << "the worker did not take its assignment\n";
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace velnor::testing
