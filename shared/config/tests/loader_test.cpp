// Loading files, tilde expansion and the node id file. Every test works in a
// fresh temporary folder that stands in for the home folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "config/loader.hpp"
#include "config/node_id.hpp"

namespace velnor::config {
namespace {

namespace fs = std::filesystem;

// Owns one uniquely named folder from construction to destruction. Copying is deleted because the
// destructor of a copy would remove the folder while the other object still used it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velnor-config-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
        // buffer, which data() of a non-const string gives. The pointer it returns points into
        // `pattern`, so the name must be copied into path_ before the constructor ends.
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = made;
    }
    ~TempDir() {
        std::error_code ignored;
        // Owner rights are added to the top folder first, because entries can't be removed from a
        // folder that lacks write and search permission. Both calls take an error_code, so a
        // failed cleanup doesn't throw out of the destructor.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Creates missing parent folders and replaces earlier content. Binary mode keeps line ends and
// invalid UTF-8 exactly as given, and the stream closes on return, so the loader sees the whole
// text.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Gives nullopt for a file that can't be opened and an empty string for an empty one. Comparing
// the result with an expected text therefore also fails when the file is missing.
std::optional<std::string> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LoaderTest : public ::testing::Test {
  protected:
    // Only computes the path. The folder is not created here, so a test can check that a load left
    // it absent.
    fs::path home() const { return tmp_.path() / "home"; }
    // The fixed host name keeps results independent of the machine. As a node id it becomes
    // "test-box-local": letters are lowered, and the underscore and the dot each turn into a
    // hyphen.
    HostFacts facts() const { return HostFacts{home(), std::string("Test_Box.local")}; }
    fs::path node_id_file() const { return home() / ".velnor" / "node_id"; }

    // Writes `text` to a file in the work folder and gives its path as text.
    std::string file(const std::string& text, const std::string& name = "config.toml") const {
        // The work folder lies beside the home folder, so writing a config doesn't create the home
        // as a side effect.
        fs::path p = tmp_.path() / "work" / name;
        write(p, text);
        return p.string();
    }

    // Each call overwrites the same config.toml, which lets a test load several texts in a loop.
    Result<VelnorConfig, NodeError> load(const std::string& text, bool force_pool = false) const {
        return load_config_file(file(text), force_pool, facts());
    }

    // Loads a file that is expected to fail and gives the display text of its error. If the load
    // succeeds, the test is marked as failed and an empty string comes back before error() is
    // touched. The early return is written out because the ASSERT macros can't be used in a
    // function that returns a value.
    std::string error_text(const std::string& path, bool force_pool = false) const {
        auto got = load_config_file(path, force_pool, facts());
        EXPECT_FALSE(got.has_value());
        if (got.has_value()) {
            return {};
        }
        EXPECT_TRUE(std::holds_alternative<NodeError::Config>(got.error().value));
        return fmt_node_error(got.error());
    }

    TempDir tmp_;
};

// ---- Pool flag and the node id ---------------------------------------------------

TEST_F(LoaderTest, PoolOffReplacesTheNameWithANewNodeId) {
    // With the pool off, the configured "mine" is dropped, and the id derived from the host name
    // is both used and stored.
    auto got = load("[node]\nname = \"mine\"\n");
    ASSERT_TRUE(got.has_value()) << fmt_node_error(got.error());
    EXPECT_EQ(got->node.name, "test-box-local");
    EXPECT_EQ(slurp(node_id_file()), "test-box-local");  // no line end
}

TEST_F(LoaderTest, PoolOffUsesTheStoredNodeIdAsWritten) {
    // A stored id is only trimmed. Its capitals and underscore stay, although the same characters
    // in a host name would be mapped.
    write(node_id_file(), "  Mixed_Case-ID \r\n");
    auto got = load("");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->node.name, "Mixed_Case-ID");
    EXPECT_EQ(slurp(node_id_file()), "  Mixed_Case-ID \r\n");  // not rewritten
}

// Covers an empty file, one with only white space and one that is not UTF-8. Each pass must write
// the bad content again, since the load before it left a usable id in the file.
TEST_F(LoaderTest, UnusableNodeIdFilesAreReplaced) {
    for (const std::string& stored :
         {std::string(""), std::string(" \n\t "), std::string("\xff\xfe id")}) {
        SCOPED_TRACE(stored);
        write(node_id_file(), stored);
        auto got = load("");
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->node.name, "test-box-local");
        EXPECT_EQ(slurp(node_id_file()), "test-box-local");
    }
}

