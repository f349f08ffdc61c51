/*
 * Builds the tray menu's starting state as a tree of MenuEntry records, with no call into a menu
 * toolkit. Small private builders fix the field combination for each kind of entry; initial_menu
 * fills the two submenus from the percentage lists, then lays out the top level in display order.
 * The ids of the numbered entries come from share_id, disk_id and disk_info_id, so other code can
 * call these rather than spell the text again. Nothing is kept between calls.
 */
#include "core/menu_model.hpp"

namespace velnor::tray {

namespace {

MenuEntry plain(std::string id, std::string text, bool enabled) {
    return MenuEntry{EntryKind::plain, std::move(id), std::move(text), enabled, false, {}};
}
MenuEntry check(std::string id, std::string text, bool enabled, bool checked) {
    return MenuEntry{EntryKind::check, std::move(id), std::move(text), enabled, checked, {}};
}
// Enabled is true here although a separator cannot be clicked: MenuEntry equality compares every
// field, so a separator made with other flags would count as different.
MenuEntry separator() {
    return MenuEntry{EntryKind::separator, {}, {}, true, false, {}};
}
MenuEntry submenu(std::string text, std::vector<MenuEntry> children) {
    return MenuEntry{EntryKind::submenu, {}, std::move(text), true, false, std::move(children)};
}

}  // namespace

std::array<std::uint8_t, 19> disk_percents() {
    std::array<std::uint8_t, 19> out{};
    // Index 0 gives 0 and the last index, 18, gives 90, so another range or step also needs
    // another array size, here and in the header.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(i * 5);
    return out;
}

std::string share_id(std::uint8_t percent) {
    return "share-" + std::to_string(percent);
}
std::string disk_id(std::uint8_t percent) {
    return "disk-" + std::to_string(percent);
}
// These ids begin with "disk-" just like those of disk_id, so a test for that prefix alone matches
// both kinds.
std::string disk_info_id(std::size_t index) {
    return "disk-info-" + std::to_string(index);
}
std::string disk_choice_text(std::uint8_t percent) {
    if (percent == 0)
        return "No share set (system margin only)";
    return std::to_string(percent) + "%";
}

std::vector<MenuEntry> initial_menu(std::string_view version, bool login_registered) {
    std::vector<MenuEntry> shares;
    for (std::uint8_t p : kSharePercents)
        shares.push_back(check(share_id(p), std::to_string(p) + "% of memory", false, false));

    // The blank information lines come first, then a separator, then the choices: 4 + 1 + 19 = 24
    // children, none of them ticked yet.
    std::vector<MenuEntry> disk;
    for (std::size_t i = 0; i < kDiskInfoLines; ++i)
        disk.push_back(plain(disk_info_id(i), "", false));
    disk.push_back(separator());
    for (std::uint8_t p : disk_percents())
        disk.push_back(check(disk_id(p), disk_choice_text(p), false, false));

    std::vector<MenuEntry> menu;
    menu.push_back(plain("header", std::string(kProductName) + ": starting", false));
    menu.push_back(plain("this", "Starting the node", false));
    menu.push_back(plain("power", "Turn On", false));
    menu.push_back(separator());
    menu.push_back(plain("pool", "Pool: connecting", false));
    menu.push_back(separator());
    menu.push_back(plain("balance", "Balance: \u2026", false));
    menu.push_back(plain("earned_today", "Earned today: \u2026", false));
    menu.push_back(plain("my_dashboard", "Open my dashboard", true));
    menu.push_back(separator());
    menu.push_back(plain("disk", "Disk: \u2026", false));
    // The submenus are moved in, so both lists must be complete by now and must not be read
    // afterwards.
    menu.push_back(submenu("Memory to lend", std::move(shares)));
    menu.push_back(submenu("Disk for models", std::move(disk)));
    menu.push_back(check("pause_battery", "Pause on battery", false, true));
    menu.push_back(check("pause_low_power", "Pause in battery saver", false, false));
    menu.push_back(separator());
    menu.push_back(plain("dashboard", "Open pool dashboard", true));
    menu.push_back(plain("log", "Show node log", true));
    menu.push_back(check("login", "Start at login", true, login_registered));
    menu.push_back(plain("updates", "Check for updates (v" + std::string(version) + ")", true));
    menu.push_back(separator());
    menu.push_back(plain("quit", "Quit " + std::string(kProductName), true));
    return menu;
}

MenuEntry alert_entry() {
    return plain("alert", "", true);
}

}  // namespace velnor::tray
