// What a click on a tray menu item does, decided from the item id and what
// the menu last showed; the shell carries the action out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/alerts.hpp"

namespace velnor::tray {

// The number after "share-" or "disk-": an optional single "+", then decimal
// digits with a value from 0 to 255. Anything else is no number.
std::optional<std::uint8_t> parse_percent(std::string_view rest);

// VELNOR_HUB when set and not empty, else the build's hub address.
std::string hub_url(const std::optional<std::string>& velnor_hub_env, std::string_view built_in);

struct ClickContext {
    bool lending = false;  // the lending state last rendered
    // Checked states of the pause items after the click; unset when unreadable.
    std::optional<bool> pause_battery_checked;
    std::optional<bool> pause_low_power_checked;
    std::optional<AlertKind> shown_alert;
    std::optional<std::string> models_dir;
    std::optional<std::string> dashboard_url;
    std::string hub_url;
};

namespace action {
struct None {};
struct OpenNodeLog {};
struct Quit {};
// POST to "/control/settings" with this compact JSON body.
struct PostSettings {
    std::string body;
};
struct OpenAddress {
    std::string url;
};
struct OpenFolder {
    std::string path;
};
struct ToggleLogin {};
struct CheckUpdates {};
}  // namespace action

using MenuAction = std::variant<action::None, action::OpenNodeLog, action::Quit,
                                action::PostSettings, action::OpenAddress, action::OpenFolder,
                                action::ToggleLogin, action::CheckUpdates>;

MenuAction menu_action(std::string_view id, const ClickContext& context);

// Every action but quitting is followed by one status read and rendering.
bool refreshes_after(const MenuAction& action);

}  // namespace velnor::tray
