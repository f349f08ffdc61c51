// The tray app (in this process, offscreen) with the real `velnor-node pool`
// joined to the test hub, on the node's own port 17080 in this test
// program's network namespace: the menu shows the node's real status and
// its clicks change the node's settings.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <QMenu>

#include "private_network.hpp"
#include "qt_test_support.hpp"
#include "shell/tray_app.hpp"
#include "test_hub_client.hpp"

namespace velnor::tray {
namespace {

using namespace std::chrono_literals;
using namespace velnor::tray::testing;
using velnor::testing::bin_dir;
using velnor::testing::TempDir;
using velnor::testing::TestHub;

QString text(TrayApp& app, std::string_view id) {
    return app.menu().item(id)->text();
}

TEST(TrayRealNode, TheMenuShowsTheNodesStatusAndItsClicksChangeTheNode) {
    if (const auto& why = private_network_failure())
        GTEST_SKIP() << "no private network for port 17080: " << *why;
    TempDir dir;
    TestHub hub;
    const fs::path state = dir.path / "state";
    qputenv("HOME", QByteArray::fromStdString((dir.path / "home").string()));
    qputenv("VELNOR_HUB", QByteArray::fromStdString(hub.hub_url()));
    qputenv("VELNOR_STATE_DIR", QByteArray::fromStdString(state.string()));
    qputenv("NO_COLOR", "1");
    for (const char* name : {"VELNOR_CONFIG", "VELNOR_LOG", "VELNOR_CATALOG", "VELNOR_WALLET"})
        qunsetenv(name);

    TrayOptions o;
    o.context = app_context("0.1.38", "https://dl.invalid/{{target}}-{{arch}}.json", "unset");
    o.dirs.data = dir.path / "data";  // a first run: lending is switched on
    o.dirs.logs = dir.path / "logs";
    o.program = bin_dir() / "velnor";
    o.node_program = bin_dir() / "velnor-node";
    o.hub_url = hub.hub_url();
    o.poll_pause = 200ms;
    TrayApp app(std::move(o));
    app.setup();
    // The app's work runs on this thread's event loop: wait on it.
    ASSERT_TRUE(wait_until([&] { return hub.wait_received("hello", 0ms).has_value(); }, 60s))
        << read_text(dir.path / "logs" / "node.log");

    // The first-run task switched lending on; the node's status says so.
    ASSERT_TRUE(wait_until([&] { return text(app, "header") == "Loomvale LLM: On"; }, 60s))
        << text(app, "header").toStdString();
    EXPECT_EQ(text(app, "power"), "Turn Off");
    EXPECT_TRUE(app.menu().item("power")->isEnabled());
    EXPECT_TRUE(text(app, "this").startsWith("Offering ")) << text(app, "this").toStdString();
    // The pool status the node fetched from the test hub.
    ASSERT_TRUE(wait_until([&] { return text(app, "pool") == "Pool: M on 2 nodes"; }, 30s))
        << text(app, "pool").toStdString();
    EXPECT_TRUE(text(app, "disk").startsWith("Disk: ")) << text(app, "disk").toStdString();
    EXPECT_TRUE(text(app, "disk").contains(" in models")) << text(app, "disk").toStdString();
    // The node's default memory share is a half.
    EXPECT_TRUE(app.menu().item("share-50")->isChecked());
    EXPECT_TRUE(app.menu().item("share-50")->isEnabled());
    EXPECT_TRUE(app.menu().item("pause_battery")->isEnabled());
    std::fprintf(stderr, "menu with the real node: %s | %s | %s | %s\n",
                 text(app, "header").toStdString().c_str(), text(app, "this").toStdString().c_str(),
                 text(app, "pool").toStdString().c_str(), text(app, "disk").toStdString().c_str());

    // A click changes the node's settings, and the menu shows its answer.
    bool done = false;
    app.handle_menu("share-25", [&] { done = true; });
    ASSERT_TRUE(wait_until([&] { return done; }, 10s));
    EXPECT_TRUE(app.menu().item("share-25")->isChecked());
    EXPECT_FALSE(app.menu().item("share-50")->isChecked());
    const std::string saved = read_text(state / "pool_settings.json");
    EXPECT_NE(saved.find("\"memory_fraction\": 0.25"), std::string::npos) << saved;

    done = false;
    app.handle_menu("power", [&] { done = true; });
    ASSERT_TRUE(wait_until([&] { return done; }, 10s));
    EXPECT_EQ(text(app, "header"), "Loomvale LLM: Off");
    EXPECT_EQ(text(app, "this"), "Not lending");

    // Quitting stops the node through its local API.
    done = false;
    app.stop_then([&] { done = true; });
    ASSERT_TRUE(wait_until([&] { return done; }, 40s));
    ASSERT_TRUE(wait_until(
        [&] {
            return read_text(dir.path / "logs" / "node.log").find("node exited") !=
                   std::string::npos;
        },
        10s));
    const std::string log = read_text(dir.path / "logs" / "node.log");
    EXPECT_NE(log.find("Shutdown requested through the local API"), std::string::npos) << log;
    EXPECT_NE(log.find("node exited: code Some(0) signal None\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace velnor::tray
