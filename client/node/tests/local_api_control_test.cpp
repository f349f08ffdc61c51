// The control routes and their bodies: every refusal of the body reader
// and the settings clamps against the real program, the wallet and the
// tray app's update reports as the hub hears them, the settings summary's
// RAM rule and a failed save in-process.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "base/platform.hpp"
#include "base/unix_time.hpp"
#include "context_test_support.hpp"
#include "local_api_test_client.hpp"
#include "models_test_support.hpp"
#include "pool/local_api/control.hpp"
#include "pool/local_api/sources.hpp"
#include "pool/node/settings.hpp"
#include "pool/updates/updates.hpp"
#include "protocol/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace local_api = velnor::node::pool::local_api;
namespace json = velnor::json;
using velnor::node::pool::models::testing::run_async;
using velnor::testing::HubEvent;
using velnor::testing::kGiB;
using velnor::testing::LocalApiNode;
using velnor::testing::raw_exchange;
using velnor::testing::RawAnswer;
using velnor::testing::RawRequest;

constexpr std::string_view kJson = "application/json";

// Sends one POST over a real connection. The content type is optional so that a row can leave the
// header out altogether, which is not the same as sending a wrong one.
RawAnswer post(std::uint16_t port, std::string_view path, std::optional<std::string> content_type,
               std::string body) {
    RawRequest r;
    r.method = "POST";
    r.target = std::string(path);
    // The name must be loopback for the request to get through; its port is fixed and need not be
    // the one connected to.
    r.headers = {{"host", "127.0.0.1:17080"}};
    if (content_type)
        r.headers.emplace_back("content-type", *content_type);
    r.body = std::move(body);
    return raw_exchange(port, r);
}

std::string pool_error(std::string_view message) {
    // The message is put in as it is, without escaping, and the result is compared byte for byte,
    // so a message with quotes would have to be passed in already escaped.
    return R"({"error":{"message":")" + std::string(message) + R"(","type":"pool_error"}})";
}

// The parentheses make this 64 times the letter; with braces it would be a string of two
// characters.
const std::string kLowerHex(64, 'a');

