/*
 * Turns the id of a clicked menu item into a value that describes what to do, without doing it.
 * The decision rests on the id and the ClickContext alone, so the same click in the same context
 * gives the same action. Settings changes become small JSON bodies with one key, and ids that
 * match nothing give action::None.
 */
#include "core/actions.hpp"

#include "protocol/json_write.hpp"

namespace velnor::tray {

namespace {

// For example, the key "lending" with true gives {"lending":true}.
std::string settings_body(std::string_view key, json::Value value) {
    json::Value body = json::Value::object();
    body.set(key, std::move(value));
    return json::to_text(body);
}

}  // namespace

// "+7" and "007" both give 7, while "", "+" and "++7" give nothing.
std::optional<std::uint8_t> parse_percent(std::string_view rest) {
    if (rest.starts_with('+'))
        rest.remove_prefix(1);
    if (rest.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Checked after each digit, so value is at most 255 * 10 + 9 before the check and cannot
        // overflow however long the text is. "256" passes 25, reaches 256 and is refused.
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255)
            return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

std::string hub_url(const std::optional<std::string>& velnor_hub_env, std::string_view built_in) {
    if (velnor_hub_env && !velnor_hub_env->empty())
        return *velnor_hub_env;
    return std::string(built_in);
}

MenuAction menu_action(std::string_view id, const ClickContext& c) {
    if (id == "log")
        return action::OpenNodeLog{};
    if (id == "quit")
        return action::Quit{};
    // Posts the opposite of the lending state last rendered, which is the one the user saw when
    // clicking.
    if (id == "power")
        return action::PostSettings{settings_body("lending", !c.lending)};
    if (id == "alert") {
        // With no alert shown, the click falls back to the log, as for a node failure.
        if (!c.shown_alert || *c.shown_alert == AlertKind::NodeFailure)
            return action::OpenNodeLog{};
        if (*c.shown_alert == AlertKind::HubUnreachable)
            return action::OpenAddress{c.hub_url};
        // The kind left is DiskSpace: its click opens the models folder, or does nothing when that
        // folder is unknown.
        if (c.models_dir)
            return action::OpenFolder{*c.models_dir};
        return action::None{};
    }
    if (id == "login")
        return action::ToggleLogin{};
    if (id == "updates")
        return action::CheckUpdates{};
    if (id == "dashboard")
        return action::OpenAddress{c.hub_url};
    if (id == "my_dashboard")
        return action::OpenAddress{c.dashboard_url.value_or(c.hub_url)};
    // The context holds the state after the click, so it is sent as it is, not inverted. When
    // unreadable, this item counts as checked and the low power item below as unchecked.
    if (id == "pause_battery")
        return action::PostSettings{
            settings_body("pause_on_battery", c.pause_battery_checked.value_or(true))};
    if (id == "pause_low_power")
        return action::PostSettings{
            settings_body("pause_on_low_power", c.pause_low_power_checked.value_or(false))};
    if (id.starts_with("share-")) {
        if (const auto n = parse_percent(id.substr(6)))
            // Divided in single precision, sent widened: 90 gives 0.8999999761581421.
            return action::PostSettings{
                settings_body("memory_fraction", json::Value::from_f32(*n / 100.0f))};
        return action::None{};
    }
    if (id.starts_with("disk-")) {
        // Sent as a whole percentage, unlike the memory share: "disk-40" posts 40, not 0.4.
        if (const auto n = parse_percent(id.substr(5)))
            return action::PostSettings{settings_body("disk_pct", *n)};
        return action::None{};
    }
    return action::None{};
}

bool refreshes_after(const MenuAction& a) {
    return !std::holds_alternative<action::Quit>(a);
}

}  // namespace velnor::tray
