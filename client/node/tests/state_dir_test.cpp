/*
 * Exercises the setup of a node's state folder, the creation, rereading and refusal of its two key
 * files, and the lock that keeps a second node out. The StateDir tests call the functions on real
 * files under a fresh temporary folder and compare bytes, permission bits and error kinds. Key
 * loading does not create the state folder, so tests that expect a key to be written call
 * ensure_logs_dir first. The lock test instead drives a coroutine to its end on its own
 * io_context, once per attempt to take the lock.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "pool/node/state_dir.hpp"
#include "pool/node_lock.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "runtime/cancellation.hpp"

namespace fs = std::filesystem;
using namespace velnor::node::pool;
using velnor::platform::IoErrorKind;
using velnor::platform::read_file;
using velnor::platform::write_file;
using velnor::protocol::node_id_hex;

namespace {

// The mask drops the file type and leaves the permission bits, so the result compares directly
// with 0600. If stat fails, the zeroed struct makes this return 0 and the test goes on with a
// recorded failure.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// EXPECT is used because ASSERT needs a function returning void. A failed read therefore gives an
// empty string and the caller continues.
std::string read(const fs::path& p) {
    auto r = read_file(p);
    EXPECT_TRUE(r) << p;
    return r ? *r : std::string();
}

// Key files hold the raw seed, so this is the exact content to expect. The length is passed along
// because a seed may contain zero bytes.
std::string seed_text(const velnor::protocol::SigningKey& key) {
    return {reinterpret_cast<const char*>(key.seed().data()), key.seed().size()};
}

struct StateDir : ::testing::Test {
    velnor::testing::TempDir tmp;
    // Neither "home" nor ".velnor" exists at the start, so ensure_logs_dir has to create the
    // parents too. tmp must stay declared before this member, whose initializer reads it.
    fs::path state = tmp.path / "home" / ".velnor";
};

}  // namespace

TEST_F(StateDir, FirstStartCreatesLogsAndIdentitySecondStartKeepsIt) {
    auto dir = ensure_logs_dir(state);
    ASSERT_TRUE(dir) << velnor::platform::display(dir.error());
    EXPECT_EQ(*dir, state);
    EXPECT_TRUE(fs::is_directory(logs_dir(state)));
    EXPECT_EQ(logs_dir(state), state / "logs");
    EXPECT_EQ(models_dir(state), state / "models");
    // models_dir only computes a path; ensure_logs_dir creates the logs folder and leaves this one
    // out.
    EXPECT_FALSE(fs::exists(models_dir(state)));
    // An existing folder is no error.
    EXPECT_TRUE(ensure_logs_dir(state));

    auto first = load_or_create_identity(state);
    ASSERT_TRUE(first) << velnor::platform::display(first.error());
    const fs::path key_file = state / "identity.key";
    const std::string stored = read(key_file);
    EXPECT_EQ(stored.size(), 32u);
    EXPECT_EQ(stored, seed_text(*first));
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_FALSE(fs::exists(state / "identity.tmp"));

    // Both the id and the stored bytes are compared: a second start that made a new key would
    // change them, and one that returned a key without storing it would differ from the file.
    auto second = load_or_create_identity(state);
    ASSERT_TRUE(second);
    EXPECT_EQ(node_id_hex(*second), node_id_hex(*first));
    EXPECT_EQ(read(key_file), stored);
}

TEST_F(StateDir, MalformedIdentityIsRefusedAndLeftAlone) {
    ASSERT_TRUE(ensure_logs_dir(state));
    const fs::path key_file = state / "identity.key";
    const std::string hex_key(64, 'a');  // a key written as hexadecimal text
    // The sizes sit around the valid 32 bytes: 0, 31, 33 and 64. An empty file counts as malformed
    // and not as a first start, so no new identity is made for it.
    for (const std::string& content :
         {std::string(), std::string(31, 'k'), std::string(33, 'k'), hex_key}) {
        ASSERT_TRUE(write_file(key_file, content));
        auto r = load_or_create_identity(state);
        ASSERT_FALSE(r) << content.size();
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(velnor::platform::display(r.error()), key_file.string() + ": malformed key file");
        // The refusal must leave the bytes alone, since overwriting them would silently give the
        // node another id.
        EXPECT_EQ(read(key_file), content);
        EXPECT_FALSE(fs::exists(state / "identity.tmp"));
    }
}

TEST_F(StateDir, OtherReadFailuresAreReturnedUnchanged) {
    // A folder under the key's name makes the read fail for a reason other than a missing file,
    // and that must not lead to creating a key.
    fs::create_directories(state / "identity.key");
    auto r = load_or_create_identity(state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::IsADirectory);
    EXPECT_TRUE(fs::is_directory(state / "identity.key"));
}

TEST_F(StateDir, StaleTemporaryDoesNotDisturbCreation) {
    ASSERT_TRUE(ensure_logs_dir(state));
    const fs::path tmp_file = state / "identity.tmp";
    // 100 bytes are longer than a 32-byte key, so writing over the old temporary without
    // truncating it would leave 68 stale bytes in the key file.
    ASSERT_TRUE(write_file(tmp_file, std::string(100, 'x')));
    // The wide mode shows that the final 0600 is not inherited from a temporary that already
    // existed.
    ASSERT_EQ(::chmod(tmp_file.c_str(), 0644), 0);

    auto key = load_or_create_identity(state);
    ASSERT_TRUE(key);
    EXPECT_EQ(read(state / "identity.key"), seed_text(*key));
    EXPECT_EQ(mode_of(state / "identity.key"), 0600u);
    EXPECT_FALSE(fs::exists(tmp_file));
}

TEST_F(StateDir, IdentityCreationFailureIsReported) {
    // No state folder: the key cannot be written.
    auto r = load_or_create_identity(state);
    // A missing key file alone leads to creation, so NotFound here comes from the write into the
    // absent folder.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
}

// Unlike the identity, a p2p key file of the wrong size is replaced by a new key instead of being
// refused.
TEST_F(StateDir, P2pKeyIsKeptOrReplaced) {
    ASSERT_TRUE(ensure_logs_dir(state));
    const fs::path p2p = state / "p2p.key";

    auto made = load_or_create_p2p_key(p2p);
    ASSERT_TRUE(made);
    EXPECT_EQ(read(p2p), seed_text(made->key));
    EXPECT_EQ(mode_of(p2p), 0600u);
    EXPECT_FALSE(fs::exists(state / "p2p.tmp"));

    auto kept = load_or_create_p2p_key(p2p);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->key.public_key(), made->key.public_key());

    // A right-sized key is read as it is, whatever its bytes.
    const std::string fixed(32, '\x5a');
    ASSERT_TRUE(write_file(p2p, fixed));
    auto read_back = load_or_create_p2p_key(p2p);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(seed_text(read_back->key), fixed);
    EXPECT_EQ(read(p2p), fixed);

    for (std::size_t n : {0, 31, 33, 64}) {
        const std::string bad(n, '\x11');
        ASSERT_TRUE(write_file(p2p, bad));
        // The damaged file is made readable to others first, so the 0600 check below proves that
        // the replacement sets its own mode.
        ASSERT_EQ(::chmod(p2p.c_str(), 0644), 0);
        auto fresh = load_or_create_p2p_key(p2p);
        ASSERT_TRUE(fresh) << n;
        const std::string stored = read(p2p);
        EXPECT_EQ(stored.size(), 32u) << n;
        EXPECT_EQ(stored, seed_text(fresh->key)) << n;
        // The replacement must be a newly made key, not the one this test received at the start.
        EXPECT_NE(fresh->key.public_key(), made->key.public_key()) << n;
        EXPECT_EQ(mode_of(p2p), 0600u) << n;
        EXPECT_FALSE(fs::exists(state / "p2p.tmp")) << n;
    }
}

TEST_F(StateDir, P2pKeyWriteFailureIsReported) {
    auto r = load_or_create_p2p_key(state / "missing-folder" / "p2p.key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
}

TEST_F(StateDir, KeysAreWrittenThroughTheirTemporary) {
    // With the temporary's name taken, a key cannot be written, and a damaged
    // file is not truncated in place either.
    ASSERT_TRUE(ensure_logs_dir(state));
    // A folder in the temporary's place blocks the write even for root, which permission bits
    // would not do.
    fs::create_directories(state / "p2p.tmp");
    ASSERT_TRUE(write_file(state / "p2p.key", "short"));
    auto p2p = load_or_create_p2p_key(state / "p2p.key");
    ASSERT_FALSE(p2p);
    EXPECT_EQ(p2p.error().kind, IoErrorKind::IsADirectory);
    EXPECT_EQ(read(state / "p2p.key"), "short");

    fs::create_directories(state / "identity.tmp");
    auto identity = load_or_create_identity(state);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().kind, IoErrorKind::IsADirectory);
    EXPECT_FALSE(fs::exists(state / "identity.key"));
}

TEST_F(StateDir, PathMetadata) {
    // A missing file gives an empty optional; here even the logs folder does not exist yet.
    EXPECT_FALSE(path_metadata(state / "logs" / "engine-head.log").has_value());

    ASSERT_TRUE(ensure_logs_dir(state));
    const fs::path head = logs_dir(state) / "engine-head.log";
    const fs::path worker = logs_dir(state) / "engine-worker.log";
    ASSERT_TRUE(write_file(head, "h"));
    ASSERT_TRUE(write_file(worker, "w"));
    const auto now = fs::file_time_type::clock::now();
    // The times are set by hand because two files written one after the other could carry the same
    // timestamp.
    fs::last_write_time(head, now - std::chrono::hours(1));
    fs::last_write_time(worker, now);

    const auto h = path_metadata(head);
    const auto w = path_metadata(worker);
    ASSERT_TRUE(h && w);
    EXPECT_EQ(h->path, head);
    EXPECT_EQ(w->path, worker);
    EXPECT_LT(h->modified, w->modified);
}

TEST_F(StateDir, EnsureLogsDirFailsWhenSomethingIsInTheWay) {
    // A file where the logs folder belongs.
    fs::create_directories(state);
    ASSERT_TRUE(write_file(state / "logs", "not a folder"));
    EXPECT_FALSE(ensure_logs_dir(state));

    // A file where the state folder belongs.
    const fs::path file_state = tmp.path / "state-file";
    ASSERT_TRUE(write_file(file_state, "x"));
    EXPECT_FALSE(ensure_logs_dir(file_state));

    // A file system that takes no new folders, even from root.
    EXPECT_FALSE(ensure_logs_dir("/proc/velnor-state-test"));
}

TEST_F(StateDir, EnsureLogsDirFailsInReadOnlyFolder) {
    const fs::path parent = tmp.path / "ro";
    fs::create_directories(parent);
    ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
    // Root may write despite mode 0555, and the failure expected below would not occur, so the
    // test is skipped for such a user.
    if (::access(parent.c_str(), W_OK) == 0) {
        ::chmod(parent.c_str(), 0755);
        GTEST_SKIP() << "permissions do not bind this user (root)";
    }
    // The result is kept and checked after the mode is restored, because a failing ASSERT returns
    // at once and would leave the folder read-only.
    auto r = ensure_logs_dir(parent / ".velnor");
    ::chmod(parent.c_str(), 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::PermissionDenied);
}

// ---- node.lock ---------------------------------------------------------------------------

TEST(NodeLock, HeldLockIsRefusedWithTheStateFolderNamedAndRetriedWhenRestarted) {
    using namespace std::chrono_literals;
    EXPECT_EQ(node_lock_attempts(false), 1);
    EXPECT_EQ(node_lock_attempts(true), 60);
    velnor::testing::TempDir dir;
    boost::asio::io_context io;
    // Runs one attempt to take the lock to completion. When io.run() returns the coroutine has
    // finished, so fut.get() does not block; it also rethrows an exception from the coroutine.
    auto run = [&](int attempts, velnor::runtime::CancellationToken shutdown) {
        auto fut = boost::asio::co_spawn(io, take_node_lock(dir.path, attempts, 20ms, shutdown),
                                         boost::asio::use_future);
        // After run() has used up its work the context counts as stopped, and without restart()
        // the next run() would return at once and leave get() waiting forever.
        io.restart();
        io.run();
        return fut.get();
    };
    auto first = run(1, {});
    ASSERT_TRUE(first && *first);
    // first still holds the lock, so three tries 20 ms apart fail, although both takers live in
    // the same process.
    auto second = run(3, {});
    ASSERT_FALSE(second);
    EXPECT_EQ(velnor::platform::display(second.error()),
              fmt::format("another node runs from {} (node.lock held); not starting a second one",
                          dir.path.string()));

    // A shutdown while it waits for the lock ends the wait at once, with no
    // lock and no error, however many attempts remain.
    velnor::runtime::CancellationToken stop;
    // Cancelling before the call keeps the test free of timing; 60 tries at 20 ms would otherwise
    // take about 1.2 s.
    stop.cancel();
    auto stopped = run(60, stop);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->has_value());

    (*first)->release();
    // One attempt is enough, so release() has to free the lock before it returns.
    auto third = run(1, {});
    EXPECT_TRUE(third && *third);
}