// The checks come in a fixed order: content type (415), JSON syntax (400), the fit to the record
// (422), then the route's own rules. The row with no content type and a body that is not JSON
// therefore gets 415, not 400.
TEST(LocalApiControl, BodiesThatDoNotFitTheirRecordAreRefusedWithTheirText) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    // A port of 0 means the program did not start listening; going on would only bury that failure
    // under refused connections, so its output is shown instead.
    ASSERT_NE(port, 0) << n.node->output();

    // This prefix goes with status 400, the next one with 422. The word after it, such as
    // "disk_pct:", is the member being read when the error came up.
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string map = "Failed to deserialize the JSON body into the target type: ";
    const std::string media = "Expected request with `Content-Type: application/json`";
    struct Case {
        std::string path;
        std::optional<std::string> content_type;
        std::string body;
        int status;
        std::string answer;  // "": any 200 answer
    };
    const std::vector<Case> cases = {
        // The content type, before anything else.
        {"/control/settings", std::nullopt, "{}", 415, media},
        {"/control/settings", "text/plain", "{}", 415, media},
        {"/control/settings", "application/jsonx", "{}", 415, media},
        {"/control/settings", "text/json", "{}", 415, media},
        {"/control/wallet", std::nullopt, "not even json", 415, media},
        {"/control/settings", "application/json; charset=utf-8", "{}", 200, ""},
        {"/control/settings", "application/vnd.api+json", "{}", 200, ""},
        {"/control/settings", "Application/JSON", "{}", 200, ""},
        // Not JSON, cut short, or followed by more.
        {"/control/settings", "application/json", "", 400,
         parse + "EOF while parsing a value at line 1 column 0"},
        {"/control/settings", "application/json", "{} {}", 400,
         parse + "trailing characters at line 1 column 4"},
        {"/control/update-turn", "application/json", R"(["a","b"])", 400,
         parse + "trailing characters at line 1 column 6"},
        {"/control/settings", "application/json", R"({"lending":tru)", 400,
         parse + "lending: EOF while parsing a value at line 1 column 14"},
        // JSON that does not fit.
        {"/control/update-report", "application/json", R"({"state":"a","state":"b"})", 422,
         map + "duplicate field `state` at line 1 column 20"},
        {"/control/update-report", "application/json", R"({"latest":"1.0.0"})", 422,
         map + "missing field `state` at line 1 column 18"},
        {"/control/wallet", "application/json", "{}", 422,
         map + "missing field `wallet` at line 1 column 2"},
        {"/control/settings", "application/json", R"({"disk_pct":300})", 422,
         map + "disk_pct: invalid value: integer `300`, expected u8 at line 1 column 15"},
        {"/control/settings", "application/json", R"({"disk_pct":-1})", 422,
         map + "disk_pct: invalid value: integer `-1`, expected u8 at line 1 column 14"},
        {"/control/settings", "application/json", R"({"disk_pct":50.5})", 422,
         map + "disk_pct: invalid type: floating point `50.5`, expected u8 at line 1 column 16"},
        {"/control/settings", "application/json", "{\n  \"disk_pct\": 300\n}", 422,
         map + "disk_pct: invalid value: integer `300`, expected u8 at line 2 column 17"},
        {"/control/settings", "application/json", R"({"lending":"true"})", 422,
         map + R"(lending: invalid type: string "true", expected a boolean at line 1 column 17)"},
        {"/control/settings", "application/json", R"("x")", 422,
         map + R"(invalid type: string "x", expected struct SettingsChange at line 1 column 3)"},
        {"/control/settings", "application/json", "[true]", 422,
         map + "invalid length 1, expected struct SettingsChange with 6 elements at line 1 "
               "column 6"},
        {"/control/update-turn", "application/json", "[]", 422,
         map + "invalid length 0, expected struct TurnRequest with 1 element at line 1 column 2"},
        // Read as records: what the route then says.
        {"/control/update-turn", "application/json", R"(["word"])", 400, pool_error("bad version")},
        {"/control/update-report", "application/json", R"({"latest":null,"state":"x"})", 200,
         R"({"ok":true})"},
        {"/control/update-report", "application/json", R"([null,"x"])", 200, R"({"ok":true})"},
        {"/control/wallet", "application/json",
         R"({"wallet":"lvw_)" + kLowerHex + R"(","extra":[1,{"deep":null}]})", 200,
         R"({"wallet":"lvw_)" + kLowerHex + R"("})"},
        // Routes without a body never look at it.
        {"/control/update", "text/plain", "garbage", 409,
         pool_error("not a headless install: the desktop app updates itself, a source build "
                    "does not")},
    };
    for (const Case& c : cases) {
        const std::string shown =
            c.path + " " + c.content_type.value_or("(no content type)") + " " + c.body;
        const RawAnswer a = post(port, c.path, c.content_type, c.body);
        EXPECT_EQ(a.status, c.status) << shown << "\n" << a.raw;
        // An empty expectation stands for the settings summary, whose byte budgets depend on the
        // machine the test runs on.
        if (!c.answer.empty()) {
            EXPECT_EQ(a.body, c.answer) << shown;
        }
        // The body reader refuses in plain text, the routes in JSON. Status 400 is used by both,
        // as with "bad version", so the expected answer's first character tells them apart.
        const bool plain = a.status == 400 || a.status == 415 || a.status == 422;
        if (plain && !c.answer.starts_with("{")) {
            EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8") << shown;
        }
        // Also covers the 200 rows that name no answer and the 409 of the update route.
        if (a.status == 200 || c.answer.starts_with("{")) {
            EXPECT_EQ(a.header("content-type"), "application/json") << shown;
        }
    }
}

// The summary's members in the order written, and the raw text of each.
std::vector<std::pair<std::string, std::string>> summary_members(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    auto parsed = json::parse(body);
    // An unreadable summary gives an empty list, and the caller's comparison of the keys then
    // fails with the body printed.
    if (!parsed || !parsed->is_object())
        return out;
    // The values are kept as text so that 0.0 and 0 stay different and the digits of a fraction
    // can be compared exactly.
    for (const json::Member& m : parsed->as_object())
        out.emplace_back(m.key, json::to_text(m.value));
    return out;
}

