// Records, defaults and the TOML mapping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/toml_mapping.hpp"

namespace velnor::config {
namespace {

// A fixed home keeps the expected paths independent of the machine; it is only passed in, so the
// folder need not exist.
const fs::path kHome = "/home/tester";

// The mapping cases start from this record, made with the same home as the call under test, so a
// case lists only what its text changes.
VelnorConfig defaults() {
    return velnor_config_default(kHome);
}

// Spells the defaults out as literals, since the mapping tests below compare against the default
// functions themselves and would not notice a changed default.
TEST(ConfigDefaults, EveryDefaultValue) {
    const VelnorConfig c = defaults();
    EXPECT_EQ(c.mode, Mode::node);

    EXPECT_EQ(c.node.name, "velnor-node");
    EXPECT_EQ(c.node.coordinator_url, "http://127.0.0.1:17001");
    EXPECT_EQ(c.node.models_dir, fs::path("/home/tester/.velnor/models"));
    EXPECT_EQ(c.node.max_concurrent_tasks, 1u);
    EXPECT_EQ(c.node.poll_interval_ms, 1000u);
    EXPECT_EQ(c.node.hardware_info, "");

    const NodePoolConfig& p = c.node.pool;
    EXPECT_FALSE(p.enabled);
    EXPECT_TRUE(p.lend);
    EXPECT_EQ(p.memory_fraction, 0.5f);
    EXPECT_EQ(p.pause_on_battery, std::nullopt);
    EXPECT_EQ(p.pause_on_low_power, std::nullopt);
    EXPECT_EQ(p.local_api_port, 17080);
    EXPECT_EQ(p.engine_dir, std::nullopt);
    EXPECT_EQ(p.transport, PoolTransport::relay);
    EXPECT_EQ(p.advertise_host, std::nullopt);
    EXPECT_EQ(p.rpc_port, 50052);
    EXPECT_EQ(p.head_port, 18200);
    EXPECT_TRUE(p.model_files.empty());
    EXPECT_EQ(p.state_dir, std::nullopt);
    EXPECT_TRUE(p.own_sources_only);
    EXPECT_EQ(p.wallet, std::nullopt);
    EXPECT_EQ(p.max_disk_gb, std::nullopt);
    EXPECT_EQ(p.lend_override, std::nullopt);
    // Checks that the pool inside a default node equals the stand-alone pool default. to_pool
    // starts from the latter, so a difference would let an empty [node.pool] table change values.
    EXPECT_EQ(p, node_pool_config_default());

    EXPECT_EQ(c.coordinator.bind_addr, "0.0.0.0");
    EXPECT_EQ(c.coordinator.grpc_port, 17001);
    EXPECT_EQ(c.coordinator.http_port, 17000);
    EXPECT_EQ(c.coordinator.heartbeat_timeout_secs, 30u);

    EXPECT_FALSE(c.synthesis.enabled);
    // Zero holds only while the synthesis table is absent; a present table without the key gives
    // 50, as the cases below show.
    EXPECT_EQ(c.synthesis.target_per_hour, 0u);
    EXPECT_FALSE(c.synthesis.enable_refinement);
    EXPECT_EQ(c.synthesis.coordinator_url, "");
    EXPECT_TRUE(c.synthesis.providers.empty());
}

// The no-argument defaults look the home folder up on every call.
TEST(ConfigDefaults, ModelsDirFollowsTheCurrentHome) {
    // The pointer from getenv can be invalidated by the setenv calls that follow, so the value is
    // copied into a string first. A null pointer, for a variable that is not set, is kept as
    // nullopt.
    const char* old = std::getenv("HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

    ::setenv("HOME", "/first/home", 1);
    EXPECT_EQ(node_config_default().models_dir, fs::path("/first/home/.velnor/models"));
    ::setenv("HOME", "/second/home", 1);
    // A home folder cached at the first call would still give /first/home here. This check goes
    // through velnor_config_default, so both no-argument functions are covered.
    EXPECT_EQ(velnor_config_default().node.models_dir, fs::path("/second/home/.velnor/models"));
    ::unsetenv("HOME");
    EXPECT_EQ(node_config_default().models_dir, fs::path("./.velnor/models"));

    // Puts HOME back for the tests that run later in this process. If it was not set at the start,
    // the unsetenv above has already restored that state. The checks are EXPECTs, which do not
    // return early, so this part is reached even after a failed one.
    if (saved) {
        ::setenv("HOME", saved->c_str(), 1);
    }
}

TEST(ConfigWords, ExactMatchesOnly) {
    // A round trip through both functions would also pass if the two agreed on a wrong word, which
    // is why two of the words are checked as literals below.
    for (Mode m : {Mode::node, Mode::coordinator, Mode::both}) {
        EXPECT_EQ(mode_from_word(mode_word(m)), m);
    }
    for (PoolTransport t : {PoolTransport::relay, PoolTransport::direct}) {
        EXPECT_EQ(pool_transport_from_word(pool_transport_word(t)), t);
    }
    EXPECT_EQ(mode_word(Mode::both), "both");
    EXPECT_EQ(pool_transport_word(PoolTransport::direct), "direct");
    // Wrong case, the empty string and a space at either end are refused: the lookup neither folds
    // case nor trims.
    for (const char* bad : {"Node", "BOTH", "", " node", "node "}) {
        EXPECT_EQ(mode_from_word(bad), std::nullopt) << bad;
    }
    for (const char* bad : {"quic", "Relay", "", "tcp"}) {
        EXPECT_EQ(pool_transport_from_word(bad), std::nullopt) << bad;
    }
}

struct LoadCase {
    const char* name;
    const char* toml;
    std::function<void(VelnorConfig&)> expect;  // edits the defaults into the expected record
};

// Compares whole records, so a key that lands in the wrong field fails as surely as one that is
// lost.
TEST(ConfigToml, MapsTextsToRecords) {
    const LoadCase cases[] = {
        {"empty file", "", [](VelnorConfig&) {}},
        {"comments and blank lines", "# nothing here\n\n", [](VelnorConfig&) {}},
        {"synthesis with only enabled gets 50 per hour", "[synthesis]\nenabled = true\n",
         [](VelnorConfig& c) {
             c.synthesis.enabled = true;
             c.synthesis.target_per_hour = 50;
         }},
        {"empty synthesis table gets 50 per hour", "[synthesis]\n",
         [](VelnorConfig& c) { c.synthesis.target_per_hour = 50; }},
        {"synthesis target given", "[synthesis]\ntarget_per_hour = 0\n", [](VelnorConfig&) {}},
        {"pool with only enabled keeps the pool defaults", "[node.pool]\nenabled = true\n",
         [](VelnorConfig& c) { c.node.pool.enabled = true; }},
        {"node table without pool table", "[node]\nhardware_info = \"rtx\"\n",
         [](VelnorConfig& c) { c.node.hardware_info = "rtx"; }},
        {"memory_fraction integer 1 reads as 1.0", "[node.pool]\nmemory_fraction = 1\n",
         [](VelnorConfig& c) { c.node.pool.memory_fraction = 1.0f; }},
        {"memory_fraction 2.5 is not clamped", "[node.pool]\nmemory_fraction = 2.5\n",
         [](VelnorConfig& c) { c.node.pool.memory_fraction = 2.5f; }},
        {"memory_fraction negative is not clamped", "[node.pool]\nmemory_fraction = -0.25\n",
         [](VelnorConfig& c) { c.node.pool.memory_fraction = -0.25f; }},
        {"memory_fraction beyond the float range", "[node.pool]\nmemory_fraction = 1e300\n",
         [](VelnorConfig& c) {
             // 1e300 fits a double but lies past the largest float, so narrow_to_f32 gives
             // positive infinity; the load itself still succeeds.
             c.node.pool.memory_fraction = std::numeric_limits<float>::infinity();
         }},
        {"mode both", "mode = \"both\"\n", [](VelnorConfig& c) { c.mode = Mode::both; }},
        {"mode coordinator", "mode = \"coordinator\"\n",
         [](VelnorConfig& c) { c.mode = Mode::coordinator; }},
        {"unknown keys and tables are ignored",
         "colour = 1\n[node]\ncolour = \"blue\"\n[node.pool]\ncolour = [1, 2]\n"
         "[node.extra]\nx = 1\n[elsewhere]\nx = 1\n[coordinator]\nx = {}\n",
         [](VelnorConfig&) {}},
        {"pause_on_battery false is an explicit choice", "[node.pool]\npause_on_battery = false\n",
         [](VelnorConfig& c) { c.node.pool.pause_on_battery = false; }},
        {"lend_override is never read from a file",
         "[node.pool]\nlend = false\nlend_override = true\n",
         [](VelnorConfig& c) { c.node.pool.lend = false; }},
        {"every pool key",
         "[node.pool]\n"
         "enabled = true\n"
         "lend = false\n"
         "memory_fraction = 0.75\n"
         "pause_on_battery = true\n"
         "pause_on_low_power = false\n"
         "local_api_port = 0\n"
         "engine_dir = \"/opt/engines\"\n"
         "transport = \"direct\"\n"
         "advertise_host = \"10.0.0.7\"\n"
         "rpc_port = 65535\n"
         "head_port = 1\n"
         "model_files = { \"a.gguf\" = \"/m/a.gguf\", b = \"rel/b\" }\n"
         "state_dir = \"/var/velnor\"\n"
         "own_sources_only = false\n"
         "wallet = \"lvw_abc\"\n"
         "max_disk_gb = 9223372036854775807\n",
         [](VelnorConfig& c) {
             // The values here all differ from the defaults, so a key that is not read leaves a
             // visible difference.
             NodePoolConfig& p = c.node.pool;
             p.enabled = true;
             p.lend = false;
             p.memory_fraction = 0.75f;
             p.pause_on_battery = true;
             p.pause_on_low_power = false;
             // Zero is accepted: to_u16 checks the range of the type and nothing more.
             p.local_api_port = 0;
             p.engine_dir = "/opt/engines";
             p.transport = PoolTransport::direct;
             p.advertise_host = "10.0.0.7";
             p.rpc_port = 65535;
             p.head_port = 1;
             // The quoted key keeps its dot and stays one entry, where a bare a.gguf would be a
             // dotted key with a table under `a`. The relative path is stored as written, not
             // joined to any folder.
             p.model_files = {{"a.gguf", "/m/a.gguf"}, {"b", "rel/b"}};
             p.state_dir = "/var/velnor";
             p.own_sources_only = false;
             p.wallet = "lvw_abc";
             // The largest integer the reader can hold, 2^63 - 1: the value arrives as a signed
             // 64-bit number, so the upper half of the u64 range cannot be given.
             p.max_disk_gb = 9223372036854775807ull;
         }},
        {"every node key",
         "[node]\n"
         "name = \"alpha\"\n"
         "coordinator_url = \"http://c:1\"\n"
         "models_dir = \"~/models\"\n"
         "max_concurrent_tasks = 4294967295\n"
         "poll_interval_ms = 0\n"
         "hardware_info = \"8 cores\"\n",
         [](VelnorConfig& c) {
             c.node.name = "alpha";
             c.node.coordinator_url = "http://c:1";
             c.node.models_dir = "~/models";  // expanded by the loader, not here
             c.node.max_concurrent_tasks = 4294967295u;
             c.node.poll_interval_ms = 0;
             c.node.hardware_info = "8 cores";
         }},
        {"every coordinator key",
         "[coordinator]\ngrpc_port = 1\nhttp_port = 2\nbind_addr = \"::\"\n"
         "heartbeat_timeout_secs = 5\n",
         [](VelnorConfig& c) {
             // Positional values in declaration order: grpc_port, http_port, bind_addr,
             // heartbeat_timeout_secs. Reordering the fields of CoordinatorConfig would break this
             // line.
             c.coordinator = CoordinatorConfig{1, 2, "::", 5};
         }},
        {"synthesis with providers",
         "[synthesis]\n"
         "enable_refinement = true\n"
         "coordinator_url = \"http://s\"\n"
         "[[synthesis.providers]]\n"
         "name = \"a\"\n"
         "api_key = \"k1\"\n"
         "extra = 1\n"
         "[[synthesis.providers]]\n"
         "name = \"b\"\n"
         "api_key = \"k2\"\n"
         "model = \"m\"\n"
         "rpm_limit = 4294967295\n"
         "rpd_limit = 0\n",
         [](VelnorConfig& c) {
             // Nothing in the text gives a target, so the 50 for a present table applies.
             c.synthesis.target_per_hour = 50;
             c.synthesis.enable_refinement = true;
             c.synthesis.coordinator_url = "http://s";
             // The entries keep file order. The first leaves out its model and both limits and
             // gets an empty text and nullopt; the second shows that rpd_limit = 0 is stored as 0
             // and not taken for unset. The unknown key `extra` is ignored inside an entry too.
             c.synthesis.providers = {
                 {"a", "k1", "", std::nullopt, std::nullopt},
                 {"b", "k2", "m", 4294967295u, 0u},
             };
         }},
        {"empty providers array", "synthesis = { providers = [] }\n",
         [](VelnorConfig& c) { c.synthesis.target_per_hour = 50; }},
        {"inline tables", "node = { pool = { enabled = true, rpc_port = 7 } }\n",
         [](VelnorConfig& c) {
             c.node.pool.enabled = true;
             c.node.pool.rpc_port = 7;
         }},
        {"dotted keys", "node.pool.head_port = 9\nnode.name = \"n\"\n",
         [](VelnorConfig& c) {
             c.node.pool.head_port = 9;
             c.node.name = "n";
         }},
        {"keys are case-sensitive", "[node.pool]\nEnabled = true\n[Node]\nname = \"x\"\n",
         [](VelnorConfig&) {}},
    };
    for (const LoadCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto got = velnor_config_from_toml(tc.toml, kHome);
        // An ASSERT, because the lines below dereference the result. It ends the whole test, so
        // the cases after a failed load do not run.
        ASSERT_TRUE(got.has_value()) << got.error();
        VelnorConfig want = defaults();
        tc.expect(want);
        EXPECT_EQ(*got, want);
        EXPECT_EQ(got->node.pool.lend_override, std::nullopt);
    }
}

struct ErrorCase {
    const char* toml;
    const char* error;  // the whole text
};

// Columns count from 1 and point at the value, not at the key: in `local_api_port = 65536` the
// name and the spaced equals sign take 17 characters, so the value is at column 18. A missing
// field has no value to point at, so the place given is that of the table that lacks it.
TEST(ConfigToml, RefusesBadValuesWithTheirPlace) {
    // For the same port key, 65536 and -1 are invalid values while the string "80" is an invalid
    // type: no string is converted to a number.
    const ErrorCase cases[] = {
        // Ports out of range, either way.
        {"[node.pool]\nlocal_api_port = 65536\n",
         "invalid value: integer `65536`, expected u16 for key `node.pool.local_api_port` at "
         "line 2 column 18"},
        {"[node.pool]\nlocal_api_port = -1\n",
         "invalid value: integer `-1`, expected u16 for key `node.pool.local_api_port` at "
         "line 2 column 18"},
        {"[coordinator]\ngrpc_port = 70000\n",
         "invalid value: integer `70000`, expected u16 for key `coordinator.grpc_port` at line 2 "
         "column 13"},
        {"[node]\nmax_concurrent_tasks = 4294967296\n",
         "invalid value: integer `4294967296`, expected u32 for key `node.max_concurrent_tasks` "
         "at line 2 column 24"},
        {"[node]\npoll_interval_ms = -1\n",
         "invalid value: integer `-1`, expected u64 for key `node.poll_interval_ms` at line 2 "
         "column 20"},
        {"[node.pool]\nmax_disk_gb = -5\n",
         "invalid value: integer `-5`, expected u64 for key `node.pool.max_disk_gb` at line 2 "
         "column 15"},
        {"[[synthesis.providers]]\nname = \"a\"\napi_key = \"k\"\nrpm_limit = -1\n",
         "invalid value: integer `-1`, expected u32 for key `synthesis.providers[0].rpm_limit` at "
         "line 4 column 13"},
        // Wrong TOML types.
        {"[node.pool]\nlocal_api_port = \"80\"\n",
         "invalid type: string \"80\", expected u16 for key `node.pool.local_api_port` at line 2 "
         "column 18"},
        {"[node.pool]\nrpc_port = 80.0\n",
         "invalid type: floating point `80.0`, expected u16 for key `node.pool.rpc_port` at "
         "line 2 column 12"},
        {"[node.pool]\nmemory_fraction = \"0.5\"\n",
         "invalid type: string \"0.5\", expected f32 for key `node.pool.memory_fraction` at line "
         "2 column 19"},
        {"[node.pool]\nenabled = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean for key `node.pool.enabled` at line 2 "
         "column 11"},
        {"[node]\nname = 5\n",
         "invalid type: integer `5`, expected a string for key `node.name` at line 2 column 8"},
        {"[node]\nname = 1979-05-27\n",
         "invalid type: date `1979-05-27`, expected a string for key `node.name` at line 2 "
         "column 8"},
        {"[node]\nmodels_dir = true\n",
         "invalid type: boolean `true`, expected a path string for key `node.models_dir` at line "
         "2 column 14"},
        {"[node.pool]\nmodel_files = { a = 1 }\n",
         "invalid type: integer `1`, expected a path string for key `node.pool.model_files.a` at "
         "line 2 column 21"},
        {"[node.pool.model_files]\n\"x.y\" = []\n",
         "invalid type: sequence, expected a path string for key "
         "`node.pool.model_files.\"x.y\"` at line 2 column 9"},
        {"[node.pool]\nmodel_files = \"a\"\n",
         "invalid type: string \"a\", expected a map for key `node.pool.model_files` at line 2 "
         "column 15"},
        // Records that are not tables.
        {"node = 5\n",
         "invalid type: integer `5`, expected struct NodeConfig for key `node` at line 1 column "
         "8"},
        {"[node]\npool = true\n",
         "invalid type: boolean `true`, expected struct NodePoolConfig for key `node.pool` at "
         "line 2 column 8"},
        {"coordinator = []\n",
         "invalid type: sequence, expected struct CoordinatorConfig for key `coordinator` at "
         "line 1 column 15"},
        {"synthesis = \"on\"\n",
         "invalid type: string \"on\", expected struct SynthesisConfig for key `synthesis` at "
         "line 1 column 13"},
        {"[synthesis]\nproviders = [1]\n",
         "invalid type: integer `1`, expected struct SynthesisProviderConfig for key "
         "`synthesis.providers[0]` at line 2 column 14"},
        {"[synthesis]\nproviders = { name = \"a\" }\n",
         "invalid type: map, expected a sequence for key `synthesis.providers` at line 2 column "
         "13"},
        // Enumeration words.
        {"mode = \"Both\"\n",
         "unknown variant `Both`, expected one of `node`, `coordinator`, `both` for key `mode` "
         "at line 1 column 8"},
        {"mode = \"\"\n",
         "unknown variant ``, expected one of `node`, `coordinator`, `both` for key `mode` at "
         "line 1 column 8"},
        {"mode = 1\n",
         "invalid type: integer `1`, expected enum Mode for key `mode` at line 1 column 8"},
        {"[node.pool]\ntransport = \"quic\"\n",
         "unknown variant `quic`, expected `relay` or `direct` for key `node.pool.transport` at "
         "line 2 column 13"},
        // Required provider keys.
        {"[[synthesis.providers]]\nname = \"a\"\n",
         "missing field `api_key` in `synthesis.providers[0]` at line 1 column 1"},
        {"[[synthesis.providers]]\napi_key = \"k\"\n",
         "missing field `name` in `synthesis.providers[0]` at line 1 column 1"},
        {"[[synthesis.providers]]\nname = \"a\"\napi_key = \"k\"\n"
         "[[synthesis.providers]]\nname = \"b\"\n",
         "missing field `api_key` in `synthesis.providers[1]` at line 4 column 1"},
        // Texts are quoted in their diagnostic form: \0 for NUL, \u{hex} for
        // what does not print, in values and in keys alike.
        {"[node.pool]\nlocal_api_port = \"a\\u0000b\\u00a0\\u200b\\u0007\"\n",
         "invalid type: string \"a\\0b\\u{a0}\\u{200b}\\u{7}\", expected u16 for key "
         "`node.pool.local_api_port` at line 2 column 18"},
        {"[node.pool.model_files]\n\"x\\u0000y\\u00ad\" = 1\n",
         "invalid type: integer `1`, expected a path string for key "
         "`node.pool.model_files.\"x\\0y\\u{ad}\"` at line 2 column 20"},
        // A present key with a bad value is reported before a missing one.
        {"[[synthesis.providers]]\napi_key = 3\n",
         "invalid type: integer `3`, expected a string for key `synthesis.providers[0].api_key` "
         "at line 2 column 11"},
    };
    for (const ErrorCase& tc : cases) {
        SCOPED_TRACE(tc.toml);
        auto got = velnor_config_from_toml(tc.toml, kHome);
        // Stops the test before error() is read from a result that holds a value.
        ASSERT_FALSE(got.has_value());
        // The full text is compared, so a change of wording, key path or position in the mapping
        // must be matched in the table above.
        EXPECT_EQ(got.error(), tc.error);
    }
}

// Joins n copies of `part` with `sep` between them and none at the ends: repeat("a", 3, ".") gives
// "a.a.a", and n = 0 gives an empty string.
std::string repeat(const std::string& part, std::size_t n, const std::string& sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += (i > 0 ? sep : "") + part;
    }
    return out;
}

// The TOML reader never sees a text nested past 128 levels; up to them the
// text maps as usual.
TEST(ConfigToml, NestingBeyondTheLimitIsRefusedBeforeParsing) {
    // Each text sits exactly at the limit. The header names 128 tables; the second text has `node`
    // plus 127 arrays; the third has `node` and `pool` plus 126 tables named `k`, the last being
    // the empty inline table.
    const std::string within[] = {
        "[" + repeat("a", 128, ".") + "]\n",
        "[node]\nx = " + repeat("[", 127) + repeat("]", 127) + "\n",
        "[node.pool]\nmodel_files = { a = \"/m\" }\n" + repeat("k", 126, ".") + " = {}\n",
    };
    for (const std::string& text : within) {
        SCOPED_TRACE(text.substr(0, 60));
        auto got = velnor_config_from_toml(text, kHome);
        EXPECT_TRUE(got.has_value()) << got.error();
    }
    const std::string too_deep = "tables and arrays nested deeper than 128 levels";
    // The place is that of the first level too many. In the header, the n-th `a` stands at column
    // 2n, so number 129 is at 258. With `node` as level 1, the 128th bracket after `x = ` is level
    // 129, at column 4 + 128 = 132. For the inline tables, `node` and `pool` make two levels and
    // the 127th brace is level 129, at column 14 + 126 * 6 + 1 = 771.
    const struct {
        std::string toml;
        std::string error;
    } cases[] = {
        {"[" + repeat("a", 30000, ".") + "]\n", too_deep + " at line 1 column 258"},
        {"[node]\nx = " + repeat("[", 128) + repeat("]", 128) + "\n",
         too_deep + " at line 2 column 132"},
        {"node.pool." + repeat("k", 127, ".") + ".x = 1\n", too_deep + " at line 1 column 263"},
        {"[node.pool]\nmodel_files = " + repeat("{ a = ", 127) + "1" + repeat("}", 127) + "\n",
         too_deep + " at line 2 column 771"},
        // A string does not hide what follows it.
        {"[node]\nname = \"\"\"[[[\"\"\"\"\nx = " + repeat("[", 128) + "\n",
         too_deep + " at line 3 column 132"},
    };
    for (const auto& tc : cases) {
        // The trace is cut to 60 characters, since the longest text here has about 60000.
        SCOPED_TRACE(tc.toml.substr(0, 60));
        // The last text leaves its 128 brackets open, which is a syntax error as well; the nesting
        // text is expected, because that check runs before the parser.
        auto got = velnor_config_from_toml(tc.toml, kHome);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), tc.error);
    }
}

// The wording comes from toml++ and is not compared; only a non-empty text with a line and column
// is asked for, so a change in the library's words does not fail the test.
TEST(ConfigToml, SyntaxErrorsCarryTheReaderTextAndPlace) {
    // In turn: an unclosed header, a key without a value, a key given twice, an integer beyond 64
    // bits (10^20 - 1, where the limit is 2^63 - 1), and a string not closed on its line.
    for (const char* text : {"[node\n", "mode = \n", "a = 1\na = 2\n", "x = 99999999999999999999\n",
                             "[node]\nname = 'unterminated\n"}) {
        SCOPED_TRACE(text);
        auto got = velnor_config_from_toml(text, kHome);
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(got.error().empty());
        EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
        EXPECT_NE(got.error().find(" column "), std::string::npos) << got.error();
    }
}

}  // namespace
}  // namespace velnor::config
