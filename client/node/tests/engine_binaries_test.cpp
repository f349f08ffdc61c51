/*
 * Lays out small folder trees with made-up engine programs and checks which files the engine
 * search picks and which it refuses. The fixture gives each test a fresh tree; put adds a program,
 * pin writes the checksum list beside it, and resolve_engines is then asked with a search over
 * those folders. Since pins are computed from the files' current bytes, a program has to be
 * written before its pin line is made. The last tests cover the parsing of checksum lines and the
 * list of default folders without the fixture.
 */
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "pool/engine/binaries.hpp"

namespace fs = std::filesystem;
using namespace velnor::node::pool::engine;
using velnor::testing::LogCapture;
using velnor::testing::sha256_hex_of;
using velnor::testing::TempDir;
using velnor::testing::write_text;

namespace {

// A node install and a search path made of temporary folders:
//   root/bin/velnor-node (the node's executable, never created)
//   root/bin/engines, root/bin/../Resources/engines, root/bin (default folders)
//   root/path1, root/path2 (the search path)
//   root/custom (a configured engine folder)
class EngineSearchTest : public ::testing::Test {
  protected:
    // Must stay the first member: members are initialized in the order of declaration, and the
    // paths below are built from root.path.
    TempDir root;
    fs::path bin = root.path / "bin";
    fs::path shipped = bin / "engines";
    fs::path path1 = root.path / "path1";
    fs::path path2 = root.path / "path2";
    fs::path custom = root.path / "custom";

    // The folders start out empty. Resources is created but its engines folder isn't, so the
    // search also has to cope with a default folder that doesn't exist.
    void SetUp() override {
        for (const auto& d : {bin, shipped, path1, path2, custom, root.path / "Resources"}) {
            fs::create_directories(d);
        }
    }

    // path1 stands before path2, joined with a colon as in PATH. The program bin/velnor-node
    // needn't exist, since only its path is used to derive the default folders.
    EngineSearch search() const {
        return EngineSearch{engine_dirs_beside(bin / "velnor-node"),
                            path1.string() + ":" + path2.string()};
    }

    // A program whose bytes tell it apart.
    static fs::path put(const fs::path& dir, const std::string& name) {
        const fs::path p = dir / name;
        // The file's own path is part of its content, so equal names in two folders have different
        // digests and a pin for one can't match the other.
        write_text(p, "#!/bin/false\n" + p.string() + "\n");
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

    // A second call replaces the earlier list, which tests use to take a pin away or correct it.
    static void pin(const fs::path& dir, const std::string& lines) {
        write_text(dir / "SHA256SUMS", lines);
    }

    // The digest is taken at the time of the call, so a later change to the program makes the line
    // stale.
    static std::string pin_line(const fs::path& program) {
        return sha256_hex_of(program) + "  " + program.filename().string() + "\n";
    }

    // Gives the error text for comparing. On an unexpected success it records a failure and
    // returns an empty string, so r.error() isn't read from a result that holds a value.
    std::string resolve_error(const std::optional<std::string>& engine_dir) const {
        auto r = resolve_engines(engine_dir, search());
        EXPECT_FALSE(r) << "resolved unexpectedly";
        return r ? std::string() : r.error();
    }
};

}  // namespace

TEST_F(EngineSearchTest, ConfiguredFolderWithoutPinListIsAcceptedUnpinned) {
    const auto llama = put(custom, "llama-server");
    const auto rpc = put(custom, "rpc-server");
    put(shipped, "llama-server");  // default folders play no part
    auto r = resolve_engines(custom.string(), search());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->llama_server, (EngineProgram{llama, std::nullopt}));
    EXPECT_EQ(r->rpc_server, (EngineProgram{rpc, std::nullopt}));
}

TEST_F(EngineSearchTest, ConfiguredFolderWithPinListIsCheckedAsShipped) {
    const auto llama = put(custom, "llama-server");
    const auto rpc = put(custom, "rpc-server");
    pin(custom, pin_line(llama) + pin_line(rpc));
    auto r = resolve_engines(custom.string(), search());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->llama_server.pin, sha256_hex_of(llama));
    EXPECT_EQ(r->rpc_server.pin, sha256_hex_of(rpc));

    // The list now names llama-server alone. Once a list exists each program must be in it, while
    // a configured folder with no list at all is accepted.
    pin(custom, pin_line(llama));
    EXPECT_EQ(resolve_error(custom.string()),
              "rpc-server has no pin in SHA256SUMS; reinstall the app");
}

// With both digests wrong only llama-server is reported, and exactly one warning for it is logged.
// Correcting its line then brings the rpc-server mismatch to light.
TEST_F(EngineSearchTest, MismatchIsRefusedWithAWarningAndLlamaServerIsCheckedFirst) {
    const auto llama = put(custom, "llama-server");
    const auto rpc = put(custom, "rpc-server");
    const std::string wrong(64, '0');
    pin(custom, wrong + "  llama-server\n" + wrong + "  rpc-server\n");
    // Has to exist before the engines are resolved, or the warning wouldn't be recorded.
    LogCapture logs;
    EXPECT_EQ(resolve_error(custom.string()),
              "llama-server does not match the build this app shipped; reinstall the app");
    EXPECT_EQ(logs.matching({" WARN velnor_node::pool::engine: Engine does not match its pin; "
                             "refusing to run it engine=llama-server"})
                  .size(),
              1u);

    pin(custom, pin_line(llama) + wrong + "  rpc-server\n");
    EXPECT_EQ(resolve_error(custom.string()),
              "rpc-server does not match the build this app shipped; reinstall the app");
    (void)rpc;
}

