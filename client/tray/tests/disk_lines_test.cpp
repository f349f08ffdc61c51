/*
 * Feeds status documents to render_disk and checks its three results: the text of the disk item,
 * the share choices of the submenu and the information lines above them. Each result has its own
 * form for a missing document, and values of the wrong type are treated as absent instead of
 * failing the whole rendering.
 */
#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/render.hpp"
#include "test_json.hpp"

namespace velnor::tray {
namespace {

using testing::doc;
using Lines = std::array<std::string, kDiskInfoLines>;

// Partial copies count towards the space used: 5.0 and 7.7 GB make 12.7, shown as 12 because
// amounts from 10 GB up drop their fraction. Entries without a usable size add nothing, and the
// limit and free parts appear only when their values do. If disk itself is not an object there is
// no text at all.
TEST(DiskLines, DiskItem) {
    struct Case {
        const char* doc;
        std::optional<std::string> text;
    } cases[] = {
        {R"({"disk": {"models": [{"bytes": 5000000000, "partial": false},
             {"bytes": 7700000000, "partial": true}], "limit_bytes": 50000000000,
             "free_bytes": 3240000000}})",
         "Disk: 12 GB in models of 50 GB, 3.2 GB free"},
        {R"({"disk": {}})", "Disk: 0.0 GB in models"},
        {R"({"disk": {"models": [{"bytes": 1}, {"bytes": "x"}, 7], "free_bytes": 0}})",
         "Disk: 0.0 GB in models, 0.0 GB free"},
        {R"({"disk": {"models": {}, "limit_bytes": 9960000000}})",
         "Disk: 0.0 GB in models of 10.0 GB"},
        {R"({"disk": 5})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) {
        const json::Value d = doc(c.doc);
        EXPECT_EQ(render_disk(&d).item_text, c.text) << c.doc;
    }
    EXPECT_EQ(render_disk(nullptr).item_text, std::nullopt);
}

TEST(DiskLines, SubmenuWithoutADocument) {
    const DiskRendering d = render_disk(nullptr);
    // The choices run from 0 to 90 in steps of 5, so index i stands for 5 * i percent: 18 is 90%.
    ASSERT_EQ(d.choices.size(), 19u);
    EXPECT_EQ(d.choices[0], (DiskChoice{0, "No share set (system margin only)", false, false}));
    EXPECT_EQ(d.choices[1], (DiskChoice{5, "5%", false, false}));
    EXPECT_EQ(d.choices[18], (DiskChoice{90, "90%", false, false}));
    // No document means no lines at all, which differs from the four empty lines that an empty
    // document gives.
    EXPECT_FALSE(d.info_lines);
}

TEST(DiskLines, SubmenuAmountsAndCheck) {
    // The amounts are shares of total_bytes: 20% of about 1000 GB is 200 GB. With a document the
    // choices become enabled, and the one equal to disk_pct is checked.
    const json::Value d = doc(R"({"disk_pct": 20, "disk": {"total_bytes": 1000000000099}})");
    const DiskRendering r = render_disk(&d);
    EXPECT_EQ(r.choices[0], (DiskChoice{0, "No share set (system margin only)", true, false}));
    EXPECT_EQ(r.choices[1], (DiskChoice{5, "5% \u00b7 50 GB", true, false}));
    EXPECT_EQ(r.choices[4], (DiskChoice{20, "20% \u00b7 200 GB", true, true}));
    EXPECT_EQ(r.choices[18].text, "90% \u00b7 900 GB");

    const json::Value no_total = doc(R"({"disk_pct": 0})");
    const DiskRendering plain = render_disk(&no_total);
    EXPECT_EQ(plain.choices[1], (DiskChoice{5, "5%", true, false}));
    EXPECT_TRUE(plain.choices[0].checked);

    // None of these is a valid whole percent: 300 is out of range, 20.0 is a fraction type and
    // "20" is text. None may mark a choice, not even the one for 20.
    for (const char* text :
         {R"({"disk_pct": 300})", R"({"disk_pct": 20.0})", R"({"disk_pct": "20"})"}) {
        const json::Value odd = doc(text);
        for (const DiskChoice& c : render_disk(&odd).choices)
            EXPECT_FALSE(c.checked) << text << " " << int(c.percent);
    }
}

TEST(DiskLines, InformationLines) {
    struct Case {
        const char* doc;
        Lines lines;
    } cases[] = {
        {R"({"disk": {"free_bytes": 2000000000}})", {"Free now: 2 GB", "", "", ""}},
        {R"({"disk": {"free_bytes": 2000000000, "margin_bytes": 20000000000}})",
         {"Free now: 2 GB \u00b7 the system keeps 20 GB", "", "", ""}},
        {R"({"disk": {"free_bytes": 2000000000, "limit_bytes": 10000000000, "needs": [
             {"name": "A", "bytes": 4000000000}, {"name": "B", "bytes": 9000000000},
             {"name": "C", "bytes": 30000000000}, {"name": "D", "bytes": 1000000000}]}})",
         {"Free now: 2 GB", "\u2713 A: 4 GB", "\u2713 B: 9 GB", "\u2717 C: 30 GB"}},
        {R"({"disk": {"needs": [{"bytes": 4000000000}, {"name": "no bytes"},
             {"name": "X", "bytes": 30000000000}]}})",
         {"\u2713 model: 4 GB", "\u2713 X: 30 GB", "", ""}},
        {R"({"disk": {}})", {"", "", "", ""}},
        {R"({})", {"", "", "", ""}},
    };
    for (const Case& c : cases) {
        const json::Value d = doc(c.doc);
        EXPECT_EQ(render_disk(&d).info_lines, c.lines) << c.doc;
    }
}

}  // namespace
}  // namespace velnor::tray
