/*
 * Checks the node pool's settings from their JSON text through to the RAM budget they allow. The
 * text form and its reading rules come first, then loading and saving in a state folder, where a
 * missing, unreadable or bad file falls back to the caller's defaults with one log event.
 * Command-line choices are then laid over loaded settings. Changes go through a SharedSettings,
 * which bounds the values, saves them and only then publishes to a watch and passes on the disk
 * cap. The fixtures give each test a folder of its own, and the Shared fixture needs start()
 * before its holder or receiver is used.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "child_process.hpp"
#include "config/config.hpp"
#include "pool/node/settings.hpp"
#include "protocol/machine.hpp"
#include "runtime/watch.hpp"

namespace fs = std::filesystem;
using namespace velnor::node::pool;
using velnor::platform::read_file;
using velnor::platform::write_file;
using velnor::protocol::Accelerator;
using velnor::protocol::Machine;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
// NaN never compares equal, not even to itself, so the tables below use it as an input only; the
// expected settings must hold finite numbers.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A failed read is recorded without ending the test, and the empty string returned then makes the
// caller's comparison fail as well.
std::string read(const fs::path& p) {
    auto r = read_file(p);
    EXPECT_TRUE(r) << p;
    return r ? *r : std::string();
}

// Records every log line while alive; the default logger comes back after.
struct LogCapture {
    // The log sink writes here through the captured this pointer, so the object has to stay at its
    // address until the destructor has replaced the logger.
    std::vector<std::string> lines;
    LogCapture() {
        // The sink is handed a view, so each line is turned into a string of its own that can
        // outlast the call.
        velnor::log::init(velnor::log::Config{
            "", false, [this](std::string_view line) { lines.emplace_back(line); }});
    }
    // The destructor body runs before the members go, so the sink is replaced while the vector it
    // writes to still exists.
    ~LogCapture() { velnor::log::init(velnor::log::Config{}); }
    // Joins the lines with nothing between them; used to show what was logged when a count is
    // wrong.
    std::string all() const {
        std::string out;
        for (const auto& l : lines)
            out += l;
        return out;
    }
};

// Members are initialised in the order declared, so tmp must stay first: state and file are built
// from its path.
struct SettingsFolder : ::testing::Test {
    velnor::testing::TempDir tmp;
    fs::path state = tmp.path;
    // Tests hand only the folder to load_settings and save_settings, so this name has to match the
    // one those functions use inside it.
    fs::path file = tmp.path / "pool_settings.json";
};

// The memory fraction of 0.7 is deliberately unlike the 0.5 in the rejected files below: if values
// from a half-read file leaked into the result, it would no longer equal these defaults.
Settings sample_defaults() {
    Settings s;
    s.lending = true;
    s.memory_fraction = 0.7f;
    s.pause_on_battery = true;
    s.pause_on_low_power = false;
    s.ram_fraction = 0.5f;
    s.disk_pct = 0;
    return s;
}

}  // namespace

// ---- File form ----------------------------------------------------------------

TEST(SettingsFile, ExactPrettyFormWithoutFinalLineEnd) {
    Settings s;
    s.lending = true;
    s.memory_fraction = 0.5f;
    // Only two members were set, so the other four lines also pin what a new Settings holds: true,
    // false, 0.5 and 0.
    EXPECT_EQ(settings_to_json(s),
              "{\n"
              "  \"lending\": true,\n"
              "  \"memory_fraction\": 0.5,\n"
              "  \"pause_on_battery\": true,\n"
              "  \"pause_on_low_power\": false,\n"
              "  \"ram_fraction\": 0.5,\n"
              "  \"disk_pct\": 0\n"
              "}");

    // Positional initialisers here and below follow the order lending, memory_fraction,
    // pause_on_battery, pause_on_low_power, ram_fraction, disk_pct. Swapping two members of the
    // same type in the struct would still compile and quietly change the meaning of these cases.
    // The value 0.1f also checks the float printing: widened to double it would come out as
    // 0.10000000149011612.
    Settings t{false, 0.1f, false, true, 0.3f, 90};
    const std::string text = settings_to_json(t);
    EXPECT_EQ(text,
              "{\n"
              "  \"lending\": false,\n"
              "  \"memory_fraction\": 0.1,\n"
              "  \"pause_on_battery\": false,\n"
              "  \"pause_on_low_power\": true,\n"
              "  \"ram_fraction\": 0.3,\n"
              "  \"disk_pct\": 90\n"
              "}");
    auto back = read_settings(text);
    ASSERT_TRUE(back) << back.error().text();
    // The comparison is exact, so the short decimals written above must read back to the very same
    // floats.
    EXPECT_EQ(*back, t);
}

TEST(SettingsFile, NonFiniteFloatIsWrittenAsNullAndTheFileIsThenRefused) {
    Settings s;
    s.memory_fraction = kNaN;
    s.ram_fraction = kInf;
    // JSON has no spelling for NaN or infinity, so the writer puts null in their place.
    const std::string text = settings_to_json(s);
    EXPECT_NE(text.find("\"memory_fraction\": null,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ram_fraction\": null,"), std::string::npos) << text;
    // Null is not accepted as a number, so a file saved with such a value does not load again; the
    // bounds put on changes keep non-finite fractions from getting that far.
    EXPECT_FALSE(read_settings(text));
}

TEST(SettingsFile, ReadingRules) {
    // Members missing from the file take the table's values.
    auto minimal = read_settings(R"({"memory_fraction": 0.25, "lending": false})");
    ASSERT_TRUE(minimal) << minimal.error().text();
    // The two members stand in the opposite order to the written form, which shows that order does
    // not matter; the last four values are the ones filled in.
    EXPECT_EQ(*minimal, (Settings{false, 0.25f, true, false, 0.5f, 0}));

    // Unknown members are skipped; integers are fine for floats; values are not clamped.
    auto extra =
        read_settings(R"({"lending": true, "memory_fraction": 5, "comment": [1, {"x": null}],)"
                      R"( "ram_fraction": -3, "disk_pct": 255})");
    ASSERT_TRUE(extra) << extra.error().text();
    // Out-of-range values survive reading, so code that uses loaded settings has to bound them
    // itself, as ram_budget_bytes does with the share.
    EXPECT_EQ(extra->memory_fraction, 5.0f);
    EXPECT_EQ(extra->ram_fraction, -3.0f);
    EXPECT_EQ(extra->disk_pct, 255);

    // Only lending and memory_fraction are required. disk_pct has to be an integer from 0 to 255,
    // so 300 and -1 have the right type but a bad value, while 5.0 has the wrong type. A repeated
    // member is refused instead of the last one winning, and nothing but the one object may stand
    // in the text.
    const struct {
        const char* text;
        const char* error;  // a part of the reader's message
    } bad[] = {
        {R"({"lending": true})", "missing field `memory_fraction`"},
        {R"({"memory_fraction": 0.5})", "missing field `lending`"},
        {R"({"lending": true, "memory_fraction": 0.5, "disk_pct": 300})", "invalid value"},
        {R"({"lending": true, "memory_fraction": 0.5, "disk_pct": -1})", "invalid value"},
        {R"({"lending": true, "memory_fraction": 0.5, "disk_pct": 5.0})", "invalid type"},
        {R"({"lending": true, "lending": false, "memory_fraction": 0.5})",
         "duplicate field `lending`"},
        {R"({"lending": "yes", "memory_fraction": 0.5})", "invalid type"},
        {R"({"lending": true, "memory_fraction": 0.5} x)", "trailing characters"},
        {R"({"lending": true, "memory_fraction": 0.5}{})", "trailing characters"},
        {R"("settings")", "expected struct Settings"},
        {"", "EOF"},
    };
    for (const auto& c : bad) {
        auto r = read_settings(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().text().find(c.error), std::string::npos)
            << c.text << " -> " << r.error().text();
    }
}

TEST(SettingsFile, DefaultsComeFromThePoolConfiguration) {
    velnor::config::NodePoolConfig pool;
    pool.lend = false;
    pool.memory_fraction = 0.95f;
    // The configured 0.95 is brought down to the upper bound of 0.9; the members after it do not
    // come from the two fields set here.
    EXPECT_EQ(default_settings(pool), (Settings{false, 0.9f, true, false, 0.5f, 0}));
    pool.lend = true;
    pool.memory_fraction = kNaN;
    // NaN has to be replaced explicitly, here by 0.5, because comparisons against a lower and an
    // upper bound are both false for it and would let it through.
    EXPECT_EQ(default_settings(pool), (Settings{true, 0.5f, true, false, 0.5f, 0}));
}

// ---- Loading and saving -----------------------------------------------------

TEST_F(SettingsFolder, NoFileGivesTheDefaultsAndWritesNothing) {
    LogCapture logs;
    EXPECT_EQ(load_settings(state, sample_defaults()), sample_defaults());
    // Has to be fatal: the next check indexes the first line, which does not exist when nothing
    // was logged.
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_NE(logs.lines[0].find(" INFO velnor_node::pool::state: No saved settings yet; using the "
                                 "defaults path=" +
                                 file.string()),
              std::string::npos)
        << logs.lines[0];
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsFolder, EachOutcomeLogsOneEvent) {
    // The positions in the errors are counted from 1 within the content. In the second case the
    // digits of 300 fill columns 55 to 57, and the error points at the last of them; in the third
    // the closing brace, where the missing member becomes certain, is column 17.
    const struct {
        const char* content;
        bool valid;
        const char* expected_line;
    } cases[] = {
        {R"({"lending": false, "memory_fraction": 5.0})", true,
         "INFO velnor_node::pool::state: Settings loaded path={} lending=false "
         "memory_fraction=5.0"},
        {R"({"lending": true, "memory_fraction": 0.5, "disk_pct": 300})", false,
         "WARN velnor_node::pool::state: Saved settings are not valid; using the defaults "
         "path={} error=invalid value: integer `300`, expected u8 at line 1 column 57"},
        {R"({"lending": true})", false,
         "WARN velnor_node::pool::state: Saved settings are not valid; using the defaults "
         "path={} error=missing field `memory_fraction` at line 1 column 17"},
    };
    for (const auto& c : cases) {
        // The file is written before the capture starts, and each round has a new capture, so the
        // count of one covers load_settings alone.
        ASSERT_TRUE(write_file(file, c.content));
        LogCapture logs;
        const Settings got = load_settings(state, sample_defaults());
        if (c.valid) {
            // The 5.0 comes back as it was saved: loading applies no bounds.
            EXPECT_EQ(got, (Settings{false, 5.0f, true, false, 0.5f, 0})) << c.content;
        } else {
            EXPECT_EQ(got, sample_defaults()) << c.content;
        }
        ASSERT_EQ(logs.lines.size(), 1u) << logs.all();
        std::string expected = c.expected_line;
        // Each expected line holds one placeholder, filled here because the folder's path is known
        // only at run time.
        expected.replace(expected.find("{}"), 2, file.string());
        EXPECT_NE(logs.lines[0].find(expected), std::string::npos) << logs.lines[0];
        // A bad file stays as it is until the next save.
        EXPECT_EQ(read(file), c.content);
    }
}

TEST_F(SettingsFolder, UnreadableFileGivesTheDefaultsWithAWarning) {
    fs::create_directory(file);  // reading a folder fails, and not with NotFound
    LogCapture logs;
    EXPECT_EQ(load_settings(state, sample_defaults()), sample_defaults());
    ASSERT_EQ(logs.lines.size(), 1u);
    // The match stops after "error=", so the wording of the system's error is left open.
    EXPECT_NE(logs.lines[0].find(" WARN velnor_node::pool::state: Cannot read the saved settings; "
                                 "using the defaults path=" +
                                 file.string() + " error="),
              std::string::npos)
        << logs.lines[0];
}

TEST_F(SettingsFolder, SaveReplacesTheFileAndLoadReadsItBack) {
    // The unknown member "old" would show up in the comparison below if saving merged into the
    // existing file instead of replacing it.
    ASSERT_TRUE(write_file(file, R"({"lending": true, "memory_fraction": 0.5, "old": 1})"));
    // Every member except lending differs from sample_defaults(), so a load that fell back to the
    // defaults could not pass the last check.
    const Settings s{true, 0.3f, false, true, 0.25f, 40};
    ASSERT_TRUE(save_settings(state, s));
    EXPECT_EQ(read(file), settings_to_json(s));
    // Saving goes through this temporary name, as the failed-save test relies on, and must not
    // leave it behind.
    EXPECT_FALSE(fs::exists(state / "pool_settings.tmp"));
    EXPECT_EQ(load_settings(state, sample_defaults()), s);
}

// ---- Command-line choices -----------------------------------------------------

TEST(SettingsCli, CommandLineLendingAndConfiguredPausesOverrideTheFile) {
    const Settings loaded{false, 0.5f, true, false, 0.5f, 0};
    const struct {
        // An empty optional means the choice was not given, which is different from false: a given
        // false can turn off a loaded true.
        std::optional<bool> lend_override, pause_on_battery, pause_on_low_power;
        bool first_start;
        bool changed;
        Settings expected;
        // The event concerns the lending flag only; a change made by a pause setting alone is
        // reported through the return value without a log line.
        bool logs_lending;
    } cases[] = {
        {{}, {}, {}, false, false, loaded, false},
        {false, true, false, false, false, loaded, false},  // the same values: no change
        {true, {}, {}, false, true, {true, 0.5f, true, false, 0.5f, 0}, true},
        {{}, false, {}, false, true, {false, 0.5f, false, false, 0.5f, 0}, false},
        {{}, {}, true, false, true, {false, 0.5f, true, true, 0.5f, 0}, false},
        // No settings file yet: the defaults already follow the flag, and it
        // is saved all the same; without a flag nothing is.
        {false, {}, {}, true, true, loaded, true},
        {{}, {}, {}, true, false, loaded, false},
    };
    for (const auto& c : cases) {
        velnor::config::NodePoolConfig pool;
        pool.lend = !loaded.lending;  // the file's `lend` alone never overrides
        pool.lend_override = c.lend_override;
        pool.pause_on_battery = c.pause_on_battery;
        pool.pause_on_low_power = c.pause_on_low_power;
        // The settings are modified in place, so each case works on its own copy of the loaded
        // ones.
        Settings s = loaded;
        LogCapture logs;
        EXPECT_EQ(apply_cli_lending(s, pool, c.first_start), c.changed);
        EXPECT_EQ(s, c.expected);
        if (c.logs_lending) {
            ASSERT_EQ(logs.lines.size(), 1u);
            EXPECT_NE(logs.lines[0].find(fmt::format(" INFO velnor_node::pool: Lending set on the "
                                                     "command line; saved lending={}",
                                                     s.lending)),
                      std::string::npos)
                << logs.lines[0];
        } else {
            EXPECT_TRUE(logs.lines.empty()) << logs.all();
        }
    }
}

// ---- Changes ------------------------------------------------------------------

namespace {

// Wires a SharedSettings to a watch and a recording disk-cap callback, so tests can see the three
// effects of a change: the file, the published value and the cap. Both optionals are empty until
// start() has run.
struct Shared : SettingsFolder {
    std::vector<std::uint8_t> caps;  // every disk cap the store was given
    std::optional<SharedSettings> shared;
    std::optional<velnor::runtime::WatchReceiver<Settings>> rx;

    // May be called again within a test: emplace replaces the holder and the receiver, but caps
    // and the file keep what earlier rounds left.
    void start(const Settings& initial) {
        auto [tx, receiver] = velnor::runtime::make_watch<Settings>(initial);
        // The callback appends to caps through this. As caps is declared before shared, it is
        // destroyed after it. Building the holder does not call the callback; the empty-change
        // test finds caps still empty.
        shared.emplace(tx, state, [this](std::uint8_t pct) { caps.push_back(pct); });
        rx.emplace(receiver);
    }
};

}  // namespace

TEST_F(Shared, ChangeBoundsEachMember) {
    const Settings base{true, 0.5f, true, false, 0.5f, 0};
    // The bounds are 0 to 90 for disk_pct, 0 to 0.9 for ram_fraction and 0.1 to 0.9 for
    // memory_fraction. Infinity is treated as too large and becomes 0.9, while NaN becomes 0 for
    // the RAM share and 0.5 for the memory share. Members not named in the change keep their base
    // values.
    const struct {
        SettingsChange change;
        Settings expected;
    } cases[] = {
        {{.disk_pct = 95}, {true, 0.5f, true, false, 0.5f, 90}},
        {{.disk_pct = 255}, {true, 0.5f, true, false, 0.5f, 90}},
        {{.disk_pct = 90}, {true, 0.5f, true, false, 0.5f, 90}},
        {{.disk_pct = 0}, {true, 0.5f, true, false, 0.5f, 0}},
        {{.ram_fraction = -0.2f}, {true, 0.5f, true, false, 0.0f, 0}},
        {{.ram_fraction = kNaN}, {true, 0.5f, true, false, 0.0f, 0}},
        {{.ram_fraction = 0.95f}, {true, 0.5f, true, false, 0.9f, 0}},
        {{.ram_fraction = kInf}, {true, 0.5f, true, false, 0.9f, 0}},
        {{.ram_fraction = 0.3f}, {true, 0.5f, true, false, 0.3f, 0}},
        {{.memory_fraction = 0.05f}, {true, 0.1f, true, false, 0.5f, 0}},
        {{.memory_fraction = 1.0f}, {true, 0.9f, true, false, 0.5f, 0}},
        {{.memory_fraction = kNaN}, {true, 0.5f, true, false, 0.5f, 0}},
        {{.memory_fraction = 0.7f}, {true, 0.7f, true, false, 0.5f, 0}},
        {{.lending = false, .pause_on_battery = false, .pause_on_low_power = true},
         {false, 0.5f, false, true, 0.5f, 0}},
    };
    for (const auto& c : cases) {
        start(base);
        caps.clear();
        auto r = apply_settings_change(*shared, c.change);
        ASSERT_TRUE(r) << velnor::platform::display(r.error());
        // The same bounded settings must appear in all four places: the return value, the holder,
        // the watch and the file.
        EXPECT_EQ(*r, c.expected);
        EXPECT_EQ(shared->current(), c.expected);
        EXPECT_EQ(rx->borrow(), c.expected);
        EXPECT_EQ(read(file), settings_to_json(c.expected));
        // This tests whether a cap was given, not whether it is non-zero: a change to 0 calls the
        // callback too. It receives the bounded value once, so 95 arrives as 90.
        if (c.change.disk_pct) {
            EXPECT_EQ(caps, std::vector<std::uint8_t>{c.expected.disk_pct});
        } else {
            EXPECT_TRUE(caps.empty());
        }
    }
}

TEST_F(Shared, EmptyChangeRewritesTheFileAndWakesReceivers) {
    const Settings initial{true, 0.4f, true, false, 0.5f, 10};
    start(initial);
    ASSERT_FALSE(fs::exists(file));
    auto r = apply_settings_change(*shared, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, initial);
    EXPECT_EQ(read(file), settings_to_json(initial));
    // Receivers are woken even though the published value equals the old one, so a wake-up does
    // not prove that something differs.
    EXPECT_TRUE(rx->has_changed());
    EXPECT_EQ(rx->borrow_and_update(), initial);
    // The settings hold a cap of 10, but the change did not name disk_pct, so it is not sent
    // again.
    EXPECT_TRUE(caps.empty());
}

TEST_F(Shared, FailedSaveChangesNothingAndReportsTheError) {
    const Settings initial{true, 0.5f, true, false, 0.5f, 20};
    start(initial);
    // Puts known content on disk first, so the last check can tell an untouched file from a
    // rewritten one.
    ASSERT_TRUE(save_settings(state, initial));
    // The temporary file cannot be created where a folder stands.
    fs::create_directory(state / "pool_settings.tmp");

    // Changes two members at once, so that neither may take effect when the save fails.
    auto r = apply_settings_change(*shared, {.lending = false, .disk_pct = 60});
    ASSERT_FALSE(r);
    EXPECT_FALSE(velnor::platform::display(r.error()).empty());
    EXPECT_EQ(shared->current(), initial);
    // Holds only while saving comes before publishing; with the order turned round, receivers
    // would act on settings that are lost at the next start.
    EXPECT_FALSE(rx->has_changed());
    EXPECT_TRUE(caps.empty()) << "the disk cap must not move when the change was not saved";
    EXPECT_EQ(read(file), settings_to_json(initial));
}

TEST_F(Shared, ConcurrentChangesAreNotLost) {
    // Each thread owns one member and ends on a value of its own. Without one
    // lock over read, save and publish, a thread can publish a copy read
    // before another thread's last change and undo it.
    start(Settings{false, 0.5f, false, false, 0.5f, 0});
    // An even count makes the last i in the flag threads 19, which is odd, so all three flags end
    // on true, the opposite of their start. It also keeps disk_pct at 20 or less, below the bound
    // of 90.
    constexpr int kRounds = 20;
    std::vector<std::thread> threads;
    // ASSERT_TRUE returns from the lambda only, so a failure ends this thread's rounds and the
    // joins below still complete.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            ASSERT_TRUE(apply_settings_change(*shared, {.lending = i % 2 == 1}));
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            ASSERT_TRUE(apply_settings_change(*shared, {.pause_on_battery = i % 2 == 1}));
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            ASSERT_TRUE(apply_settings_change(*shared, {.pause_on_low_power = i % 2 == 1}));
    });
    threads.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i)
            ASSERT_TRUE(apply_settings_change(*shared, {.ram_fraction = 0.01f * i}));
    });
    threads.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i)
            ASSERT_TRUE(apply_settings_change(*shared, {.disk_pct = i}));
    });
    for (auto& t : threads)
        t.join();

    // 0.01f * kRounds is the same float product as in the last round of the RAM thread, so exact
    // equality holds despite rounding.
    const Settings expected{true, 0.5f, true, true, 0.01f * kRounds, kRounds};
    EXPECT_EQ(shared->current(), expected);
    EXPECT_EQ(read(file), settings_to_json(expected));
    // One call for each disk_pct change and none for the other threads' 80 changes. That also
    // means a single thread fills caps, and it is read only after the joins.
    ASSERT_EQ(caps.size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(caps.back(), kRounds);
}

// ---- RAM budget ---------------------------------------------------------------

TEST(RamBudget, Rule) {
    const Machine cuda32{32 * kGiB, Accelerator{Accelerator::Cuda{8 * kGiB}}};
    const Settings on{true, 0.5f, true, false, 0.5f, 0};
    auto with_ram = [&](float f) {
        Settings s = on;
        s.ram_fraction = f;
        return s;
    };
    // With m the smaller of total and free memory, v is the share (at most 0.9) of m and c is m
    // less 8 GiB. The budget is min(v, c) less a margin of 512 MiB, or 0 if that is under 2 GiB.
    // For a 12 GiB total with 64 GiB free, m is 12, v is 6 and c is 4, which gives 3.5 GiB.
    const struct {
        const char* name;
        Settings settings;
        bool paused;
        // Only the Cuda machines get a budget; unified memory and no accelerator give 0 whatever
        // is free.
        Machine machine;
        // Sizes are unsigned, so the subtraction must not go below zero: with 6 GiB free a wrapped
        // c would be huge, v = 3 GiB would win and the budget would be 2.5 GiB instead of 0.
        std::uint64_t start_free;
        std::uint64_t expected;
    } cases[] = {
        // v = 10 GiB, c = 12 GiB: 10 GiB less the margin.
        {"20 GiB free", on, false, cuda32, 20 * kGiB, 9 * kGiB + 512 * kMiB},
        // v = 5 GiB, c = 2 GiB: 1.5 GiB is under the floor.
        {"10 GiB free", on, false, cuda32, 10 * kGiB, 0},
        {"total is the smaller", on, false, Machine{12 * kGiB, cuda32.accelerator}, 64 * kGiB,
         4 * kGiB - 512 * kMiB},
        {"share capped at 0.9", with_ram(0.95f), false, cuda32, 32 * kGiB, 24 * kGiB - 512 * kMiB},
        {"share not a number", with_ram(kNaN), false, cuda32, 32 * kGiB, 0},
        {"share negative", with_ram(-1.0f), false, cuda32, 32 * kGiB, 0},
        // min(v, c) exactly 2.5 GiB leaves exactly 2 GiB, which counts.
        {"floor reached", on, false, cuda32, 10 * kGiB + 512 * kMiB, 2 * kGiB},
        {"floor missed by a byte", on, false, cuda32, 10 * kGiB + 512 * kMiB - 1, 0},
        {"less than 8 GiB", on, false, cuda32, 6 * kGiB, 0},
        {"lending off", Settings{false, 0.5f, true, false, 0.5f, 0}, false, cuda32, 20 * kGiB, 0},
        {"paused", on, true, cuda32, 20 * kGiB, 0},
        {"unified memory", on, false, Machine{32 * kGiB, Accelerator{Accelerator::AppleUnified{}}},
         20 * kGiB, 0},
        {"no accelerator", on, false, Machine{32 * kGiB, Accelerator{}}, 20 * kGiB, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ram_budget_bytes(c.settings, c.paused, c.machine, c.start_free), c.expected)
            << c.name;
    }
}
