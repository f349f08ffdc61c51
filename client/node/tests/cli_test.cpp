// Runs the real velnor-node program and checks what it prints and returns.
#include <signal.h>

#include <gtest/gtest.h>

#include "app.hpp"
#include "base/text.hpp"
#include "child_process.hpp"
#include "ctl.hpp"
#include "pool_options.hpp"

namespace fs = std::filesystem;
using velnor::testing::Child;
using velnor::testing::ChildOptions;
using velnor::testing::ChildResult;
using velnor::testing::TempDir;

namespace {

fs::path node_bin() {
    return velnor::testing::bin_dir() / "velnor-node";
}

// Every run gets its own home and state folders and a clean environment for
// the variables the program reads.
ChildOptions isolated(const TempDir& dir) {
    ChildOptions o;
    // The working folder starts without a config.toml, so a run without arguments finds one only
    // if the test writes it.
    o.cwd = dir.path;
    // A nullopt removes the variable that the test process itself may have inherited. NO_COLOR
    // keeps escape sequences out of the output, so the tests can compare plain text.
    o.env = {{"HOME", (dir.path / "home").string()},
             {"VELNOR_CONFIG", std::nullopt},
             {"VELNOR_HUB", std::nullopt},
             {"VELNOR_STATE_DIR", (dir.path / "state").string()},
             {"VELNOR_WALLET", std::nullopt},
             {"VELNOR_LOG", std::nullopt},
             {"NO_COLOR", "1"}};
    return o;
}

std::string quoted_error(const std::string& text) {
    // The message is escaped and put in quotes, while the closing newline stays outside them. Line
    // breaks inside a usage text therefore do not break the printed line.
    return "Error: " + velnor::text::debug_quote(text) + "\n";
}

ChildResult run(const std::vector<std::string>& args, ChildOptions options) {
    return velnor::testing::run_child(node_bin(), args, options);
}

// Starts a mode, waits until it watches the stop signal, stops it.
ChildResult run_until_signal(const std::vector<std::string>& args, const ChildOptions& options,
                             int sig = SIGINT) {
    Child child(node_bin(), args, options);
    // Without its handler the program would die of the signal's default action, leaving exit_code
    // at -1 and term_signal set. This is an expectation, not an assertion, so the signal is still
    // sent when the wait fails and the child is still collected.
    EXPECT_TRUE(child.wait_signal_caught(sig, std::chrono::seconds(10)));
    child.signal(sig);
    return child.wait();
}

}  // namespace

TEST(Cli, ImmediateCommands) {
    TempDir dir;
    // The comparison is exact, so this text has to change together with the version the program
    // reports.
    const std::string version = "0.1.38+a9988f8\n";
    // The rows fix three rules: version and help win over whatever follows them, command names are
    // case-sensitive, and a refused command line prints nothing on standard output and returns 1.
    // Port 70000 is refused because ports end at 65535. The last row passes a byte that is not
    // valid UTF-8, and the message shows the replacement character, bytes EF BF BD, in its place.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {{"version"}, 0, version, ""},
        {{"version", "extra", "--bogus"}, 0, version, ""},
        {{"-V"}, 0, version, ""},
        {{"--version"}, 0, version, ""},
        {{"--help"}, 0, velnor::node::general_help(), ""},
        {{"-h", "ignored"}, 0, velnor::node::general_help(), ""},
        {{"pool", "--help"}, 0, velnor::node::pool_usage() + "\n", ""},
        {{"pool", "-h", "--no-lend"}, 0, velnor::node::pool_usage() + "\n", ""},
        {{"ctl", "--help"}, 0, velnor::node::ctl_usage() + "\n", ""},
        {{"VERSION"}, 1, "", quoted_error("unknown command VERSION; try velnor-node --help")},
        {{"Pool"}, 1, "", quoted_error("unknown command Pool; try velnor-node --help")},
        {{"--pool"}, 1, "", quoted_error("unknown command --pool; try velnor-node --help")},
        {{""}, 1, "", quoted_error("unknown command ; try velnor-node --help")},
        {{"release"}, 1, "", quoted_error(velnor::node::release_usage())},
        {{"release", "bogus"}, 1, "", quoted_error(velnor::node::release_usage())},
        {{"pool", "--lend", "on"},
         1,
         "",
         quoted_error("unknown option on\n\n" + velnor::node::pool_usage())},
        {{"pool", "--api-port", "70000"}, 1, "", quoted_error("--api-port must be a port number")},
        {{"pool", "--hub"}, 1, "", quoted_error("--hub needs a value")},
        {{"pool", "--pause-on-battery", "On"},
         1,
         "",
         quoted_error("--pause-on-battery takes on or off")},
        {{"pool", "--wallet", "lvw_nope"},
         1,
         "",
         quoted_error("wallet must be a public wallet id: lvw_ and 64 hex characters")},
        {{"bad\xff"},
         1,
         "",
         quoted_error("command-line argument \"bad\xEF\xBF\xBD\" is not valid Unicode text")},
    };
    for (const auto& c : cases) {
        // Each row is a process of its own with fresh options, and both streams must match in
        // full, so a stray log line fails the row too.
        const ChildResult r = run(c.args, isolated(dir));
        EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    }
    // The unknown-option error prints on one line.
    const ChildResult r = run({"pool", "--bogus"}, isolated(dir));
    // The usage text inside this error has line breaks of its own; a count of one shows that they
    // were escaped and only the final newline is real.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(Cli, GeneralHelpJoinsTheUsageTexts) {
    const std::string help = velnor::node::general_help();
    // The checks look at the seams: one blank line separates the general, pool, ctl and release
    // texts, in that order. A text that gains or loses a final newline breaks them.
    EXPECT_TRUE(help.starts_with(
        "Usage: velnor-node [pool [options] | ctl COMMAND | release COMMAND | version]\n\n"
        "Without arguments, reads VELNOR_CONFIG or ./config.toml.\n\n"
        "Usage: velnor-node pool [options]\n"));
    EXPECT_NE(help.find("replaces it, a pool.toml `lend` only sets the first start.\n\n"
                        "Usage: velnor-node ctl [--api-port PORT] COMMAND\n"),
              std::string::npos);
    EXPECT_NE(help.find("(default 120)\n\nUsage: velnor-node release COMMAND\n"),
              std::string::npos);
    EXPECT_TRUE(help.ends_with("key (or HEX)\n"));
}

