/*
 * Feeds small JSON status documents to render_status and compares the texts, check marks and
 * addresses in the Rendering it returns. Most tests walk a table: doc parses the case's text,
 * render_status gets a pointer to the result, and a mismatch prints the JSON that caused it. The
 * pointer may also be null, and then the second argument chooses between the starting and the
 * failed text.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/render.hpp"
#include "test_json.hpp"

namespace velnor::tray {
namespace {

using testing::doc;

TEST(Render, WithoutAStatusDocument) {
    const Rendering r = render_status(nullptr, false);
    EXPECT_FALSE(r.has_status);
    EXPECT_EQ(r.header, "Loomvale LLM: starting");
    EXPECT_EQ(r.status_line, "Starting the node");
    EXPECT_EQ(r.pool_line, "Pool: connecting");
    EXPECT_FALSE(r.power_enabled);
    EXPECT_EQ(r.power_text, "Turn On");
    EXPECT_FALSE(r.lending);
    // The first value of a CheckState turns true once there is a document, and the second is the
    // mark itself. Without a document the battery mark is set, while a document that lacks
    // pause_on_battery clears it.
    EXPECT_EQ(r.pause_battery, (CheckState{false, true}));
    EXPECT_EQ(r.pause_low_power, (CheckState{false, false}));
    for (const CheckState& s : r.shares)
        EXPECT_EQ(s, (CheckState{false, false}));
    EXPECT_FALSE(r.dashboard_url);
    EXPECT_FALSE(r.models_dir);
    EXPECT_FALSE(r.alert_candidate);

    EXPECT_EQ(render_status(nullptr, true).status_line, "The node did not start, see the log");
}

// The header needs lending to be exactly true, so the text "yes" counts as Off, and a pause reason
// shows only while lending. Any text in paused makes the header Paused, but only the three known
// reasons have a status line of their own.
TEST(Render, HeaderAndStatusLine) {
    // Gigabytes are rounded with halves going to the even number: 8500000000 gives 8 and
    // 9500000000 gives 10. A budget written as 8.0e9 is not an integer and counts as 0. A missing
    // or zero total_bytes is taken as 1, so 7 bytes done read as 700%. With both counts at the
    // largest 64-bit value the answer must still be 100%, which an integer multiplication by 100
    // would spoil by overflowing.
    struct Case {
        const char* doc;
        const char* header;
        const char* line;
    } cases[] = {
        {R"({"lending": false, "paused": "on_battery"})", "Loomvale LLM: Off", "Not lending"},
        {R"({})", "Loomvale LLM: Off", "Not lending"},
        {R"({"lending": true, "paused": "on_battery"})", "Loomvale LLM: Paused",
         "Paused: on battery"},
        {R"({"lending": true, "paused": "low_power"})", "Loomvale LLM: Paused",
         "Paused: Low Power Mode"},
        {R"({"lending": true, "paused": "memory_pressure"})", "Loomvale LLM: Paused",
         "Paused: protecting this machine's memory"},
        // Another paused text falls through to the engine rows.
        {R"({"lending": true, "paused": "other", "budget_bytes": 8500000000,
             "engine": {"state": {"state": "ready"}}})",
         "Loomvale LLM: Paused", "Lending 8 GB to the pool"},
        {R"({"lending": true, "paused": null, "budget_bytes": 9500000000,
             "engine": {"state": {"state": "ready"}}})",
         "Loomvale LLM: On", "Lending 10 GB to the pool"},
        {R"({"lending": true, "budget_bytes": 8.0e9, "engine": {"state": {"state": "ready"}}})",
         "Loomvale LLM: On", "Lending 0 GB to the pool"},
        {R"({"lending": true, "engine": {"state": {"state": "failed", "detail": "x"}}})",
         "Loomvale LLM: On", "Engine failed, see the node log"},
        {R"({"lending": true, "engine": {"state": {"state": "starting"}}})", "Loomvale LLM: On",
         "Loading the model"},
        {R"({"lending": true, "engine": {"state": {"state": "downloading", "done_bytes": 512,
             "total_bytes": 1024}}})",
         "Loomvale LLM: On", "Downloading the model, 50%"},
        {R"({"lending": true, "engine": {"state": {"state": "downloading", "done_bytes": 7}}})",
         "Loomvale LLM: On", "Downloading the model, 700%"},
        {R"({"lending": true, "engine": {"state": {"state": "downloading", "done_bytes": 7,
             "total_bytes": 0}}})",
         "Loomvale LLM: On", "Downloading the model, 700%"},
        {R"({"lending": true, "engine": {"state": {"state": "downloading",
             "done_bytes": 18446744073709551615, "total_bytes": 18446744073709551615}}})",
         "Loomvale LLM: On", "Downloading the model, 100%"},
        {R"({"lending": true, "budget_bytes": 4000000000, "engine": {"state": {"state": "stopped"}}})",
         "Loomvale LLM: On", "Offering 4 GB, waiting for the pool"},
        {R"({"lending": true, "budget_bytes": 4000000000})", "Loomvale LLM: On",
         "Offering 4 GB, waiting for the pool"},
        {R"({"lending": "yes"})", "Loomvale LLM: Off", "Not lending"},
    };
    for (const Case& c : cases) {
        const json::Value d = doc(c.doc);
        const Rendering r = render_status(&d, false);
        EXPECT_EQ(r.header, c.header) << c.doc;
        EXPECT_EQ(r.status_line, c.line) << c.doc;
    }
}

TEST(Render, PoolLine) {
    // A pool whose state is missing or not text counts as an unreachable hub, even when it names a
    // model. Serving needs a name: model_name if it is text, otherwise model_id, and with neither
    // the line falls through to waiting or idle. An empty waiting object still selects the waiting
    // line, with both amounts 0. Unknown states end at idle, where 12600000000 bytes round to 13
    // GB.
    struct Case {
        const char* pool;
        const char* line;
    } cases[] = {
        {"null", "Pool: hub unreachable"},
        {"{}", "Pool: hub unreachable"},
        {R"({"model_name": "Demo"})", "Pool: hub unreachable"},
        {R"({"state": 3})", "Pool: hub unreachable"},
        {R"({"state": "serving", "model_name": "Demo", "nodes_lending": 1})",
         "Pool: Demo on 1 node"},
        {R"({"state": "serving", "model_name": "Demo", "nodes_lending": 3})",
         "Pool: Demo on 3 nodes"},
        {R"({"state": "serving", "model_id": "demo-id"})", "Pool: demo-id on 0 nodes"},
        {R"({"state": "serving", "model_name": 5, "model_id": "demo-id", "nodes_lending": 2})",
         "Pool: demo-id on 2 nodes"},
        {R"({"state": "forming", "model_name": "Demo"})", "Pool: loading a model"},
        {R"({"state": "serving", "waiting": {"lent_bytes": 4000000000,
             "footprint_bytes": 20000000000}})",
         "Pool: waiting for machines, 4 GB of 20 GB lent"},
        {R"({"state": "idle", "waiting": {}})", "Pool: waiting for machines, 0 GB of 0 GB lent"},
        {R"({"state": "idle", "lent_bytes": 12600000000})", "Pool: idle, 13 GB offered"},
        {R"({"state": "serving"})", "Pool: idle, 0 GB offered"},
        {R"({"state": "something"})", "Pool: idle, 0 GB offered"},
    };
    for (const Case& c : cases) {
        const json::Value d = doc(std::string(R"({"pool": )") + c.pool + "}");
        EXPECT_EQ(render_status(&d, false).pool_line, c.line) << c.pool;
    }
    // A document with no pool member at all must read the same as one with a null pool.
    const json::Value none = doc("{}");
    EXPECT_EQ(render_status(&none, false).pool_line, "Pool: hub unreachable");
}

TEST(Render, PowerPauseAndMemoryShare) {
    // The share is the fraction times 100, rounded and held within a byte: 3.0 would be 300 and
    // becomes 255, while -0.2 becomes 0. An integer 1 is accepted as 100, but text is not a number
    // and gives no share. When pause_on_low_power is missing it takes the value of
    // pause_on_battery, as the third row shows; the fourth row sets it apart.
    struct Case {
        const char* doc;
        std::optional<std::uint8_t> m;
        int checked_share;  // index into 25, 50, 75, 90; -1 for none
        bool battery;
        bool low_power;
    } cases[] = {
        {R"({"memory_fraction": 0.5})", 50, 1, false, false},
        {R"({"memory_fraction": 0.745})", 75, 2, false, false},  // 74.5 rounds away from zero
        {R"({"memory_fraction": 0.25, "pause_on_battery": true})", 25, 0, true, true},
        {R"({"memory_fraction": 0.9, "pause_on_battery": true, "pause_on_low_power": false})", 90,
         3, true, false},
        {R"({"memory_fraction": 3.0})", 255, -1, false, false},
        {R"({"memory_fraction": -0.2})", 0, -1, false, false},
        {R"({"memory_fraction": 1})", 100, -1, false, false},
        {R"({"memory_fraction": "0.5"})", std::nullopt, -1, false, false},
        {R"({"pause_on_battery": false, "pause_on_low_power": true})", std::nullopt, -1, false,
         true},
    };
    for (const Case& c : cases) {
        const json::Value d = doc(c.doc);
        const Rendering r = render_status(&d, false);
        EXPECT_EQ(r.memory_share, c.m) << c.doc;
        // All four entries are compared, so at most one may be marked. A share that matches none
        // of them, such as 100, leaves them all unmarked but still available.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(r.shares[static_cast<std::size_t>(i)],
                      (CheckState{true, i == c.checked_share}))
                << c.doc << " share " << i;
        EXPECT_EQ(r.pause_battery, (CheckState{true, c.battery})) << c.doc;
        EXPECT_EQ(r.pause_low_power, (CheckState{true, c.low_power})) << c.doc;
        EXPECT_TRUE(r.power_enabled);
    }
    const json::Value on = doc(R"({"lending": true})");
    EXPECT_EQ(render_status(&on, false).power_text, "Turn Off");
    EXPECT_TRUE(render_status(&on, false).lending);
    const json::Value off = doc(R"({"lending": false})");
    EXPECT_EQ(render_status(&off, false).power_text, "Turn On");
}

TEST(Render, DashboardAndModelsFolderAreKeptOnlyWhenUsable) {
    struct Case {
        const char* doc;
        std::optional<std::string> dashboard;
        std::optional<std::string> models_dir;
    } cases[] = {
        {R"({"dashboard": "https://hub.example/n/1", "disk": {"models_dir": "/m"}})",
         "https://hub.example/n/1", "/m"},
        {R"({"dashboard": "http://"})", "http://", std::nullopt},
        {R"({"dashboard": "ftp://hub.example/n/1"})", std::nullopt, std::nullopt},
        {R"({"dashboard": 5, "disk": {"models_dir": 5}})", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const json::Value d = doc(c.doc);
        const Rendering r = render_status(&d, false);
        EXPECT_EQ(r.dashboard_url, c.dashboard) << c.doc;
        EXPECT_EQ(r.models_dir, c.models_dir) << c.doc;
    }
}

}  // namespace
}  // namespace velnor::tray
