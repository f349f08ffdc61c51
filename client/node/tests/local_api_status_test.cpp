// The status document: its exact form from a set of facts (every object's
// keys in byte order, fractions widened from single precision, absent
// values as null), the members it computes (RAM budget, dashboard, link
// averages, logs), what it reads of a running context, and the hub's pool
// status asked from the test hub.
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/build_settings.hpp"
#include "context_test_support.hpp"
#include "local_api_test_client.hpp"
#include "loopback_test_support.hpp"
#include "models_test_support.hpp"
#include "pool/local_api/errors.hpp"
#include "pool/local_api/sources.hpp"
#include "pool/local_api/status_document.hpp"
#include "pool/node/context.hpp"
#include "protocol/json.hpp"
#include "test_hub_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = velnor::json;
namespace stream = velnor::node::pool::stream;
namespace local_api = velnor::node::pool::local_api;
using velnor::node::pool::EngineStatus;
using velnor::node::pool::HeadEngine;
using velnor::node::pool::PoolContext;
using velnor::node::pool::PowerState;
using velnor::node::pool::Settings;
using velnor::node::pool::models::testing::run_async;
using velnor::protocol::Machine;
using velnor::protocol::PoolState;
using velnor::protocol::PoolStatus;
using velnor::testing::closed_port;
using velnor::testing::HubEvent;
using velnor::testing::LocalApiNode;
using velnor::testing::LocalApiNodeOptions;
using velnor::testing::raw_exchange;
using velnor::testing::RawAnswer;
using velnor::testing::RawRequest;
using velnor::testing::TempDir;
using velnor::testing::TestHub;

// The expected figures can be checked by hand from this: 24 GiB is 25,769,803,776 bytes and 32 GiB
// is 34,359,738,368, the two numbers in the host object of the exact-form test.
constexpr std::uint64_t kGiB = 1ull << 30;

// The default of 24 GiB video memory is part of the expected results: vram_bytes in the exact text
// and budget_bytes in the memory pressure test both follow from it, so changing it breaks them.
Machine cuda(std::uint64_t total_ram, std::uint64_t vram = 24 * kGiB) {
    Machine m;
    m.total_ram_bytes = total_ram;
    m.accelerator.value = velnor::protocol::Accelerator::Cuda{vram};
    return m;
}

// The wait time goes in as microseconds and comes out as milliseconds per wait: it is cut to whole
// milliseconds first, then divided by the number of waits, so 1,999 us over 2 waits gives 1 / 2 =
// 0.5 and not 0.9995.
std::shared_ptr<stream::LinkStats> meter(std::string_view path, std::uint64_t waits,
                                         std::uint64_t wait_us, std::uint64_t rtt_ms = 0) {
    auto m = stream::new_link_stats();
    stream::set_link_path(*m, path);
    m->waits = waits;
    m->wait_us = wait_us;
    m->rtt_ms = rtt_ms;
    return m;
}

// As the local API writes it.
std::string text_of(const json::Value& v) {
    // Goes through json_answer because its writer puts the keys in order, which the exact
    // comparisons rest on. std::get throws if the body is not the string alternative, so another
    // kind of body fails the test.
    return std::get<std::string>(local_api::json_answer(200, v).body);
}

// ---- The document's form ---------------------------------------------------------------

