// The tray app's self-update in this process (offscreen), against a loopback
// update server and the stand-in node, with shortened clocks. The install
// folder is a temporary one; the restart is recorded instead of done.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "loopback_http_server.hpp"
#include "qt_test_support.hpp"
#include "shell/tray_app.hpp"
#include "standin_setup.hpp"
#include "update_test_support.hpp"

namespace velnor::tray {
namespace {

using namespace std::chrono_literals;
using namespace velnor::tray::testing;
using velnor::testing::LoopbackServer;
using velnor::testing::Reply;

// This is what the template "/updates/{{target}}-{{arch}}.json" in options() becomes with target
// "linux" and arch "x86_64", so the tests expect that platform.
constexpr const char* kDescriptionPath = "/updates/linux-x86_64.json";
constexpr const char* kPackagePath = "/velnor-0.2.0-linux-x86_64.tar.gz";

// One update on offer: the description and the package, signed by `signer`
// unless a case says otherwise.
struct Offer {
    std::string version = "0.2.0";
    std::string package;
    std::string signature;  // the signature file's text
};

// `node` comes before `install`, which is built from its folder. The callbacks made by options()
// keep `this`, so a setup has to outlive its app: the tests declare it first, and it is destroyed
// last.
struct UpdateSetup {
    StandinSetup node;
    TestSigner signer;
    LoopbackServer server;
    fs::path install = node.dir.path / "install";
    std::string new_app = "#!/bin/sh\necho new app\n";
    std::string new_node = "#!/bin/sh\necho new node\n";
    std::vector<std::string> said;
    int restarts = 0;
    // Whether the node had been stopped when the restart came.
    std::optional<bool> stopped_before_restart;

    UpdateSetup() {
        fs::create_directories(install);
        StandinSetup::write(install / "velnor", "old app");
        fs::copy_file(kStandin, install / "velnor-node");
        offer(signed_offer("0.2.0"));
    }

    // By default the signed comment names the offered version. A second argument makes them
    // differ: signed_offer("0.2.0", "0.2.1") offers 0.2.0 with a package signed as 0.2.1.
    Offer signed_offer(const std::string& version, const std::string& signed_version = "") {
        Offer o;
        o.version = version;
        o.package = make_package({{"velnor", new_app}, {"velnor-node", new_node}});
        o.signature =
            signer.sign(o.package, "timestamp:1700000000\tversion:" +
                                       (signed_version.empty() ? version : signed_version));
        return o;
    }

    // The description carries the package's full URL and the signature file's text in base64. The
    // URL is built here because the server's port is known only at run time. A later call puts its
    // replies in place of the earlier ones.
    void offer(const Offer& o) {
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + kPackagePath;
        server.on(kDescriptionPath, Reply{200, R"({"version": ")" + o.version + R"(", "url": ")" +
                                                   url + R"(", "signature": ")" +
                                                   crypto::base64_encode(o.signature) + R"("})"});
        // The package keeps its path whatever version is offered; the version that counts is in
        // the description and in the signed comment.
        server.on(kPackagePath, Reply{200, o.package});
    }

    // The options are needed before the app exists, so the restart callback gets the address of a
    // pointer, which the test fills in once the app is built.
    TrayOptions options(TrayApp** app_out = nullptr) {
        TrayOptions o = node.options();
        // The app runs as 0.1.38, which makes 0.2.0 newer, 0.1.38 equal and 0.1.0 older.
        o.context = app_context("0.1.38",
                                "http://127.0.0.1:" + std::to_string(server.port()) +
                                    "/updates/{{target}}-{{arch}}.json",
                                signer.key_setting());
        o.program = install / "velnor";
        o.node_program = install / "velnor-node";
        // The test server speaks plain HTTP, which the updater has to be told to accept.
        o.update_loopback_http = true;
        // The loop stays out of the way unless a test shortens it.
        o.update_timings.first_pause = 1h;
        // The random wait is counted in these units, so a draw of 1199 lasts about 1.2 s here.
        o.update_timings.jitter_unit = 1ms;
        o.update_timings.turn_retry = 50ms;
        o.say = [this](const std::string& line) { said.push_back(line); };
        o.restart = [this, app_out] {
            ++restarts;
            // Without a pointer `stopped_before_restart` stays empty, which a test can tell from
            // false.
            if (app_out != nullptr && *app_out != nullptr)
                stopped_before_restart = (*app_out)->supervisor().stop_finished() &&
                                         !(*app_out)->supervisor().child_held();
        };
        return o;
    }