// The limits pinned here are 0 to 90 for disk_pct, 0.1 to 0.9 for memory_fraction and 0 to 0.9 for
// ram_fraction. Values outside are moved to the nearest limit and answered with 200. This differs
// from a disk_pct of 300, which does not fit its type and is refused before any clamping.
TEST(LocalApiControl, SettingsAreClampedSavedAndSummarised) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();

    struct Case {
        std::string body;
        std::string member;
        // Fractions are held as 32-bit floats. The summary shows them widened to 64 bits, so 0.1
        // reads 0.10000000149011612, while the file holds the short form 0.1. A value like 0.25,
        // exact in binary, looks the same in both.
        std::string shown;  // in the summary
        std::string saved;  // in pool_settings.json, as `"member": value`
    };
    // One node serves all rows, so settings carry over: the "{}" row finds the 0.25 set four rows
    // earlier. The 1e300 is far beyond a 32-bit float and still ends at the upper limit. In the
    // array form null leaves a setting alone, and the sixth place is disk_pct.
    const std::vector<Case> cases = {
        {R"({"disk_pct":100})", "disk_pct", "90", "90"},
        {R"({"disk_pct":90})", "disk_pct", "90", "90"},
        {R"({"disk_pct":0})", "disk_pct", "0", "0"},
        {R"({"memory_fraction":0.05})", "memory_fraction", "0.10000000149011612", "0.1"},
        {R"({"memory_fraction":2})", "memory_fraction", "0.8999999761581421", "0.9"},
        {R"({"memory_fraction":1})", "memory_fraction", "0.8999999761581421", "0.9"},
        {R"({"memory_fraction":0.6})", "memory_fraction", "0.6000000238418579", "0.6"},
        {R"({"ram_fraction":-1})", "ram_fraction", "0.0", "0.0"},
        {R"({"ram_fraction":0.95})", "ram_fraction", "0.8999999761581421", "0.9"},
        {R"({"ram_fraction":0.25})", "ram_fraction", "0.25", "0.25"},
        {R"({"lending":true})", "lending", "true", "true"},
        {R"({"pause_on_battery":false})", "pause_on_battery", "false", "false"},
        {R"({"pause_on_low_power":true})", "pause_on_low_power", "true", "true"},
        // Absent members keep their values; the file is written again.
        {"{}", "ram_fraction", "0.25", "0.25"},
        {R"({"ram_fraction":1e300})", "ram_fraction", "0.8999999761581421", "0.9"},
        {R"([null,null,null,null,null,7])", "disk_pct", "7", "7"},
    };
    // The complete list in name order, so a member added, dropped or moved in the summary fails
    // the test.
    const std::vector<std::string> order = {
        "budget_bytes",       "disk_pct", "lending",          "memory_fraction", "pause_on_battery",
        "pause_on_low_power", "paused",   "ram_budget_bytes", "ram_fraction"};
    const fs::path file = n.state_dir() / "pool_settings.json";
    for (const Case& c : cases) {
        const RawAnswer a = post(port, "/control/settings", std::string(kJson), c.body);
        ASSERT_EQ(a.status, 200) << c.body << "\n" << a.raw;
        const auto members = summary_members(a.body);
        std::vector<std::string> keys;
        for (const auto& [k, v] : members)
            keys.push_back(k);
        EXPECT_EQ(keys, order) << a.body;
        // A missing member would pass this loop unnoticed; the comparison of the keys above is
        // what catches it.
        for (const auto& [k, v] : members) {
            if (k == c.member) {
                EXPECT_EQ(v, c.shown) << c.body << " -> " << a.body;
            }
        }
        // Read straight after the answer with no waiting, so the route must have saved the file
        // before it answers.
        auto saved = velnor::platform::read_file(file);
        ASSERT_TRUE(saved);
        EXPECT_NE(saved->find("\"" + c.member + "\": " + c.saved), std::string::npos)
            << c.body << "\n"
            << *saved;
    }
}

