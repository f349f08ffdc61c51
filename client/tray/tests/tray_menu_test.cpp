// The real Qt menu of the tray app after renderings (offscreen platform).
#include <gtest/gtest.h>

#include <QMenu>
#include <QSystemTrayIcon>

#include "protocol/json_read.hpp"
#include "qt_test_support.hpp"
#include "shell/tray_app.hpp"

namespace velnor::tray {
namespace {

using namespace std::chrono_literals;

json::Value doc(std::string_view text) {
    // A bad text is recorded as a failure but does not end the test, because the fatal ASSERT
    // macros cannot be used in a function that returns a value. The caller then gets a default
    // Value.
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(*parsed) : json::Value();
}

// Enough for the menu alone. The tests call setup_menu and then render_status by hand, so each
// rendering happens exactly when a test asks for it, and the node program named here need not
// exist.
TrayOptions menu_only_options() {
    TrayOptions o;
    o.context = app_context("0.1.38", "https://dl.invalid/{{target}}-{{arch}}.json", "unset");
    o.node_program = "/nonexistent/velnor-node";
    o.hub_url = "https://hub.invalid";
    return o;
}

// Lists the top level only: a submenu shows up as the one action that carries its title, and its
// choices are looked up by id through item() instead.
QStringList texts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("--") : a->text());
    return out;
}

TEST(TrayMenu, StartsWithTwentyTwoEntriesAndNoAlert) {
    TrayApp app(menu_only_options());
    app.setup_menu();
    QMenu* menu = app.menu().menu();
    EXPECT_EQ(texts(menu), (QStringList{"Loomvale LLM: starting",
                                        "Starting the node",
                                        "Turn On",
                                        "--",
                                        "Pool: connecting",
                                        "--",
                                        "Balance: \u2026",
                                        "Earned today: \u2026",
                                        "Open my dashboard",
                                        "--",
                                        "Disk: \u2026",
                                        "Memory to lend",
                                        "Disk for models",
                                        "Pause on battery",
                                        "Pause in battery saver",
                                        "--",
                                        "Open pool dashboard",
                                        "Show node log",
                                        "Start at login",
                                        "Check for updates (v0.1.38)",
                                        "--",
                                        "Quit Loomvale LLM"}));
    // The alert's action exists from the start but is not in the menu. Later renderings insert and
    // remove this same action.
    EXPECT_FALSE(menu->actions().contains(app.menu().item("alert")));
    // The choice shows a default tick before any status has arrived, yet cannot be clicked until a
    // document gives its real state.
    EXPECT_TRUE(app.menu().item("pause_battery")->isChecked());
    EXPECT_FALSE(app.menu().item("pause_battery")->isEnabled());
    EXPECT_FALSE(app.menu().item("share-90")->isEnabled());
    EXPECT_EQ(app.menu().item("disk-0")->text(), "No share set (system margin only)");
    EXPECT_EQ(app.menu().item("disk-90")->text(), "90%");
    ASSERT_NE(app.tray_icon(), nullptr);
    EXPECT_EQ(app.tray_icon()->toolTip(), "Loomvale LLM");
    EXPECT_EQ(app.tray_icon()->contextMenu(), menu);
}