TEST(Cli, PoolHelpReadsNoEnvironment) {
    TempDir dir;
    auto o = isolated(dir);
    // A wallet secret is refused as a wallet, and no folder can be created under /proc, so either
    // value would show up as an error if help were answered after the options are resolved.
    o.env["VELNOR_WALLET"] = "lvwsec_secret";
    o.env["VELNOR_STATE_DIR"] = "/proc/forbidden";
    const ChildResult r = run({"pool", "--help"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Cli, ConfigurationFileErrors) {
    TempDir dir;
    auto o = isolated(dir);

    // The table header is never closed, so this fails as TOML syntax, before any value is looked
    // at.
    ASSERT_TRUE(velnor::platform::write_file(dir.path / "broken.toml", "[node\nname = 1\n"));
    o.env["VELNOR_CONFIG"] = (dir.path / "broken.toml").string();
    ChildResult r = run({}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: Config(\"Failed to parse config: ")) << r.err;
    // The end is checked apart from the start because the parser's own wording in between is not
    // fixed here.
    EXPECT_TRUE(r.err.ends_with("\")\n")) << r.err;

    // This file is valid TOML with text where a number belongs, so the failure comes from reading
    // the value, not from the syntax.
    ASSERT_TRUE(velnor::platform::write_file(dir.path / "typed.toml",
                                             "[node]\nmax_concurrent_tasks = \"x\"\n"));
    o.env["VELNOR_CONFIG"] = (dir.path / "typed.toml").string();
    r = run({}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: Config(\"Failed to parse config: invalid type: "))
        << r.err;

    // A folder is present, so the loader reads it and fails.
    o.env["VELNOR_CONFIG"] = dir.path.string();
    r = run({}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: Config(\"Failed to read " + dir.path.string() + ": "))
        << r.err;

    // A broken pool.toml stops pool mode with the loader's display text.
    fs::create_directories(dir.path / "state");
    ASSERT_TRUE(velnor::platform::write_file(dir.path / "state" / "pool.toml",
                                             "[node.pool]\nrpc_port = -1\n"));
    // Fresh options drop the VELNOR_CONFIG set above, so the folder given there cannot cause this
    // error. Pool mode quotes a plain message, where the start without arguments prints the
    // Config(...) form.
    r = run({"pool"}, isolated(dir));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: \"Config error: Failed to parse config: invalid value: "))
        << r.err;
}