TEST(LocalApiControl, AWalletIsStoredInLowerCaseAndARefusedOneNeverReachesTheLog) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();
    // The first session has to be up before a wallet is posted; otherwise the hello awaited below
    // could be the one from starting up.
    ASSERT_TRUE(n.node->wait_for_output("Joined pool", 20s));

    // Two marks in one value: the log is searched for the 64 letters and for the tail separately,
    // so a line that shows only part of the secret is found too.
    const std::string secret = "lvwsec_" + std::string(64, 'f') + "SECRETTAIL";
    const std::string junk = "not-a-wallet-" + std::string(8, 'q');
    struct Case {
        std::string given;
        int status;
        std::string answer;
    };
    // 16 and 48 characters give the 64 hex digits an id needs; the id below is the same value in
    // lower case.
    const std::string upper = "ABCDEF0123456789" + std::string(48, 'C');
    const std::string id = "lvw_abcdef0123456789" + std::string(48, 'c');
    // Neither refusal repeats what was sent, since the answer could end up in a log as well. The
    // accepted row comes last, with blanks and a line break around it that are trimmed before the
    // check.
    const std::vector<Case> cases = {
        {secret, 400,
         pool_error("wallet: that is a wallet SECRET. A node only needs the public id (lvw_...). "
                    "Remove the secret from this machine.")},
        {junk, 400, pool_error("wallet must be a public wallet id: lvw_ and 64 hex characters")},
        {"  lvw_" + upper + " \n", 200, R"({"wallet":")" + id + R"("})"},
    };
    // Taken before the posts, so that a quick rejoin is not missed and the hello from starting up
    // is not counted.
    const std::size_t hellos_before = n.hub.events().size();
    for (const Case& c : cases) {
        json::Value body = json::Value::object();
        // Built as a JSON value so that the line break in the last row is escaped and not sent raw
        // inside a string.
        body.set("wallet", c.given);
        const RawAnswer a = post(port, "/control/wallet", std::string(kJson), json::to_text(body));
        EXPECT_EQ(a.status, c.status) << c.given;
        EXPECT_EQ(a.body, c.answer) << c.given;
    }
    // The file holds the cleaned id and one line break. If it is missing, the empty text fails the
    // comparison and nothing throws.
    EXPECT_EQ(velnor::platform::read_file(n.state_dir() / "wallet").value_or(""), id + "\n");
    // The session rejoins the hub with the new wallet.
    const auto hello = n.hub.wait_received("hello", 20s, hellos_before);
    ASSERT_TRUE(hello);
    const json::Value* wallet = hello->msg()->find("wallet");
    ASSERT_TRUE(wallet && wallet->is_string());
    EXPECT_EQ(wallet->as_string(), id);

    // A public id may appear in the log, and this line shows that the log does report wallet
    // changes, which gives the searches below their meaning.
    EXPECT_FALSE(n.wait_line("Wallet set through the local API wallet=" + id).empty());
    // The program is ended first so that its output is complete; a late line could otherwise slip
    // past the searches.
    n.node->signal(SIGINT);
    const auto r = n.node->wait();
    EXPECT_EQ(r.out.find("SECRETTAIL"), std::string::npos);
    EXPECT_EQ(r.out.find(std::string(64, 'f')), std::string::npos);
    EXPECT_EQ(r.out.find(junk), std::string::npos);
    EXPECT_EQ(r.err.find("SECRETTAIL"), std::string::npos);
}

// The update_check messages the hub received from index `from` on.
std::vector<json::Value> update_checks(const velnor::testing::TestHub& hub, std::size_t from = 0) {
    std::vector<json::Value> out;
    // One copy of the list is used for both the bound and the reads, as the hub may record more
    // events while this runs.
    const auto events = hub.events();
    for (std::size_t i = from; i < events.size(); ++i) {
        // Sent messages are recorded too, so the event kind is tested along with the message type.
        if (events[i].event == "received" && events[i].type() == "update_check")
            out.push_back(*events[i].msg());
    }
    return out;
}