TEST(TrayMenu, AlertIsInsertedAtTheTopAtTheThirdRenderingAndRemovedAtTheFirstWithout) {
    TrayApp app(menu_only_options());
    app.setup_menu();
    QMenu* menu = app.menu().menu();
    QAction* alert = app.menu().item("alert");
    const json::Value failed = doc(
        R"({"lending": true, "pool": {"state": "idle"}, "engine": {"state": {"state": "failed"}}})");

    // Two renderings with the same failure are not enough, so a state that passes quickly raises
    // no alert. The menu keeps its 22 entries until the third.
    app.render_status(&failed);
    app.render_status(&failed);
    EXPECT_EQ(menu->actions().size(), 22);
    EXPECT_EQ(app.items().last_icon, 1);  // lending, no alert yet: blue
    app.render_status(&failed);
    ASSERT_EQ(menu->actions().size(), 23);
    EXPECT_EQ(menu->actions().first(), alert);
    EXPECT_EQ(alert->text(), "\u26a0 The engine failed. Click to open the node log");
    EXPECT_EQ(app.tray_icon()->toolTip(),
              "Loomvale LLM: The engine failed. Click to open the node log");
    EXPECT_EQ(app.items().last_icon, 2);
    EXPECT_EQ(app.menu().item("this")->text(), "Engine failed, see the node log");

    // Removal has no such delay: a single rendering without the alert takes the entry away and
    // sets the tooltip and icon back.
    const json::Value fine = doc(R"({"lending": true, "pool": {"state": "idle"}})");
    app.render_status(&fine);
    EXPECT_EQ(menu->actions().size(), 22);
    EXPECT_FALSE(menu->actions().contains(alert));
    EXPECT_EQ(app.tray_icon()->toolTip(), "Loomvale LLM");
    EXPECT_EQ(app.items().last_icon, 1);
    EXPECT_EQ(app.menu().item("header")->text(), "Loomvale LLM: On");
}

TEST(TrayMenu, ADifferentAlertReplacesTheShownOneInPlace) {
    TrayApp app(menu_only_options());
    app.setup_menu();
    QMenu* menu = app.menu().menu();
    // The disk is short by 200,000,000 bytes, which the alert rounds up to a whole "1 GB".
    const json::Value disk = doc(R"({"lending": true, "pool": {"state": "idle"},
        "disk_short": {"needs_free_bytes": 5000000000, "free_bytes": 4800000000}})");
    // A null pool stands for a hub that cannot be reached, unlike a pool object whose state is
    // idle.
    const json::Value hub = doc(R"({"lending": true, "pool": null})");
    for (int i = 0; i < 3; ++i)
        app.render_status(&disk);
    ASSERT_EQ(menu->actions().size(), 23);
    EXPECT_EQ(menu->actions().first()->text(),
              "\u26a0 Not enough disk for the model: free 1 GB more on this disk");
    // The new alert has to last three renderings of its own. Until then the old text stays,
    // although these documents no longer report a short disk.
    for (int i = 0; i < 2; ++i)
        app.render_status(&hub);
    EXPECT_EQ(menu->actions().first()->text(),
              "\u26a0 Not enough disk for the model: free 1 GB more on this disk");
    app.render_status(&hub);
    // Still 23 entries: the text of the one alert entry changed and no second entry was added.
    EXPECT_EQ(menu->actions().size(), 23);
    EXPECT_EQ(menu->actions().first()->text(),
              "\u26a0 Cannot reach the pool. Check the internet connection");
    EXPECT_EQ(menu->actions().indexOf(app.menu().item("alert")), 0);
    EXPECT_EQ(app.items().alert_state.shown->kind, AlertKind::HubUnreachable);
}

