// The menu's one alert: which alert a reading calls for, the debounce that
// shows it only at the third reading in a row that calls for it, and the
// choice of the tray icon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/json_value.hpp"

namespace velnor::tray {

enum class AlertKind : std::uint8_t { DiskSpace = 0, NodeFailure = 1, HubUnreachable = 2 };

struct Alert {
    AlertKind kind = AlertKind::NodeFailure;
    std::string text;
    friend bool operator==(const Alert&, const Alert&) = default;
};

struct AlertState {
    std::optional<Alert> shown;
    std::optional<Alert> pending;
    std::uint32_t count = 0;
};

// What the menu must do after one reading.
enum class AlertChangeKind : std::uint8_t { none, clear, show };
struct AlertChange {
    AlertChangeKind kind = AlertChangeKind::none;
    Alert alert;          // show: the alert to show
    bool insert = false;  // show: the item is not in the menu yet
    friend bool operator==(const AlertChange&, const AlertChange&) = default;
};

// The alert a status document calls for; without a document, the failed
// start (`node_failure` set) or nothing.
std::optional<Alert> alert_candidate(const json::Value* status, bool node_failure);

// One reading's step of the debounce.
AlertChange update_alert(AlertState& state, const std::optional<Alert>& candidate);

// "Loomvale LLM", or "Loomvale LLM: {}" with the alert text without its
// leading warning signs.
std::string tooltip_for(const std::optional<Alert>& shown);

// Index into the tray images: 2 with an alert shown, 1 while lending and not
// paused, 0 otherwise (also without a document).
std::uint8_t choose_icon(bool alert_shown, const json::Value* status);

}  // namespace velnor::tray
