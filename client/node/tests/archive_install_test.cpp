// Release archives built with tar and installed into a packaged install's
// versions folder: a good one (modes and times kept, pins checked), entries
// that would leave the staging folder or are not plain files and folders,
// pin faults, and an installer killed part-way, which leaves the running
// version as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "pool/updates/archive_install.hpp"
#include "protocol/crypto.hpp"
#include "test_waits.hpp"

namespace fs = std::filesystem;
namespace pool = velnor::node::pool;
using velnor::testing::ChildOptions;
using velnor::testing::TempDir;

namespace {

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) {
    auto text = velnor::platform::read_file(p);
    return text ? *text : std::string();
}

// tar run in `dir`, -P so that names stay as given.
void tar(const fs::path& dir, const std::vector<std::string>& args) {
    // -f takes the word after it as the archive, so `args` has to begin with the archive's path,
    // absolute because tar runs in `dir`.
    std::vector<std::string> all = {"-czPf"};
    all.insert(all.end(), args.begin(), args.end());
    ChildOptions o;
    o.cwd = dir;
    const auto r = velnor::testing::run_child("/usr/bin/tar", all, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A release folder: the node, two pinned engines and a file nobody pins.
fs::path good_content(const fs::path& dir, const std::string& sums_override = "") {
    const fs::path c = dir / "content";
    write(c / "velnor-node", "#!/bin/sh\necho new\n");
    fs::permissions(c / "velnor-node", fs::perms(0755));
    write(c / "engines" / "llama-server", "server engine");
    write(c / "engines" / "rpc-server", "rpc engine");
    write(c / "docs" / "README", "not pinned");
    // The default sums mix the accepted line forms: two spaces before the name, a star before the
    // name, a CRLF end and a blank line. A plain install therefore checks that these are read.
    const std::string sums =
        sums_override.empty() ? velnor::crypto::sha256_hex("server engine") + "  llama-server\n" +
                                    velnor::crypto::sha256_hex("rpc engine") + " *rpc-server\r\n\n"
                              : sums_override;
    write(c / "engines" / "SHA256SUMS", sums);
    return c;
}

// An install with one version, 0.1.38, whose node prints "old". `dir` comes first because `root`
// and `versions` are built from it in member order.
struct InstallRoot {
    TempDir dir;
    fs::path root = dir.path / "root";
    fs::path versions = root / "versions";
    InstallRoot() {
        write(root / "install.json", R"({"platform":"linux-x86_64"})");
        write(versions / "0.1.38" / "velnor-node", "#!/bin/sh\necho old\n");
        fs::permissions(versions / "0.1.38" / "velnor-node", fs::perms(0755));
    }
    // Names starting with a dot are listed too, so a staging folder left behind shows up when a
    // test compares this list. Sorted, as directory_iterator promises no order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(versions))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST(ArchiveInstall, GoodArchiveBecomesTheVersionFolder) {
    InstallRoot r;
    const fs::path content = good_content(r.dir.path);
    // About six weeks back, so a file that merely got the time of unpacking cannot pass the
    // comparison below.
    fs::last_write_time(content / "docs" / "README",
                        fs::file_time_type::clock::now() - std::chrono::hours(1000));
    tar(content, {(r.dir.path / "a.tar.gz").string(), "."});
    auto installed = pool::install_update_archive(r.root, "0.1.39", r.dir.path / "a.tar.gz");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, r.versions / "0.1.39");
    EXPECT_EQ(read(r.versions / "0.1.39" / "velnor-node"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(read(r.versions / "0.1.39" / "docs" / "README"), "not pinned");
    EXPECT_EQ(fs::status(r.versions / "0.1.39" / "velnor-node").permissions() & fs::perms::all,
              fs::perms(0755));
    // Whole seconds only: the plain tar header stores no fraction, while the source file may have
    // one.
    auto secs = [](const fs::path& p) {
        return std::chrono::floor<std::chrono::seconds>(fs::last_write_time(p).time_since_epoch())
            .count();
    };
    EXPECT_EQ(secs(r.versions / "0.1.39" / "docs" / "README"), secs(content / "docs" / "README"));
    EXPECT_EQ(r.names(), (std::vector<std::string>{"0.1.38", "0.1.39"}));
    EXPECT_TRUE(fs::exists(r.dir.path / "a.tar.gz"));  // the caller deletes it

    // Installed already: the archive is not even opened.
    auto again = pool::install_update_archive(r.root, "0.1.39", r.dir.path / "missing.tar.gz");
    EXPECT_TRUE(again) << again.error();

    // A folder without the node is replaced.
    write(r.versions / "0.1.40" / "leftover", "x");
    auto replaced = pool::install_update_archive(r.root, "0.1.40", r.dir.path / "a.tar.gz");
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_FALSE(fs::exists(r.versions / "0.1.40" / "leftover"));
}

TEST(ArchiveInstall, EntriesThatLeaveTheFolderOrAreNotFilesAreRefused) {
    InstallRoot r;
    const fs::path content = good_content(r.dir.path);
    write(content / "extra.txt", "extra");
    fs::create_symlink("/etc/passwd", content / "link");
    // tar stores the second name it meets for a file as a link entry. Here "." brings in
    // ./extra.txt first, so the later "hard" becomes the link.
    fs::create_hard_link(content / "extra.txt", content / "hard");
    ASSERT_EQ(::mkfifo((content / "fifo").c_str(), 0644), 0);
    // Making a device node usually needs root; without that right the device case is left out and
    // the others still run.
    const bool have_device = ::mknod((content / "dev").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;

    struct Case {
        std::string name;
        std::vector<std::string> entries;  // tar arguments after the archive
        std::string error;
    };
    // The transform matches the bare name only: ./extra.txt, met under ".", keeps its name, and
    // the extra.txt named after it gets the bad one. In engines/../../x the first ".." goes back
    // to the staging folder and the second leaves it, so a look at the start of the name alone
    // would miss it.
    std::vector<Case> cases = {
        {"traversal",
         {"--transform=s,^extra.txt$,../evil.txt,", ".", "extra.txt"},
         "unsafe path in archive: ../evil.txt"},
        {"inner traversal",
         {"--transform=s,^extra.txt$,engines/../../x,", ".", "extra.txt"},
         "unsafe path in archive: engines/../../x"},
        {"drive",
         {"--transform=s,^extra.txt$,C:/Windows/x,", ".", "extra.txt"},
         "unsafe path in archive: C:/Windows/x"},
        {"share",
         {"--transform=s,^extra.txt$,//server/share/x,", ".", "extra.txt"},
         "unsafe path in archive: //server/share/x"},
        {"symlink", {".", "link"}, "refused path in archive: link"},
        {"hard link", {".", "hard"}, "refused path in archive: hard"},
        {"fifo", {".", "fifo"}, "refused path in archive: fifo"},
    };
    if (have_device)
        cases.push_back({"device", {".", "dev"}, "refused path in archive: dev"});
    // The cases share one install and one version number, which works only because a refusal
    // leaves nothing behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = r.dir.path / (c.name + ".tar.gz");
        // The refused entry comes after the good ones (tar takes "." first
        // and then the named entry again).
        std::vector<std::string> args = {archive.string()};
        args.insert(args.end(), c.entries.begin(), c.entries.end());
        // "." already holds link, hard, fifo and dev: leave them out of it.
        args.insert(args.begin() + 1, {"--exclude=./link", "--exclude=./hard", "--exclude=./fifo",
                                       "--exclude=./dev"});
        tar(content, args);
        auto installed = pool::install_update_archive(r.root, "0.1.39", archive);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(r.names(), (std::vector<std::string>{"0.1.38"}));
        EXPECT_FALSE(fs::exists(r.root / "evil.txt"));
        EXPECT_FALSE(fs::exists(r.versions / "evil.txt"));
    }
}

TEST(ArchiveInstall, RootedNamesLandInsideTheFolder) {
    InstallRoot r;
    const fs::path content = good_content(r.dir.path);
    write(content / "top.txt", "top");
    // The rename puts a slash in front, which -P keeps. With ./top.txt excluded, the rooted entry
    // is the only source of the file, so finding it in the version folder shows that the entry was
    // neither skipped nor written to the real root.
    tar(content, {(r.dir.path / "a.tar.gz").string(), "--transform=s,^top.txt$,/top.txt,",
                  "--exclude=./top.txt", ".", "top.txt"});
    auto installed = pool::install_update_archive(r.root, "0.1.39", r.dir.path / "a.tar.gz");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read(r.versions / "0.1.39" / "top.txt"), "top");
}

TEST(ArchiveInstall, PinsAndTheNodeAreChecked) {
    const std::string server = velnor::crypto::sha256_hex("server engine");
    std::string upper = server;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        std::string sums;   // "" with drop_sums: no SHA256SUMS at all
        std::string error;  // "" for success
        bool drop_node = false;
        bool drop_sums = false;
    };
    // One pin is enough: the upper-case case succeeds although rpc-server is not listed, and shows
    // that the case of the hex digits does not matter. The short pin has the first 63 of 64
    // digits, so a matching beginning does not count.
    const std::vector<Case> cases = {
        {"upper-case pin", upper + " *llama-server\n", ""},
        {"mismatch", std::string(64, '0') + "  llama-server\n",
         "llama-server does not match its pin"},
        {"short pin", server.substr(0, 63) + "  llama-server\n",
         "llama-server does not match its pin"},
        {"blank only", "\n  \n\t\n", "SHA256SUMS pins nothing"},
        {"one word", "justoneword\n", "bad SHA256SUMS line"},
        {"subfolder", server + "  sub/llama-server\n", "bad name in SHA256SUMS: sub/llama-server"},
        // Split at the very first white space: an empty pin.
        {"leading space", " llama-server\n", "llama-server does not match its pin"},
        {"missing pinned", server + "  gone-server\n",
         "gone-server: No such file or directory (os error 2)"},
        {"no node", "", "archive has no velnor-node", true},
        {"no sums", "", "archive has no engines/SHA256SUMS", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh install for each case: the first one succeeds, and with 0.1.39 in place the
        // later calls would return early without looking at their archives.
        InstallRoot r;
        // Empty sums leave good_content's own valid pins in place, so in the "no node" case the
        // missing node is the one thing wrong.
        const fs::path content = good_content(r.dir.path, c.sums.empty() ? "" : c.sums);
        if (c.drop_node) {
            // Moved, not deleted: a node deeper in the archive does not count.
            fs::create_directories(content / "bin");
            fs::rename(content / "velnor-node", content / "bin" / "velnor-node");
        }
        if (c.drop_sums)
            fs::remove(content / "engines" / "SHA256SUMS");
        tar(content, {(r.dir.path / "a.tar.gz").string(), "."});
        auto installed = pool::install_update_archive(r.root, "0.1.39", r.dir.path / "a.tar.gz");
        if (c.error.empty()) {
            EXPECT_TRUE(installed) << installed.error();
            continue;
        }
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(r.names(), (std::vector<std::string>{"0.1.38"}));
    }
}

TEST(ArchiveInstall, VersionsThatCannotNameAFolderAreRefused) {
    InstallRoot r;
    // As folder names, "0.1.39+../../x" would climb out of versions/, "0.1.39+a/b" would nest, and
    // "" would be versions/ itself. The archive path names no file, so getting "bad version" shows
    // that the version is checked before the archive is opened.
    for (const std::string version : {"0.1", "0.1.39+../../x", "0.1.39+a/b", ".0.1.39", ""}) {
        auto installed = pool::install_update_archive(r.root, version, r.dir.path / "none");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "bad version " + version);
    }
    EXPECT_EQ(r.names(), (std::vector<std::string>{"0.1.38"}));
}

// The installer is killed while it unpacks (the archive comes through a
// FIFO that the test holds open half-way): the running version stays
// runnable, no version folder of the new one appears, and the next attempt
// clears the leftover staging folder and succeeds.
TEST(ArchiveInstall, KilledPartWayLeavesTheOldVersionRunnable) {
    InstallRoot r;
    const fs::path content = good_content(r.dir.path);
    // Big enough that the reader is still waiting for more when it has
    // written its first files.
    std::string filler(4 << 20, '\0');
    // Varied bytes keep gzip from squeezing the filler as it would the zeros, so the filler makes
    // up nearly all of the archive and the halfway point falls inside it.
    for (std::size_t i = 0; i < filler.size(); ++i)
        filler[i] = static_cast<char>((i * 2654435761u) >> 13);
    write(content / "zz-filler.bin", filler);
    // Sorted, the entries run docs, engines, velnor-node, zz-filler.bin, which puts the filler
    // last.
    tar(content, {(r.dir.path / "a.tar.gz").string(), "--sort=name", "."});
    const std::string archive = read(r.dir.path / "a.tar.gz");

    const fs::path fifo = r.dir.path / "download.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    velnor::testing::Child installer(velnor::testing::bin_dir() / "archive_install_tool",
                                     {r.root.string(), "0.1.39", fifo.string()});
    // Opening a FIFO for writing blocks until someone opens it for reading, so past this line the
    // installer has reached its archive.
    const int feed = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    // Half of the archive: the engines and the node are in, the filler is not.
    const std::size_t half = archive.size() / 2;
    // Blocks while the pipe is full: when it returns, the installer has taken in all but what the
    // pipe still holds. `feed` stays open, so the installer then waits for more and sees no end of
    // file.
    ASSERT_EQ(::write(feed, archive.data(), half), static_cast<ssize_t>(half));
    const fs::path stage = r.versions / ".stage-0.1.39";
    ASSERT_TRUE(
        velnor::testing::wait_until([&] { return fs::exists(stage / "engines" / "SHA256SUMS"); }));
    ::kill(installer.pid(), SIGKILL);
    // Reaped before `feed` is closed: an earlier end of file could let the installer fail by
    // itself. The SIGKILL check proves that it was still running when the signal came.
    const auto ended = installer.wait();
    EXPECT_EQ(ended.term_signal, SIGKILL);
    ::close(feed);

    EXPECT_FALSE(fs::exists(r.versions / "0.1.39"));
    const auto old = velnor::testing::run_child(r.versions / "0.1.38" / "velnor-node", {});
    EXPECT_EQ(old.out, "old\n");

    // Nothing is cleaned up in between: the same version means the same staging folder, and this
    // call has to cope with the half-filled one.
    auto installed = pool::install_update_archive(r.root, "0.1.39", r.dir.path / "a.tar.gz");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_EQ(r.names(), (std::vector<std::string>{"0.1.38", "0.1.39"}));
}
