/*
 * Runs the engine role that an assignment asks for, from its start to its end or its parking
 * between hub sessions. apply_assignment keeps the current role, points it at another head, or
 * cancels it and begins a new one, whose task first waits for the cancelled tasks. That task
 * starts the role, reports its states as events tagged with generation and id, and then waits for
 * an engine exit, a silent head or a cancel. A parked role lies in the engine slot, where the
 * watchdog stops it after a time limit unless the slot's count has moved on.
 */
#include "pool/session/assignment_state.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "pool/models/report.hpp"
#include "pool/models/shortage.hpp"
#include "pool/node/lending_state.hpp"
#include "pool/p2p/p2p_node.hpp"
#include "pool/p2p/peer_addr.hpp"
#include "pool/session/metrics.hpp"
#include "runtime/boundary.hpp"
#include "runtime/race.hpp"

namespace velnor::node::pool {

namespace {

// An assignment's id: never 0, never reused within the run. Parks draw from
// the same count, which only makes a parked role's watchdog see "a later
// park" sooner: no role is parked while a session starts assignments.
std::uint64_t next_assignment_id(SessionContext& sctx) {
    return sctx.slot.write([](EngineSlot& slot) { return ++slot.next_id; });
}

void send_event(const EventSender& events, std::uint64_t generation, std::uint64_t id,
                protocol::EngineState state) {
    events.send(RoleEvent{RoleEvent::Engine{generation, std::move(state), id}});
}

// Sends nothing while the status holds no state, which is how begin_assignment leaves it.
void resend_current_state(SessionContext& sctx, const RunningAssignment& running,
                          const EventSender& events) {
    auto state = sctx.ctx->engine.read([](const EngineStatus& s) { return s.state; });
    if (state)
        send_event(events, running.generation, running.id, std::move(*state));
}

// Joins the tasks one after another, so the whole wait lasts as long as the slowest of them.
boost::asio::awaitable<void> await_all(std::vector<runtime::TaskHandle> handles) {
    for (auto& handle : handles) {
        // join() returns however the task ended; it throws only when this
        // wait itself is cancelled (the caller is being stopped).
        auto joining = handle.join();
        co_await runtime::caught_at_boundary(kSessionLogTarget, "waiting for a task",
                                             std::move(joining));
    }
}

// Ends a standing role's side tasks (its forwarders, the metrics poller) when
// the role is dropped, also when the task ends another way than the usual.
struct RoleTasksGuard {
    // References to the task's own locals: the guard is declared after both, so it is destroyed
    // before them, and it sees a poller that is assigned later.
    std::optional<RunningRole>& role;
    std::optional<runtime::TaskHandle>& poller;

    RoleTasksGuard(std::optional<RunningRole>& r, std::optional<runtime::TaskHandle>& p)
        : role(r), poller(p) {}
    RoleTasksGuard(const RoleTasksGuard&) = delete;
    RoleTasksGuard& operator=(const RoleTasksGuard&) = delete;
    ~RoleTasksGuard() { end_role(); }

