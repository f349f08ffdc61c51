/*
 * Checks the menu as it stands before the first reading arrives: the order, ids, texts and states
 * of the top-level entries, then the children of the two submenus, and last the alert entry, which
 * is built separately and is not part of the list. Entries are found by position, so adding or
 * moving one shifts the indexes used further down.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/menu_model.hpp"

namespace velnor::tray {
namespace {

TEST(MenuModel, TheTwentyTwoEntriesAtStart) {
    // The second argument is the login state and sets the check mark of entry 18; the call with
    // false below proves that it is not fixed.
    const std::vector<MenuEntry> menu = initial_menu("0.1.38", true);
    struct Row {
        EntryKind kind;
        const char* id;
        const char* text;
        bool enabled;
        bool checked;
    };
    const EntryKind P = EntryKind::plain, C = EntryKind::check, S = EntryKind::submenu,
                    X = EntryKind::separator;
    // Separators and submenus have an empty id and count as enabled. Items that wait for a reading
    // start disabled with placeholder text, while the openers, login, updates and quit work at
    // once.
    const Row rows[] = {
        {P, "header", "Loomvale LLM: starting", false, false},
        {P, "this", "Starting the node", false, false},
        {P, "power", "Turn On", false, false},
        {X, "", "", true, false},
        {P, "pool", "Pool: connecting", false, false},
        {X, "", "", true, false},
        {P, "balance", "Balance: \u2026", false, false},
        {P, "earned_today", "Earned today: \u2026", false, false},
        {P, "my_dashboard", "Open my dashboard", true, false},
        {X, "", "", true, false},
        {P, "disk", "Disk: \u2026", false, false},
        {S, "", "Memory to lend", true, false},
        {S, "", "Disk for models", true, false},
        {C, "pause_battery", "Pause on battery", false, true},
        {C, "pause_low_power", "Pause in battery saver", false, false},
        {X, "", "", true, false},
        {P, "dashboard", "Open pool dashboard", true, false},
        {P, "log", "Show node log", true, false},
        {C, "login", "Start at login", true, true},
        {P, "updates", "Check for updates (v0.1.38)", true, false},
        {X, "", "", true, false},
        {P, "quit", "Quit Loomvale LLM", true, false},
    };
    // The loop runs to menu.size() and indexes rows with it, so a longer menu has to stop the test
    // here before it reads past the table.
    ASSERT_EQ(menu.size(), 22u);
    for (std::size_t i = 0; i < menu.size(); ++i) {
        EXPECT_EQ(menu[i].kind, rows[i].kind) << i;
        EXPECT_EQ(menu[i].id, rows[i].id) << i;
        EXPECT_EQ(menu[i].text, rows[i].text) << i;
        EXPECT_EQ(menu[i].enabled, rows[i].enabled) << i;
        EXPECT_EQ(menu[i].checked, rows[i].checked) << i;
    }
    EXPECT_FALSE(initial_menu("0.1.38", false)[18].checked);

    const auto& shares = menu[11].children;
    ASSERT_EQ(shares.size(), 4u);
    const char* share_texts[] = {"25% of memory", "50% of memory", "75% of memory",
                                 "90% of memory"};
    const char* share_ids[] = {"share-25", "share-50", "share-75", "share-90"};
    // The whole entry is compared, so the shares must also start disabled, unchecked and without
    // children. Their ids carry the percent that a click turns into a memory fraction.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(shares[i], (MenuEntry{C, share_ids[i], share_texts[i], false, false, {}}));

    const auto& disk = menu[12].children;
    // Four information lines, a separator and 19 choices from 0 to 90. Choice p sits at 5 + p / 5,
    // so 5% is entry 6 and 90% is entry 23.
    ASSERT_EQ(disk.size(), 4u + 1u + 19u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(disk[i], (MenuEntry{P, "disk-info-" + std::to_string(i), "", false, false, {}}));
    EXPECT_EQ(disk[4].kind, X);
    EXPECT_EQ(disk[5],
              (MenuEntry{C, "disk-0", "No share set (system margin only)", false, false, {}}));
    EXPECT_EQ(disk[6], (MenuEntry{C, "disk-5", "5%", false, false, {}}));
    EXPECT_EQ(disk[23], (MenuEntry{C, "disk-90", "90%", false, false, {}}));

    // The alert starts without text but enabled, since its text comes from the alert being shown
    // and a click on it may open something.
    EXPECT_EQ(alert_entry(), (MenuEntry{P, "alert", "", true, false, {}}));
}

}  // namespace
}  // namespace velnor::tray
