/*
 * Carries out the control routes on the node state that NodeControls shares. Handlers with a body
 * return its refusal before they touch any state, then act and answer with a small JSON object.
 * Saving settings and storing a wallet run as blocking jobs that the coroutine awaits. Shutdown
 * and the update check only give a signal and answer at once, while the update turn keeps its
 * caller waiting until the turn is granted or the wait fails.
 */
#include "pool/local_api/control.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "pool/local_api/body_reader.hpp"
#include "pool/local_api/control_bodies.hpp"
#include "pool/local_api/errors.hpp"
#include "pool/local_api/server.hpp"
#include "pool/node/lending_state.hpp"
#include "pool/node/settings.hpp"
#include "pool/node/wallet.hpp"
#include "pool/updates/update_turn.hpp"
#include "pool/updates/updates.hpp"
#include "protocol/lending.hpp"
#include "protocol/manifest.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool::local_api {

namespace {

constexpr std::string_view kNoUpdater =
    "not a headless install: the desktop app updates itself, a source build does not";
constexpr std::string_view kBadVersion = "bad version";
// The tray app's state texts are kept to this many characters.
constexpr std::size_t kReportStateChars = 200;

// For example, the key "stopping" with true gives a 200 answer with the body {"stopping":true}.
LocalAnswer one_member_answer(std::string_view key, json::Value value) {
    json::Value body = json::Value::object();
    body.set(key, std::move(value));
    return json_answer(200, body);
}

// A text from a caller as a log field: as it is when it prints on one line,
// else in its quoted form, so that it cannot forge log lines.
std::string loggable(std::string_view text) {
    std::string quoted = text::debug_quote(text);
    // Quoting adds two quote marks, so a result just two bytes longer had nothing escaped: 1.2.3
    // grows from 5 to 7 bytes and is logged bare. An escaped line feed makes the difference
    // larger, and the quoted form is used.
    if (quoted.size() == text.size() + 2)
        return std::string(text);
    return quoted;
}

// The first `count` characters of UTF-8 text.
std::string first_chars(std::string text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80)
            continue;  // continues the character before
        // The cut falls on the first byte of the character after the last one kept, so no
        // character is split. With a count of 2, "aéb" has its characters at bytes 0, 1 and 3; at
        // byte 3 two are counted and 3 bytes stay. Shorter text comes back whole.
        if (chars == count) {
            text.resize(i);
            break;
        }
        ++chars;
    }
    return text;
}

// The switches and fractions are those this change applied, while the byte budgets and the pause
// reason come from the watch. After two changes at once, memory_fraction and budget_bytes in one
// answer may therefore belong to different settings.
json::Value settings_summary(const NodeControls& controls, const Settings& applied) {
    // The budgets follow what the settings watch holds now, which a change
    // made at the same time may already have replaced.
    const Settings now = controls.settings->current();
    const std::optional<std::string_view> paused = pause_reason_for(
        controls.settings->current(), controls.memory_pressure->borrow(), controls.power->borrow());
    json::Value summary = json::Value::object();
    summary.set("budget_bytes",
                protocol::budget_for_fraction(controls.machine, now.memory_fraction));
    summary.set("disk_pct", applied.disk_pct);
    summary.set("lending", applied.lending);
    summary.set("memory_fraction", json::Value::from_f32(applied.memory_fraction));
    summary.set("pause_on_battery", applied.pause_on_battery);
    summary.set("pause_on_low_power", applied.pause_on_low_power);
    // Null when there is no reason to pause, so the member is present in each answer.
    summary.set("paused", paused ? json::Value(*paused) : json::Value());
    summary.set("ram_budget_bytes",
                ram_share_bytes(now.ram_fraction, controls.machine, controls.start_free_ram));
    summary.set("ram_fraction", json::Value::from_f32(applied.ram_fraction));
    return summary;
}

}  // namespace