    // Drops the role (its engine handle too), then aborts its tasks.
    void end_role() {
        // This may run twice, once by an explicit call and once from the destructor. The second
        // run finds no role and only repeats the poller's abort.
        if (poller)
            poller->abort();
        if (!role)
            return;
        // Moved out first, because the reset destroys the role and the list with it, while the
        // tasks are aborted only after the engine handle is gone.
        std::vector<RoleForwarder> forwarders = std::move(role->forwarders);
        role.reset();
        for (const RoleForwarder& f : forwarders)
            f.task.abort();
    }
};

// The arguments are taken by value because the coroutine outlives the call to begin_assignment
// that creates it. Once Ready is sent, an ordinary ending sends one more event, Failed or Stopped.
boost::asio::awaitable<void> handle_assignment(std::vector<runtime::TaskHandle> stopping,
                                               protocol::Assignment assignment,
                                               runtime::CancellationToken cancel,
                                               EventSender events,
                                               std::shared_ptr<SessionContext> sctx,
                                               std::uint64_t generation, std::uint64_t id) {
    // The replaced tasks stop their engines before they end, so this role starts only after the
    // earlier ones have gone.
    co_await await_all(std::move(stopping));
    // Cancelled while waiting: nothing was started, so no event is sent.
    if (cancel.is_cancelled())
        co_return;
    // A copy of the starter lives in this frame for as long as its coroutine.
    const RoleStarter start_role = sctx->roles.start;
    auto started = co_await start_role(sctx, assignment, cancel, events, generation);
    if (!started) {
        // A start that fails after a cancel is reported as a stop, not as a failure.
        if (cancel.is_cancelled()) {
            send_event(events, generation, id, {protocol::EngineState::Stopped{}});
            co_return;
        }
        LOG_WARN(kSessionLogTarget, "Assignment failed", log::kv("generation", generation),
                 log::kv("detail", started.error()));
        send_event(events, generation, id, {protocol::EngineState::Failed{started.error()}});
        co_return;
    }
    std::optional<RunningRole> role(std::move(*started));
    // Whatever way this task ends, the role's side tasks end with it.
    std::optional<runtime::TaskHandle> poller;
    RoleTasksGuard guard(role, poller);
    // A copy of the pointer, still usable for the comparison below. When it is null, no metrics
    // are polled and no head is published.
    const std::shared_ptr<HeadEngine> head = role->head;
    // Cancelled by the metrics poller when the head engine stopped answering.
    runtime::CancellationToken not_answering;
    if (head) {
        sctx->ctx->head.set(head);
        const auto executor = co_await boost::asio::this_coro::executor;
        const RoleTimes& times = sctx->role_times;
        pool::MetricsPollTimes poll_times{.period = times.metrics_period,
                                          .request_limit = times.metrics_request_limit,
                                          .silence_limit = times.head_silence_limit};
        poller = runtime::spawn_task(
            executor, pool::poll_engine_metrics(head, events, poll_times, not_answering),
            "metrics poller");
    }
    // Sent after the head engine is published, so whoever reacts to Ready can already find it.
    send_event(events, generation, id, {protocol::EngineState::Ready{}});

    // Two nested waits give three endings. `ended` is empty when `cancel` fired, holds an empty
    // value when `not_answering` fired, and holds a text when the engine exited by itself.
    auto exit_or_silence =
        runtime::with_cancel(not_answering, engine::wait_engine_exit(role->engine));
    auto ended = co_await runtime::with_cancel(cancel, std::move(exit_or_silence));

    // Polling ends before the engine is stopped below, so a wanted stop is not watched for
    // silence.
    if (poller)
        poller->abort();
    if (head) {
        // Cleared only if it is still this role's head; one published by another role stays.
        sctx->ctx->head.write([&](std::shared_ptr<HeadEngine>& published) {
            if (published == head)
                published.reset();
        });
    }
    // The engine has already exited, so there is nothing to stop, and its exit text becomes the
    // failure. In each ending the role is dropped before the last event is sent.
    if (ended && *ended) {
        guard.end_role();
        send_event(events, generation, id, {protocol::EngineState::Failed{std::move(**ended)}});
        co_return;
    }
    if (ended) {
        // A hung engine holds every request sent to it: stopped, it lets
        // them fail, and the hub moves the copy elsewhere.
        LOG_WARN(kSessionLogTarget, "Head engine not answering; stopping it",
                 log::kv("generation", generation));
        co_await engine::stop_engine(std::move(role->engine));
        guard.end_role();
        send_event(events, generation, id,
                   {protocol::EngineState::Failed{std::string(pool::head_engine_not_answering)}});
        co_return;
    }
    // Reached only through a cancel, hence Stopped rather than Failed.
    co_await engine::stop_engine(std::move(role->engine));
    guard.end_role();
    send_event(events, generation, id, {protocol::EngineState::Stopped{}});
}

}  // namespace

RunningAssignment begin_assignment(const boost::asio::any_io_executor& executor,
                                   const std::shared_ptr<SessionContext>& sctx,
                                   protocol::Assignment assignment,
                                   std::vector<runtime::TaskHandle> stopping, EventSender events) {
    const std::uint64_t generation = assignment.generation;
    const std::uint64_t id = next_assignment_id(*sctx);
    const bool head = std::holds_alternative<protocol::Role::Head>(assignment.role.value);
    // Written before the task is spawned. Clearing the state keeps an earlier role's state from
    // being taken for this generation's.
    sctx->ctx->engine.write([&](EngineStatus& s) {
        s.generation = generation;
        s.model_id = assignment.model.id;
        s.role = head ? "head" : "worker";
        s.state.reset();
    });
    runtime::CancellationToken cancel;
    // The task and the returned record hold the same cancellation token: cancelling it through the
    // record is how apply_assignment, stop_current and the watchdog end the task.
    auto body = handle_assignment(std::move(stopping), assignment, cancel, std::move(events), sctx,
                                  generation, id);
    runtime::TaskHandle task = runtime::spawn_task(executor, std::move(body), "assignment");
    return RunningAssignment{.assignment = std::move(assignment),
                             .cancel = cancel,
                             .task = std::move(task),
                             .generation = generation,
                             .id = id};
}

void apply_assignment(const boost::asio::any_io_executor& executor,
                      const std::shared_ptr<SessionContext>& sctx, AssignmentSession& session,
                      protocol::Assignment next) {
    // An equal assignment leaves the engine untouched; its state is sent again through the current
    // session's events.
    if (session.current && session.current->assignment == next) {
        LOG_INFO(kSessionLogTarget, "Assignment kept through the reconnect",
                 log::kv("generation", next.generation));
        resend_current_state(*sctx, *session.current, *session.events);
        return;
    }
    if (session.current && protocol::only_head_peer_changed(session.current->assignment, next)) {
        LOG_INFO(kSessionLogTarget, "Head moved; worker share kept",
                 log::kv("generation", next.generation));
        // Stored before the move, which reads the new peer from it, and so that a later repeat of
        // the same assignment compares equal.
        session.current->assignment = std::move(next);
        move_worker_head(*sctx, session.current->assignment);
        resend_current_state(*sctx, *session.current, *session.events);
        return;
    }
    // The old task is only told to stop here, since this function cannot wait. Its handle joins
    // the stopping list, which the new task waits for.
    if (session.current) {
        session.current->cancel.cancel();
        session.stopping.push_back(std::move(session.current->task));
        session.current.reset();
    }
    // The exchange empties the list, so each handle is joined by one task only. Roles ended
    // earlier by stop_current are waited for here too.
    session.current = begin_assignment(executor, sctx, std::move(next),
                                       std::exchange(session.stopping, {}), *session.events);
}

// Does nothing for a role other than worker, which has no head peer to follow.
void move_worker_head(SessionContext& sctx, const protocol::Assignment& assignment) {
    const auto* worker = std::get_if<protocol::Role::Worker>(&assignment.role.value);
    if (!worker)
        return;
    sctx.worker_head.set(WorkerHead{assignment.generation, worker->head_peer});
    // The gate follows the head only while it stands for this generation;
    // the role start sets it for a generation it has not reached yet.
    if (sctx.direct && p2p::direct_gate_is_set(*sctx.direct) == assignment.generation) {
        gate_for_head(sctx, *sctx.direct, assignment.generation, worker->head_peer);
    }
}

// Lets the direct gate follow one head. A missing peer and one that does not parse both leave
// `head_id` empty, which clears the gate instead of leaving it on the previous head.
void gate_for_head(SessionContext& sctx, p2p::P2pNode& direct, std::uint64_t generation,
                   const std::optional<std::string>& head_peer) {
    std::optional<quic::EndpointId> head_id;
    if (head_peer) {
        if (auto addr = p2p::parse_peer_addr(*head_peer))
            head_id = addr->id;
    }
    if (!head_id) {
        p2p::set_direct_gate(direct, std::nullopt);
        return;
    }
    // Stays null unless the seeding slot stands for this generation: a seeder of generation 6 is
    // not handed to a gate for 7.
    std::shared_ptr<const seed::SeedContext> seeder;
    sctx.seeding.read([&](const seed::SeedingSlot& slot) {
        if (slot.seeder && slot.generation == generation)
            seeder = slot.seeder;
    });
    p2p::set_direct_gate(direct,
                         p2p::DirectGate{*head_id, generation, std::move(seeder), sctx.rpc_port});
}

// Returns without waiting for the role to end; the task's handle stays in the stopping list for
// the next begin_assignment.
void stop_current(SessionContext& sctx, AssignmentSession& session) {
    if (!session.current)
        return;
    session.current->cancel.cancel();
    session.stopping.push_back(std::move(session.current->task));
    session.current.reset();
    sctx.ctx->engine.write([](EngineStatus& s) {
        // The reset wipes the connected flag as well, so it is set again: the role ends here, not
        // the hub session.
        s = EngineStatus{};
        s.connected = true;
    });
}

// Returns the number that engine_session_watchdog must be given as `id`. If the count was 7, this
// park gets 8; a second park makes it 9, and the watchdog holding 8 then leaves the role alone.
// The number is separate from the id in `running`, which the role's events keep.
std::uint64_t park_role(SessionContext& sctx, RunningAssignment running) {
    return sctx.slot.write([&](EngineSlot& slot) {
        ++slot.next_id;
        slot.parked = std::move(running);
        return slot.next_id;
    });
}

std::optional<protocol::RunningRole> running_for_hello(const SessionContext& sctx) {
    return sctx.slot.read([&](const EngineSlot& slot) -> std::optional<protocol::RunningRole> {
        if (!slot.parked)
            return std::nullopt;
        const auto& parked = *slot.parked;
        return sctx.ctx->engine.read(
            [&](const EngineStatus& s) -> std::optional<protocol::RunningRole> {
                // The status must belong to the parked role; with another generation or no state,
                // nothing is reported as running.
                if (!s.generation || *s.generation != parked.generation || !s.state)
                    return std::nullopt;
                if (std::holds_alternative<protocol::EngineState::Ready>(s.state->value))
                    return protocol::RunningRole{parked.assignment, true};
                // A role still starting is reported, as not ready, only for a worker. A head in
                // that state counts as not running.
                if (std::holds_alternative<protocol::EngineState::Starting>(s.state->value) &&
                    std::holds_alternative<protocol::Role::Worker>(parked.assignment.role.value))
                    return protocol::RunningRole{parked.assignment, false};
                return std::nullopt;
            });
    });
}

// Stops a role that is still parked after `limit`. It is meant to be started with the number
// park_role returned.
boost::asio::awaitable<void> engine_session_watchdog(std::shared_ptr<SessionContext> sctx,
                                                     std::uint64_t id, std::uint64_t generation,
                                                     std::chrono::steady_clock::duration limit) {
    // Ends early at shutdown: the session's end stops a role then.
    if (!co_await runtime::sleep_for(limit, sctx->ctx->shutdown))
        co_return;
    // Checking the count and taking the role happen in one write, so no other write to the slot
    // falls between them. A role already taken back leaves `parked` empty, and then the result is
    // none even if the count still matches.
    auto taken = sctx->slot.write([&](EngineSlot& slot) -> std::optional<RunningAssignment> {
        if (slot.next_id != id)
            return std::nullopt;
        return std::exchange(slot.parked, std::nullopt);
    });
    if (!taken)
        co_return;
    LOG_INFO(kSessionLogTarget, "No hub session came back for this engine; stopping it",
             log::kv("generation", generation));
    // The cancel makes the role's own task stop the engine; the join waits until that is done.
    taken->cancel.cancel();
    auto joining = taken->task.join();
    co_await runtime::caught_at_boundary(kSessionLogTarget, "waiting for the parked role",
                                         std::move(joining));
    // Reset after the join, when the task can no longer report a state. Unlike stop_current, it
    // leaves the connected flag at its default, since no session came back.
    sctx->ctx->engine.set(EngineStatus{});
}

void report_disk_short(SessionContext& sctx) {
    // Checked first, so the disk is not read for a report nobody would receive.
    if (!has_hub_sender(sctx.ctx->updates))
        return;
    protocol::ToHub::DiskShort report;
    // Without a store the report still goes out, with its fields at their defaults.
    if (sctx.store) {
        report.short_ = models::read_disk_shortage(*sctx.store);
        report.disk = models::models_disk_usage(*sctx.store);
    }
    send_to_hub(sctx.ctx->updates, protocol::ToHub{std::move(report)});
}

}  // namespace velnor::node::pool
