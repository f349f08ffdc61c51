// The one assignment a node runs: applying `assign` orders, the task that
// turns an assignment into a running role, stopping it, parking it between
// hub sessions and taking it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/session/session_context.hpp"
#include "protocol/assignment.hpp"
#include "protocol/to_hub.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool {

inline constexpr std::string_view kSessionLogTarget = "velnor_node::pool::session";

// What one hub session holds of the assignment.
struct AssignmentSession {
    std::optional<RunningAssignment> current;
    std::vector<runtime::TaskHandle> stopping;  // cancelled, not yet awaited
    std::optional<EventSender> events;          // set at welcome
};

// Keeps, moves the head of, or replaces the current assignment.
void apply_assignment(const boost::asio::any_io_executor& executor,
                      const std::shared_ptr<SessionContext>& sctx, AssignmentSession& session,
                      protocol::Assignment next);

// Records A in EngineStatus and starts its task, which first awaits every
// handle of `stopping`.
RunningAssignment begin_assignment(const boost::asio::any_io_executor& executor,
                                   const std::shared_ptr<SessionContext>& sctx,
                                   protocol::Assignment assignment,
                                   std::vector<runtime::TaskHandle> stopping, EventSender events);

// A worker's head moved (same assignment otherwise): remembers the new head
// and, when the direct-link gate stands for this generation, points it at
// the new head.
void move_worker_head(SessionContext& sctx, const protocol::Assignment& assignment);

// Points the direct-link gate at the head named by `head_peer` (its endpoint
// address text) for `generation`, with the worker's seeding context of that
// generation; closes the gate when there is no head or its address does not
// read.
void gate_for_head(SessionContext& sctx, p2p::P2pNode& direct, std::uint64_t generation,
                   const std::optional<std::string>& head_peer);

// Ends the current assignment (a release, lending no longer active).
void stop_current(SessionContext& sctx, AssignmentSession& session);

// Parks the assignment for the next session; the park's id.
std::uint64_t park_role(SessionContext& sctx, RunningAssignment running);

// The parked role as the next hello reports it.
std::optional<protocol::RunningRole> running_for_hello(const SessionContext& sctx);

// How long a parked role waits for a session to take it back.
inline constexpr std::chrono::seconds kParkedRoleLimit{315'360'000};

// Stops the role parked with `id` unless a later session took it back or a
// later park replaced it.
boost::asio::awaitable<void> engine_session_watchdog(std::shared_ptr<SessionContext> sctx,
                                                     std::uint64_t id, std::uint64_t generation,
                                                     std::chrono::steady_clock::duration limit);

// Sends `disk_short` (the current shortage and the store's disk summary)
// through the current session's sender; nothing without a session. The
// summary reads the models folder: a short walk over a few entries.
void report_disk_short(SessionContext& sctx);

}  // namespace velnor::node::pool