TEST_F(LoaderTest, PoolOnInTheFileKeepsTheNameAndLeavesNoNodeIdFile) {
    auto got = load("[node]\nname = \"mine\"\n[node.pool]\nenabled = true\n");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->node.name, "mine");
    EXPECT_TRUE(got->node.pool.enabled);
    EXPECT_FALSE(fs::exists(node_id_file()));
    // Stronger than the check above: in pool mode not even the home folder is created.
    EXPECT_FALSE(fs::exists(home()));
}

// The force flag wins over an explicit false, an absent table and an explicit true. None of the
// texts sets a name, so the default "velnor-node" is expected, and the stored id is neither used
// nor changed.
TEST_F(LoaderTest, ForcedPoolTurnsEnabledOnWithoutTouchingTheNodeId) {
    write(node_id_file(), "stored-id");
    for (const char* text :
         {"[node.pool]\nenabled = false\n", "", "[node.pool]\nenabled = true\n"}) {
        SCOPED_TRACE(text);
        auto got = load(text, /*force_pool=*/true);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->node.pool.enabled);
        EXPECT_EQ(got->node.name, "velnor-node");
    }
    EXPECT_EQ(slurp(node_id_file()), "stored-id");
}

TEST_F(LoaderTest, LoadPoolTomlForcesPoolMode) {
    // This entry point takes no host facts, so the test checks only values that don't depend on
    // the home folder or host name.
    auto got = load_pool_toml(file("[node]\nname = \"p\"\n[node.pool]\nenabled = false\n"));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->node.pool.enabled);
    EXPECT_EQ(got->node.name, "p");
    EXPECT_EQ(got->node.pool.lend_override, std::nullopt);
}

TEST_F(LoaderTest, NodeIdFolderIsCreatedWithItsParents) {
    const fs::path deep = tmp_.path() / "a" / "b" / "home";
    EXPECT_EQ(load_or_create_node_id(deep, std::string("Deep")), "deep");
    EXPECT_EQ(slurp(deep / ".velnor" / "node_id"), "deep");
}

TEST_F(LoaderTest, NodeIdSurvivesAnUnwritableHome) {
    write(tmp_.path() / "plain-file", "x");
    // A regular file stands where a parent folder would be needed, so creating the home fails
    // whatever rights the test runs with. The id must still be returned, only without being
    // stored.
    const fs::path impossible = tmp_.path() / "plain-file" / "home";
    EXPECT_EQ(load_or_create_node_id(impossible, std::string("Host-1")), "host-1");
    EXPECT_EQ(load_or_create_node_id(impossible, std::nullopt), "node");
}

// ASCII letters are lowered, digits are kept, and each run of other characters becomes one hyphen,
// which is dropped at either end. In "caf\xc3\xa9-bar" the accented letter and the hyphen form a
// single run, giving "caf-bar". If nothing is left, the id is "node". A name with invalid UTF-8 is
// refused as a whole, otherwise "bad\xff" would give "bad".
TEST(NodeIdFromHostName, MapsEveryCharacter) {
    struct Case {
        std::optional<std::string> host;
        const char* id;
    };
    const Case cases[] = {
        {std::string("DESKTOP-AB12"), "desktop-ab12"},
        {std::string("my__host..name"), "my-host-name"},
        {std::string("-edge-"), "edge"},
        {std::string("--a---b--"), "a-b"},
        {std::string("a b\tc"), "a-b-c"},
        {std::string("Host.Local"), "host-local"},
        {std::string("caf\xc3\xa9-bar"), "caf-bar"},
        {std::string("a\xc3\xa9\xe6\x97\xa5z"), "a-z"},
        {std::string("\xc3\x84\xc3\x96\xc3\x9c"), "node"},
        {std::string("\xe6\x97\xa5\xe6\x9c\xac"), "node"},
        {std::string("---"), "node"},
        {std::string(""), "node"},
        {std::string("bad\xff"), "node"},  // not UTF-8
        {std::nullopt, "node"},
        {std::string("0123456789"), "0123456789"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.host.value_or("<none>"));
        EXPECT_EQ(node_id_from_host_name(tc.host), tc.id);
    }
}