// Adds one missing piece at a time and expects the next error: llama-server, the rpc program, the
// checksum list, then success. The copies in path1 would satisfy the first two steps if the search
// path were used.
TEST_F(EngineSearchTest, ShippedEnginesNeverComeFromTheSearchPath) {
    // The VERSION file marks the folder as holding shipped engines. That closes the search path
    // and makes the checksum list required.
    write_text(shipped / "VERSION", "b1234\n");
    put(path1, "llama-server");
    put(path1, "rpc-server");
    EXPECT_EQ(resolve_error(std::nullopt), "llama-server not found (set node.pool.engine_dir)");

    put(shipped, "llama-server");
    EXPECT_EQ(resolve_error(std::nullopt),
              "ggml-rpc-server not found; build llama.cpp with -DGGML_RPC=ON");

    put(shipped, "rpc-server");
    EXPECT_EQ(resolve_error(std::nullopt),
              "SHA256SUMS missing beside the engines; reinstall the app");

    pin(shipped, pin_line(shipped / "llama-server") + pin_line(shipped / "rpc-server"));
    auto r = resolve_engines(std::nullopt, search());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->llama_server.path, shipped / "llama-server");
    EXPECT_TRUE(r->llama_server.pin && r->rpc_server.pin);
}

// Without a VERSION file the two programs are looked up separately, so they may come from
// different folders.
TEST_F(EngineSearchTest, UnshippedEnginesMayComeFromTheSearchPath) {
    const auto llama = put(shipped, "llama-server");
    const auto rpc = put(path2, "rpc-server");
    auto r = resolve_engines(std::nullopt, search());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->llama_server.path, llama);
    EXPECT_EQ(r->rpc_server.path, rpc);
    EXPECT_EQ(r->rpc_server.pin, std::nullopt);

    // A program on the search path answers to the pin list of its own folder.
    pin(path2, std::string(64, 'a') + "  rpc-server\n");
    EXPECT_EQ(resolve_error(std::nullopt),
              "rpc-server does not match the build this app shipped; reinstall the app");
}

TEST_F(EngineSearchTest, FirstNameAnywhereWinsOverTheSecondName) {
    put(custom, "llama-server");
    put(custom, "rpc-server");
    // The name ggml-rpc-server is tried in all the folders before rpc-server is tried in any, so
    // this copy in the last folder beats the rpc-server in the configured one.
    const auto ggml = put(path2, "ggml-rpc-server");
    // A configured folder still lets the search path in (nothing shipped).
    auto r = resolve_engines(custom.string(), search());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rpc_server.path, ggml);
}

TEST_F(EngineSearchTest, MissingEngines) {
    EXPECT_EQ(resolve_error(custom.string()), "llama-server not found (set node.pool.engine_dir)");
    put(custom, "llama-server");
    EXPECT_EQ(resolve_error(custom.string()),
              "ggml-rpc-server not found; build llama.cpp with -DGGML_RPC=ON");
    // A folder named like the program does not count.
    fs::create_directories(custom / "rpc-server");
    EXPECT_EQ(resolve_error(custom.string()),
              "ggml-rpc-server not found; build llama.cpp with -DGGML_RPC=ON");
}

// Resolving stores the path and the pin, not a verdict. check_engine_pin reads the file again each
// time, so it notices both a replaced and a removed program.
TEST_F(EngineSearchTest, PinIsCheckedAgainWhenAskedAfterTheFileChanged) {
    const auto llama = put(custom, "llama-server");
    const auto rpc = put(custom, "rpc-server");
    pin(custom, pin_line(llama) + pin_line(rpc));
    auto r = resolve_engines(custom.string(), search());
    ASSERT_TRUE(r);
    EXPECT_TRUE(check_engine_pin(r->llama_server));
    write_text(llama, "replaced after start-up");
    auto again = check_engine_pin(r->llama_server);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "llama-server does not match the build this app shipped; reinstall the app");
    fs::remove(llama);
    again = check_engine_pin(r->llama_server);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "llama-server: No such file or directory (os error 2)");
    // An unpinned program has nothing to compare with.
    EXPECT_TRUE(check_engine_pin(EngineProgram{custom / "gone", std::nullopt}));
}

// The pin comes back in lower case even if the list has upper case. Lines that can't be read are
// skipped, and a tab separates as well as spaces do.
TEST(EnginePins, LinesOfTheChecksumFormat) {
    const std::string digest(64, 'a');
    const std::string upper(64, 'A');
    const std::string other(64, 'b');
    const struct {
        std::string sums;
        std::optional<std::string> pin;
    } cases[] = {
        {digest + "  llama-server\n", digest},
        {digest + " *llama-server\n", digest},                              // binary-mode marker
        {upper + "  llama-server\r\n", digest},                             // upper case, CRLF
        {digest + "  Llama-Server\n", std::nullopt},                        // names match exactly
        {other + "  llama-server\n" + digest + "  llama-server\n", other},  // first wins
        {"garbage\n\n   \n" + digest + "\tllama-server\n", digest},
        {digest + "  llama-server.bak\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_pin(c.sums, "llama-server"), c.pin) << c.sums;
    }
}

// The `..` stays in the path unresolved. A bare program name has no folder to start from and gives
// an empty list.
TEST(EngineDirs, BesideTheExecutable) {
    EXPECT_EQ(engine_dirs_beside("/opt/velnor/velnor-node"),
              (std::vector<fs::path>{"/opt/velnor/engines", "/opt/velnor/../Resources/engines",
                                     "/opt/velnor"}));
    EXPECT_TRUE(engine_dirs_beside("velnor-node").empty());
    EXPECT_EQ(default_engine_dirs().size(), 3u);
}