TEST(LocalApiControl, TheTrayAppsUpdateReportsReachTheHubAndEveryNewSession) {
    LocalApiNode n;
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();
    // Without a session there would be nobody to report to, and the check for no reports below
    // would prove nothing.
    ASSERT_TRUE(n.node->wait_for_output("Joined pool", 20s));
    // Nothing is reported before the first report.
    EXPECT_TRUE(update_checks(n.hub).empty());

    struct Case {
        std::string body;
        // A "latest" that is no version, such as "word", is dropped, but the report is still
        // accepted and its state passed on.
        std::optional<std::string> latest;  // as the hub hears it; none: left out
        std::string state;
    };
    // 300 characters, of which the hub hears the first 200: all 150 of the letter a and 50 of the
    // letter b.
    const std::string long_state = std::string(150, 'a') + std::string(150, 'b');
    // Characters, not bytes: 199 letters and then a two-byte one stay whole.
    const std::string wide_state = std::string(199, 'x') + "\xc3\xa9\xc3\xa9";
    // The wide state has 201 characters in 203 bytes. Cut to 200 characters it keeps one of its
    // two-byte letters and is 201 bytes long; a cut at 200 bytes would have split that letter and
    // left invalid UTF-8.
    const std::vector<Case> cases = {
        {R"({"latest":"v0.1.40","state":"downloading"})", "v0.1.40", "downloading"},
        {R"({"latest":"word","state":"idle"})", std::nullopt, "idle"},
        {R"({"state":")" + long_state + R"("})", std::nullopt, long_state.substr(0, 200)},
        {R"({"latest":"0.2.0-beta+x","state":")" + wide_state + R"("})", "0.2.0-beta+x",
         std::string(199, 'x') + "\xc3\xa9"},
    };
    for (const Case& c : cases) {
        // The start index is taken before each post, so the reports of earlier rows do not satisfy
        // the wait or add to the count.
        const std::size_t from = n.hub.events().size();
        const RawAnswer a = post(port, "/control/update-report", std::string(kJson), c.body);
        EXPECT_EQ(a.status, 200) << c.body;
        EXPECT_EQ(a.body, R"({"ok":true})");
        ASSERT_TRUE(n.hub.wait_received("update_check", 10s, from)) << c.body;
        const auto checks = update_checks(n.hub, from);
        ASSERT_EQ(checks.size(), 1u);
        const json::Value& m = checks[0];
        std::vector<std::string> keys;
        for (const json::Member& member : m.as_object())
            keys.push_back(member.key);
        // The order of the members is compared as well. A missing version leaves "latest" out of
        // the message instead of sending null.
        const std::vector<std::string> expected_keys =
            c.latest ? std::vector<std::string>{"type", "mode", "latest", "checked_at", "state"}
                     : std::vector<std::string>{"type", "mode", "checked_at", "state"};
        EXPECT_EQ(keys, expected_keys) << json::to_text(m);
        // The posted body says nothing of a mode; the node adds it to mark the report as coming
        // from the app.
        EXPECT_EQ(m.find("mode")->as_string(), "app");
        if (c.latest) {
            EXPECT_EQ(m.find("latest")->as_string(), *c.latest);
        }
        EXPECT_EQ(m.find("state")->as_string(), c.state);
        const std::uint64_t now = velnor::unix_now();
        EXPECT_LE(m.find("checked_at")->as_u64(), now);
        // Written as an addition because both times are unsigned: subtracting 60 or one from the
        // other could wrap around. The time is the node's own, as the posted body carries none.
        EXPECT_GE(m.find("checked_at")->as_u64() + 60, now);
    }

    // A new session hears the newest record once, after its welcome.
    const std::size_t from = n.hub.events().size();
    // The hub drops the session and the node joins again by itself, with no new report posted in
    // between.
    ASSERT_TRUE(n.hub.command("drop"));
    ASSERT_TRUE(n.hub.wait_received("update_check", 20s, from));
    const auto again = update_checks(n.hub, from);
    // Four reports were made but only one is repeated, and the state below shows that it is the
    // last one.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].find("state")->as_string(), cases.back().state);
}

