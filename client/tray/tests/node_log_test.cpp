/*
 * Exercises the log functions: the exit line's text, splitting text that arrives in pieces into
 * lines, rotation by size, and marks that answer true once. The disk tests pass paths below a
 * TempFolder to the functions, then check the files that result. The text and splitter tests touch
 * no files.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "core/node_log.hpp"

namespace velnor::tray {
namespace {

// Only picks the path and clears leftovers there; it does not create the folder, so a test that
// writes straight into it must create it first. It must be built inside a running test, because
// current_test_info() is null elsewhere.
struct TempFolder {
    fs::path path;
    TempFolder() {
        path =
            fs::temp_directory_path() /
            ("tray-node-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
    }
    ~TempFolder() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NodeLog, ExitLineAndPieces) {
    EXPECT_EQ(exit_line(0, std::nullopt), "node exited: code Some(0) signal None\n");
    EXPECT_EQ(exit_line(std::nullopt, 9), "node exited: code None signal Some(9)\n");
    EXPECT_EQ(exit_line(-1, -2), "node exited: code Some(-1) signal Some(-2)\n");
    EXPECT_EQ(exit_line(std::nullopt, std::nullopt), "node exited: code None signal None\n");
    // A line end is added only where the piece does not already end in one, so an empty piece
    // becomes a bare "\n" and "a\r\n" stays as it is.
    EXPECT_EQ(log_piece("abc"), "abc\n");
    EXPECT_EQ(log_piece("def\n"), "def\n");
    EXPECT_EQ(log_piece(""), "\n");
    EXPECT_EQ(log_piece("a\r\n"), "a\r\n");
}

TEST(NodeLog, LineSplitterKeepsALineThatArrivesInTwoReads) {
    LineSplitter s;
    std::string out;
    auto emit = [&](std::string_view line) { out += "[" + std::string(line) + "]"; };
    // Nothing is emitted for "ab". The next read completes "abc\n" and leaves "de", and the third
    // gives "def\n", then the empty line, and leaves "g".
    s.feed("ab", emit);
    s.feed("c\nde", emit);
    s.feed("f\n\ng", emit);
    EXPECT_EQ(out, "[abc\n][def\n][\n]");
    EXPECT_EQ(s.take_rest(), "g");
    EXPECT_EQ(s.take_rest(), std::nullopt);
}

TEST(NodeLog, RotatesOnlyAboveTwentyMebibytes) {
    TempFolder dir;
    const auto path = node_log_path(dir.path / "logs");
    ASSERT_TRUE(path);  // the folder is created
    EXPECT_TRUE(fs::is_directory(dir.path / "logs"));

    // The limit itself must not rotate: "new\n" then lands behind the old bytes, hence size + 4.
    // One byte more moves the old file to node.log.1.
    for (std::uint64_t size : {kNodeLogRotateAbove, kNodeLogRotateAbove + 1}) {
        fs::remove(*path);
        fs::remove(dir.path / "logs" / "node.log.1");
        { std::ofstream(*path, std::ios::binary) << "old\n"; }
        fs::resize_file(*path, size);
        auto file = open_node_log(path);
        ASSERT_TRUE(file);
        append_ignoring_errors(*file, "new\n");
        if (size > kNodeLogRotateAbove) {
            EXPECT_EQ(read(*path), "new\n");
            EXPECT_EQ(fs::file_size(dir.path / "logs" / "node.log.1"), size);
        } else {
            EXPECT_EQ(fs::file_size(*path), size + 4);
            EXPECT_FALSE(fs::exists(dir.path / "logs" / "node.log.1"));
        }
    }
    // A second rotation replaces the older generation.
    fs::resize_file(*path, kNodeLogRotateAbove + 7);
    // The loop ended on its rotating pass, so node.log.1 already holds limit + 1 bytes; + 7 tells
    // the new generation from it.
    ASSERT_TRUE(open_node_log(path));
    EXPECT_EQ(fs::file_size(dir.path / "logs" / "node.log.1"), kNodeLogRotateAbove + 7);
}

TEST(NodeLog, NoFolderNoLog) {
    EXPECT_EQ(node_log_path(std::nullopt), std::nullopt);
    EXPECT_EQ(open_node_log(std::nullopt), std::nullopt);
    TempFolder dir;
    fs::create_directories(dir.path);
    { std::ofstream(dir.path / "file") << "x"; }
    // A file where the folder should be.
    EXPECT_EQ(node_log_path(dir.path / "file" / "logs"), std::nullopt);
}

TEST(MarkOnce, TrueOnlyTheFirstTime) {
    TempFolder dir;
    const fs::path folder = dir.path / "a" / "b";  // parents created
    EXPECT_TRUE(mark_once(folder, "lend-default-set"));
    EXPECT_EQ(read(folder / "lend-default-set"), "1");
    // The file written by the first call is what makes this one false.
    EXPECT_FALSE(mark_once(folder, "lend-default-set"));
    EXPECT_TRUE(mark_once(folder, "login-default-set"));
    // A folder that cannot be made: false, and the next start tries again.
    { std::ofstream(dir.path / "plain") << "x"; }
    EXPECT_FALSE(mark_once(dir.path / "plain" / "sub", "lend-default-set"));
}

}  // namespace
}  // namespace velnor::tray