TEST(StatusDocument, ExactFormSortedAtEveryDepthWithFractionsWidenedAndAbsentValuesNull) {
    // Members not set here keep their defaults, and that is part of the check: wallet and paused
    // are not assigned and must come out as null, not be left out.
    local_api::StatusFacts f;
    f.node_id = std::string(64, 'a');
    // Two trailing slashes, so the expected dashboard link shows that both are gone before /node/
    // is added.
    f.hub_url = "https://hub.example//";
    f.name = "desk";
    f.version = "0.1.38+a9988f8";
    f.machine = cuda(32 * kGiB);
    f.settings.lending = false;
    // 0.7 has no exact single precision form: widened to double, the stored float reads
    // 0.699999988079071, and 0.6f reads 0.6000000238418579. A plain 0.7 in the text would mean
    // that the value was rounded on its way out.
    f.settings.memory_fraction = 0.7f;
    f.settings.pause_on_battery = true;
    f.settings.pause_on_low_power = false;
    f.settings.ram_fraction = 0.6f;
    f.settings.disk_pct = 40;
    f.budget_bytes = 123;
    f.ram_budget_bytes = 456;
    f.power = PowerState{.on_battery = false, .low_power = true};
    f.memory_pressure = true;
    // A connected engine without generation, model, role or state still shows all five keys, four
    // of them null.
    f.engine.connected = true;  // joined, nothing recorded yet
    // The three rows cover an uneven division, no waits at all, and a part of a millisecond that
    // is dropped. Zero waits must give 0.0, not the result of a division by zero.
    f.links = local_api::status_links_json({
        {std::string(64, 'b'), meter("hub", 3, 1'000'000)},  // 1,000 ms over 3 waits
        {std::string(64, 'c'), meter("none", 0, 0)},
        {std::string(64, 'd'), meter("direct", 2, 1'999, 17)},  // 1 whole ms over 2
    });
    // waiting is left unset and the expected pool object has no such key, while the unset
    // generation, model_id and model_name do appear, as null.
    PoolStatus pool;
    pool.state = PoolState::forming;
    pool.members = 2;
    pool.nodes_online = 3;
    pool.clusters = 1;
    f.pool = pool;
    // Members out of order, nested: the writer sorts every object.
    f.disk = json::parse(R"({"z":1,"a":{"y":2,"b":[{"q":1,"p":2}]}})").value();
    // The shortage leaves members out instead of writing null: without a free figure there is no
    // free_bytes, and with the last flag false there is no over_link. The test of present values
    // checks the same object with both.
    f.disk_short = velnor::protocol::DiskShortage{10, std::nullopt, "/", false};
    f.update = json::parse(R"({"state":"idle","mode":"source","enabled":false})").value();
    f.logs = local_api::status_logs_json("/state", std::nullopt);

    const json::Value doc = local_api::status_document(f);
    ASSERT_TRUE(doc.is_object());
    // A new status member has to change this count, the text below, and the same count in the test
    // of the joined node.
    EXPECT_EQ(doc.as_object().size(), 24u);
    const std::string a64(64, 'a');
    EXPECT_EQ(
        text_of(doc),
        R"({"budget_bytes":123,"dashboard":"https://hub.example/node/)" + a64 +
            R"(","disk":{"a":{"b":[{"p":2,"q":1}],"y":2},"z":1},"disk_pct":40,)"
            R"("disk_short":{"needs_free_bytes":10,"volume":"/"},)"
            R"("engine":{"connected":true,"generation":null,"model_id":null,"role":null,"state":null},)"
            R"("host":{"accelerator":{"kind":"cuda","vram_bytes":25769803776},"total_ram_bytes":34359738368},)"
            R"("lending":false,"links":[)"
            R"({"ms_per_wait":333.3333333333333,"node_id":")" +
            std::string(64, 'b') +
            R"(","path":"hub","rtt_ms":0},)"
            R"({"ms_per_wait":0.0,"node_id":")" +
            std::string(64, 'c') +
            R"(","path":"none","rtt_ms":0},)"
            R"({"ms_per_wait":0.5,"node_id":")" +
            std::string(64, 'd') +
            R"(","path":"direct","rtt_ms":17}],)"
            R"("logs":{"engines_dir":"/state/logs","journal":null,"node":null},)"
            R"("memory_fraction":0.699999988079071,"memory_pressure":true,"name":"desk","node_id":")" +
            a64 +
            R"(","pause_on_battery":true,"pause_on_low_power":false,"paused":null,)"
            R"("pool":{"clusters":1,"generation":null,"lent_bytes":0,"members":2,"model_id":null,)"
            R"("model_name":null,"nodes_lending":0,"nodes_online":3,"state":"forming"},)"
            R"("power":{"low_power":true,"on_battery":false},"ram_budget_bytes":456,)"
            R"("ram_fraction":0.6000000238418579,)"
            R"("update":{"enabled":false,"mode":"source","state":"idle"},)"
            R"("version":"0.1.38+a9988f8","wallet":null})");
}