// ---- In-process: what needs a machine or a file system of the test's choosing ----------

local_api::LocalRequest json_request(std::string path, std::string body) {
    // Goes straight to the handler, with no connection and no Host header. The content type must
    // still be set, because the body reader refuses a request without it.
    local_api::LocalRequest r;
    r.method = "POST";
    r.target = std::move(path);
    r.headers = {{"content-type", "application/json"}};
    r.body = std::move(body);
    return r;
}

std::string answer_body(const local_api::LocalAnswer& a) {
    // The body is either a whole text or a stream. For a stream a fixed text is returned, so that
    // a wrong kind of answer shows as a readable mismatch.
    const auto* whole = std::get_if<std::string>(&a.body);
    return whole ? *whole : std::string("(streamed)");
}

TEST(LocalApiControl, TheRamBudgetOfTheSummaryFollowsTheShareWhateverLendingSays) {
    struct Case {
        velnor::protocol::Machine machine;
        std::uint64_t free_at_start;
        std::string body;
        std::uint64_t ram_budget;
    };
    using velnor::testing::cuda_machine;
    // Only the RAM is filled in. With the same half share that gives the cuda_machine rows a
    // budget, this machine gets 0.
    velnor::protocol::Machine none;
    none.total_ram_bytes = 32 * kGiB;
    // In numbers, 15 GiB is 16,106,127,360 bytes, and less 536,870,912 it is 15,569,256,448. The
    // share is taken from the 30 GiB available and not from the 32 installed: 0.08 of 30 is 2.4
    // GiB, under the 2.5 GiB floor, while 0.08 of 32 would be 2.56 and pass it.
    const std::vector<Case> cases = {
        // avail 30 GiB, share 15 GiB, cap 22 GiB: 15 GiB less 512 MiB.
        {cuda_machine(8 * kGiB, 32 * kGiB), 30 * kGiB, R"({"ram_fraction":0.5})", 15'569'256'448},
        {cuda_machine(8 * kGiB, 32 * kGiB), 30 * kGiB, R"({"ram_fraction":0.5,"lending":false})",
         15'569'256'448},
        {none, 30 * kGiB, R"({"ram_fraction":0.5})", 0},
        // Under 2.5 GiB before the margin reads 0.
        {cuda_machine(8 * kGiB, 32 * kGiB), 30 * kGiB, R"({"ram_fraction":0.08})", 0},
        {cuda_machine(8 * kGiB, 32 * kGiB), 30 * kGiB, R"({"ram_fraction":0})", 0},
    };
    for (const Case& c : cases) {
        // A new context per row, so that a row's "lending":false does not carry over into the next
        // one.
        velnor::testing::ContextFixture f(velnor::testing::lending_settings(), c.machine,
                                          c.free_at_start);
        f.set_power(true, false);  // on battery: lending pauses, the share still counts
        auto answer = run_async(local_api::post_settings(
            local_api::node_controls(f.ctx), json_request("/control/settings", c.body)));
        ASSERT_EQ(answer.status, 200u) << answer_body(answer);
        auto parsed = json::parse(answer_body(answer));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->find("ram_budget_bytes")->as_u64(), c.ram_budget) << c.body;
        const json::Value* paused = parsed->find("paused");
        const bool lending = parsed->find("lending")->as_bool();
        if (lending) {
            // The pause reason is shown although the budget above is not reduced: the two are
            // worked out separately.
            EXPECT_EQ(json::to_text(*paused), "\"on_battery\"") << c.body;
        } else {
            // With lending off there is nothing to pause, so the battery is not given as a reason.
            EXPECT_TRUE(paused->is_null()) << c.body;
        }
    }
}

TEST(LocalApiControl, ASettingsChangeThatCannotBeSavedTakesNoEffect) {
    velnor::testing::TempDir dir;
    // Collects each value handed to the disk limit callback, so the test can tell "not called"
    // from "called with the old value".
    std::vector<std::uint8_t> caps;
    auto settings = velnor::runtime::make_watch(velnor::testing::lending_settings()).first;
    auto init = velnor::testing::test_context_init(dir.path, "t");
    init.settings = settings;
    init.set_disk_pct_limit = [&caps](std::uint8_t pct) { caps.push_back(pct); };
    auto ctx = velnor::node::pool::make_pool_context(std::move(init));
    // The temporary file's name is taken by a folder: the save fails.
    fs::create_directories(dir.path / "pool_settings.tmp" / "x");
    // The change is valid, so only the save can stop it. The blocking folder has a child, which
    // keeps a plain remove of that name from clearing the way.
    auto answer = run_async(local_api::post_settings(
        local_api::node_controls(ctx),
        json_request("/control/settings", R"({"disk_pct":40,"lending":false})")));
    EXPECT_EQ(answer.status, 500u);
    const std::string body = answer_body(answer);
    // Only the start and the end are compared, because the text between them is the system's own
    // error message.
    EXPECT_TRUE(body.starts_with(R"({"error":{"message":"saving settings: )")) << body;
    EXPECT_TRUE(body.ends_with(R"(","type":"pool_error"}})")) << body;
    // The save has to come before the effects: after a failed one the live settings are the old
    // ones, the disk limit was not touched and no file exists. With another order the running node
    // and its file would disagree until the next start.
    EXPECT_EQ(ctx->settings.current(), velnor::testing::lending_settings());
    EXPECT_TRUE(caps.empty());
    EXPECT_FALSE(fs::exists(dir.path / "pool_settings.json"));

    // Once it can be saved, the same change takes effect, the cap included.
    fs::remove_all(dir.path / "pool_settings.tmp");
    answer = run_async(local_api::post_settings(
        local_api::node_controls(ctx),
        json_request("/control/settings", R"({"disk_pct":40,"lending":false})")));
    EXPECT_EQ(answer.status, 200u) << answer_body(answer);
    // Exactly one entry, from the second attempt; a call made during the failed one would show up
    // here as well.
    EXPECT_EQ(caps, std::vector<std::uint8_t>{40});
    EXPECT_FALSE(ctx->settings.current().lending);
}

TEST(LocalApiControl, AFreshNodesUpdateStatusIsIdleSourceAndUnchecked) {
    velnor::testing::ContextFixture f;
    const auto status = f.ctx->updates.status.get();
    // Returns a result that can fail, because a path need not be text that JSON can hold.
    auto value = velnor::node::pool::update_status_json(status);
    ASSERT_TRUE(value);
    // Values not set are written as null, so a reader finds the same members in any state; the
    // hub's update_check message, by contrast, leaves an absent version out.
    EXPECT_EQ(json::to_text(*value, {json::Style::compact, true}),
              R"({"enabled":false,"install_root":null,"last_check":null,"latest":null,)"
              R"("mode":"source","platform":null,"running":")" +
                  std::string(velnor::build::version_text()) + R"(","state":"idle"})");

    // A copy is changed, so the context's own status stays as it was.
    auto with_root = status;
    with_root.install_root = fs::path("/opt/velnor");
    with_root.platform = "linux-x86_64";
    with_root.enabled = true;
    // Zero is a time that has been set: the text below must show 0 and not the null of a node that
    // has not checked.
    with_root.last_check = 0;
    EXPECT_EQ(json::to_text(*velnor::node::pool::update_status_json(with_root),
                            {json::Style::compact, true}),
              R"({"enabled":true,"install_root":"/opt/velnor","last_check":0,"latest":null,)"
              R"("mode":"source","platform":"linux-x86_64","running":")" +
                  std::string(velnor::build::version_text()) + R"(","state":"idle"})");
    // The byte 0xff cannot occur in UTF-8, though a Unix path may contain it.
    with_root.install_root = fs::path("/opt/\xff");
    auto refused = velnor::node::pool::update_status_json(with_root);
    // The whole status is refused; the path is neither dropped nor written with a replacement
    // character.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