// ---- Tilde expansion ----------------------------------------------------------

TEST(ExpandTilde, OnlyALoneTildeOrTildeSlashCounts) {
    const fs::path home = "/home/u";
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"~", "/home/u"},
        {"~/x", "/home/u/x"},
        {"~/x/y.gguf", "/home/u/x/y.gguf"},
        {"~\\x", "~\\x"},
        {"a/~/b", "a/~/b"},
        {"~user", "~user"},
        {"~user/x", "~user/x"},
        {"~~", "~~"},
        {"/abs/path", "/abs/path"},
        {"rel/path", "rel/path"},
        {"", ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(expand_tilde(tc.in, home), fs::path(tc.out));
        // Without a home, every row must come back unchanged, including those that expand above.
        EXPECT_EQ(expand_tilde(tc.in, std::nullopt), fs::path(tc.in));
    }
}

// The four kinds are models_dir, engine_dir, state_dir and the values of model_files. The other
// settings also start with a tilde but are plain text and must stay as written, as must the
// "~/key" key of the map.
TEST_F(LoaderTest, ExpandsExactlyTheFourPathKinds) {
    auto got = load(
        "[node]\n"
        "models_dir = \"~/models\"\n"
        "hardware_info = \"~/hw\"\n"
        "coordinator_url = \"~/c\"\n"
        "[node.pool]\n"
        "enabled = true\n"
        "engine_dir = \"~\"\n"
        "state_dir = \"~/state\"\n"
        "advertise_host = \"~/host\"\n"
        "wallet = \"~/wallet\"\n"
        "[node.pool.model_files]\n"
        "\"~/key\" = \"~/m/a.gguf\"\n"
        "b = \"/abs/b.gguf\"\n"
        "c = \"~c/x\"\n");
    ASSERT_TRUE(got.has_value());
    const NodeConfig& n = got->node;
    EXPECT_EQ(n.models_dir, home() / "models");
    EXPECT_EQ(n.pool.engine_dir, home());
    EXPECT_EQ(n.pool.state_dir, home() / "state");
    EXPECT_EQ(n.pool.model_files.at("~/key"), home() / "m" / "a.gguf");
    EXPECT_EQ(n.pool.model_files.at("b"), fs::path("/abs/b.gguf"));
    EXPECT_EQ(n.pool.model_files.at("c"), fs::path("~c/x"));
    EXPECT_EQ(n.pool.advertise_host, "~/host");
    EXPECT_EQ(n.pool.wallet, "~/wallet");
    EXPECT_EQ(n.hardware_info, "~/hw");
    EXPECT_EQ(n.coordinator_url, "~/c");
}

TEST_F(LoaderTest, UnknownHomeLeavesTildesAndUsesTheCurrentFolder) {
    const std::string path = file("[node.pool]\nstate_dir = \"~/s\"\n");
    // Forcing pool mode keeps the node id file out of this test, which has no home folder to put
    // it in.
    auto got = load_config_file(path, true, HostFacts{std::nullopt, std::string("h")});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->node.pool.state_dir, fs::path("~/s"));
    EXPECT_EQ(got->node.models_dir, fs::path(".") / ".velnor" / "models");
}

TEST_F(LoaderTest, DefaultModelsDirComesFromTheHome) {
    auto got = load("", true);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->node.models_dir, home() / ".velnor" / "models");
}

// ---- Failures -------------------------------------------------------------------

