// The update section of the pool context: what the node's self-update is
// doing (UpdateStatus, shown by the status document and reported to the
// hub), the current hub session's outbound queue, the hub's answers to
// update-lease requests, and the signal that asks an updater to check now.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "pool/updates/install.hpp"
#include "protocol/json.hpp"
#include "protocol/to_hub.hpp"
#include "runtime/channel.hpp"
#include "runtime/locked.hpp"
#include "runtime/notify.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool {

// The hub session's outbound queue as other tasks see it.
using HubSender = runtime::ChannelSender<protocol::ToHub>;
using HubReceiver = runtime::ChannelReceiver<protocol::ToHub>;

// What the self-update does. Starts as below whatever kind of node this is,
// and lives only in memory.
struct UpdateStatus {
    bool enabled = false;  // an updater of the node's own runs; never set back
    std::optional<std::filesystem::path> install_root;
    std::optional<std::string> platform;
    std::string running;                      // the running program's version text
    std::optional<std::string> latest;        // newest version seen or reported
    std::optional<std::uint64_t> last_check;  // Unix seconds of the last check or report
    std::string state = "idle";
    std::string mode = "source";  // "source", "headless" or "app"

    bool operator==(const UpdateStatus&) const = default;
};

struct UpdateState {
    explicit UpdateState(std::string running_version);

    // The sender of the current hub session: set by each session after
    // welcome, cleared when it ends, so nothing is queued while no session
    // is joined.
    runtime::Locked<std::optional<HubSender>> hub_sender;
    // The hub's answers to update-lease requests (true: granted). Every
    // answer wakes every waiting turn, also one that repeats the value.
    runtime::WatchSender<bool> lease;
    runtime::Locked<UpdateStatus> status;
    // Asks a running updater to check now; keeps one wake-up while none waits.
    runtime::Notify update_now;
    // A newly built node that the pool run starts after its shutdown (set
    // by the source-build updater, taken once by the run).
    runtime::Locked<std::optional<std::filesystem::path>> pending_build;
};

// Publishes the sender of a session that has just joined (dropping any
// earlier one) / clears it when the session ends.
void set_hub_sender(UpdateState& updates, HubSender sender);
void clear_hub_sender(UpdateState& updates);
// True while a session is joined.
bool has_hub_sender(const UpdateState& updates);
// Queues the message on the current session's channel. False when no session
// is joined (or it has just ended): the message is dropped.
bool send_to_hub(UpdateState& updates, protocol::ToHub message);

// Passes a lease answer to the turns that wait for one (wakes them also for
// an equal value).
void publish_update_lease(UpdateState& updates, bool granted);

// The update_check report of a status: none until a check time is known.
std::optional<protocol::ToHub::UpdateCheck> update_check_report(const UpdateStatus& status);

// Sends the current status to the hub when a check time is known and a
// session is joined; otherwise nothing is sent and nothing kept for later
// (each session gets one report after its welcome).
void report_update_check(UpdateState& updates);

// The updaters' changes of the status; each is reported to the hub after
// the status lock is let go.
void set_state_checking(UpdateState& updates);
void set_state_up_to_date(UpdateState& updates);
void set_state_downloading(UpdateState& updates);
void set_state_waiting_for_turn(UpdateState& updates);
void set_state_restarting(UpdateState& updates);
// `latest` = the version, the check time now.
void set_latest_checked(UpdateState& updates, std::string version);
// Enabled, mode "headless", the install's root and platform.
void set_headless_install(UpdateState& updates, const Install& install);
// State "error: {text}".
void set_state_error(UpdateState& updates, std::string_view error);
void enable_updates(UpdateState& updates);
void set_update_mode(UpdateState& updates, std::string mode);
// `latest` replaced when one is given, the check time now, the state.
void set_update_state(UpdateState& updates, std::optional<std::string> latest, std::string state);

// The tray app's own update state: mode "app", `latest` replaced (none
// clears it), the check time now, the state; then reported.
void record_app_report(UpdateState& updates, std::optional<std::string> latest, std::string state);

// Whether the node runs an updater of its own (POST /control/update wakes it).
bool updates_enabled(const UpdateState& updates);

inline constexpr std::string_view install_root_not_utf8 = "path contains invalid UTF-8 characters";

// The status as the status document shows it: eight members in byte order
// of their keys, absent ones as null. Fails only for an install root that is
// not UTF-8.
Result<json::Value, std::string> update_status_json(const UpdateStatus& status);

}  // namespace velnor::node::pool