    // The states of the update reports so far, each with its `latest`.
    std::vector<std::pair<std::string, std::string>> reports() const {
        // Taken from the node's record, so the list holds the reports that reached the node, in
        // the order they came.
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : requests(node.record, "POST", "/control/update-report")) {
            // The record keeps each body as JSON text inside a JSON event, so it needs a second
            // parse.
            auto body = json::parse(member(r, "body"));
            if (!body)
                continue;
            // A missing or null `latest` becomes the text "null", so that a report without a
            // version can be compared like the others.
            const json::Value* latest = body->find("latest");
            out.emplace_back(member(*body, "state"),
                             latest && latest->is_string() ? latest->as_string() : "null");
        }
        return out;
    }
    std::size_t turns() const {
        return requests(node.record, "POST", "/control/update-turn").size();
    }
    // Both files are compared in full. An install that replaced just one of them makes unchanged()
    // and installed() both false, so neither check accepts a half-done update.
    bool unchanged() const {
        return read_text(install / "velnor") == "old app" &&
               read_text(install / "velnor-node") == read_text(kStandin);
    }
    bool installed() const {
        return read_text(install / "velnor") == new_app &&
               read_text(install / "velnor-node") == new_node;
    }
    // A prefix is matched because some lines end in a part that varies, such as a reason or a
    // number of seconds.
    std::size_t said_count(const std::string& prefix) const {
        return static_cast<std::size_t>(std::count_if(
            said.begin(), said.end(), [&](const std::string& s) { return s.starts_with(prefix); }));
    }
};

// Starts the app's own node and waits until it listens.
bool start_node(UpdateSetup& s, TrayApp& app) {
    // The supervisor is used directly, without setup(), so neither the update loop nor the menu
    // takes part. Waiting for "listening" matters: a node that does not listen at turn time sends
    // the updater down another path.
    app.supervisor().start_node();
    return wait_until([&] { return count_events(s.node.record, "listening") == 1; }, 20s);
}

// Runs one check to its end: its result, or none when it did not end.
std::optional<std::optional<std::string>> check(TrayApp& app,
                                                std::chrono::milliseconds limit = 20s) {
    // Empty on the outside means the check did not end; empty on the inside means it ended without
    // an error. Callers therefore test `result && *result` before reading the text with
    // `**result`.
    std::optional<std::optional<std::string>> result;
    app.self_update().check_and_install([&](std::optional<std::string> e) { result = e; });
    // The outcome of the wait is not looked at, because a check that ran out of time leaves
    // `result` empty.
    wait_until([&] { return result.has_value(); }, limit);
    return result;
}

// Clicks "Check for updates" once on an app whose node runs, and waits for
// that check to end.
bool check_from_menu(UpdateSetup& s, TrayApp& app) {
    // The menu has to exist before a click on it can be handled.
    app.setup_menu();
    if (!start_node(s, app))
        return false;
    bool done = false;
    app.handle_menu("updates", [&] { done = true; });
    return wait_until([&] { return done; }, 20s);
}

bool stop(TrayApp& app) {
    bool done = false;
    app.stop_then([&] { done = true; });
    return wait_until([&] { return done; }, 10s);
}

TEST(TrayUpdate, NoNewerVersionFromTheMenuReportsUpToDateOnly) {
    UpdateSetup s;
    // The offered version equals the running one, so the check ends at the description.
    s.offer(s.signed_offer("0.1.38"));
    TrayApp app(s.options());
    ASSERT_TRUE(check_from_menu(s, app));
    EXPECT_EQ(s.reports(),
              (std::vector<std::pair<std::string, std::string>>{{"up_to_date", "0.1.38"}}));
    EXPECT_EQ(s.turns(), 0u);
    // front() would be invalid on an empty list, but the message is evaluated only when the
    // expectation fails, and then there is at least one line.
    EXPECT_TRUE(s.said.empty()) << s.said.front();
    // Only the description was asked for.
    ASSERT_EQ(s.server.seen().size(), 1u);
    EXPECT_EQ(s.server.seen()[0].path, kDescriptionPath);
    EXPECT_TRUE(s.unchanged());
    ASSERT_TRUE(stop(app));
}