TEST_F(LoaderTest, FileProblemsAreReadErrorsWithThePathAsPassed) {
    // The "." component shows that the message repeats the path as it was passed, without
    // normalizing it.
    const std::string missing = (tmp_.path() / "work" / "." / "none.toml").string();
    EXPECT_EQ(error_text(missing), "Config error: Failed to read " + missing +
                                       ": No such file or directory (os error 2)");

    // On Linux a folder can be opened for reading and gives error 21 only when it is read, so a
    // check of the open call alone would not produce this text.
    const std::string folder = (tmp_.path() / "work" / "folder.toml").string();
    fs::create_directories(folder);
    EXPECT_EQ(error_text(folder),
              "Config error: Failed to read " + folder + ": Is a directory (os error 21)");

    // Not UTF-8 is a read failure even though the bytes would start a TOML key.
    const std::string latin1 = file("name = \"caf\xe9\"\n", "latin1.toml");
    EXPECT_EQ(error_text(latin1),
              "Config error: Failed to read " + latin1 + ": stream did not contain valid UTF-8");
}

TEST_F(LoaderTest, MissingFileThroughLoadConfig) {
    const std::string missing = (tmp_.path() / "absent.toml").string();
    auto got = load_config(missing);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(fmt_node_error(got.error()), "Config error: Failed to read " + missing +
                                               ": No such file or directory (os error 2)");
}

TEST_F(LoaderTest, ParseAndMappingErrorsAreParseErrors) {
    const std::string syntax = file("[node\nname = 1\n", "syntax.toml");
    auto got = load_config_file(syntax, false, facts());
    ASSERT_FALSE(got.has_value());
    const std::string display = fmt_node_error(got.error());
    // rfind with start position 0 can match only at the beginning, so these checks test for a
    // prefix. The reader's own wording after the prefix is left open, apart from the line number.
    EXPECT_EQ(display.rfind("Config error: Failed to parse config: ", 0), 0u) << display;
    EXPECT_NE(display.find(" at line 1 column "), std::string::npos) << display;
    EXPECT_EQ(diagnostic(got.error()).rfind("Config(\"Failed to parse config: ", 0), 0u);

    // 65536 is one more than a u16 can hold. The column is that of the value: the key takes
    // columns 1 to 14, the equals sign is in column 16 and the number starts in column 18.
    EXPECT_EQ(error_text(file("[node.pool]\nlocal_api_port = 65536\n", "range.toml")),
              "Config error: Failed to parse config: invalid value: integer `65536`, expected u16 "
              "for key `node.pool.local_api_port` at line 2 column 18");
    // A missing field has no text of its own to point at, so the error gives the place where the
    // provider's table header begins.
    EXPECT_EQ(error_text(file("[[synthesis.providers]]\nname = \"a\"\n", "prov.toml"), true),
              "Config error: Failed to parse config: missing field `api_key` in "
              "`synthesis.providers[0]` at line 1 column 1");
    // A failed load leaves no node id behind.
    EXPECT_FALSE(fs::exists(node_id_file()));
}

// One table header of 30,000 parts (60 KB) used to run the TOML reader off
// the end of the stack.
TEST_F(LoaderTest, DeeplyNestedFilesAreParseErrors) {
    std::string header = "[a";
    for (int i = 1; i < 30000; ++i) {
        header += ".a";
    }
    header += "]\n";
    // After the opening bracket, part k of the header stands in column 2k. The first part beyond
    // the limit is number 129, hence column 258.
    const std::string want =
        "Config error: Failed to parse config: tables and arrays nested deeper than 128 levels "
        "at line 1 column 258";
    EXPECT_EQ(error_text(file(header, "config.toml")), want);
    // Two lines now come before the header, so only the line number changes. This also covers the
    // limit with pool mode forced.
    EXPECT_EQ(error_text(file("[node.pool]\nenabled = true\n" + header, "pool.toml"), true),
              "Config error: Failed to parse config: tables and arrays nested deeper than 128 "
              "levels at line 3 column 258");
    EXPECT_FALSE(fs::exists(node_id_file()));
}

}  // namespace
}  // namespace velnor::config