// Counterpart of the exact-form test for values that were null or left out there. Members are
// compared one at a time, so a failure points at the one that changed.
TEST(StatusDocument, PresentValuesOfTheOptionalMembers) {
    local_api::StatusFacts f;
    f.wallet = "lvw_" + std::string(64, '0');
    f.paused = "on_battery";
    // Filled by position: the two strings are the role and then the model, while the sorted output
    // shows model_id before role.
    f.engine = EngineStatus{
        true, 7, "head", "m",
        velnor::protocol::EngineState{velnor::protocol::EngineState::Downloading{5, 10}}};
    PoolStatus pool;
    pool.state = PoolState::serving;
    pool.generation = 7;
    pool.model_id = "m";
    pool.model_name = "M";
    // The waiting model has a lent_bytes and a nodes_lending of its own, 50 and 1 here, while the
    // pool's stay 0, so a mix-up of the two levels shows in the text.
    pool.waiting = velnor::protocol::Waiting{.model_id = "w",
                                             .model_name = "W",
                                             .footprint_bytes = 100,
                                             .min_members = 2,
                                             .lent_bytes = 50,
                                             .nodes_lending = 1};
    f.pool = pool;
    f.disk_short = velnor::protocol::DiskShortage{10, 4, "/data", true};

    const json::Value doc = local_api::status_document(f);
    // A missing key gets a text of its own, so it cannot be taken for a member that is present
    // with the value null.
    const auto member = [&](std::string_view key) {
        const json::Value* v = doc.find(key);
        return v ? text_of(*v) : std::string("(absent)");
    };
    EXPECT_EQ(member("wallet"), "\"lvw_" + std::string(64, '0') + "\"");
    EXPECT_EQ(member("paused"), R"("on_battery")");
    EXPECT_EQ(member("engine"),
              R"({"connected":true,"generation":7,"model_id":"m","role":"head",)"
              R"("state":{"done_bytes":5,"state":"downloading","total_bytes":10}})");
    EXPECT_EQ(member("pool"),
              R"({"clusters":0,"generation":7,"lent_bytes":0,"members":0,"model_id":"m",)"
              R"("model_name":"M","nodes_lending":0,"nodes_online":0,"state":"serving",)"
              R"("waiting":{"footprint_bytes":100,"lent_bytes":50,"min_members":2,)"
              R"("model_id":"w","model_name":"W","nodes_lending":1}})");
    EXPECT_EQ(member("disk_short"),
              R"({"free_bytes":4,"needs_free_bytes":10,"over_link":true,"volume":"/data"})");
}

