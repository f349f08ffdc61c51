// The tray app in this process (offscreen) supervising a stand-in node
// program (standin_node.py) that serves the local API on a port of its own.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QMenu>
#include <QSignalSpy>

#include "child_process.hpp"
#include "qt_test_support.hpp"
#include "shell/tray_app.hpp"
#include "standin_setup.hpp"

namespace velnor::tray {
namespace {

using namespace std::chrono_literals;
using namespace velnor::tray::testing;
using velnor::testing::Child;
using velnor::testing::ChildOptions;
using velnor::testing::TempDir;

// Stops the node and waits for the stop to complete.
bool stop(TrayApp& app, std::chrono::milliseconds limit = 10s) {
    // The callback fills `done` while wait_until waits; the result is false when the limit passes
    // first, so callers assert on it.
    bool done = false;
    app.stop_then([&] { done = true; });
    return wait_until([&] { return done; }, limit);
}

// The tests take the text "Loomvale LLM: On" as the sign that the node is up, its status was read
// and the menu was drawn from it.
QString header(TrayApp& app) {
    return app.menu().item("header")->text();
}

TEST(TrayNode, StartsTheNodeWhenTheApiIsSilentAndKeepsItsOutput) {
    StandinSetup s;
    s.env.set("STANDIN_OUTPUT", "1");
    TrayApp app(s.options());
    app.setup();
    ASSERT_TRUE(wait_until([&] { return header(app) == "Loomvale LLM: On"; }, 20s));
    // `started` tells a node this app launched from one it found running; the stop depends on that
    // difference.
    EXPECT_TRUE(app.supervisor().node().started);
    const auto events = read_record(s.record);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(member(events[0], "event"), "started");
    EXPECT_EQ(events[0].find("args")->as_array(), json::Array{json::Value("pool")});

    ASSERT_TRUE(stop(app));
    EXPECT_EQ(requests(s.record, "POST", "/control/shutdown").size(), 1u);
    // The exit line is written when the process is reaped, right after the stop.
    ASSERT_TRUE(
        wait_until([&] { return s.node_log().find("node exited") != std::string::npos; }, 5s));
    // One copy is taken after the exit line is there, so the checks below all look at the same
    // finished log.
    const std::string log = s.node_log();
    EXPECT_NE(log.find("stand-in node listening\n"), std::string::npos) << log;
    EXPECT_NE(log.find("a line on standard error\n"), std::string::npos) << log;
    // The last piece came without a line feed: one is added.
    EXPECT_TRUE(log.ends_with("last words\nnode exited: code Some(0) signal None\n")) << log;

    // A stop after the stop: nothing more is sent.
    ASSERT_TRUE(stop(app, 100ms));
    // The count is still 1 from the first stop. The second one also had to complete within 100 ms,
    // as there is no node left to wait for.
    EXPECT_EQ(requests(s.record, "POST", "/control/shutdown").size(), 1u);
    // And no node is started again.
    app.supervisor().start_node();
    EXPECT_EQ(count_events(s.record, "started"), 1u);
}

TEST(TrayNode, ANodeThatIgnoresTheShutdownIsKilledAfterTheWait) {
    StandinSetup s;
    s.env.set("STANDIN_IGNORE_SHUTDOWN", "1");
    TrayApp app(s.options());
    app.setup();
    ASSERT_TRUE(wait_until([&] { return header(app) == "Loomvale LLM: On"; }, 20s));
    // The default limit of 10 s has to cover the app's whole wait for the node as well as the
    // kill.
    ASSERT_TRUE(stop(app));
    EXPECT_FALSE(app.supervisor().child_held());
    EXPECT_EQ(requests(s.record, "POST", "/control/shutdown").size(), 1u);
    ASSERT_TRUE(
        wait_until([&] { return s.node_log().find("node exited") != std::string::npos; }, 5s));
    // Signal 9 is SIGKILL. A process ended by a signal has no exit code, hence "code None", where
    // an orderly stop gives "code Some(0) signal None".
    EXPECT_TRUE(s.node_log().ends_with("node exited: code None signal Some(9)\n")) << s.node_log();
}

TEST(TrayNode, ANodeAlreadyRunningIsUsedAndLeftRunning) {
    StandinSetup s;
    ChildOptions o;
    o.timeout = 60s;
    Child already(kStandin, {"pool"}, o);
    // The node must listen before the app looks for it. Were the API still silent, the app would
    // start a second node and the test would cover the other case.
    ASSERT_TRUE(wait_until([&] { return count_events(s.record, "listening") == 1; }, 20s));

    TrayApp app(s.options());
    app.setup();
    ASSERT_TRUE(wait_until([&] { return header(app) == "Loomvale LLM: On"; }, 20s));
    EXPECT_FALSE(app.supervisor().node().started);
    // One second is enough, since the app has no node of its own to wait for.
    ASSERT_TRUE(stop(app, 1s));
    // No shutdown request and a single "started" event, the one from `already`, show that the app
    // neither stopped the node nor added another.
    EXPECT_EQ(requests(s.record, "POST", "/control/shutdown").size(), 0u);
    EXPECT_EQ(count_events(s.record, "started"), 1u);
    // Still answering.
    bool answered = false;
    app.api().fetch_status([&](std::optional<json::Value> v) { answered = v.has_value(); });
    EXPECT_TRUE(wait_until([&] { return answered; }, 5s));
    // The app leaves this node alone, so the test has to end it.
    already.signal(SIGKILL);
}

TEST(TrayNode, FirstRunWritesBothMarkersAndRetriesLendingUntilAccepted) {
    StandinSetup s;
    // The first four settings requests are refused and the fifth is accepted, which is where the
    // five posts below come from.
    s.env.set("STANDIN_REFUSE_SETTINGS", "4");
    const fs::path data = s.dir.path / "data" / "com.loomvale.velnor";
    {
        TrayOptions o = s.options(data);
        o.lending_pause = 300ms;  // the stand-in takes a moment to come up
        TrayApp app(std::move(o));
        // The spy is connected before setup() so that the signal cannot be missed.
        QSignalSpy lending(&app, &TrayApp::lending_default_done);
        app.setup();
        ASSERT_TRUE(wait_until([&] { return lending.count() == 1; }, 30s));
        // Attempts before the node listened failed without reaching it.
        EXPECT_GE(lending.at(0).at(0).toInt(), 5);
        EXPECT_TRUE(lending.at(0).at(1).toBool());
        EXPECT_EQ(read_text(data / "login-default-set"), "1");
        EXPECT_EQ(read_text(data / "lend-default-set"), "1");
        const auto posts = requests(s.record, "POST", "/control/settings");
        ASSERT_EQ(posts.size(), 5u);
        for (const auto& p : posts) {
            EXPECT_EQ(member(p, "body"), R"({"lending":true})");
            EXPECT_EQ(member(p, "content_type"), "application/json");
        }
        // Registered to start at login, and the menu says so.
        const std::string entry = read_text(s.dir.path / "autostart" / "velnor.desktop");
        EXPECT_NE(entry.find("Exec=\"/opt/velnor/velnor\""), std::string::npos) << entry;
        EXPECT_TRUE(app.menu().item("login")->isChecked());
        ASSERT_TRUE(stop(app));
    }
    // A later start: no lending request, and a registration the user removed stays removed.
    fs::remove(s.dir.path / "autostart" / "velnor.desktop");
    {
        // The same data folder is used again, so this app finds both markers and does not count as
        // a first run.
        TrayApp app(s.options(data));
        app.setup();
        ASSERT_TRUE(wait_until([&] { return header(app) == "Loomvale LLM: On"; }, 20s));
        // The record runs on across both nodes, so 5 means that this start added no request.
        EXPECT_EQ(requests(s.record, "POST", "/control/settings").size(), 5u);
        EXPECT_FALSE(fs::exists(s.dir.path / "autostart" / "velnor.desktop"));
        EXPECT_FALSE(app.menu().item("login")->isChecked());
        ASSERT_TRUE(stop(app));
    }
}

TEST(TrayNode, ANodeThatEndsIsStartedAgainAfterThreeMisses) {
    StandinSetup s;
    TrayApp app(s.options());
    QSignalSpy rendered(&app, &TrayApp::rendered);
    app.setup();
    ASSERT_TRUE(wait_until([&] { return header(app) == "Loomvale LLM: On"; }, 20s));
    const auto started = read_record(s.record);
    const json::Value* pid = started.at(0).find("pid");
    // The pid goes to kill() next, so a record without one has to end the test here.
    ASSERT_NE(pid, nullptr);
    ::kill(static_cast<pid_t>(pid->as_u64()), SIGKILL);
    // The second "started" event is the app's restart; nothing else in this test launches a node.
    ASSERT_TRUE(wait_until([&] { return count_events(s.record, "started") == 2; }, 20s));
    EXPECT_NE(s.node_log().find("node exited: code None signal Some(9)\n"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return header(app) == "Loomvale LLM: On"; }, 20s));
    ASSERT_TRUE(stop(app));
}

TEST(TrayNode, AFailedStartIsShownLoggedAndTriedAgain) {
    StandinSetup s;
    TrayOptions o = s.options();
    // The folder does not exist, so the launch itself fails, rather than a node that starts and
    // then ends.
    o.node_program = s.dir.path / "no-such" / "velnor-node";
    TrayApp app(std::move(o));
    app.setup();
    // The alert is looked up as the first action of the menu, by position and not by id.
    const QString alert = "\u26a0 The node did not start. Click to open the log";
    ASSERT_TRUE(
        wait_until([&] { return app.menu().menu()->actions().first()->text() == alert; }, 20s));
    EXPECT_EQ(app.menu().item("this")->text(), "The node did not start, see the log");
    ASSERT_TRUE(app.supervisor().node().failure);
    EXPECT_TRUE(app.supervisor().node().failure->starts_with("could not start velnor-node: "));
    // The first start and at least one after three misses, each in the log.
    ASSERT_TRUE(wait_until(
        [&] {
            // find gives the first match and rfind the last. With one failure in the log both give
            // the same offset, with none both give npos, so they differ only once the text is
            // there twice.
            const std::string log = s.node_log();
            return log.find("could not start velnor-node: ") !=
                   log.rfind("could not start velnor-node: ");
        },
        20s));
    EXPECT_EQ(app.items().alert_state.shown->kind, AlertKind::NodeFailure);
    ASSERT_TRUE(stop(app, 1s));
}

TEST(TrayNode, NodeLogIsRotatedOnlyAboveTwentyMebibytes) {
    // 20 MiB is 20 × 1,048,576 = 20,971,520 bytes. The first size is exactly at the limit and must
    // stay; the second is one byte above it and must be rotated.
    for (std::uint64_t size : {20'971'520ULL, 20'971'521ULL}) {
        StandinSetup s;
        fs::create_directories(s.logs);
        { std::ofstream(s.logs / "node.log") << "old\n"; }
        // Growing the file fills it with zero bytes after "old\n", so the exact size is reached
        // without writing it out.
        fs::resize_file(s.logs / "node.log", size);
        TrayApp app(s.options());
        app.setup();
        ASSERT_TRUE(wait_until([&] { return header(app) == "Loomvale LLM: On"; }, 20s));
        ASSERT_TRUE(stop(app));
        if (size > 20'971'520) {
            EXPECT_EQ(fs::file_size(s.logs / "node.log.1"), size);
            EXPECT_TRUE(s.node_log().starts_with("node exited") ||
                        s.node_log().find("old") == std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(s.logs / "node.log.1"));
            // The file was kept and the new node's lines go after the old content, so it can only
            // have grown.
            EXPECT_GE(fs::file_size(s.logs / "node.log"), size);
        }
    }
}

TEST(TrayNode, ClicksPostSettingsAndRefreshTheMenu) {
    StandinSetup s;
    StandinSetup::write(s.balance,
                        R"({"credits": {"balance": 1234567}, "totals": {"earned_today": 89}})");
    TrayApp app(s.options());
    QSignalSpy balance(&app, &TrayApp::balance_shown);
    app.setup();
    ASSERT_TRUE(wait_until([&] { return balance.count() == 1; }, 20s));
    EXPECT_EQ(app.menu().item("balance")->text(), "Balance: 1,234,567 credits");
    EXPECT_EQ(app.menu().item("earned_today")->text(), "Earned today: 89");

    // The share goes through a 32-bit float: 0.9 becomes 0.8999999761581421 when widened to a
    // double, while 0.25 is exact and stays as it is.
    struct Click {
        const char* id;
        const char* body;  // nullptr: no settings request
    } clicks[] = {
        {"share-90", R"({"memory_fraction":0.8999999761581421})"},
        {"share-25", R"({"memory_fraction":0.25})"},
        {"disk-0", R"({"disk_pct":0})"},
        {"power", R"({"lending":false})"},  // the last rendering showed lending on
        {"header", nullptr},
    };
    for (const Click& c : clicks) {
        const std::size_t posts = requests(s.record, "POST", "/control/settings").size();
        // The share is put into the node's answer before the click, whatever item is clicked. A
        // checked "share-25" afterwards therefore comes from the refresh, not from the click
        // itself.
        s.write(s.status,
                R"({"lending": true, "memory_fraction": 0.25, "pool": {"state": "idle"}})");
        bool done = false;
        app.handle_menu(QString::fromUtf8(c.id), [&] { done = true; });
        ASSERT_TRUE(wait_until([&] { return done; }, 10s)) << c.id;
        const auto after = requests(s.record, "POST", "/control/settings");
        if (c.body) {
            ASSERT_EQ(after.size(), posts + 1) << c.id;
            EXPECT_EQ(member(after.back(), "body"), c.body);
        } else {
            EXPECT_EQ(after.size(), posts) << c.id;
        }
        // The refresh rendered the node's answer at once.
        EXPECT_TRUE(app.menu().item("share-25")->isChecked()) << c.id;
        // Lending stays true in both answers, so "power" finds it on and posts false.
        s.write(s.status, R"({"lending": true, "pool": {"state": "idle"}})");
    }
    ASSERT_TRUE(stop(app));
}

TEST(TrayNode, PostJsonIsTrueOnlyForATwoHundred) {
    StandinSetup s;
    ChildOptions o;
    o.timeout = 60s;
    Child node(kStandin, {"pool"}, o);
    ASSERT_TRUE(wait_until([&] { return count_events(s.record, "listening") == 1; }, 20s));
    LocalApi api(QStringLiteral("http://127.0.0.1:%1").arg(s.port));
    std::optional<bool> ok;
    auto post = [&](LocalApi& to, const std::string& path) {
        // Cleared first, so that the result of an earlier request is not taken for this one.
        ok.reset();
        to.post_json(path, "{}", [&](bool r) { ok = r; });
        EXPECT_TRUE(wait_until([&] { return ok.has_value(); }, 5s));
        // A request that never ended counts as true, so a caller expecting false fails instead of
        // passing by accident.
        return ok.value_or(true);
    };
    EXPECT_TRUE(post(api, "/control/settings"));
    EXPECT_FALSE(post(api, "/no-such-route"));  // 404
    s.env.set("STANDIN_REFUSE_SETTINGS", "0");
    // Nothing listens on this port, so the connection fails and there is no HTTP status at all.
    LocalApi closed(QStringLiteral("http://127.0.0.1:%1").arg(free_port()));
    EXPECT_FALSE(post(closed, "/control/settings"));

    // A status of 503 with a JSON body is an answer; a body that is not JSON is none.
    std::optional<std::optional<json::Value>> status;
    std::filesystem::remove(s.status);
    api.fetch_status([&](std::optional<json::Value> v) { status = std::move(v); });
    ASSERT_TRUE(wait_until([&] { return status.has_value(); }, 5s));
    EXPECT_TRUE(status->has_value());
    StandinSetup::write(s.status, "not json");
    status.reset();
    api.fetch_status([&](std::optional<json::Value> v) { status = std::move(v); });
    ASSERT_TRUE(wait_until([&] { return status.has_value(); }, 5s));
    EXPECT_FALSE(status->has_value());
    node.signal(SIGKILL);
}

}  // namespace
}  // namespace velnor::tray
