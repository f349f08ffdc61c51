// The tray menu as plain records: what set-up builds, and the fixed names
// the rest of the app shares (product name, ids, percentages).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::tray {

inline constexpr std::string_view kProductName = "Loomvale LLM";
inline constexpr std::string_view kTrayIconId = "velnor";

enum class EntryKind : std::uint8_t { plain, check, submenu, separator };

struct MenuEntry {
    EntryKind kind = EntryKind::plain;
    std::string id;  // the text a click reports; empty for submenus and separators
    std::string text;
    bool enabled = true;
    bool checked = false;             // check items only
    std::vector<MenuEntry> children;  // submenus only

    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// Percentages of the "Memory to lend" submenu, in menu order.
inline constexpr std::array<std::uint8_t, 4> kSharePercents = {25, 50, 75, 90};
// Percentages of the "Disk for models" submenu: 0 to 90 in steps of 5.
std::array<std::uint8_t, 19> disk_percents();
inline constexpr std::size_t kDiskInfoLines = 4;

std::string share_id(std::uint8_t percent);   // "share-25"
std::string disk_id(std::uint8_t percent);    // "disk-0"
std::string disk_info_id(std::size_t index);  // "disk-info-0"
// "No share set (system margin only)" for 0, else "{p}%".
std::string disk_choice_text(std::uint8_t percent);

// The 22 entries of the tray menu at start, top to bottom. `version` fills
// "Check for updates (v{})"; `login_registered` is the "Start at login" mark.
std::vector<MenuEntry> initial_menu(std::string_view version, bool login_registered);

// The alert item: not in the menu at start; rendering inserts it at the top.
MenuEntry alert_entry();

}  // namespace velnor::tray