// A 60 KB file of one table header with 30,000 parts used to overflow the
// stack; it is a configuration error like any other, for config.toml and
// pool.toml alike.
TEST(Cli, DeeplyNestedConfigurationFilesAreConfigErrors) {
    TempDir dir;
    std::string header = "[a";
    // The header starts with one part and the loop adds 29,999, which makes 30,000.
    for (int i = 1; i < 30000; ++i) {
        header += ".a";
    }
    header += "]\n";
    // The bracket is column 1 and each part takes a letter and a dot, so part n stands at column
    // 2n. Part 129 is the first beyond the limit of 128, and 2 x 129 = 258: parsing stops there
    // instead of reading the remaining parts.
    const std::string too_deep =
        "tables and arrays nested deeper than 128 levels at line 1 column 258";

    auto o = isolated(dir);
    ASSERT_TRUE(velnor::platform::write_file(dir.path / "config.toml", header));
    ChildResult r = run({}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Config(\"Failed to parse config: " + too_deep + "\")\n");

    fs::create_directories(dir.path / "state");
    ASSERT_TRUE(velnor::platform::write_file(dir.path / "state" / "pool.toml", header));
    r = run({"pool"}, isolated(dir));
    EXPECT_EQ(r.exit_code, 1);
    // The parser's message is the same as for config.toml; only the wrapping differs.
    EXPECT_EQ(r.err, quoted_error("Config error: Failed to parse config: " + too_deep));
}

TEST(Cli, MissingConfigUsesDefaultsAndRunsUntilStopped) {
    TempDir dir;
    auto o = isolated(dir);
    // The default coordinator (127.0.0.1:17001, asked on port 17000) is not
    // there: stopped while it waits to register again, the program reports
    // the last registration error.
    const std::string register_failed =
        "Error: Transport(\"Register failed: error sending request for url "
        "(http://127.0.0.1:17000/api/v1/node/register)";
    ChildResult r = run_until_signal({}, o);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Only the start is compared, since the rest of the line depends on how the connection failed.
    EXPECT_TRUE(r.err.starts_with(register_failed)) << r.err;
    EXPECT_NE(r.out.find(" INFO velnor_node: No config file; using defaults path=config.toml\n"),
              std::string::npos)
        << r.out;
    // The level-only directive of VELNOR_LOG gives way to info.
    o.env["VELNOR_LOG"] = "off";
    o.env["VELNOR_CONFIG"] = "";
    // SIGTERM here and SIGINT above have to end the program in the same way.
    r = run_until_signal({}, o, SIGTERM);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("No config file; using defaults path=\n"), std::string::npos) << r.out;
    // A target directive keeps its level.
    o.env["VELNOR_LOG"] = "velnor_node=warn";
    r = run_until_signal({}, o);
    // The same start logged an INFO line in the runs above, so its absence comes from the warn
    // level.
    EXPECT_EQ(r.out.find(" INFO "), std::string::npos) << r.out;
}

TEST(Cli, ColourFollowsNoColor) {
    TempDir dir;
    auto o = isolated(dir);
    o.env["NO_COLOR"] = "";
    ChildResult r = run_until_signal({}, o);
    // Escape and an opening bracket begin a terminal colour sequence, so finding them anywhere
    // proves that colour is on.
    EXPECT_NE(r.out.find("\x1b["), std::string::npos) << r.out;
    o.env["NO_COLOR"] = "1";
    r = run_until_signal({}, o);
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << r.out;
    // The message must still be there, or the check above would also pass on empty output.
    EXPECT_NE(r.out.find("No config file"), std::string::npos);
}

TEST(Cli, PoolModeRunsUntilTheStopSignal) {
    TempDir dir;
    for (int sig : {SIGINT, SIGTERM}) {
        const ChildResult r = run_until_signal({"pool", "--no-lend"}, isolated(dir), sig);
        // Being stopped is a normal end for pool mode, unlike the start without arguments, which
        // returns 1 with its registration error. A term_signal of 0 shows that the program handled
        // the signal and left by itself.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, ConfigWithPoolOnStartsPoolModeWithoutTheEnvironment) {
    TempDir dir;
    auto o = isolated(dir);
    // VELNOR_WALLET would fail the check if pool options resolution ran.
    o.env["VELNOR_WALLET"] = "not-a-wallet";
    // The enabled key alone turns a start without arguments into pool mode, which the exit status
    // of 0 after the signal confirms.
    ASSERT_TRUE(
        velnor::platform::write_file(dir.path / "config.toml", "[node.pool]\nenabled = true\n"));
    const ChildResult r = run_until_signal({}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The home folder is new for this test, so a node_id file there could only come from this run.
    EXPECT_FALSE(fs::exists(dir.path / "home" / ".velnor" / "node_id"));
}