TEST(TrayUpdate, ACheckFailureIsReportedWithoutAVersionAndWritten) {
    UpdateSetup s;
    // Takes the place of the good description that the setup's constructor put there.
    s.server.on(kDescriptionPath, Reply{500, "no"});
    TrayApp app(s.options());
    ASSERT_TRUE(check_from_menu(s, app));
    const std::string error = "the update description was answered with status 500";
    // The same error text goes two ways: to the node after "error: ", and to the user after
    // "Update check failed: ". `latest` is null because no version was ever read.
    EXPECT_EQ(s.reports(),
              (std::vector<std::pair<std::string, std::string>>{{"error: " + error, "null"}}));
    EXPECT_EQ(s.said, std::vector<std::string>{"Update check failed: " + error});
    EXPECT_EQ(s.turns(), 0u);
    ASSERT_TRUE(stop(app));
}

TEST(TrayUpdate, WithoutAKeyTheUpdaterIsNotBuiltAndNothingIsReported) {
    UpdateSetup s;
    TrayOptions o = s.options();
    // The word "unset" in place of a key counts as having none.
    o.context.update_pubkey = "unset";
    TrayApp app(std::move(o));
    ASSERT_TRUE(start_node(s, app));
    const auto result = check(app);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, "no update public key is set");
    EXPECT_TRUE(s.reports().empty());
    // Not even the description was fetched, so the missing key is found before any request is
    // made.
    EXPECT_TRUE(s.server.seen().empty());
    ASSERT_TRUE(stop(app));
}

TEST(TrayUpdate, ATurnGivenAtOnceInstallsStopsTheNodeThenRestarts) {
    UpdateSetup s;
    TrayApp* app_ptr = nullptr;
    TrayApp app(s.options(&app_ptr));
    // Must be set before the check starts, as the restart callback reads it to see whether the
    // node is gone.
    app_ptr = &app;
    ASSERT_TRUE(start_node(s, app));
    app.self_update().check_and_install(
        [](std::optional<std::string>) { ADD_FAILURE() << "a check that installed must not end"; });
    ASSERT_TRUE(wait_until([&] { return s.restarts == 1; }, 30s))
        << ::testing::PrintToString(s.said);
    EXPECT_EQ(s.said, (std::vector<std::string>{
                          "Update 0.2.0 found; downloading and checking its signature",
                          "Update 0.2.0: the node gave this machine its turn",
                          "Update 0.2.0 installed; stopping the node and restarting",
                      }));
    // Nothing is reported after the turn is given: the next step stops the node that takes the
    // reports.
    EXPECT_EQ(s.reports(), (std::vector<std::pair<std::string, std::string>>{
                               {"downloading", "0.2.0"}, {"waiting_for_turn", "0.2.0"}}));
    const auto turns = requests(s.node.record, "POST", "/control/update-turn");
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(member(turns[0], "body"), R"({"version":"0.2.0"})");
    EXPECT_TRUE(s.installed());
    struct stat st {};
    ASSERT_EQ(::stat((s.install / "velnor").c_str(), &st), 0);
    // st_mode also holds the file type, so it is masked down to the permission bits. The new
    // program has to be executable, or the restart could not run it.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The node was asked to stop, and was gone before the restart.
    EXPECT_EQ(requests(s.node.record, "POST", "/control/shutdown").size(), 1u);
    // Comparing the optional with true fails for false and also for an empty value, that is, when
    // the callback never saw the app.
    EXPECT_EQ(s.stopped_before_restart, true);
    EXPECT_TRUE(app.supervisor().node().quitting);
}

