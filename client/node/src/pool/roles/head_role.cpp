// The head role: the whole model on disk, one RPC endpoint per worker
// (its engine directly on a private network with the direct transport,
// else a loopback forwarder carrying each connection over a link), a fresh
// API key, then llama-server until its health route answers.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pool/dispatch/forwarder.hpp"
#include "pool/engine/files.hpp"
#include "pool/engine/process.hpp"
#include "pool/engine/readiness.hpp"
#include "pool/models/ensure.hpp"
#include "pool/models/fetch_error.hpp"
#include "pool/models/shortage.hpp"
#include "pool/models/store.hpp"
#include "pool/p2p/p2p_node.hpp"
#include "pool/roles/role_parts.hpp"
#include "pool/roles/start_plan.hpp"
#include "pool/session/assignment_state.hpp"
#include "protocol/identity.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

namespace velnor::node::pool::roles {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

// The links' completed waits, added up.
std::uint64_t total_waits(const stream::LinkList& links) {
    // Each counter is loaded on its own, so the sum is no snapshot across the links. That is
    // enough here, since the sum is compared only with an earlier one to see whether something
    // moved. No links give 0.
    std::uint64_t sum = 0;
    for (const auto& [node_id, meter] : links)
        sum += meter->waits.load();
    return sum;
}

// The forwarders started so far, each stopped; the links they carried
// already go on until they end.
void abort_forwarders(const std::vector<RoleForwarder>& forwarders) {
    // An empty list is fine, so the failure paths of start_head_role call this without asking
    // whether a forwarder was started yet.
    for (const RoleForwarder& f : forwarders)
        f.task.abort();
}

// A listener on 127.0.0.1 with a port of the system's choice.
Result<tcp::acceptor, std::string> bind_forwarder_listener(const asio::any_io_executor& ex) {
    boost::system::error_code ec;
    tcp::resolver resolver(ex);
    // With numeric_host the text is parsed as an address and no name lookup takes place. Port "0"
    // is what makes the system pick a free port at bind.
    const auto found = resolver.resolve("127.0.0.1", "0", tcp::resolver::numeric_host, ec);
    if (ec)
        return Err(fmt::format("RPC forwarder: {}", ec.message()));
    std::string last = "could not resolve to any address";
    for (const auto& entry : found) {
        tcp::acceptor listener(ex);
        // Each call returns the error code, so "!" means it succeeded, and the chain stops at the
        // first failure with ec still holding its reason. A listener that fails here is closed
        // when it leaves the loop body.
        if (!listener.open(entry.endpoint().protocol(), ec) &&
            !listener.bind(entry.endpoint(), ec) &&
            !listener.listen(asio::socket_base::max_listen_connections, ec))
            return listener;
        last = ec.message();
    }
    // The initial text of `last` gets here only when the resolver returned no entries; otherwise
    // it is the error of the last entry tried.
    return Err(fmt::format("RPC forwarder: {}", last));
}

// The result is dropped on purpose: too little room does not end the start here, the fetch that
// follows decides. The flag `true` allows other models to be removed to make the room. The job
// holds its own copies of the store pointer and the model, so it does not depend on this
// coroutine's frame.
boost::asio::awaitable<void> make_room_for_head(std::shared_ptr<models::ModelStore> store,
                                                protocol::ModelSpec model) {
    auto job = [store, model] { (void)models::make_room_for_model(*store, model, true); };
    co_await runtime::run_blocking(job);
}

// `keep` is the id of the model that must survive. As above the result is dropped, so a removal
// that fails does not stop a head whose own model is already on disk.
boost::asio::awaitable<void> remove_unused(std::shared_ptr<models::ModelStore> store,
                                           std::string keep) {
    auto job = [store, keep] { (void)models::remove_unused_models(*store, keep); };
    co_await runtime::run_blocking(job);
}

// The engine's health, while Starting is repeated as long as the links
// carry traffic.
boost::asio::awaitable<Status<std::string>> wait_head_healthy(
    const engine::EngineHandle& handle, std::string base_url, stream::LinkList links,
    EventSender events, std::uint64_t generation, std::chrono::nanoseconds interval) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Neither coroutine runs yet: an awaitable starts only when it is awaited, so both begin
    // together in the race below. `handle` is held by reference and must outlive this wait, which
    // the caller ensures by keeping it in its own frame.
    auto health = engine::wait_engine_health(handle, std::move(base_url), kReadinessLimit);
    auto starting =
        repeat_starting_while_links_busy(std::move(links), std::move(events), generation, interval);
    auto either = std::move(health) || std::move(starting);
    auto first = co_await std::move(either);
    // The repeating side loops without end, so the race can be won only by the health wait and
    // alternative 0 is the one present. If the repeating side ever returned normally, this get
    // could throw.
    co_return std::move(std::get<0>(first));
}

}  // namespace

