/*
 * Runs the file and text helpers around the engines against real files in temporary folders: log
 * rotation, the key file, the tensor cache, the cleaning of log text, and process names and pid
 * texts. No engine is started. Each test makes its own TempDir where it needs files, so tests do
 * not depend on each other. Within a test the order of steps counts, because later expectations
 * build on files and captured log lines that earlier steps left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_test_support.hpp"
#include "pool/engine/files.hpp"
#include "pool/engine/log_text.hpp"
#include "pool/engine/process.hpp"
#include "pool/seed/tensor_hash.hpp"

namespace fs = std::filesystem;
using namespace velnor::node::pool::engine;
using velnor::testing::LogCapture;
using velnor::testing::read_text;
using velnor::testing::TempDir;
using velnor::testing::write_text;

TEST(EngineLog, RotatedOnlyAboveTheLimit) {
    TempDir dir;
    const fs::path log = dir.path / "engine-worker.log";
    const fs::path old = dir.path / "engine-worker.log.1";
    write_text(old, "older rotation");

    // resize_file needs an existing file, so an empty one is made first; growing it then gives an
    // exact size without writing 20 MiB of text.
    std::ofstream(log).close();
    fs::resize_file(log, kEngineLogLimit);  // exactly 20,971,520 bytes
    rotate_engine_log(log, kEngineLogLimit);
    EXPECT_EQ(fs::file_size(log), 20'971'520u);
    EXPECT_EQ(read_text(old), "older rotation");

    // One byte over the limit is the smallest size that rotates. The big log takes the place of
    // the older rotation, and no fresh log is made in its stead.
    fs::resize_file(log, kEngineLogLimit + 1);
    rotate_engine_log(log, kEngineLogLimit);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(fs::file_size(old), 20'971'521u);

    rotate_engine_log(dir.path / "missing.log", kEngineLogLimit);  // nothing to do
    EXPECT_EQ(pid_file_for(dir.path / "engine-head.log"), dir.path / "engine-head.pid");
    EXPECT_EQ(rotated_log_for(dir.path / "engine-head.log"), dir.path / "engine-head.log.1");
}

TEST(HeadKeyFile, OwnerOnlyAndReplaced) {
    TempDir dir;
    const fs::path key = dir.path / "head.key";
    // The old text is longer than the new line, so a write that did not cut the file would leave a
    // tail behind.
    write_text(key, "an older, longer key that must not survive\n");
    // Read access for group and others is given on purpose: the key file must end up owner-only
    // even when it already existed with wider rights.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    ASSERT_TRUE(write_line_file(key, "0123abcd"));
    EXPECT_EQ(read_text(key), "0123abcd\n");
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The parent folder is not made for the caller; the system's own error comes back as a value.
    auto err = write_line_file(dir.path / "no-such-folder" / "head.key", "x");
    ASSERT_FALSE(err);
    EXPECT_EQ(velnor::platform::display(err.error()), "No such file or directory (os error 2)");
}

TEST(TensorCache, KeptToOneModel) {
    TempDir dir;
    const fs::path cache = dir.path / "llama-cache" / "rpc";
    fs::create_directories(cache / "sub");
    // The sizes are chosen for the sum further down: 1000 bytes here and 24 in c.bin make 1024,
    // while the byte in sub must stay out of it.
    write_text(cache / "a.bin", std::string(1000, 'a'));
    write_text(cache / "sub" / "b.bin", "b");
    LogCapture logs;

    // No marker: whatever is there stays, the marker is written.
    EXPECT_EQ(clear_tensor_cache_for_model(cache, "model-a"), 0u);
    EXPECT_TRUE(fs::exists(cache / "a.bin"));
    EXPECT_EQ(read_text(cache / ".model"), "model-a");

    // The same model (a marker with a line end counts the same).
    write_text(cache / ".model", "model-a\n");
    EXPECT_EQ(clear_tensor_cache_for_model(cache, "model-a"), 0u);
    EXPECT_TRUE(fs::exists(cache / "a.bin"));

    // Another model: files go, folders stay.
    write_text(cache / "c.bin", std::string(24, 'c'));
    // 1000 + 24 = 1024: neither the old marker nor the file in sub is counted as freed.
    EXPECT_EQ(clear_tensor_cache_for_model(cache, "model-b"), 1024u);
    EXPECT_FALSE(fs::exists(cache / "a.bin"));
    EXPECT_FALSE(fs::exists(cache / "c.bin"));
    EXPECT_TRUE(fs::exists(cache / "sub" / "b.bin"));
    EXPECT_EQ(read_text(cache / ".model"), "model-b");
    // The log gives the freed size in GiB, so 1024 bytes show as 0.
    EXPECT_EQ(logs.matching({"INFO velnor_node::pool::engine: Cleared another model's tensor cache "
                             "model=model-b freed_gib=0"})
                  .size(),
              1u);

    // Nothing to remove: no log line.
    EXPECT_EQ(clear_tensor_cache_for_model(cache, "model-c"), 0u);
    // The capture still holds the line of the model-b call, so a count of 1 means that the model-c
    // call added none.
    EXPECT_EQ(logs.matching({"Cleared another model's tensor cache"}).size(), 1u);

    // A folder that does not exist yet is made.
    EXPECT_EQ(clear_tensor_cache_for_model(dir.path / "fresh" / "rpc", "m"), 0u);
    EXPECT_EQ(read_text(dir.path / "fresh" / "rpc" / ".model"), "m");
}

// What the engine may load from its cache is a file whose bytes hash to its
// name, of the listed length when the indexes list it; everything else goes.
TEST(TensorCache, OnlyFilesThatMatchTheirNamesStay) {
    using velnor::node::pool::seed::fnv1a64;
    using velnor::node::pool::seed::tensor_hash_name;
    const std::string good(1000, 'g');
    const std::string other(1000, 'o');
    const std::uint64_t good_hash = fnv1a64(good);
    const std::uint64_t other_hash = fnv1a64(other);
    const std::string good_name = tensor_hash_name(good_hash);
    std::string upper_name = good_name;
    // The cast to unsigned char is needed because toupper is undefined for negative values. The
    // case relies on the hash having at least one letter; with digits alone both names would be
    // equal.
    for (char& c : upper_name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Both listed tensors are 1000 bytes long, so swapping their bytes passes the length check and
    // only the hash can tell them apart.
    const CachedTensorLengths lengths{{good_hash, good.size()}, {other_hash, other.size()}};
    // What the head sent once and the engine saved: no index lists it.
    const std::string sent(700, 's');
    const std::string sent_name = tensor_hash_name(fnv1a64(sent));

    struct Case {
        std::string name;
        std::string file;
        std::string bytes;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"the listed bytes", good_name, good, true},
        {"the marker", ".model", "m", true},
        {"cut short", good_name, good.substr(0, 600), false},
        {"one byte more", good_name, good + "g", false},
        {"empty", good_name, "", false},
        {"other bytes of the listed length", good_name, other, false},
        {"the bytes of another listed tensor", tensor_hash_name(other_hash), good, false},
        {"an unlisted tensor's bytes", sent_name, sent, true},
        {"an unlisted tensor cut short", sent_name, sent.substr(0, 400), false},
        {"an unlisted tensor with one byte more", sent_name, sent + "s", false},
        {"another unlisted tensor's bytes", sent_name, "x", false},
        {"an empty file named by the hash of no bytes", tensor_hash_name(fnv1a64("")), "", false},
        {"a temporary file", good_name + ".part", good, false},
        {"the hash in upper case", upper_name, good, false},
        {"a stray name", "notes.txt", "notes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case leaves exactly one file to judge, so the removed count can
        // only be 0 or 1.
        TempDir dir;
        const fs::path cache = dir.path / "rpc";
        fs::create_directories(cache / "sub");
        write_text(cache / c.file, c.bytes);
        write_text(cache / "sub" / "kept.bin", "folders are left alone");
        auto checked = check_tensor_cache(cache, lengths);
        ASSERT_TRUE(checked) << velnor::platform::display(checked.error());
        EXPECT_EQ(fs::exists(cache / c.file), c.kept);
        // The result holds the number of files removed and their bytes: "cut short" gives 1 and
        // 600, "empty" gives 1 and 0, and a kept file gives 0 and 0.
        EXPECT_EQ(*checked, (CacheCheck{c.kept ? 0u : 1u, c.kept ? 0u : c.bytes.size()}));
        if (c.kept) {
            EXPECT_EQ(read_text(cache / c.file), c.bytes);
        }
        EXPECT_TRUE(fs::exists(cache / "sub" / "kept.bin"));
    }

    TempDir dir;
    // A folder that is not there counts as an empty cache, not as an error.
    auto missing = check_tensor_cache(dir.path / "none", lengths);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, CacheCheck{});

    // A raised stop ends the check before a byte is hashed; only the lengths
    // were looked at.
    write_text(dir.path / good_name, good);
    write_text(dir.path / sent_name, sent);
    const std::atomic<bool> stop{true};
    // Both files have acceptable lengths, so the length pass removes neither, and the stop then
    // shows as an Interrupted error rather than a partial count.
    auto stopped = check_tensor_cache(dir.path, lengths, &stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, velnor::platform::IoErrorKind::Interrupted);
    EXPECT_TRUE(fs::exists(dir.path / good_name));
    EXPECT_TRUE(fs::exists(dir.path / sent_name));
}

TEST(StripAnsi, EscapesMaskAndLength) {
    const std::string home = "/home/ada";
    const struct {
        std::string in;
        std::optional<std::string> mask;
        std::string out;
    } cases[] = {
        {"\x1b[31merror\x1b[0m", std::nullopt, "error"},
        {"\x1b[1;31mload failed\x1b[0m: /home/ada/.velnor/models/x.gguf", home,
         "load failed: ~/.velnor/models/x.gguf"},
        {"a/home/ada/home/adab", home, "a~~b"},
        {"path /x", std::string("/"), "path /x"},  // a one-byte mask is ignored
        {"text\x1b[12", std::nullopt, "text"},     // ESC without a letter drops the rest
        {std::string(500, 'x'), std::nullopt, std::string(200, 'x')},
    };
    for (const auto& c : cases) {
        // The mask is replaced wherever it occurs, without regard to path borders: in "/home/adab"
        // the first nine bytes become "~" and the "b" stays.
        EXPECT_EQ(strip_ansi(c.in, c.mask), c.out) << c.in;
    }
    // 200 characters, not bytes.
    std::string wide;
    for (int i = 0; i < 250; ++i) {
        wide += "\xC3\xA9";  // é
    }
    const std::string cut = strip_ansi(wide, std::nullopt);
    // Each character takes two bytes, so 200 of the 250 characters make 400 bytes; a limit counted
    // in bytes would give 200.
    EXPECT_EQ(cut.size(), 400u);
}

TEST(LeftoverEngines, NamesAndPidTexts) {
    for (const char* name : {"llama-server", "LLAMA-SERVER.EXE", "ggml-rpc-server", "rpc-server",
                             "Ggml-Rpc-Server.exe"}) {
        EXPECT_TRUE(is_engine_process_name(name)) << name;
    }
    // Near misses: the whole name has to match, so neither a longer prefix as in grpc-server nor a
    // suffix as in rpc-server2 is enough.
    for (const char* name :
         {"grpc-server", "vim", "llama-server-old", "sleep", "", "rpc-server2"}) {
        EXPECT_FALSE(is_engine_process_name(name)) << name;
    }
    EXPECT_EQ(parse_pid_text(" 4242\n"), 4242u);
    EXPECT_EQ(parse_pid_text("+7"), 7u);
    // The largest 32-bit value still parses and the next one is refused instead of wrapping to 0.
    // Outer white space and a plus sign are accepted, a second number is not.
    EXPECT_EQ(parse_pid_text("4294967295"), 4294967295u);
    EXPECT_EQ(parse_pid_text("4294967296"), std::nullopt);
    EXPECT_EQ(parse_pid_text("-1"), std::nullopt);
    EXPECT_EQ(parse_pid_text("12 34"), std::nullopt);
    EXPECT_EQ(parse_pid_text("abc"), std::nullopt);
}
