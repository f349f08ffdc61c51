// One rendering of the node's status document (or of its absence) into the
// state of the tray menu, as a plain record that the shell applies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/alerts.hpp"
#include "core/menu_model.hpp"
#include "protocol/json_value.hpp"

namespace velnor::tray {

struct CheckState {
    bool enabled = false;
    bool checked = false;
    friend bool operator==(const CheckState&, const CheckState&) = default;
};

struct DiskChoice {
    std::uint8_t percent = 0;
    std::string text;
    bool enabled = false;
    bool checked = false;
    friend bool operator==(const DiskChoice&, const DiskChoice&) = default;
};

struct DiskRendering {
    // The "disk" item's text; unset keeps the text it has.
    std::optional<std::string> item_text;
    // The 19 entries of "Disk for models", in menu order.
    std::vector<DiskChoice> choices;
    // The four information lines; unset keeps the texts they have.
    std::optional<std::array<std::string, kDiskInfoLines>> info_lines;
};

struct Rendering {
    bool has_status = false;
    std::string header;
    std::string status_line;  // the "this" item
    std::string pool_line;
    bool lending = false;
    bool power_enabled = false;
    std::string power_text;  // "Turn Off" / "Turn On"
    CheckState pause_battery;
    CheckState pause_low_power;
    std::optional<std::uint8_t> memory_share;  // M
    std::array<CheckState, kSharePercents.size()> shares{};
    // Values to keep for the menu actions; unset keeps the old value.
    std::optional<std::string> dashboard_url;
    std::optional<std::string> models_dir;
    std::optional<Alert> alert_candidate;
    DiskRendering disk;
};

// `node_failure` is whether the last start of the node failed.
Rendering render_status(const json::Value* status, bool node_failure);

DiskRendering render_disk(const json::Value* status);

}  // namespace velnor::tray