TEST(TrayMenu, ARenderingSetsTextsStatesAndDiskLines) {
    TrayApp app(menu_only_options());
    app.setup_menu();
    // Every value here differs from what the menu shows before a status, or picks out one choice:
    // 0.5 selects share-50 and a disk_pct of 20 selects disk-20. The odd 99 bytes in the total
    // must not show up in the rounded sizes.
    const json::Value d = doc(R"({"lending": true, "paused": "low_power", "memory_fraction": 0.5,
        "pause_on_battery": true, "pause_on_low_power": false, "disk_pct": 20,
        "pool": {"state": "serving", "model_name": "Demo", "nodes_lending": 3},
        "dashboard": "https://hub.invalid/n/1",
        "disk": {"models_dir": "/m", "total_bytes": 1000000000099, "free_bytes": 2000000000,
                 "limit_bytes": 50000000000, "models": [{"bytes": 5000000000}],
                 "needs": [{"name": "A", "bytes": 4000000000}]}})");
    app.render_status(&d);
    TrayMenu& m = app.menu();
    EXPECT_EQ(m.item("header")->text(), "Loomvale LLM: Paused");
    EXPECT_EQ(m.item("this")->text(), "Paused: Low Power Mode");
    EXPECT_EQ(m.item("pool")->text(), "Pool: Demo on 3 nodes");
    // The switch follows lending, not the pause: a paused node is still lending, so the offer is
    // to turn it off.
    EXPECT_EQ(m.item("power")->text(), "Turn Off");
    EXPECT_TRUE(m.item("power")->isEnabled());
    EXPECT_TRUE(m.item("pause_battery")->isChecked());
    EXPECT_FALSE(m.item("pause_low_power")->isChecked());
    EXPECT_TRUE(m.item("share-50")->isChecked());
    EXPECT_TRUE(m.item("share-50")->isEnabled());
    EXPECT_FALSE(m.item("share-25")->isChecked());
    // This line gives small sizes one decimal, while the line disk-info-0 shows the same
    // 2,000,000,000 free bytes as "2 GB".
    EXPECT_EQ(m.item("disk")->text(), "Disk: 5.0 GB in models of 50 GB, 2.0 GB free");
    // 20% of the 1,000,000,000,099 bytes in total, rounded to whole gigabytes.
    EXPECT_EQ(m.item("disk-20")->text(), "20% \u00b7 200 GB");
    EXPECT_TRUE(m.item("disk-20")->isChecked());
    EXPECT_EQ(m.item("disk-info-0")->text(), "Free now: 2 GB");
    EXPECT_EQ(m.item("disk-info-1")->text(), "\u2713 A: 4 GB");
    EXPECT_EQ(app.items().dashboard_url, "https://hub.invalid/n/1");
    EXPECT_EQ(app.items().models_dir, "/m");
    EXPECT_EQ(app.items().last_icon, 0);  // paused: grey

    // Without a document: disk texts kept, choices plain and disabled,
    // dashboard and folder kept.
    app.render_status(nullptr);
    EXPECT_EQ(m.item("header")->text(), "Loomvale LLM: starting");
    EXPECT_EQ(m.item("disk")->text(), "Disk: 5.0 GB in models of 50 GB, 2.0 GB free");
    EXPECT_EQ(m.item("disk-info-0")->text(), "Free now: 2 GB");
    // The size beside the choice is dropped along with the document, although the disk lines above
    // keep their last texts.
    EXPECT_EQ(m.item("disk-20")->text(), "20%");
    EXPECT_FALSE(m.item("disk-20")->isChecked());
    EXPECT_FALSE(m.item("disk-20")->isEnabled());
    EXPECT_FALSE(m.item("power")->isEnabled());
    EXPECT_EQ(app.items().dashboard_url, "https://hub.invalid/n/1");
    // Lending is not kept like the dashboard address: without a document it counts as off, even
    // though the last one said true.
    EXPECT_FALSE(app.items().lending);
}

TEST(TrayMenu, TheTrayImagesAreFortyFourPixelsRgba) {
    // The indexes are the values that last_icon takes in the tests above: 0 grey, 1 blue, 2 with
    // an alert.
    for (std::uint8_t i = 0; i < 3; ++i) {
        const QImage image = tray_image(i);
        ASSERT_FALSE(image.isNull()) << int(i);
        EXPECT_EQ(image.size(), QSize(44, 44));
        EXPECT_TRUE(image.hasAlphaChannel());
        // Rows count from the top, so in an image 44 pixels high row 43 is the last and this is
        // the bottom left corner.
        EXPECT_EQ(qAlpha(image.pixel(0, 43)), 0);  // a transparent corner
    }
    // The glyph's colour: the top face is a lighter shade of it, so compare
    // hue only between the images.
    EXPECT_NE(tray_image(1).pixelColor(22, 20).hue(), tray_image(2).pixelColor(22, 20).hue());
    // An index past the last image gives a null image, not one of the three.
    EXPECT_TRUE(tray_image(3).isNull());
}

}  // namespace
}  // namespace velnor::tray
