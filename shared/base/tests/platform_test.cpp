/*
 * Exercises the file, lock and environment helpers against the real system. File tests work in a
 * directory of their own, made and removed by a guard object, and check both the content left on
 * disk and the error reported. The environment test changes variables of the whole process, so it
 * restores HOME and clears its own variable before it ends.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/platform.hpp"

namespace fs = std::filesystem;
using namespace velnor::platform;

namespace {

// The process id and the test's name keep directories apart when several test programs run at
// once.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               ("velnor-platform-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so an earlier run that died may have left a directory of this
        // name.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Keeps the permission bits alone, so the result compares directly with 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(AtomicReplace, UsesTmpSiblingAndKeepsOldContentOnFailure) {
    TempDir dir;
    const fs::path target = dir.path / "pool_settings.json";
    // The extension is replaced, not appended.
    EXPECT_EQ(temp_sibling(target), dir.path / "pool_settings.tmp");

    ASSERT_TRUE(replace_file_atomic(target, "first"));
    EXPECT_EQ(*read_file(target), "first");
    EXPECT_FALSE(fs::exists(dir.path / "pool_settings.tmp"));

    // A stale temporary from an interrupted run is simply overwritten.
    ASSERT_TRUE(write_file(dir.path / "pool_settings.tmp", "stale leftovers, longer"));
    // The leftover is longer than "second", so a temporary opened without truncation would leave
    // its tail in the target.
    ASSERT_TRUE(replace_file_atomic(target, "second"));
    EXPECT_EQ(*read_file(target), "second");

    // When the temporary cannot be created the target is untouched.
    fs::create_directory(dir.path / "blocked.tmp");
    // A directory already holds the temporary's name, which makes opening it for writing fail even
    // for root, where permission bits would not.
    const fs::path blocked = dir.path / "blocked.json";
    ASSERT_TRUE(write_file(blocked, "keep me"));
    auto r = replace_file_atomic(blocked, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::IsADirectory);
    EXPECT_EQ(*read_file(blocked), "keep me");
}

TEST(AtomicReplace, OwnerOnlyFromCreation) {
    TempDir dir;
    const fs::path key = dir.path / "identity.key";
    ASSERT_TRUE(replace_file_atomic(key, std::string(32, 'k'), Access::OwnerOnly));
    EXPECT_EQ(mode_of(key), 0600u);
    // An existing, too-open temporary is tightened before the secret goes in.
    ASSERT_TRUE(write_file(dir.path / "identity.tmp", "x"));
    ::chmod((dir.path / "identity.tmp").c_str(), 0644);
    // A mode passed when opening applies only to a file being created, so the existing temporary
    // needs its mode changed. Without that, its 0644 would travel with the rename to the key.
    ASSERT_TRUE(replace_file_atomic(key, std::string(32, 'z'), Access::OwnerOnly));
    EXPECT_EQ(mode_of(key), 0600u);
    const fs::path plain = dir.path / "p2p.key";
    ASSERT_TRUE(write_file(plain, std::string(32, 'p'), Access::OwnerOnly));
    EXPECT_EQ(mode_of(plain), 0600u);
}

TEST(ReadFile, ErrorsCarryKindAndSystemText) {
    TempDir dir;
    auto missing = read_file(dir.path / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(display(missing.error()), "No such file or directory (os error 2)");
    // System errors show their code, kind and message; errors made by the program show the kind
    // and a quoted text with inner quotes escaped.
    EXPECT_EQ(diagnostic(missing.error()),
              R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
    auto folder = read_file(dir.path);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, IoErrorKind::IsADirectory);
    EXPECT_EQ(diagnostic(io_error(IoErrorKind::Other, "held \"x\"")),
              R"(Custom { kind: Other, error: "held \"x\"" })");
}

TEST(LockFile, SecondLockIsRefusedUntilReleased) {
    TempDir dir;
    const fs::path p = dir.path / "node.lock";
    auto first = try_lock_file(p);
    ASSERT_TRUE(first);
    // Both attempts come from this one process, so the lock has to tell separate opens apart, not
    // just separate processes.
    auto second = try_lock_file(p);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoErrorKind::WouldBlock);
    first->release();
    EXPECT_TRUE(try_lock_file(p));
}

TEST(Environment, HomeAndTextValues) {
    const char* old = std::getenv("HOME");
    // Copied at once, since the setenv calls below may invalidate the pointer from getenv. Later
    // the pointer is only tested for null.
    const std::string saved = old ? old : "";
    ::setenv("HOME", "/tmp/somebody", 1);
    EXPECT_EQ(home_or_current(), fs::path("/tmp/somebody"));
    ::setenv("HOME", "", 1);
    // An empty HOME counts as none, and the fallback is the current directory.
    EXPECT_EQ(home_or_current(), fs::path("."));
    ::unsetenv("HOME");
    EXPECT_FALSE(home_dir().has_value());
    if (old)
        ::setenv("HOME", saved.c_str(), 1);

    ::setenv("VELNOR_TEST_BYTES", "\xff\xfe", 1);
    // These bytes are not UTF-8, so there is no text to return. A variable set to nothing is
    // different: it gives an empty string.
    EXPECT_FALSE(env_text("VELNOR_TEST_BYTES").has_value());
    ::setenv("VELNOR_TEST_BYTES", "", 1);
    EXPECT_EQ(env_text("VELNOR_TEST_BYTES"), "");
    ::unsetenv("VELNOR_TEST_BYTES");
    EXPECT_TRUE(host_name().has_value());
}