TEST(TrayUpdate, AFailedVerificationIsFinal) {
    struct Case {
        const char* name;
        // A function and not a finished offer, because the signature needs the signer of the setup
        // that the loop creates for each case.
        std::function<Offer(UpdateSetup&)> offer;
        std::string error;
    } cases[] = {
        {"tampered package",
         [](UpdateSetup& s) {
             Offer o = s.signed_offer("0.2.0");
             // Flips one bit in the middle of the package. Its length and its signature stay as
             // they were, so only the check of the content can notice.
             o.package[o.package.size() / 2] ^= 1;
             return o;
         },
         "the package signature does not match the package"},
        {"another key",
         [](UpdateSetup& s) {
             TestSigner other;
             // The package is intact and the signature is a valid one, but from a key the app does
             // not hold. The expected text stops before the key id, which is why the loop compares
             // with starts_with.
             Offer o = s.signed_offer("0.2.0");
             o.signature = other.sign(o.package, "version:0.2.0");
             return o;
         },
         "the package is signed by another key (key id "},
        {"trusted comment naming another version",
         [](UpdateSetup& s) { return s.signed_offer("0.2.0", "0.2.1"); },
         "the package is signed as version 0.2.1, not 0.2.0"},
        // An older release's package, validly signed as such, offered as new.
        {"older version", [](UpdateSetup& s) { return s.signed_offer("0.2.0", "0.1.30"); },
         "the package is signed as version 0.1.30, not 0.2.0"},
        {"trusted comment changed",
         [](UpdateSetup& s) {
             // The comment is signed as 0.1.30 and edited afterwards; 14 is the length of
             // "version:0.1.30". It then names the offered version, so only the signature over the
             // comment itself gives the change away.
             Offer o = s.signed_offer("0.2.0", "0.1.30");
             const std::size_t at = o.signature.find("version:0.1.30");
             o.signature.replace(at, 14, "version:0.2.0");
             return o;
         },
         "the trusted comment of the package signature is not signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateSetup s;
        s.offer(c.offer(s));
        TrayApp app(s.options());
        ASSERT_TRUE(start_node(s, app));
        const auto result = check(app);
        ASSERT_TRUE(result && *result);
        EXPECT_TRUE((*result)->starts_with(c.error)) << **result;
        const auto reports = s.reports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0], (std::pair<std::string, std::string>{"downloading", "0.2.0"}));
        // Unlike a failed check, a failed verification names the version, because the description
        // had already been read.
        EXPECT_EQ(reports[1], (std::pair<std::string, std::string>{"error: " + **result, "0.2.0"}));
        // The signature is checked before the node is asked for a turn, so a bad package never
        // takes one.
        EXPECT_EQ(s.turns(), 0u);
        EXPECT_EQ(s.restarts, 0);
        EXPECT_TRUE(s.unchanged());
        EXPECT_TRUE(app.supervisor().child_held());
        ASSERT_TRUE(stop(app));
    }
}

