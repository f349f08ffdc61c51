/*
 * Follows an alert from the node's status document to the screen: alert_candidate picks at most
 * one alert from a reading, update_alert decides when the menu shows or drops it, and tooltip_for
 * and choose_icon turn the outcome into text and an icon number. Only update_alert keeps state
 * between calls, in an AlertState that counts equal candidates in a row, so its steps must run in
 * order. The other functions are checked with plain tables.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/alerts.hpp"
#include "test_json.hpp"

namespace velnor::tray {
namespace {

using testing::doc;

// The texts are compared in full. kEngine and kNoStart have the same kind and differ only in their
// text, so a check of the kind alone would not tell them apart.
const Alert kEngine{AlertKind::NodeFailure, "\u26a0 The engine failed. Click to open the node log"};
const Alert kHub{AlertKind::HubUnreachable,
                 "\u26a0 Cannot reach the pool. Check the internet connection"};
const Alert kNoStart{AlertKind::NodeFailure,
                     "\u26a0 The node did not start. Click to open the log"};

TEST(Alerts, CandidateOfADocument) {
    // For disk_short the amount is needs minus free: 9 GB needed with 1 GB free asks for 8. A gap
    // of 0.2 GB (5.0 against 4.8) still asks for 1, as does a missing need, so these rows never
    // ask for 0 GB. A missing free value counts as zero, over_link set to true silences the alert,
    // and an empty volume reads as "this disk".
    struct Case {
        const char* doc;
        // For the limit rows, the smallest needed model is what counts: 4 GB is below 5 GB, so the
        // 9 GB model does not matter, and a limit equal to the need is enough. A missing limit or
        // a size given as text raises nothing. While lending, a pool that is absent or null means
        // unreachable, but an empty object counts as connected.
        std::optional<Alert> alert;
    } cases[] = {
        {R"({"engine": {"state": {"state": "failed"}}})", kEngine},
        // The engine failure wins over a disk shortage and a missing pool.
        {R"({"lending": true, "engine": {"state": {"state": "failed"}},
             "disk_short": {"needs_free_bytes": 5000000000}})",
         kEngine},
        {R"({"disk_short": {"needs_free_bytes": 5000000000, "free_bytes": 4800000000}})",
         Alert{AlertKind::DiskSpace,
               "\u26a0 Not enough disk for the model: free 1 GB more on this disk"}},
        {R"({"disk_short": {"needs_free_bytes": 5000000000, "free_bytes": 4800000000,
             "over_link": true}})",
         std::nullopt},
        {R"({"disk_short": {"needs_free_bytes": 9000000000, "free_bytes": 1000000000,
             "volume": "/dev/sdb1", "over_link": false}})",
         Alert{AlertKind::DiskSpace,
               "\u26a0 Not enough disk for the model: free 8 GB more on /dev/sdb1"}},
        {R"({"disk_short": {"needs_free_bytes": 7000000000, "volume": ""}})",
         Alert{AlertKind::DiskSpace,
               "\u26a0 Not enough disk for the model: free 7 GB more on this disk"}},
        {R"({"disk_short": {"free_bytes": 7000000000}})",
         Alert{AlertKind::DiskSpace,
               "\u26a0 Not enough disk for the model: free 1 GB more on this disk"}},
        {R"({"disk_short": null, "disk": {"limit_bytes": 4000000000,
             "needs": [{"id": "a", "bytes": 9000000000}, {"id": "b", "bytes": 5000000000}]}})",
         Alert{AlertKind::DiskSpace,
               "\u26a0 Disk for models (4 GB) is below the smallest model (5 GB): raise it"}},
        // One of the needed models already complete on disk: no alert.
        {R"({"disk": {"limit_bytes": 4000000000,
             "needs": [{"id": "a", "bytes": 9000000000}, {"id": "b", "bytes": 5000000000}],
             "models": [{"id": "a", "partial": false, "bytes": 9000000000}]}})",
         std::nullopt},
        // A partial copy does not count.
        {R"({"disk": {"limit_bytes": 4000000000, "needs": [{"id": "b", "bytes": 5000000000}],
             "models": [{"id": "b", "partial": true}]}})",
         Alert{AlertKind::DiskSpace,
               "\u26a0 Disk for models (4 GB) is below the smallest model (5 GB): raise it"}},
        // Two elements without ids are equal.
        {R"({"disk": {"limit_bytes": 4000000000, "needs": [{"bytes": 5000000000}],
             "models": [{"partial": false}]}})",
         std::nullopt},
        {R"({"disk": {"limit_bytes": 5000000000, "needs": [{"bytes": 5000000000}]}})",
         std::nullopt},
        {R"({"disk": {"needs": [{"bytes": 5000000000}]}})", std::nullopt},
        {R"({"disk": {"limit_bytes": 1, "needs": [{"bytes": "5000000000"}]}})", std::nullopt},
        {R"({"lending": true, "pool": null})", kHub},
        {R"({"lending": true})", kHub},
        {R"({"lending": false, "pool": null})", std::nullopt},
        {R"({"lending": true, "pool": {"state": "idle"}})", std::nullopt},
        {R"({"lending": true, "pool": {}})", std::nullopt},
    };
    // Each document runs with both values of the second argument because that argument must not
    // matter while there is a document.
    for (const Case& c : cases) {
        const json::Value d = doc(c.doc);
        EXPECT_EQ(alert_candidate(&d, false), c.alert) << c.doc;
        EXPECT_EQ(alert_candidate(&d, true), c.alert) << c.doc;
    }
    // Without a document the second argument alone decides between the alert that the node did not
    // start and no alert.
    EXPECT_EQ(alert_candidate(nullptr, true), kNoStart);
    EXPECT_EQ(alert_candidate(nullptr, false), std::nullopt);
}

// Steps of the debounce: each reading's candidate and what the menu does.
TEST(Alerts, DebounceShowsAtTheThirdEqualCandidateAndClearsAtTheFirstWithout) {
    // The steps share one AlertState, so each row depends on the ones before it; inserting or
    // moving a row changes the counts of those that follow.
    struct Step {
        std::optional<Alert> candidate;
        AlertChange change;
        std::optional<Alert> shown;
    };
    const AlertChange none{};
    const AlertChange clear{AlertChangeKind::clear, {}, false};
    // The last member is true when nothing was on show before and false when the alert takes the
    // place of another, as in replace_by_hub.
    const AlertChange show_engine{AlertChangeKind::show, kEngine, true};
    const AlertChange replace_by_hub{AlertChangeKind::show, kHub, false};
    const std::vector<Step> steps = {
        {kEngine, none, std::nullopt},
        {kEngine, none, std::nullopt},
        {kEngine, show_engine, kEngine},
        {kEngine, none, kEngine},  // already shown
        {std::nullopt, clear, std::nullopt},
        // Two, a gap, two more: never shown.
        {kEngine, none, std::nullopt},
        {kEngine, none, std::nullopt},
        {std::nullopt, none, std::nullopt},
        {kEngine, none, std::nullopt},
        {kEngine, none, std::nullopt},
        {kEngine, show_engine, kEngine},
        // A different alert replaces the shown one in place at its third.
        {kHub, none, kEngine},
        {kHub, none, kEngine},
        {kHub, replace_by_hub, kHub},
        {std::nullopt, clear, std::nullopt},
        {std::nullopt, none, std::nullopt},
    };
    AlertState state;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The update has to come before the look at state.shown, since it is the call that changes
        // it.
        EXPECT_EQ(update_alert(state, steps[i].candidate), steps[i].change) << "step " << i;
        EXPECT_EQ(state.shown, steps[i].shown) << "step " << i;
    }
}

// No alert is a candidate like the others: two empty readings on a fresh state count as 2. A
// different candidate restarts the count at 1, which is why a single gap in the steps above undoes
// two equal readings.
TEST(Alerts, DebounceCountsReadingsWithoutAnAlert) {
    AlertState state;
    update_alert(state, std::nullopt);
    update_alert(state, std::nullopt);
    EXPECT_EQ(state.count, 2u);
    update_alert(state, kHub);
    EXPECT_EQ(state.count, 1u);
    update_alert(state, std::nullopt);
    EXPECT_EQ(state.count, 1u);
    // pending holds the candidate being counted, here the empty one that followed kHub.
    EXPECT_FALSE(state.pending);
}

TEST(Alerts, TooltipDropsEveryLeadingWarningSign) {
    EXPECT_EQ(tooltip_for(std::nullopt), "Loomvale LLM");
    EXPECT_EQ(tooltip_for(kEngine), "Loomvale LLM: The engine failed. Click to open the node log");
    EXPECT_EQ(tooltip_for(Alert{AlertKind::DiskSpace, "\u26a0 \u26a0 twice"}),
              "Loomvale LLM: twice");
    // The sign is dropped only together with the space after it, so a sign joined to the text
    // stays.
    EXPECT_EQ(tooltip_for(Alert{AlertKind::DiskSpace, "\u26a0no space"}),
              "Loomvale LLM: \u26a0no space");
}

// An alert gives 2 whatever the document says. Otherwise 1 needs lending to be true and no pause
// reason, where null is the same as absent; the rest, including no document, gives 0.
TEST(Alerts, IconChoice) {
    struct Case {
        bool alert;
        const char* doc;  // nullptr: no document
        int icon;
    } cases[] = {
        {false, nullptr, 0},
        {true, nullptr, 2},
        {false, R"({"lending": true})", 1},
        {false, R"({"lending": true, "paused": null})", 1},
        {false, R"({"lending": true, "paused": "on_battery"})", 0},
        {false, R"({"lending": false})", 0},
        {true, R"({"lending": true})", 2},
    };
    for (const Case& c : cases) {
        // The optional keeps the parsed document alive while choose_icon reads it through a
        // pointer, and stays empty for the rows that pass null.
        const std::optional<json::Value> d =
            c.doc ? std::optional(doc(c.doc)) : std::optional<json::Value>();
        EXPECT_EQ(choose_icon(c.alert, d ? &*d : nullptr), c.icon) << (c.doc ? c.doc : "none");
    }
}

}  // namespace
}  // namespace velnor::tray
