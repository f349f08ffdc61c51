// What the worker and head starts share once the common checks have passed:
// the assignment with the catalog's files, the session, the device and the
// budget, and the small steps both use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/session/session_context.hpp"
#include "pool/stream/link_stats.hpp"
#include "protocol/assignment.hpp"
#include "protocol/engine_state.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool::roles {

// The outcome of a role start while its `cancel` has fired: the session
// reports the role stopped, not failed.
inline constexpr std::string_view kRoleStartCancelled = "the role start was cancelled";

// How long the readiness waits may take: in practice without end; the
// role's cancellation ends them.
inline constexpr std::chrono::seconds kReadinessLimit{315'360'000};

struct RoleStart {
    std::shared_ptr<SessionContext> sctx;
    // A copy whose model carries the catalog's file list.
    protocol::Assignment assignment;
    runtime::CancellationToken cancel;
    EventSender events;
    std::uint64_t generation = 0;
    std::string device;  // the engine device name, e.g. "CUDA0"
    std::uint64_t budget = 0;
    std::filesystem::path logs_dir;
};

using RoleOutcome = Result<RunningRole, std::string>;

inline void send_engine_state(const EventSender& events, std::uint64_t generation,
                              protocol::EngineState state) {
    events.send(RoleEvent{RoleEvent::Engine{generation, std::move(state), 0}});
}

// The model fetches' progress as Downloading events of the generation.
inline auto downloading_reporter(EventSender events, std::uint64_t generation) {
    return [events = std::move(events), generation](std::uint64_t done, std::uint64_t total) {
        send_engine_state(events, generation,
                          protocol::EngineState{protocol::EngineState::Downloading{done, total}});
    };
}

inline RoleOutcome cancelled_outcome() {
    return Err(std::string(kRoleStartCancelled));
}

// "host:port", the host in square brackets when it is an IPv6 address not
// already bracketed.
std::string host_port_text(std::string_view host, std::uint16_t port);

// While a head engine loads: at each tick, Starting is sent again when the
// links' completed waits have grown since the last look (the hub sees a head
// that still loads while its workers are busy). The links are read once
// before the first tick. Never ends by itself.
using NextTick = std::function<boost::asio::awaitable<void>()>;
boost::asio::awaitable<void> repeat_starting_while_links_busy(stream::LinkList links,
                                                              EventSender events,
                                                              std::uint64_t generation,
                                                              NextTick next_tick);

// The same with a tick every `interval` of the steady clock.
boost::asio::awaitable<void> repeat_starting_while_links_busy(stream::LinkList links,
                                                              EventSender events,
                                                              std::uint64_t generation,
                                                              std::chrono::nanoseconds interval);

boost::asio::awaitable<RoleOutcome> start_worker_role(RoleStart start);
boost::asio::awaitable<RoleOutcome> start_head_role(RoleStart start);

}  // namespace velnor::node::pool::roles