TEST(TrayUpdate, DownloadFaults) {
    struct Case {
        const char* name;
        Reply package;
        std::size_t cap;
        std::string error;
    } cases[] = {
        {"missing", Reply{404, "no"}, 1 << 20, "the update package was answered with status 404"},
        {"over the cap by its length", Reply{200, std::string(5000, 'x')}, 4096,
         "the update package is larger than 4096 bytes"},
        {"over the cap while it streams",
         [] {
             Reply r{200, std::string(5000, 'x')};
             // A chunked reply announces no length, so the 4096 bytes can be enforced only by
             // counting what arrives. The error text is the same as for an announced length.
             r.chunked = true;
             return r;
         }(),
         4096, "the update package is larger than 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateSetup s;
        // Just the package reply is replaced; the valid description stays, so the fault lies in
        // the download alone.
        s.server.on(kPackagePath, c.package);
        TrayOptions o = s.options();
        o.update_limits.package_cap = c.cap;
        TrayApp app(std::move(o));
        ASSERT_TRUE(start_node(s, app));
        const auto result = check(app);
        ASSERT_TRUE(result && *result);
        EXPECT_EQ(**result, c.error);
        EXPECT_EQ(s.reports().back(),
                  (std::pair<std::string, std::string>{"error: " + c.error, "0.2.0"}));
        EXPECT_EQ(s.turns(), 0u);
        EXPECT_TRUE(s.unchanged());
        ASSERT_TRUE(stop(app));
    }
}

TEST(TrayUpdate, ANodeNotListeningAtTurnTimeMeansInstallingAfterAJitterWithoutATurn) {
    UpdateSetup s;
    s.node.env.set("STANDIN_EXIT_AFTER_REPORT", "waiting_for_turn");
    TrayApp app(s.options());
    ASSERT_TRUE(start_node(s, app));
    app.self_update().check_and_install([](std::optional<std::string>) {});
    ASSERT_TRUE(wait_until([&] { return s.restarts == 1; }, 30s))
        << ::testing::PrintToString(s.said);
    ASSERT_EQ(s.said.size(), 3u) << ::testing::PrintToString(s.said);
    const std::string& waiting = s.said[1];
    const std::string head = "Update 0.2.0: the node is not running; restarting in ";
    ASSERT_TRUE(waiting.starts_with(head) && waiting.ends_with("s")) << waiting;
    // What follows the head is a number and an "s": from "417s" stoi reads 417 and stops at the
    // letter.
    const int d = std::stoi(waiting.substr(head.size()));
    EXPECT_GE(d, 0);
    // The wait is drawn from 0 to 1199, that is, under 1200 seconds or 20 minutes at full length.
    EXPECT_LE(d, 1199);
    EXPECT_EQ(s.said[2], "Update 0.2.0 installed; stopping the node and restarting");
    // With no node there is nobody to ask, and the install goes ahead without a turn.
    EXPECT_EQ(s.turns(), 0u);
    EXPECT_EQ(count_events(s.node.record, "exiting"), 1u);
    EXPECT_TRUE(s.installed());
}

TEST(TrayUpdate, ANodeRefusingTheTurnIsAskedAgainAfterEachPause) {
    UpdateSetup s;
    s.node.env.set("STANDIN_TURN", "503");
    TrayApp app(s.options());
    ASSERT_TRUE(start_node(s, app));
    app.self_update().check_and_install([](std::optional<std::string>) {
        ADD_FAILURE() << "a refused turn does not end the check";
    });
    ASSERT_TRUE(wait_until([&] { return s.turns() >= 4; }, 30s));
    // A request is recorded before its answer is handled, so four requests guarantee just three
    // finished refusals.
    EXPECT_GE(s.said_count("Update 0.2.0: waiting for its turn"), 3u);
    // The one other line is "Update 0.2.0 found", so each later line is about the waiting.
    EXPECT_EQ(s.said_count("Update 0.2.0: waiting for its turn"), s.said.size() - 1);
    // "waiting_for_turn" is reported once, however often the node is asked.
    EXPECT_EQ(s.reports(), (std::vector<std::pair<std::string, std::string>>{
                               {"downloading", "0.2.0"}, {"waiting_for_turn", "0.2.0"}}));
    EXPECT_TRUE(s.unchanged());
    EXPECT_EQ(s.restarts, 0);
    // Stopping also has to work while the updater is between two requests for its turn.
    ASSERT_TRUE(stop(app));
}

TEST(TrayUpdate, AnUnansweredTurnRequestIsAskedAgain) {
    UpdateSetup s;
    // The first turn request is left without an answer and the second gets a 200.
    s.node.env.set("STANDIN_TURN", "hang,200");
    TrayOptions o = s.options();
    // Ends the unanswered request after 300 ms, well within the 30 s the test waits.
    o.update_timings.turn_limit = 300ms;
    TrayApp app(std::move(o));
    ASSERT_TRUE(start_node(s, app));
    app.self_update().check_and_install([](std::optional<std::string>) {});
    ASSERT_TRUE(wait_until([&] { return s.restarts == 1; }, 30s))
        << ::testing::PrintToString(s.said);
    ASSERT_EQ(s.said.size(), 4u) << ::testing::PrintToString(s.said);
    // The reason in the brackets is not fixed by this test, so only the text before and after it
    // is compared.
    EXPECT_TRUE(s.said[1].starts_with("Update 0.2.0: no answer from the node (")) << s.said[1];
    EXPECT_TRUE(s.said[1].ends_with("); asking again")) << s.said[1];
    EXPECT_EQ(s.said[2], "Update 0.2.0: the node gave this machine its turn");
    EXPECT_EQ(s.turns(), 2u);
    EXPECT_TRUE(s.installed());
}

TEST(TrayUpdate, AnInstallFailureLeavesTheNodeRunning) {
    UpdateSetup s;
    Offer o = s.signed_offer("0.2.0");
    // Signed, but without the node.
    o.package = make_package({{"velnor", s.new_app}});
    // The package was replaced after signing, so it needs a new signature; with the old one the
    // check would fail earlier, at verification. A comment holding just the version is enough.
    o.signature = s.signer.sign(o.package, "version:0.2.0");
    s.offer(o);
    TrayApp app(s.options());
    ASSERT_TRUE(start_node(s, app));
    const auto result = check(app);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, "the update package holds no velnor-node");
    // The turn was already given when the missing file was noticed, and the line about stopping
    // the node never came.
    EXPECT_EQ(s.said, (std::vector<std::string>{
                          "Update 0.2.0 found; downloading and checking its signature",
                          "Update 0.2.0: the node gave this machine its turn",
                      }));
    EXPECT_EQ(s.reports().back(),
              (std::pair<std::string, std::string>{"error: " + **result, "0.2.0"}));
    // The shutdown is sent only once the install has succeeded, so a failed one leaves the machine
    // working as before.
    EXPECT_EQ(requests(s.node.record, "POST", "/control/shutdown").size(), 0u);
    EXPECT_TRUE(app.supervisor().child_held());
    EXPECT_FALSE(app.supervisor().node().quitting);
    EXPECT_EQ(s.restarts, 0);
    // The package did hold a new "velnor", yet the old one is still there: nothing is replaced
    // unless both programs are found.
    EXPECT_TRUE(s.unchanged());
    ASSERT_TRUE(stop(app));
}