boost::asio::awaitable<void> repeat_starting_while_links_busy(stream::LinkList links,
                                                              EventSender events,
                                                              std::uint64_t generation,
                                                              NextTick next_tick) {
    // Taken before the first tick, so that waits completed earlier do not count as new traffic.
    std::uint64_t baseline = total_waits(links);
    for (;;) {
        co_await next_tick();
        const std::uint64_t now = total_waits(links);
        // For example, with a baseline of 5, a tick that reads 5 sends nothing, the next one that
        // reads 8 sends Starting and makes 8 the baseline, and another 8 is silent again. Links
        // that stall therefore stop the repeats.
        if (now != baseline) {
            baseline = now;
            send_engine_state(events, generation, {protocol::EngineState::Starting{}});
        }
    }
}

boost::asio::awaitable<void> repeat_starting_while_links_busy(stream::LinkList links,
                                                              EventSender events,
                                                              std::uint64_t generation,
                                                              std::chrono::nanoseconds interval) {
    // Timer and deadline sit behind shared pointers because NextTick is a std::function, which
    // needs a copyable callable, and a steady_timer can only be moved. Copies of the callable then
    // share one schedule.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto next =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // A coroutine lambda reads its captures from the closure object, not from its own frame. The
    // closure must therefore outlive each wait; it does, as it is moved into the other overload's
    // parameter, which lives as long as that loop.
    NextTick tick = [timer, next, interval]() -> asio::awaitable<void> {
        *next += interval;
        // The deadline moves on from the previous deadline, not from the present time, so late
        // wakeups do not add up. With an interval of 10 s the ticks fall at 10, 20 and 30 s even
        // if the first was handled at 10.2 s. A deadline already past completes at once.
        timer->expires_at(*next);
        co_await timer->async_wait(asio::use_awaitable);
    };
    co_await repeat_starting_while_links_busy(std::move(links), std::move(events), generation,
                                              std::move(tick));
}

