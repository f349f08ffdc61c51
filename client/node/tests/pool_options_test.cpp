/*
 * Checks how the arguments of the pool command become a PoolOptions value or an error text. Two
 * tables drive the parser: one compares the whole result with an expected struct, the other
 * compares the exact error message. A last test pins the start and end of the usage text, which is
 * also part of the unknown-option errors.
 */
#include <gtest/gtest.h>

#include "pool_options.hpp"

using velnor::node::parse_pool_options;
using velnor::node::pool_usage;
using velnor::node::PoolOptions;

namespace {

// Starts from the defaults and applies one change. As the whole struct is compared, a case also
// fails if the parser touches an option it was not given.
PoolOptions with(auto fn) {
    PoolOptions o;
    fn(o);
    return o;
}

}  // namespace

// A repeated option takes its last value, and only the first "=" splits, so --hub=x=y gives x=y.
// An option that needs a value takes the next argument as it is, even --lend.
TEST(PoolOptions, AcceptedArguments) {
    const struct {
        std::vector<std::string> args;
        PoolOptions expected;
    } cases[] = {
        {{}, PoolOptions{}},
        {{"--hub="}, with([](auto& o) { o.hub = ""; })},
        {{"--hub", "a", "--hub", "b"}, with([](auto& o) { o.hub = "b"; })},
        {{"--hub=x=y"}, with([](auto& o) { o.hub = "x=y"; })},
        {{"--name", "--lend"}, with([](auto& o) { o.name = "--lend"; })},
        {{"--lend"}, with([](auto& o) { o.lend = true; })},
        {{"--lend=no"}, with([](auto& o) { o.lend = false; })},
        {{"--no-lend=on"}, with([](auto& o) { o.lend = false; })},
        {{"--no-lend", "--lend"}, with([](auto& o) { o.lend = true; })},
        {{"--pause-on-battery", "off"}, with([](auto& o) { o.pause_on_battery = false; })},
        {{"--pause-on-battery=off"}, with([](auto& o) { o.pause_on_battery = false; })},
        {{"--pause-on-low-power", "yes"}, with([](auto& o) { o.pause_on_low_power = true; })},
        {{"--api-port=+8080"}, with([](auto& o) { o.api_port = 8080; })},
        {{"--api-port", "0"}, with([](auto& o) { o.api_port = 0; })},
        {{"--api-port", "65535"}, with([](auto& o) { o.api_port = 65535; })},
        {{"--state-dir", "~/s", "--engine-dir=e"}, with([](auto& o) {
             // The tilde stays as typed; the parser does not expand it.
             o.state_dir = "~/s";
             o.engine_dir = "e";
         })},
        {{"--wallet", "lvw_x", "-h"}, with([](auto& o) {
             o.wallet = "lvw_x";
             // Help is only a flag here: the wallet read before it is kept.
             o.help = true;
         })},
        {{"--help=1"}, with([](auto& o) { o.help = true; })},
    };
    for (const auto& c : cases) {
        auto r = parse_pool_options(c.args);
        // Stops at the first case that is refused, since reading *r without a value is not
        // allowed.
        ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << ::testing::PrintToString(c.args);
    }
}

// --lend takes a value only after "=", so in "--lend on" the word on is an unknown option. Values
// are case-sensitive, and --help does not stop the parser from refusing what follows.
TEST(PoolOptions, RefusedArguments) {
    const std::string usage = pool_usage();
    // Only unknown options bring the usage text along. The key is cut at "=" for arguments with
    // two dashes, so --bogus=1 is reported as --bogus, while -h=1 is reported whole.
    auto unknown = [&](const std::string& key) { return "unknown option " + key + "\n\n" + usage; };
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--hub"}, "--hub needs a value"},
        {{"--api-port"}, "--api-port needs a value"},
        {{"--lend", "on"}, unknown("on")},
        {{"--lend=maybe"}, "--lend takes on or off"},
        {{"--pause-on-battery", "On"}, "--pause-on-battery takes on or off"},
        {{"--pause-on-low-power="}, "--pause-on-low-power takes on or off"},
        {{"--pause-on-battery"}, "--pause-on-battery needs a value"},
        {{"--api-port", "65536"}, "--api-port must be a port number"},
        {{"--api-port", "-1"}, "--api-port must be a port number"},
        {{"--api-port="}, "--api-port must be a port number"},
        {{"--api-port", "+"}, "--api-port must be a port number"},
        {{"--api-port", "80x"}, "--api-port must be a port number"},
        {{"--help", "--bogus"}, unknown("--bogus")},
        {{"--bogus=1"}, unknown("--bogus")},
        {{"-h=1"}, unknown("-h=1")},
        {{"--"}, unknown("--")},
        {{"-x"}, unknown("-x")},
        {{""}, unknown("")},
        {{"name=x"}, unknown("name=x")},
        {{"--=x"}, unknown("--")},
        // The first error wins; nothing after it is read.
        {{"--lend=maybe", "--bogus"}, "--lend takes on or off"},
    };
    for (const auto& c : cases) {
        auto r = parse_pool_options(c.args);
        ASSERT_FALSE(r) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.error(), c.error) << ::testing::PrintToString(c.args);
    }
}

TEST(PoolOptions, UsageTextNamesTheBuiltInHubAndHasNoFinalLineEnd) {
    const std::string& u = pool_usage();
    EXPECT_TRUE(u.starts_with("Usage: velnor-node pool [options]\n\nJoin the Velnor LLM pool."));
    EXPECT_NE(u.find("  --hub URL          Pool hub (default https://"), std::string::npos);
    EXPECT_TRUE(u.ends_with("a pool.toml `lend` only sets the first start."));
}