TEST(StatusDocument, EngineStatesAsTaggedObjects) {
    using velnor::protocol::EngineState;
    // The name of the state sits in the same object as its data and is sorted among it, as in
    // done_bytes, state, total_bytes. No state at all is null, not an object. The failed case has
    // quotes in its detail to check that they are escaped.
    const struct {
        std::optional<EngineState> state;
        std::string_view text;
    } cases[] = {
        {std::nullopt, "null"},
        {EngineState{EngineState::Downloading{1, 2}},
         R"({"done_bytes":1,"state":"downloading","total_bytes":2})"},
        {EngineState{EngineState::Starting{}}, R"({"state":"starting"})"},
        {EngineState{EngineState::Ready{}}, R"({"state":"ready"})"},
        {EngineState{EngineState::Failed{"no \"port\""}},
         R"({"detail":"no \"port\"","state":"failed"})"},
        {EngineState{EngineState::Stopped{}}, R"({"state":"stopped"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(local_api::engine_state_json(c.state)), c.text);
}

// ---- Members it computes -----------------------------------------------------------------

TEST(StatusDocument, RamBudgetWhateverTheLendingState) {
    // First row, traced: the smaller of available and total memory, 24 GiB, times 0.5 is 12 GiB;
    // the cap of 24 - 8 = 16 GiB does not bind; less a margin of 512 MiB, 11.5 GiB or
    // 12,348,030,976 bytes remain. The second row is 16 x 0.25 - 0.5 = 3.5 GiB. In the 1.0 row,
    // 0.9 x 64 = 57.6 GiB is cut to 56, which leaves 55.5 GiB. Fractions of zero, below zero or
    // NaN give 0, and so do the two machines without a CUDA accelerator.
    const struct {
        Machine machine;
        std::uint64_t available;
        float fraction;
        std::uint64_t budget;
    } cases[] = {
        {cuda(32 * kGiB), 24 * kGiB, 0.5f, 12'348'030'976},
        {cuda(16 * kGiB), 16 * kGiB, 0.25f, 3'758'096'384},
        // The cap of 10 GiB - 8 GiB, less the margin, is under 2 GiB.
        {cuda(32 * kGiB), 10 * kGiB, 0.9f, 0},
        // 1.0 counts as 0.9; then the cap of 56 GiB applies.
        {cuda(64 * kGiB), 64 * kGiB, 1.0f, 59'592'671'232},
        // The smaller of the available and the total memory.
        {cuda(16 * kGiB), 64 * kGiB, 0.25f, 3'758'096'384},
        {cuda(64 * kGiB), 64 * kGiB, 0.0f, 0},
        {cuda(64 * kGiB), 64 * kGiB, -0.5f, 0},
        {cuda(64 * kGiB), 64 * kGiB, std::numeric_limits<float>::quiet_NaN(), 0},
        {Machine{64 * kGiB, {velnor::protocol::Accelerator::AppleUnified{}}}, 64 * kGiB, 0.5f, 0},
        {Machine{64 * kGiB, {velnor::protocol::Accelerator::None{}}}, 64 * kGiB, 0.5f, 0},
    };
    for (const auto& c : cases) {
        // Names the failing row by its inputs, since all rows share one comparison.
        SCOPED_TRACE(testing::Message() << c.available << " " << c.fraction);
        EXPECT_EQ(local_api::status_ram_budget_bytes(c.machine, c.available, c.fraction), c.budget);
    }
}

TEST(StatusDocument, DashboardDropsEveryTrailingSlash) {
    // Slashes at the end go, but those after the scheme and the /pool path stay, so a hub served
    // under a path keeps it in the link.
    const struct {
        std::string_view hub;
        std::string_view dashboard;
    } cases[] = {
        {"https://hub.example", "https://hub.example/node/id"},
        {"https://hub.example//", "https://hub.example/node/id"},
        {"http://127.0.0.1:8080/pool/", "http://127.0.0.1:8080/pool/node/id"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local_api::dashboard_url(c.hub, "id"), c.dashboard);
}

TEST(StatusDocument, NodeLogOfAPackagedInstallOnlyWhenTheFileExists) {
    TempDir dir;
    // Four roots are told apart: none given, one where node.log is a folder, one that does not
    // exist, and one with a real file. The last alone is shown; the folder would pass a plain test
    // for existence, so that case proves that more is asked.
    const fs::path with_file = dir.path / "with-file";
    const fs::path with_folder = dir.path / "with-folder";
    fs::create_directories(with_file / "logs");
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the code under test looks for it.
    std::ofstream(with_file / "logs" / "node.log") << "log\n";
    fs::create_directories(with_folder / "logs" / "node.log");
    const fs::path state = dir.path / "state";

    // The test does not create the state folder, yet engines_dir is expected in every case: unlike
    // the node log, it is shown whether or not the folder exists.
    const std::string engines =
        R"({"engines_dir":")" + (state / "logs").string() + R"(","journal":null,"node":)";
    EXPECT_EQ(text_of(local_api::status_logs_json(state, std::nullopt)), engines + "null}");
    EXPECT_EQ(text_of(local_api::status_logs_json(state, with_folder)), engines + "null}");
    EXPECT_EQ(text_of(local_api::status_logs_json(state, dir.path / "missing")), engines + "null}");
    EXPECT_EQ(text_of(local_api::status_logs_json(state, with_file)),
              engines + "\"" + (with_file / "logs" / "node.log").string() + "\"}");
}

// ---- What it reads of a running node --------------------------------------------------

std::shared_ptr<PoolContext> make_context(const TempDir& dir, std::string hub_url,
                                          Settings settings, Machine machine,
                                          std::uint64_t start_free_ram) {
    // start_free_ram is the available memory that the RAM budget is worked out from, so the test
    // that checks this budget passes a real figure and the others pass 0.
    auto init = velnor::testing::test_context_init(dir.path, "status-test", std::move(hub_url));
    init.machine = std::move(machine);
    // The first half of the watch pair goes into the context; apply_settings_change later works on
    // it as ctx->settings.
    init.settings = velnor::runtime::make_watch(settings).first;
    init.start_free_ram = start_free_ram;
    return velnor::node::pool::make_pool_context(std::move(init));
}

// A node that does not lend has nothing to pause, so the pressure is reported by itself while
// paused stays empty. Reading the same context again once lending is on shows that the reason
// follows the settings at the time of the read.
TEST(StatusDocument, LendingOffUnderMemoryPressureIsNotPausedAndKeepsItsRamBudget) {
    TempDir dir;
    Settings s;
    s.lending = false;
    s.ram_fraction = 0.5f;
    s.memory_fraction = 0.5f;
    auto ctx = make_context(dir, "http://hub.invalid", s, cuda(32 * kGiB), 24 * kGiB);
    ctx->memory_pressure.send(true);

    const local_api::StatusFacts f = local_api::read_context_facts(local_api::status_sources(ctx));
    EXPECT_FALSE(f.paused.has_value());
    EXPECT_TRUE(f.memory_pressure);
    EXPECT_FALSE(f.wallet.has_value());
    // 24 GiB free at the start x 0.5, less 512 MiB, is 11.5 GiB, as in the first row of the RAM
    // budget table.
    EXPECT_EQ(f.ram_budget_bytes, 12'348'030'976u);
    // The accelerator's budget at the fraction, whether lending or not.
    EXPECT_EQ(f.budget_bytes, 12 * kGiB - 512 * (1ull << 20));
    EXPECT_EQ(f.node_id, ctx->node_id);
    EXPECT_EQ(text_of(f.links), "[]");  // no head runs

    // Lending on under the same pressure: paused for it.
    velnor::node::pool::SettingsChange on;
    // The change carries lending alone. The pressure sent above still stands, so it becomes the
    // reason for the pause.
    on.lending = true;
    ASSERT_TRUE(velnor::node::pool::apply_settings_change(ctx->settings, on));
    EXPECT_EQ(local_api::read_context_facts(local_api::status_sources(ctx)).paused,
              "memory_pressure");
}

TEST(StatusDocument, TheRunningHeadsLinksInItsOrder) {
    TempDir dir;
    auto ctx = make_context(dir, "http://hub.invalid", Settings{}, cuda(32 * kGiB), 0);
    auto head = std::make_shared<HeadEngine>();
    // Listed against the order of their ids, so a sort of the array would show: object keys are
    // put in order, array items are not. 4,000 us over one wait gives 4.0, written with its
    // fraction.
    head->links = {{"w2", meter("hub", 1, 4'000)}, {"w1", meter("direct", 0, 0, 9)}};
    ctx->head.set(head);

    const local_api::StatusFacts f = local_api::read_context_facts(local_api::status_sources(ctx));
    EXPECT_EQ(text_of(f.links),
              R"([{"ms_per_wait":4.0,"node_id":"w2","path":"hub","rtt_ms":0},)"
              R"({"ms_per_wait":0.0,"node_id":"w1","path":"direct","rtt_ms":9}])");
}

// ---- The hub's pool status ---------------------------------------------------------------

std::vector<HubEvent> api_requests(const TestHub& hub) {
    // Narrows the hub's record to the requests made to its API, in recorded order, so that tests
    // can count them without its other events.
    std::vector<HubEvent> out;
    for (HubEvent& e : hub.events()) {
        if (e.event == "api")
            out.push_back(std::move(e));
    }
    return out;
}

TEST(StatusDocument, PoolStatusFromAnyAnswerThatCarriesOneElseNone) {
    TestHub hub;
    TempDir dir;
    auto ctx = make_context(dir, hub.hub_url(), Settings{}, cuda(32 * kGiB), 0);
    // The whole way from question to text: fetch_pool_status asks the hub through the caller and
    // gives an optional, and pool_status_json turns an empty one into null. The hub is asked anew
    // at each call.
    const auto pool_text = [&] {
        return text_of(local_api::pool_status_json(
            run_async(local_api::fetch_pool_status(local_api::hub_caller(ctx)))));
    };
    // These keys are not in byte order while the expected text is, so the answer must be parsed
    // and written again, not passed through. The absent waiting does not stop it from counting as
    // a status.
    constexpr std::string_view kIdle =
        R"({"state":"idle","generation":null,"model_id":null,"model_name":null,"members":0,)"
        R"("nodes_online":1,"nodes_lending":0,"lent_bytes":0,"clusters":0})";
    // Each script sets the hub's answer before the question is asked. Without arguments the hub
    // gives a serving pool of its own, with 8 GiB lent. The last three rows must give null: an
    // object that lacks the other members, a text that is not JSON, and an empty body.
    const struct {
        std::string script;
        std::string pool;
    } cases[] = {
        {"api status",
         R"({"clusters":1,"generation":3,"lent_bytes":8589934592,"members":2,"model_id":"m",)"
         R"("model_name":"M","nodes_lending":2,"nodes_online":3,"state":"serving"})"},
        // The HTTP status is not looked at.
        {"api status 500 application/json " + std::string(kIdle),
         R"({"clusters":0,"generation":null,"lent_bytes":0,"members":0,"model_id":null,)"
         R"("model_name":null,"nodes_lending":0,"nodes_online":1,"state":"idle"})"},
        {"api status 200 application/json {\"state\":\"idle\"}", "null"},
        {"api status 200 text/plain the pool is fine", "null"},
        {"api status 200 application/json", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_TRUE(hub.command(c.script));
        EXPECT_EQ(pool_text(), c.pool);
    }
    // Unsigned GETs without a body.
    const auto requests = api_requests(hub);
    // One request for each of the five rows: neither the error status nor an unusable answer leads
    // to a second try.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (const HubEvent& e : requests) {
        EXPECT_EQ(e.text("method"), "GET");
        EXPECT_EQ(e.text("path"), "/pool/v1/status");
        EXPECT_EQ(e.text("body"), "");
        EXPECT_FALSE(e.line.find("signed")->as_bool());
    }

    auto down = make_context(dir, "http://127.0.0.1:" + std::to_string(closed_port()), Settings{},
                             cuda(32 * kGiB), 0);
    // A hub that cannot be reached gives the same empty optional as an unusable answer, and no
    // exception comes out of run_async.
    EXPECT_FALSE(run_async(local_api::fetch_pool_status(local_api::hub_caller(down))).has_value());
}

// A packaged install: its node log is shown, and a root whose name is not
// UTF-8 still gives a whole document, the bad bytes written as U+FFFD.
TEST(StatusDocument, APackagedInstallShowsItsNodeLogEvenUnderARootThatIsNotUtf8) {
    TempDir dir;
    // The byte 0xff cannot occur in UTF-8, but a Linux file name may hold any byte except a slash
    // or zero, so such a folder can really exist.
    const fs::path root = dir.path / "velnor\xff";
    fs::create_directories(root / "logs");
    std::ofstream(root / "logs" / "node.log") << "log\n";
    auto ctx = make_context(dir, "http://127.0.0.1:" + std::to_string(closed_port()), Settings{},
                            cuda(32 * kGiB), 0);
    // Sets by hand what a packaged install would report. install_root matters most here, because
    // the node log is looked for at logs/node.log below it.
    ctx->updates.status.write([&](velnor::node::pool::UpdateStatus& status) {
        status.enabled = true;
        status.install_root = root;
        status.platform = "linux-x86_64";
        status.mode = "headless";
    });

    const json::Value doc =
        run_async(local_api::build_status_document(local_api::status_sources(ctx)));
    // The three bytes of U+FFFD stand in for the one bad byte. The log is found under the real
    // name and the change is made in the shown text alone, so this text does not lead back to the
    // file.
    const std::string shown = dir.path.string() + "/velnor\xef\xbf\xbd";
    EXPECT_EQ(doc.find("update")->find("install_root")->as_string(), shown);
    EXPECT_EQ(doc.find("update")->find("platform")->as_string(), "linux-x86_64");
    EXPECT_EQ(doc.find("logs")->find("node")->as_string(), shown + "/logs/node.log");
    // The hub's port is closed, and the document must still be whole, with its pool as null.
    EXPECT_TRUE(doc.find("pool")->is_null());
}

// A request still gathering when the router has let go of the context (the
// node stopping) reads through its record, which keeps what it reads alive.
TEST(StatusDocument, ItsRecordKeepsTheContextAliveForTheRequest) {
    TempDir dir;
    auto ctx = make_context(dir, "http://127.0.0.1:" + std::to_string(closed_port()), Settings{},
                            cuda(32 * kGiB), 0);
    local_api::StatusSources sources = local_api::status_sources(ctx);
    // Watches the context without owning it. Once ctx is reset, the record in sources must be what
    // still holds it, which the assert checks before the document is built.
    const std::weak_ptr<PoolContext> held = ctx;
    ctx.reset();
    ASSERT_FALSE(held.expired());

    // Moved, not copied: a copy left behind in sources would keep the context alive and the last
    // check would fail. The name is read after the build has ended, so the document has to hold
    // its own values.
    const json::Value doc = run_async(local_api::build_status_document(std::move(sources)));
    EXPECT_EQ(doc.find("name")->as_string(), "status-test");
    EXPECT_TRUE(held.expired());
}

// ---- The real program ------------------------------------------------------------------

// Every object's keys in strictly ascending byte order, at every depth.
bool keys_sorted(const json::Value& v, std::string& where) {
    // An array's order is free, so just its items are looked into. A nested failure returns at
    // once, which leaves in where the first bad pair found.
    if (v.is_array()) {
        for (const json::Value& item : v.as_array()) {
            if (!keys_sorted(item, where))
                return false;
        }
    }
    if (!v.is_object())
        return true;
    const json::Object& members = v.as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Strictly less, so a key that occurs twice fails as well. For the keys a, c, b the second
        // pair fails and where reads "c before b".
        if (i > 0 && !(members[i - 1].key < members[i].key)) {
            where = members[i - 1].key + " before " + members[i].key;
            return false;
        }
        if (!keys_sorted(members[i].value, where))
            return false;
    }
    return true;
}

// A state folder whose saved settings hold fractions that single
// precision cannot write exactly (0.6 and 0.7), given to the node after the
// fixture's own (the later --state-dir stands).
struct SeededState {
    // Has to stand before path, whose initialiser reads it: members are set up in the order of
    // their declaration.
    TempDir dir;
    fs::path path = dir.path / "state";

    SeededState() {
        fs::create_directories(path);
        // The stream closes with the statement, so the settings are complete before a node starts
        // on this folder. Memory has 0.6 and RAM 0.7, the other way round from the exact-form
        // test.
        std::ofstream(path / "pool_settings.json")
            << R"({"lending":false,"memory_fraction":0.6,"pause_on_battery":true,)"
               R"("pause_on_low_power":false,"ram_fraction":0.7,"disk_pct":30})";
    }
    // The fixture's state_dir() still names its own folder, not this one, so the tests hand path
    // to normalised for the comparison.
    std::vector<std::string> args() const {
        return {"--state-dir", path.string(), "--name", "status-node"};
    }
};

RawAnswer get(std::uint16_t port, std::string target) {
    RawRequest r;
    r.target = std::move(target);
    return raw_exchange(port, r);
}

// The document's text with the members that depend on the machine, the
// state folder or the node's key replaced by "*", once it has been checked
// that they are there and of their type.
std::string normalised(const std::string& body, const fs::path& state_dir) {
    // Faults of form come back as a text in place of the document. ASSERT macros work just in
    // functions that return void; this way the caller's comparison fails and prints the reason.
    auto doc = json::parse(body);
    if (!doc || !doc->is_object())
        return "not a JSON object: " + body;
    std::string where;
    if (!keys_sorted(*doc, where))
        return "keys out of order: " + where;
    const json::Value* node_id = doc->find("node_id");
    EXPECT_TRUE(node_id && node_id->is_string() && node_id->as_string().size() == 64);
    EXPECT_EQ(doc->find("dashboard")->as_string().substr(0, 7), "http://");
    // The kind alone is checked, since the value depends on the machine that runs the test. Null
    // or a fraction would fail.
    EXPECT_TRUE(doc->find("budget_bytes")->kind() == json::Kind::unsigned_integer);
    EXPECT_TRUE(doc->find("ram_budget_bytes")->kind() == json::Kind::unsigned_integer);
    EXPECT_TRUE(doc->find("host")->find("total_ram_bytes") != nullptr);
    const json::Value* disk = doc->find("disk");
    EXPECT_EQ(disk->find("models_dir")->as_string(), (state_dir / "models").string());
    // These checks must come before the replacing below, which turns disk and host into plain
    // strings without members.
    for (std::string_view key :
         {"free_bytes", "limit_bytes", "margin_bytes", "models", "needs", "total_bytes"})
        EXPECT_TRUE(disk->find(key) != nullptr) << key;
    EXPECT_EQ(doc->find("logs")->find("engines_dir")->as_string(), (state_dir / "logs").string());
    for (std::string_view key :
         {"budget_bytes", "dashboard", "disk", "host", "node_id", "ram_budget_bytes"})
        doc->set(key, "*");
    // Just one member of logs is replaced, so journal and node are still compared and have to be
    // null here, where no packaged install is in play.
    doc->find("logs")->set("engines_dir", "*");
    return json::to_text(*doc);
}

// The fresh node's members that do not depend on the hub.
std::string document(std::string_view engine, std::string_view pool, std::string_view wallet) {
    // engine, pool and wallet are spliced in as JSON text, so a string must bring its own quotes
    // and an absent value is the word null. The version is taken from the build and appears twice,
    // at the top level and as the running one under update.
    const std::string version(velnor::build::version_text());
    return R"({"budget_bytes":"*","dashboard":"*","disk":"*","disk_pct":30,"disk_short":null,)"
           R"("engine":)" +
           std::string(engine) +
           R"(,"host":"*","lending":false,"links":[],)"
           R"("logs":{"engines_dir":"*","journal":null,"node":null},)"
           R"("memory_fraction":0.6000000238418579,"memory_pressure":false,"name":"status-node",)"
           R"("node_id":"*","pause_on_battery":true,"pause_on_low_power":false,"paused":null,)"
           R"("pool":)" +
           std::string(pool) +
           R"(,"power":{"low_power":false,"on_battery":false},"ram_budget_bytes":"*",)"
           R"("ram_fraction":0.699999988079071,)"
           R"("update":{"enabled":false,"install_root":null,"last_check":null,"latest":null,)"
           R"("mode":"source","platform":null,"running":")" +
           version + R"(","state":"idle"},"version":")" + version + R"(","wallet":)" +
           std::string(wallet) + "}";
}

TEST(StatusNode, TheDocumentOfAJoinedNodeAsTheHubSeesThePool) {
    SeededState state;
    const std::string wallet = "lvw_" + std::string(64, 'e');
    // Port 0 lets the system pick a free port, which wait_listening then reads from the node's
    // output, so tests that run side by side do not clash. state is declared before the node and
    // so outlives it.
    LocalApiNode n({.api_port = 0, .env = {{"VELNOR_WALLET", wallet}}, .args = state.args()});
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();
    // The local API also listens without a joined pool, as the test with the hub down shows, so
    // without this wait the document could still say that the node is not connected.
    ASSERT_FALSE(n.wait_line("Joined pool").empty()) << n.node->output();

    const RawAnswer a = get(port, "/status");
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(a.body)->as_object().size(), 24u);
    EXPECT_EQ(normalised(a.body, state.path),
              document(R"({"connected":true,"generation":null,"model_id":null,"role":null,)"
                       R"("state":null})",
                       R"({"clusters":1,"generation":3,"lent_bytes":8589934592,"members":2,)"
                       R"("model_id":"m","model_name":"M","nodes_lending":2,"nodes_online":3,)"
                       R"("state":"serving"})",
                       "\"" + wallet + "\""));

    // The hub is asked anew for every document, unsigned; a pool status
    // without a waiting model or a generation shows them as the hub gave them.
    ASSERT_TRUE(n.hub.command(
        R"(api status 500 application/json {"state":"forming","generation":null,"model_id":null,)"
        R"("model_name":null,"members":1,"nodes_online":1,"nodes_lending":1,"lent_bytes":5,)"
        R"("clusters":0})"));
    // The changed pool in the second document shows that the first answer was not kept, and that a
    // full status is used even when it comes with a 500.
    const RawAnswer b = get(port, "/status");
    EXPECT_EQ(json::to_text(*json::parse(b.body)->find("pool")),
              R"({"clusters":0,"generation":null,"lent_bytes":5,"members":1,"model_id":null,)"
              R"("model_name":null,"nodes_lending":1,"nodes_online":1,"state":"forming"})");
    // Two documents, two questions: the count takes in the API requests of the whole run, so
    // starting and joining must not add one.
    std::size_t asked = 0;
    for (const HubEvent& e : api_requests(n.hub)) {
        ++asked;
        EXPECT_EQ(e.text("path"), "/pool/v1/status");
        EXPECT_FALSE(e.line.find("signed")->as_bool());
    }
    EXPECT_EQ(asked, 2u);
}

TEST(StatusNode, WithTheHubDownThePoolIsNullAndEverythingElseIsThere) {
    SeededState state;
    const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
    // The fixture still starts a test hub, but this address takes its place, because options.env
    // is laid over the fixture's own environment.
    LocalApiNode n({.api_port = 0, .env = {{"VELNOR_HUB", down}}, .args = state.args()});
    // Waits for the listening line alone; with the hub down there is no join to wait for.
    const std::uint16_t port = n.wait_listening();
    ASSERT_NE(port, 0) << n.node->output();

    const RawAnswer a = get(port, "/status");
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(normalised(a.body, state.path),
              document(R"({"connected":false,"generation":null,"model_id":null,"role":null,)"
                       R"("state":null})",
                       "null", "null"));
    // The link is made from the configured address and the node's id, so it is given even when the
    // hub cannot be reached.
    EXPECT_EQ(json::parse(a.body)->find("dashboard")->as_string(),
              down + "/node/" + json::parse(a.body)->find("node_id")->as_string());

    // HEAD: the same head, no body.
    RawRequest head;
    head.method = "HEAD";
    head.target = "/status";
    const RawAnswer h = raw_exchange(port, head);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "");
}

}  // namespace