TEST(TrayUpdate, ChecksAskedForTogetherShareOneRun) {
    UpdateSetup s;
    // An older version is handled like the current one: the check ends without an error and
    // nothing is downloaded.
    s.offer(s.signed_offer("0.1.0"));
    TrayApp app(s.options());
    ASSERT_TRUE(start_node(s, app));
    int ended = 0;
    // The three calls follow each other without a return to the event loop, so the later two come
    // while the first check is still under way.
    for (int i = 0; i < 3; ++i)
        app.self_update().check_and_install([&](std::optional<std::string> e) {
            EXPECT_FALSE(e);
            ++ended;
        });
    ASSERT_TRUE(wait_until([&] { return ended == 3; }, 20s));
    // One request and one report for three callers, each of whom still got its own callback.
    EXPECT_EQ(s.server.seen().size(), 1u);
    EXPECT_EQ(s.reports().size(), 1u);
    ASSERT_TRUE(stop(app));
}

TEST(TrayUpdate, TheLoopChecksAfterItsFirstPauseAndAgainAfterEachPause) {
    UpdateSetup s;
    // Every check fails, which shows that an error does not end the loop.
    s.server.on(kDescriptionPath, Reply{503, "later"});
    TrayOptions o = s.options();
    // The first check comes about 120 ms after the start and the second some 600 ms after the
    // first, in place of the hour set by options().
    o.update_timings.first_pause = 120ms;
    o.update_timings.check_pause = 600ms;
    TrayApp app(std::move(o));
    QSignalSpy checks(&app.self_update(), &SelfUpdate::loop_check_done);
    // The loop is started by setup(), which is why the tests that call start_node() alone are not
    // disturbed by it.
    app.setup();
    ASSERT_TRUE(wait_until([&] { return checks.count() >= 2; }, 20s));
    // The signal carries the error text of the check that has just ended.
    EXPECT_EQ(checks.at(0).at(0).toString(), "the update description was answered with status 503");
    EXPECT_GE(
        s.said_count("Update check failed: the update description was answered with status 503"),
        2u);
    ASSERT_TRUE(stop(app));
}

}  // namespace
}  // namespace velnor::tray
