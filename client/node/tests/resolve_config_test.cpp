/*
 * Checks how a node's pool settings are put together from command-line options, environment
 * values, pool.toml and built-in defaults, in that order of strength. The fixture keeps one set of
 * options and one environment, pointed at a temporary state folder. Tests change these or write a
 * pool.toml and resolve again, so later steps in a test build on the earlier ones. Wallet ids,
 * host names and the reading of the real environment variables are tested separately, without the
 * fixture.
 */
#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "base/platform.hpp"
#include "child_process.hpp"
#include "pool/node/wallet.hpp"
#include "pool/resolve_config.hpp"

namespace fs = std::filesystem;
using namespace velnor::node;
using velnor::node::pool::check_wallet_id;
using velnor::node::pool::node_name_from_host;
using velnor::node::pool::PoolEnvironment;
using velnor::node::pool::resolve_pool_config;

namespace {

// 64 lower-case digits, the exact length a wallet id needs after `lvw_`; the bad ids below are
// made by cutting or extending it.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kWallet = "lvw_" + kHex;

std::string upper(std::string s) {
    // The cast to unsigned char matters because toupper is undefined for negative values.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct Fixture : ::testing::Test {
    velnor::testing::TempDir dir;
    PoolOptions opts;
    PoolEnvironment env;

    void SetUp() override {
        // The state folder is given as an option, so a test of the environment's folder must reset
        // it first.
        opts.state_dir = dir.path;
        // A fixed host name keeps the default node name, `studio`, independent of the machine
        // running the tests.
        env.host_name = "studio.local";
    }
    // Returns void because ASSERT_TRUE needs that. A failure ends this helper, not the test that
    // called it.
    void write_pool_toml(const std::string& text) {
        ASSERT_TRUE(velnor::platform::write_file(dir.path / "pool.toml", text));
    }
    // On an error the test is marked as failed and gets a default config, so its later checks run
    // without reading an empty result.
    velnor::config::NodeConfig resolve() {
        auto r = resolve_pool_config(opts, env);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : velnor::config::NodeConfig{};
    }
    // The reverse of resolve(): success is the failure here, and an empty string is returned for
    // it.
    std::string resolve_error() {
        auto r = resolve_pool_config(opts, env);
        EXPECT_FALSE(r);
        return r ? "" : r.error();
    }
};

}  // namespace

TEST(WalletId, Check) {
    // White space around the id is trimmed and its digits are lowered, but the prefix must already
    // be lower case. A text starting with `lvwsec_` gets the warning about secrets whatever
    // follows; without the underscore it is just a badly formed id.
    const struct {
        std::string in;
        std::optional<std::string> id;  // nullopt: the format message
        bool secret = false;
    } cases[] = {
        {kWallet, kWallet},
        {"  lvw_" + upper(kHex) + "\n", kWallet},
        {"LVW_" + kHex, std::nullopt},
        {"lvw_" + kHex.substr(1), std::nullopt},
        {"lvw_" + kHex + "0", std::nullopt},
        {"lvw_" + kHex.substr(1) + "g", std::nullopt},
        {"", std::nullopt},
        {"lvw", std::nullopt},
        {"lvwsec_" + kHex, std::nullopt, true},
        {"lvwsec_x", std::nullopt, true},
        {"lvwsec" + kHex, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = check_wallet_id(c.in);
        if (c.id) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, *c.id);
        } else if (c.secret) {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(),
                      "wallet: that is a wallet SECRET. A node only needs the public id "
                      "(lvw_...). Remove the secret from this machine.");
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), "wallet must be a public wallet id: lvw_ and 64 hex characters");
        }
    }
}