// The assignment is taken by value, so the references into `s` below stay valid across the
// suspensions. Failures before the forwarder loop can simply return; from the loop on, each
// failure path must also abort the forwarders started so far.
boost::asio::awaitable<RoleOutcome> start_head_role(RoleStart s) {
    SessionContext& sctx = *s.sctx;
    // The assignment must carry a head role: std::get throws for another alternative.
    const auto& head = std::get<protocol::Role::Head>(s.assignment.role.value);
    const protocol::ModelSpec& model = s.assignment.model;

    // A head takes no direct RPC links.
    if (sctx.direct)
        p2p::set_direct_gate(*sctx.direct, std::nullopt);
    // Checked before the disk is touched, so a head that does not fit the budget neither removes
    // other models nor starts a download.
    if (auto fits = protocol::check_head_budget(head, model, s.budget); !fits)
        co_return Err(std::move(fits.error()));
    if (!sctx.store)
        co_return Err(std::string("the model store is not open"));

    co_await make_room_for_head(sctx.store, model);
    report_disk_short(sctx);
    models::ProgressReporter progress = downloading_reporter(s.events, s.generation);
    auto ensure = models::ensure_model_for_role(sctx.store, model, std::move(progress));
    // Two layers come back: the outer one is empty when the cancellation won, the inner one holds
    // the path or the fetch error. They are kept apart because the session reports a cancelled
    // start as stopped, not failed.
    auto fetched = co_await runtime::with_cancel(s.cancel, std::move(ensure));
    if (!fetched)
        co_return cancelled_outcome();
    if (!*fetched)
        co_return Err(models::display(fetched->error()));
    const fs::path model_path = std::move(**fetched);
    // Runs only once the model is on disk; a failed or cancelled fetch returns before this
    // cleanup.
    co_await remove_unused(sctx.store, model.id);
    report_disk_short(sctx);

    send_engine_state(s.events, s.generation, {protocol::EngineState::Starting{}});

    auto planned = plan_head_start({
        .head = head,
        .model = model,
        .generation = s.generation,
        .model_path = model_path,
        .transport = sctx.transport,
        .direct_links = sctx.direct != nullptr,
        .device = s.device,
        .head_port = sctx.head_port,
        .state_dir = sctx.ctx->state_dir,
        .logs_dir = s.logs_dir,
        .program = sctx.engines->llama_server,
    });
    if (!planned)
        co_return Err(std::move(planned.error()));
    const HeadStartPlan& plan = *planned;

    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::uint16_t> forwarder_ports;
    std::vector<RoleForwarder> forwarders;
    stream::LinkList links;
    for (const WorkerReach& reach : plan.workers) {
        // Workers reached without a forwarder are skipped, so forwarder_ports has one entry per
        // forwarded worker, in plan order, not one per worker. With workers direct, forwarded,
        // forwarded it holds two ports, the first belonging to the second worker.
        // head_engine_spawn receives the list next to the plan, so this order must be kept.
        const auto* forwarded = std::get_if<ForwardedRpc>(&reach);
        if (forwarded == nullptr)
            continue;
        std::optional<dispatch::DirectTarget> target;
        if (forwarded->direct_target)
            target = dispatch::DirectTarget{sctx.direct, *forwarded->direct_target};
        // The same meter goes to the link list and to the forwarder, so the traffic counted there
        // is what the Starting repeats look at.
        auto meter = stream::new_link_stats();
        links.emplace_back(forwarded->node_id, meter);
        auto listener = bind_forwarder_listener(executor);
        if (!listener) {
            abort_forwarders(forwarders);
            co_return Err(std::move(listener.error()));
        }
        // Read before the listener is moved away. It is already listening, so connections that
        // arrive before the forwarder task first runs wait in the backlog.
        const std::uint16_t port = listener->local_endpoint().port();
        auto forward = dispatch::rpc_forwarder(std::move(*listener), forwarded->node_id,
                                               hub_access(sctx.ctx), std::move(target), meter,
                                               s.generation, protocol::LinkPurpose::rpc);
        runtime::TaskHandle task =
            runtime::spawn_task(executor, std::move(forward), "rpc forwarder");
        forwarder_ports.push_back(port);
        forwarders.push_back(RoleForwarder{fmt::format("127.0.0.1:{}", port), std::move(task)});
    }

    std::string key = protocol::random_hex32();
    // The file is written before the engine is spawned, and on a blocking runner since it is disk
    // work. The lambda copies the key because the engine record needs the same text later.
    auto write_key = [key_path = plan.key_path, key] {
        return engine::write_line_file(key_path, key);
    };
    auto written = co_await runtime::run_blocking(write_key);
    if (!written) {
        abort_forwarders(forwarders);
        co_return Err(platform::display(written.error()));
    }

    auto spawned = co_await engine::spawn_engine(head_engine_spawn(plan, forwarder_ports));
    if (!spawned) {
        abort_forwarders(forwarders);
        co_return Err(std::move(spawned.error()));
    }
    engine::EngineHandle handle = std::move(*spawned);

    const std::string& base_url = plan.base_url;
    // `links` is passed as a copy, since the engine record takes the list itself once the engine
    // is healthy. The wait has practically no time limit of its own, so cancellation is what ends
    // a load that never finishes.
    auto healthy = wait_head_healthy(handle, base_url, links, s.events, s.generation,
                                     sctx.role_times.head_starting_interval);
    auto ready = co_await runtime::with_cancel(s.cancel, std::move(healthy));
    if (!ready) {
        // The stop is awaited, so the engine has been dealt with before the cancelled outcome is
        // reported, and its forwarders are aborted only after that.
        co_await engine::stop_engine(std::move(handle));
        abort_forwarders(forwarders);
        co_return cancelled_outcome();
    }
    if (!*ready) {
        abort_forwarders(forwarders);
        co_return Err(std::move(ready->error()));  // the handle goes, and stops the engine
    }

    // Built only after the health route has answered, so a start that failed or was cancelled
    // leaves no record behind.
    auto engine_record = std::make_shared<HeadEngine>();
    engine_record->base_url = base_url;
    engine_record->engine_key = std::move(key);
    engine_record->client = sctx.ctx->engine_http;
    engine_record->answer_limit = sctx.ctx->answer_limits.answer;
    engine_record->whole_answer_limit = sctx.ctx->answer_limits.whole_answer;
    engine_record->generation = s.generation;
    engine_record->links = std::move(links);
    // Ownership of the engine and the forwarder tasks passes to the running role here; nothing in
    // this function stops them any more.
    co_return RunningRole{std::move(handle), std::move(forwarders), std::move(engine_record), {}};
}

}  // namespace velnor::node::pool::roles