boost::asio::awaitable<LocalAnswer> post_settings(NodeControls controls, LocalRequest request) {
    auto change = read_control_body<SettingsChange>(request.body);
    if (!change)
        co_return std::move(change).error();
    // The change saves a file (and flushes it) under the settings' lock.
    auto job = [settings = controls.settings, change = *change] {
        // The job holds its own share of the settings and its own copy of the change, so it refers
        // to nothing in this coroutine's frame.
        return apply_settings_change(*settings, change);
    };
    auto applied = co_await runtime::run_blocking(job);
    // The body was already accepted, so a failed save is the node's fault and gives 500, not one
    // of the 4xx refusals.
    if (!applied)
        co_return pool_error_response(
            500, fmt::format("saving settings: {}", platform::display(applied.error())));
    co_return json_answer(200, settings_summary(controls, *applied));
}

boost::asio::awaitable<LocalAnswer> post_shutdown(NodeControls controls, LocalRequest request) {
    (void)request;
    LOG_INFO(local_api_log_target, "Shutdown requested through the local API");
    // Every handler gets this token with its controls, and post_update_turn passes it to its wait,
    // so a stop can reach a pending turn too. The answer does not wait for the node to end.
    controls.shutdown.cancel();
    co_return one_member_answer("stopping", true);
}

boost::asio::awaitable<LocalAnswer> post_update(NodeControls controls, LocalRequest request) {
    (void)request;
    if (!updates_enabled(*controls.turn.updates))
        co_return pool_error_response(409, kNoUpdater);
    LOG_INFO(local_api_log_target, "Update check requested through the local API");
    // Only wakes the updater: "checking" tells the caller that a check was asked for, not that it
    // ran or found a version.
    controls.turn.updates->update_now.notify();
    co_return one_member_answer("checking", true);
}

boost::asio::awaitable<LocalAnswer> post_update_turn(NodeControls controls, LocalRequest request) {
    auto turn = read_control_body<TurnRequest>(request.body);
    if (!turn)
        co_return std::move(turn).error();
    const std::string version = std::move(turn->version);
    // Checked before anything is recorded or waited for, so text that is no version does not get
    // into the update state from here.
    if (!protocol::parse_version(version))
        co_return pool_error_response(400, kBadVersion);
    LOG_INFO(local_api_log_target, "The desktop app asks for its update turn",
             log::kv("version", loggable(version)));
    // The report goes in before the wait, so the update state shows the app as waiting for as long
    // as the turn is held back.
    record_app_report(*controls.turn.updates, version, "waiting_for_turn");
    auto waiting = wait_update_turn(controls.turn, version, controls.shutdown);
    auto taken = co_await std::move(waiting);
    if (!taken)
        co_return pool_error_response(503, taken.error());
    // Recorded only once the turn is granted, and before the caller gets its "go" and acts on it.
    record_app_report(*controls.turn.updates, version, "restarting");
    co_return one_member_answer("go", true);
}

boost::asio::awaitable<LocalAnswer> post_wallet(NodeControls controls, LocalRequest request) {
    auto wallet = read_control_body<WalletRequest>(request.body);
    if (!wallet)
        co_return std::move(wallet).error();
    // The refused text is never logged: it may be a wallet secret.
    auto job = [store = controls.wallet, text = std::move(wallet->wallet)] {
        // Gives back either the wallet value to report or the text of the refusal.
        return set_wallet(store, text);
    };
    auto stored = co_await runtime::run_blocking(job);
    if (!stored)
        co_return pool_error_response(400, stored.error());
    // Logs and returns the value that set_wallet gave back, not the text as it was sent.
    LOG_INFO(local_api_log_target, "Wallet set through the local API", log::kv("wallet", *stored));
    co_return one_member_answer("wallet", *stored);
}

boost::asio::awaitable<LocalAnswer> post_update_report(NodeControls controls,
                                                       LocalRequest request) {
    auto report = read_control_body<CheckReport>(request.body);
    if (!report)
        co_return std::move(report).error();
    std::optional<std::string> latest = std::move(report->latest);
    // A bad version does not refuse the report, unlike in post_update_turn: the state is still
    // recorded, just without a version.
    if (latest && !protocol::parse_version(*latest))
        latest.reset();
    // The limit counts characters, not bytes: 200 characters of two bytes each keep 400 bytes.
    record_app_report(*controls.turn.updates, std::move(latest),
                      first_chars(std::move(report->state), kReportStateChars));
    co_return one_member_answer("ok", true);
}

}  // namespace velnor::node::pool::local_api
