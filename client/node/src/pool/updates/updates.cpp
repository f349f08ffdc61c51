/*
 * Holds the update status, the sender of the current hub session and the watch for lease answers,
 * and keeps the hub informed of the status. The setters change the status under its lock and, once
 * that is released, send a report built from a fresh read. Without a session the report is
 * dropped, while the status keeps the new values.
 */
#include "pool/updates/updates.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unix_time.hpp"

namespace velnor::node::pool {

// The watch starts at false, which is no refusal: ask_for_lease waits for a change and does not
// take the starting value for an answer.
UpdateState::UpdateState(std::string running_version)
    : lease(runtime::make_watch<bool>(false).first) {
    status.write([&](UpdateStatus& s) { s.running = std::move(running_version); });
}

void set_hub_sender(UpdateState& updates, HubSender sender) {
    updates.hub_sender.set(std::move(sender));
}

void clear_hub_sender(UpdateState& updates) {
    updates.hub_sender.set(std::nullopt);
}

bool has_hub_sender(const UpdateState& updates) {
    return updates.hub_sender.read(
        [](const std::optional<HubSender>& sender) { return sender.has_value(); });
}

bool send_to_hub(UpdateState& updates, protocol::ToHub message) {
    // Sent under the sender's lock, so set_hub_sender and clear_hub_sender cannot swap the sender
    // in the middle of a send. False means there was no session or the send itself failed.
    return updates.hub_sender.write([&message](std::optional<HubSender>& sender) {
        return sender && sender->send(std::move(message));
    });
}

void publish_update_lease(UpdateState& updates, bool granted) {
    updates.lease.send(granted);
}

// Nothing is reported while last_check is empty: in a first check "checking" changes the status
// but is not sent, and the first report follows set_latest_checked.
std::optional<protocol::ToHub::UpdateCheck> update_check_report(const UpdateStatus& status) {
    if (!status.last_check)
        return std::nullopt;
    return protocol::ToHub::UpdateCheck{status.mode, status.latest, *status.last_check,
                                        status.state};
}

void report_update_check(UpdateState& updates) {
    // The status lock is let go before the sender's is taken: never both.
    auto report =
        updates.status.read([](const UpdateStatus& status) { return update_check_report(status); });
    if (report)
        (void)send_to_hub(updates, protocol::ToHub{std::move(*report)});
}

namespace {

// The report reads the status again after the change, so when two changes come close together it
// may carry both.
template <class Change>
void change_status(UpdateState& updates, Change change) {
    updates.status.write(change);
    report_update_check(updates);
}

void set_state_text(UpdateState& updates, std::string state) {
    change_status(updates, [&](UpdateStatus& s) { s.state = std::move(state); });
}

}  // namespace

void set_state_checking(UpdateState& updates) {
    set_state_text(updates, "checking");
}

void set_state_up_to_date(UpdateState& updates) {
    set_state_text(updates, "up_to_date");
}

void set_state_downloading(UpdateState& updates) {
    set_state_text(updates, "downloading");
}

void set_state_waiting_for_turn(UpdateState& updates) {
    set_state_text(updates, "waiting_for_turn");
}

void set_state_restarting(UpdateState& updates) {
    set_state_text(updates, "restarting");
}

void set_latest_checked(UpdateState& updates, std::string version) {
    // Version and time change under one lock, so a report cannot pair the new version with the old
    // time. The state is left alone: in the update loop it is still "checking" here.
    change_status(updates, [&](UpdateStatus& s) {
        s.latest = std::move(version);
        s.last_check = unix_now();
    });
}

void set_headless_install(UpdateState& updates, const Install& install) {
    change_status(updates, [&](UpdateStatus& s) {
        s.enabled = true;
        s.mode = "headless";
        s.install_root = install.root;
        s.platform = install.platform;
    });
}

void set_state_error(UpdateState& updates, std::string_view error) {
    set_state_text(updates, fmt::format("error: {}", error));
}

void enable_updates(UpdateState& updates) {
    change_status(updates, [](UpdateStatus& s) { s.enabled = true; });
}

void set_update_mode(UpdateState& updates, std::string mode) {
    change_status(updates, [&](UpdateStatus& s) { s.mode = std::move(mode); });
}

void set_update_state(UpdateState& updates, std::optional<std::string> latest, std::string state) {
    change_status(updates, [&](UpdateStatus& s) {
        // An absent version keeps the one known before: with "0.1.39" stored, an empty `latest`
        // changes just the time and the state. record_app_report differs and clears it.
        if (latest)
            s.latest = std::move(latest);
        s.last_check = unix_now();
        s.state = std::move(state);
    });
}

void record_app_report(UpdateState& updates, std::optional<std::string> latest, std::string state) {
    // Mode, version, time and state are replaced together, so a report cannot mix the app's values
    // with older ones; `enabled`, the install root and the platform stay as they were.
    updates.status.write([&](UpdateStatus& s) {
        s.mode = "app";
        s.latest = std::move(latest);
        s.last_check = unix_now();
        s.state = std::move(state);
    });
    report_update_check(updates);
}

bool updates_enabled(const UpdateState& updates) {
    return updates.status.read([](const UpdateStatus& s) { return s.enabled; });
}

Result<json::Value, std::string> update_status_json(const UpdateStatus& status) {
    json::Value root = json::Value::object();
    root.set("enabled", status.enabled);
    if (status.install_root) {
        std::string root_text = status.install_root->string();
        // A path on Unix may hold bytes that are not valid UTF-8, which JSON text cannot carry;
        // the whole status then fails rather than showing an altered path.
        if (!text::is_valid_utf8(root_text))
            return Err(std::string(install_root_not_utf8));
        root.set("install_root", std::move(root_text));
    } else {
        root.set("install_root", nullptr);
    }
    // Values not known yet are still set, so a successful result has the same eight keys whatever
    // the state.
    root.set("last_check", status.last_check ? json::Value(*status.last_check) : json::Value());
    root.set("latest", status.latest ? json::Value(*status.latest) : json::Value());
    root.set("mode", status.mode);
    root.set("platform", status.platform ? json::Value(*status.platform) : json::Value());
    root.set("running", status.running);
    root.set("state", status.state);
    return root;
}

}  // namespace velnor::node::pool
