/*
 * Drives menu_action with an item id and a ClickContext and checks which action comes back, mostly
 * through the JSON body of the settings post. The context carries what the id alone cannot tell:
 * the lending state, the check marks a click left behind, the addresses and the alert on show. The
 * number rules are tested twice, on parse_percent directly and through the share- and disk- ids.
 */
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "core/actions.hpp"

namespace velnor::tray {
namespace {

// get_if gives null when the variant holds another action, so a wrong kind shows up as a readable
// text mismatch instead of an exception.
std::string body_of(const MenuAction& a) {
    const auto* post = std::get_if<action::PostSettings>(&a);
    return post ? post->body : "<no post>";
}

TEST(Actions, ClickToSettingsBody) {
    ClickContext c;
    c.hub_url = "https://hub.example";
    // A share is the percent over 100 held as a float and widened to double when written: 90 gives
    // 0.8999999761581421, while 25, 50 and 75 are exact in binary. Disk percents stay whole
    // numbers.
    struct Case {
        const char* id;
        const char* body;
    } cases[] = {
        {"share-25", R"({"memory_fraction":0.25})"},
        {"share-50", R"({"memory_fraction":0.5})"},
        {"share-75", R"({"memory_fraction":0.75})"},
        {"share-90", R"({"memory_fraction":0.8999999761581421})"},
        {"share-+5", R"({"memory_fraction":0.05000000074505806})"},
        {"share-255", R"({"memory_fraction":2.549999952316284})"},
        {"disk-0", R"({"disk_pct":0})"},
        {"disk-90", R"({"disk_pct":90})"},
        {"disk-+5", R"({"disk_pct":5})"},
        {"disk-007", R"({"disk_pct":7})"},
        {"power", R"({"lending":true})"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(body_of(menu_action(k.id, c)), k.body) << k.id;

    // Power posts the opposite of the current state: the last row of the table got true before
    // lending was set, and now the same id gives false.
    c.lending = true;
    EXPECT_EQ(body_of(menu_action("power", c)), R"({"lending":false})");
    // The pause items send the state the click left them in.
    c.pause_battery_checked = false;
    c.pause_low_power_checked = true;
    EXPECT_EQ(body_of(menu_action("pause_battery", c)), R"({"pause_on_battery":false})");
    EXPECT_EQ(body_of(menu_action("pause_low_power", c)), R"({"pause_on_low_power":true})");
    // With no check state to pass on, each item falls back to its own value, true for battery and
    // false for low power.
    c.pause_battery_checked.reset();
    c.pause_low_power_checked.reset();
    EXPECT_EQ(body_of(menu_action("pause_battery", c)), R"({"pause_on_battery":true})");
    EXPECT_EQ(body_of(menu_action("pause_low_power", c)), R"({"pause_on_low_power":false})");
}

TEST(Actions, IdsWithoutANumberDoNothing) {
    ClickContext c;
    // Either the number is malformed or there is none: share-256 is one above the largest accepted
    // value, and disk-info-0 shares the disk- prefix but leaves "info-0", which does not parse.
    for (const char* id : {"share-", "share--5", "share-256", "share-5a", "share- 5", "share-++5",
                           "disk-", "disk--5", "disk-256", "disk-info-0", "disk-info-3", "header",
                           "this", "pool", "balance", "earned_today", "disk", "", "nonsense"})
        EXPECT_TRUE(std::holds_alternative<action::None>(menu_action(id, c))) << id;
}

// One leading plus, then decimal digits, up to 255 rather than 100. Leading zeros do not count
// towards the range, and 99999999999 has to be refused, not wrapped into a small number.
TEST(Actions, ParsePercent) {
    EXPECT_EQ(parse_percent("+5"), 5);
    EXPECT_EQ(parse_percent("0"), 0);
    EXPECT_EQ(parse_percent("255"), 255);
    EXPECT_EQ(parse_percent("0000000000000000255"), 255);
    for (const char* bad : {"", "+", "-5", "256", "99999999999", "5 ", "0x5", "+-5"})
        EXPECT_EQ(parse_percent(bad), std::nullopt) << bad;
}

TEST(Actions, OpenersAndOtherItems) {
    ClickContext c;
    c.hub_url = "https://hub.example";
    EXPECT_TRUE(std::holds_alternative<action::OpenNodeLog>(menu_action("log", c)));
    EXPECT_TRUE(std::holds_alternative<action::Quit>(menu_action("quit", c)));
    EXPECT_TRUE(std::holds_alternative<action::ToggleLogin>(menu_action("login", c)));
    EXPECT_TRUE(std::holds_alternative<action::CheckUpdates>(menu_action("updates", c)));
    EXPECT_EQ(std::get<action::OpenAddress>(menu_action("dashboard", c)).url,
              "https://hub.example");
    // No personal dashboard known yet: the hub's.
    EXPECT_EQ(std::get<action::OpenAddress>(menu_action("my_dashboard", c)).url,
              "https://hub.example");
    c.dashboard_url = "https://hub.example/n/abc";
    EXPECT_EQ(std::get<action::OpenAddress>(menu_action("my_dashboard", c)).url,
              "https://hub.example/n/abc");

    // The alert item opens what its kind names.
    EXPECT_TRUE(std::holds_alternative<action::OpenNodeLog>(menu_action("alert", c)));
    c.shown_alert = AlertKind::NodeFailure;
    EXPECT_TRUE(std::holds_alternative<action::OpenNodeLog>(menu_action("alert", c)));
    c.shown_alert = AlertKind::HubUnreachable;
    EXPECT_EQ(std::get<action::OpenAddress>(menu_action("alert", c)).url, "https://hub.example");
    // A disk alert needs models_dir to have something to open; until it is set the click does
    // nothing.
    c.shown_alert = AlertKind::DiskSpace;
    EXPECT_TRUE(std::holds_alternative<action::None>(menu_action("alert", c)));
    c.models_dir = "/home/u/.velnor/models";
    EXPECT_EQ(std::get<action::OpenFolder>(menu_action("alert", c)).path, "/home/u/.velnor/models");

    // Quitting is the exception here: even the header item, whose action is None, is followed by a
    // refresh.
    EXPECT_FALSE(refreshes_after(menu_action("quit", c)));
    EXPECT_TRUE(refreshes_after(menu_action("header", c)));
    EXPECT_TRUE(refreshes_after(menu_action("power", c)));
}

// An empty override counts as none. A given one is passed through unchanged, its trailing slash
// included.
TEST(Actions, HubUrl) {
    EXPECT_EQ(hub_url(std::nullopt, "https://built.in"), "https://built.in");
    EXPECT_EQ(hub_url(std::string(""), "https://built.in"), "https://built.in");
    EXPECT_EQ(hub_url(std::string("http://127.0.0.1:9/"), "https://built.in"),
              "http://127.0.0.1:9/");
}

}  // namespace
}  // namespace velnor::tray