TEST(NodeName, FromHostName) {
    // Repeated `.local` endings and control characters are removed, and an empty result becomes
    // `velnor-node`. The limit is 48 characters, not bytes: 47 x and two é keep the first é whole,
    // 49 bytes in all. The literal with \x7f is split because the c after it would otherwise be
    // read as another hex digit.
    const struct {
        std::string host;
        std::string name;
    } cases[] = {
        {"studio", "studio"},
        {"studio.local", "studio"},
        {"studio.local.local", "studio"},
        {".local", "velnor-node"},
        {"", "velnor-node"},
        {"a\tb\x7f"
         "c",
         "abc"},
        {std::string(60, 'x'), std::string(48, 'x')},
        {std::string(47, 'x') + "\xc3\xa9\xc3\xa9", std::string(47, 'x') + "\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(node_name_from_host(c.host), c.name) << c.host;
}

TEST_F(Fixture, FirstStartWithoutPoolTomlDoesNotLend) {
    auto cfg = resolve();
    EXPECT_TRUE(cfg.pool.enabled);
    EXPECT_FALSE(cfg.pool.lend);
    // Empty means that the command line said nothing about lending, which differs from an explicit
    // false.
    EXPECT_FALSE(cfg.pool.lend_override.has_value());
    EXPECT_EQ(cfg.pool.state_dir, dir.path);
    EXPECT_EQ(cfg.coordinator_url, velnor::build::default_hub_url());
    EXPECT_EQ(cfg.name, "studio");
    EXPECT_FALSE(cfg.pool.wallet.has_value());
    EXPECT_EQ(cfg.pool.local_api_port, 17080);
}

TEST_F(Fixture, LendFlagSetsBothLendAndTheCommandLineChoice) {
    opts.lend = true;
    auto cfg = resolve();
    EXPECT_TRUE(cfg.pool.lend);
    EXPECT_EQ(cfg.pool.lend_override, std::optional<bool>(true));
    write_pool_toml("[node.pool]\nlend = true\n");
    // The file still says true, so this shows that an explicit false on the command line beats it.
    opts.lend = false;
    cfg = resolve();
    EXPECT_FALSE(cfg.pool.lend);
    EXPECT_EQ(cfg.pool.lend_override, std::optional<bool>(false));
}

TEST_F(Fixture, PoolTomlIsTheBaseAndFlagsOverrideIt) {
    write_pool_toml(R"(
[node]
name = "rig"
coordinator_url = "https://hub.example.invalid"
[node.pool]
enabled = false
lend = true
memory_fraction = 0.7
transport = "direct"
state_dir = "/elsewhere"
pause_on_battery = true
local_api_port = 1234
)");
    auto cfg = resolve();
    EXPECT_EQ(cfg.name, "rig");
    EXPECT_EQ(cfg.coordinator_url, "https://hub.example.invalid");
    // The file says false, yet the resolved pool is enabled: this setting of the file has no
    // effect.
    EXPECT_TRUE(cfg.pool.enabled);
    EXPECT_TRUE(cfg.pool.lend);
    EXPECT_FLOAT_EQ(cfg.pool.memory_fraction, 0.7f);
    EXPECT_EQ(cfg.pool.transport, velnor::config::PoolTransport::direct);
    EXPECT_EQ(cfg.pool.state_dir, dir.path);  // the file's state_dir has no effect
    EXPECT_EQ(cfg.pool.pause_on_battery, std::optional<bool>(true));
    EXPECT_EQ(cfg.pool.local_api_port, 1234);

    // The environment beats the file's address, and the option set next beats both.
    env.hub = "http://env-hub";
    EXPECT_EQ(resolve().coordinator_url, "http://env-hub");
    opts.hub = "";
    EXPECT_EQ(resolve().coordinator_url, "");  // the option wins even empty
    opts.name = "";
    EXPECT_EQ(resolve().name, "");
    opts.api_port = 9;
    opts.engine_dir = "/engines";
    opts.pause_on_battery = false;
    opts.pause_on_low_power = true;
    // Port 9 replaces the file's 1234 and false replaces its true; the low power setting and the
    // engine folder are not in the file at all.
    cfg = resolve();
    EXPECT_EQ(cfg.pool.local_api_port, 9);
    EXPECT_EQ(cfg.pool.engine_dir, fs::path("/engines"));
    EXPECT_EQ(cfg.pool.pause_on_battery, std::optional<bool>(false));
    EXPECT_EQ(cfg.pool.pause_on_low_power, std::optional<bool>(true));
}

TEST_F(Fixture, DefaultValuesInPoolTomlCountAsUnset) {
    // Writing these two values out gives the same result as leaving them out: the build's hub
    // address and the host's name are used instead.
    write_pool_toml(
        "[node]\nname = \"velnor-node\"\ncoordinator_url = \"http://127.0.0.1:17001\"\n");
    env.hub = "";  // empty counts as absent
    auto cfg = resolve();
    EXPECT_EQ(cfg.coordinator_url, velnor::build::default_hub_url());
    EXPECT_EQ(cfg.name, "studio");
}

TEST_F(Fixture, BrokenPoolTomlFailsWithTheLoaderText) {
    write_pool_toml("[node\n");
    // Only the start is compared; the rest is the parser's own description.
    EXPECT_TRUE(resolve_error().starts_with("Config error: Failed to parse config: "));
    // A folder named pool.toml counts as missing.
    fs::remove(dir.path / "pool.toml");
    // The broken file has to be removed first, since a folder cannot be created where a file
    // stands.
    fs::create_directory(dir.path / "pool.toml");
    EXPECT_FALSE(resolve().pool.lend);
}

TEST_F(Fixture, StateFolderOptionWinsOverTheEnvironment) {
    velnor::testing::TempDir other;
    ASSERT_TRUE(velnor::platform::write_file(other.path / "pool.toml", "[node]\nname = \"env\"\n"));
    env.state_dir = other.path.string();
    // The name `env` exists only in the other folder's file, so getting `studio` shows that file
    // was not read.
    EXPECT_EQ(resolve().name, "studio");  // pool.toml looked for in the option's folder
    opts.state_dir.reset();
    auto cfg = resolve();
    EXPECT_EQ(cfg.name, "env");
    EXPECT_EQ(cfg.pool.state_dir, other.path);
}

TEST_F(Fixture, WalletSourcesInOrder) {
    write_pool_toml("[node.pool]\nwallet = \"lvw_" + upper(kHex) + "\"\n");
    env.wallet = "   ";
    // The file's id is in upper case and comes out lowered, so it goes through the same check as
    // the other sources.
    EXPECT_EQ(resolve().pool.wallet, kWallet);  // blank variable: the file's wallet

    env.wallet = "lvw_" + std::string(64, 'b');
    EXPECT_EQ(resolve().pool.wallet, env.wallet);

    opts.wallet = "";  // the option wins even empty, and fails the check
    EXPECT_EQ(resolve_error(), "wallet must be a public wallet id: lvw_ and 64 hex characters");

    // Both stronger sources must be cleared before the file's wallet counts again.
    opts.wallet.reset();
    env.wallet.reset();
    write_pool_toml("[node.pool]\nwallet = \"lvwsec_abc\"\n");
    EXPECT_TRUE(resolve_error().starts_with("wallet: that is a wallet SECRET."));
}

namespace {

// Every variable is read into its member; a restart is recognised by the
// variable's presence alone, even when it is empty.
TEST(PoolEnvironmentTest, ReadsEachVariableIntoItsMember) {
    // VELNOR_RESTARTED is deliberately empty, to show that its presence alone is enough.
    const struct {
        const char* name;
        const char* value;
    } vars[] = {
        {"VELNOR_HUB", "http://127.0.0.1:9"},
        {"VELNOR_STATE_DIR", "/tmp/state"},
        {"VELNOR_WALLET", "lvw_x"},
        {"VELNOR_RESTARTED", ""},
        {"VELNOR_POOL_PONG_SECS", "5"},
        {"VELNOR_CATALOG", "/tmp/catalog.toml"},
        {"VELNOR_FAKE_POWER_FILE", "/tmp/power"},
        {"VELNOR_FAKE_MEMORY_FILE", "/tmp/memory"},
        {"VELNOR_MODEL_REVERIFY_DAYS", "3"},
    };
    for (const auto& v : vars) {
        ASSERT_EQ(::setenv(v.name, v.value, 1), 0);
    }
    const PoolEnvironment env = velnor::node::pool::read_pool_environment();
    // Cleared before the checks, so the variables do not reach later tests in this process; the
    // second read below depends on this too.
    for (const auto& v : vars) {
        ::unsetenv(v.name);
    }
    EXPECT_EQ(env.hub, "http://127.0.0.1:9");
    EXPECT_EQ(env.state_dir, "/tmp/state");
    EXPECT_EQ(env.wallet, "lvw_x");
    EXPECT_TRUE(env.restarted);
    EXPECT_EQ(env.pong_secs, "5");
    EXPECT_EQ(env.catalog, "/tmp/catalog.toml");
    EXPECT_EQ(env.fake_power_file, fs::path("/tmp/power"));
    EXPECT_EQ(env.fake_memory_file, fs::path("/tmp/memory"));
    EXPECT_EQ(env.reverify_days, "3");

    // With the variables gone, the flag is false and a text member holds no value, not an empty
    // string.
    const PoolEnvironment unset = velnor::node::pool::read_pool_environment();
    EXPECT_FALSE(unset.restarted);
    EXPECT_EQ(unset.catalog, std::nullopt);
}

}  // namespace
