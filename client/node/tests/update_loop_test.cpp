// One update check of a packaged install against a loopback mirror (the
// test file server), with a hub session that grants the turn: a newer
// release is downloaded, checked, unpacked, named in `current`, old
// versions pruned and a restart asked for; a wrong digest or size, a
// refused signature, a release that is not newer or has no build for this
// platform leave the install as it was. The loop itself: an early check on
// request, shutdown during the first wait.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "child_process.hpp"
#include "context_test_support.hpp"
#include "file_server_client.hpp"
#include "fixtures/test_release_key.hpp"
#include "models_test_support.hpp"
#include "pool/updates/update_loop.hpp"
#include "pool/updates/updates.hpp"
#include "protocol/crypto.hpp"
#include "protocol/manifest.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "update_test_support.hpp"

namespace fs = std::filesystem;
namespace pool = velnor::node::pool;
using namespace std::chrono_literals;
using velnor::node::pool::models::testing::run_async;
using velnor::protocol::ToHub;
using velnor::testing::TempDir;

namespace {

using velnor::testing::names;
using velnor::testing::read;
using velnor::testing::write;

// The private half of the pair whose public key settings_for passes as release_key. The two
// constants have to change together, or no manifest published here would verify.
velnor::crypto::Ed25519Seed test_seed() {
    velnor::crypto::Ed25519Seed seed{};
    EXPECT_TRUE(velnor::crypto::hex_decode_exact(velnor::testing::kTestReleaseSeedHex, seed));
    return seed;
}

// A release archive of version 0.1.39: the node and one pinned engine.
std::string release_archive(const fs::path& work) {
    const fs::path c = work / "content";
    write(c / "velnor-node", "#!/bin/sh\necho 0.1.39\n");
    write(c / "engines" / "llama-server", "engine");
    // The digest is taken over the same text as the file above, in the form sha256sum writes:
    // digest, two spaces, name. Change the engine's text in both places.
    write(c / "engines" / "SHA256SUMS", velnor::crypto::sha256_hex("engine") + "  llama-server\n");
    velnor::testing::ChildOptions o;
    o.cwd = c;
    // tar runs inside content and packs the dot, so velnor-node sits at the archive's top level
    // with no folder around it. The output goes to the parent folder, which keeps tar from packing
    // its own archive.
    const auto r =
        velnor::testing::run_child("/usr/bin/tar", {"-czf", (work / "a.tar.gz").string(), "."}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read(work / "a.tar.gz");
}

// Members are initialised in the order they are declared, and later ones depend on earlier ones:
// the server needs the folder, which the comma expression creates first, and prefix needs the
// server's address. Destruction runs backwards, so the server goes before dir.
struct Mirror {
    TempDir dir;
    fs::path served = dir.path / "served";
    velnor::testing::FileServer server{(fs::create_directories(dir.path / "served"), served)};
    std::string prefix = server.url("/downloads/");
    std::string archive = release_archive(dir.path);

    // Publishes a manifest (signed with the test key unless `sign` says
    // otherwise) naming the archive for `platform`.
    void publish(const std::string& version, const std::string& platform,
                 std::optional<std::string> digest = std::nullopt,
                 std::optional<std::uint64_t> bytes = std::nullopt, bool sign = true) {
        write(served / "downloads" / "node" / "velnor-node-0.1.39-p.tar.gz", archive);
        velnor::protocol::Manifest m;
        m.version = version;
        // Digest and size describe the archive truthfully unless a test overrides one, so that a
        // refusal has a single cause.
        m.artifacts[platform] = velnor::protocol::Artifact{
            .url = prefix + "node/velnor-node-0.1.39-p.tar.gz",
            .sha256 = digest.value_or(velnor::crypto::sha256_hex(archive)),
            .bytes = bytes.value_or(archive.size()),
        };
        // The signature covers these exact bytes, so the same string is both written out and
        // signed.
        const std::string json = velnor::protocol::manifest_to_json(m);
        write(served / "downloads" / "node" / "manifest.json", json);
        std::string sig = velnor::protocol::release_sign_hex(test_seed(), json);
        // Swapping the first digit for another hex digit keeps the signature well formed, so it
        // fails at verification and not at parsing.
        if (!sign)
            sig[0] = sig[0] == '0' ? '1' : '0';
        write(served / "downloads" / "node" / "manifest.json.sig", sig + "\n");
    }
};

struct Installed {
    TempDir dir;
    pool::Install install{dir.path / "root", "linux-x86_64"};
    fs::path versions = install.root / "versions";
    // 0.1.38 is the running version; 0.1.37 is there so that pruning has something to remove and a
    // refusal something to leave.
    Installed() {
        write(install.root / "install.json", R"({"platform":"linux-x86_64"})");
        write(versions / "0.1.38" / "velnor-node", "old");
        write(versions / "0.1.37" / "velnor-node", "older");
        write(install.root / "current", "0.1.38\n");
    }
};

// A joined hub session that grants every lease it is asked for, and
// records the update_check reports.
struct GrantingHub {
    std::shared_ptr<std::vector<ToHub>> seen = std::make_shared<std::vector<ToHub>>();
    std::optional<velnor::runtime::TaskHandle> task;

    void join(const std::shared_ptr<pool::PoolContext>& ctx,
              const boost::asio::any_io_executor& ex) {
        auto [tx, rx] = velnor::runtime::make_channel<ToHub>();
        pool::set_hub_sender(ctx->updates, tx);
        // What the coroutine needs is passed as parameters, which are kept in its frame. Captures
        // would live in the lambda object, a temporary that is gone once this statement ends,
        // while the task still runs.
        task = velnor::runtime::spawn_task(
            ex,
            [](velnor::runtime::ChannelReceiver<ToHub> rx, std::shared_ptr<pool::PoolContext> ctx,
               std::shared_ptr<std::vector<ToHub>> seen) -> boost::asio::awaitable<void> {
                // Runs until the channel closes, when the last sender is gone. join() drops its
                // own tx on return, which leaves the one held by updates; the tests clear that
                // before they join the task.
                for (;;) {
                    auto message = co_await rx.recv();
                    if (!message)
                        co_return;
                    // The kind is looked at before the message is moved into seen. Each lease
                    // request is granted at once, so a check that asks for its turn gets it.
                    if (std::holds_alternative<ToHub::UpdateLease>(message->value))
                        pool::publish_update_lease(ctx->updates, true);
                    seen->push_back(std::move(*message));
                }
            }(std::move(rx), ctx, seen),
            "granting hub");
    }
};

pool::UpdateLoopSettings settings_for(const Mirror& mirror) {
    pool::UpdateLoopSettings s;
    s.source = {.mirror_prefix = mirror.prefix,
                .release_key = std::string(velnor::testing::kTestReleaseKeyHex)};
    s.running_version = "0.1.38+a9988f8";
    // The folder is named by the bare numbers while the running version carries a build suffix.
    // Installed creates the folder under this name, and pruning has to spare it.
    s.running_folder = "0.1.38";
    s.turn.pause = [] { return std::chrono::milliseconds(5); };
    s.turn.drain_step = 5ms;
    return s;
}

using CheckResult = velnor::Result<pool::CheckEnd, std::string>;

CheckResult one_check(velnor::testing::ContextFixture& f, const Installed& installed,
                      const pool::UpdateLoopSettings& settings, bool join = true) {
    return run_async([&]() -> boost::asio::awaitable<CheckResult> {
        GrantingHub hub;
        if (join)
            hub.join(f.ctx, co_await boost::asio::this_coro::executor);
        // Named first: g++ 12 destroys an aggregate built in the awaiting
        // statement twice.
        const pool::UpdaterNode node{pool::turn_node(f.ctx), f.ctx->shutdown};
        auto r = co_await pool::check_for_update(installed.install, node, settings);
        // This has to come before the join: while updates holds a sender, the hub task waits in
        // recv() and the join would not return.
        pool::clear_hub_sender(f.ctx->updates);
        if (hub.task)
            co_await hub.task->join();
        co_return r;
    }());
}

}  // namespace

TEST(UpdateCheck, NewerReleaseIsInstalledAfterTheTurn) {
    Mirror mirror;
    mirror.publish("0.1.39", "linux-x86_64");
    Installed installed;
    velnor::testing::ContextFixture f;
    const auto r = one_check(f, installed, settings_for(mirror));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, pool::CheckEnd::restart);
    EXPECT_EQ(read(installed.install.root / "current"), "0.1.39\n");
    // The running folder and the new one; the download is gone.
    EXPECT_EQ(names(installed.versions), (std::vector<std::string>{"0.1.38", "0.1.39"}));
    EXPECT_EQ(read(installed.versions / "0.1.39" / "velnor-node"), "#!/bin/sh\necho 0.1.39\n");
    const auto status = f.ctx->updates.status.get();
    EXPECT_EQ(status.state, "restarting");
    EXPECT_EQ(status.latest, "0.1.39");
    // The lease is kept in the context's folder, not in the install, and is still there when the
    // check ends. The closing brace in the pattern requires version to be the last field of its
    // JSON object.
    EXPECT_NE(read(f.dir.path / "update-lease.json").find("\"version\":\"0.1.39\"}"),
              std::string::npos);
}

TEST(UpdateCheck, RefusalsLeaveTheInstallAsItWas) {
    struct Case {
        std::string name;
        std::function<void(Mirror&)> publish;
        std::string error;  // "" : no error, state up_to_date
        std::vector<std::string> left;
    };
    // 0.1.37 is still in the list: pruning belongs to a successful install, so a refused or
    // needless check must not remove old versions either.
    const std::vector<std::string> untouched = {"0.1.37", "0.1.38"};
    const std::vector<Case> cases = {
        {"bad digest", [](Mirror& m) { m.publish("0.1.39", "linux-x86_64", std::string(64, 'a')); },
         "download does not match the signed manifest", untouched},
        {"short body",
         [](Mirror& m) { m.publish("0.1.39", "linux-x86_64", std::nullopt, m.archive.size() + 1); },
         "download does not match the signed manifest", untouched},
        {"long body",
         [](Mirror& m) { m.publish("0.1.39", "linux-x86_64", std::nullopt, m.archive.size() - 1); },
         "download is larger than the manifest says",
         // The partial file stays for the next download to overwrite.
         {".download-0.1.39.tar.gz", "0.1.37", "0.1.38"}},
        {"bad signature",
         [](Mirror& m) { m.publish("0.1.39", "linux-x86_64", std::nullopt, std::nullopt, false); },
         "manifest signature does not verify", untouched},
        {"upper-case digest",
         [](Mirror& m) {
             std::string up = velnor::crypto::sha256_hex(m.archive);
             for (char& c : up)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             m.publish("0.1.39", "linux-x86_64", up);
         },
         "artifact linux-x86_64 has a malformed sha256", untouched},
        {"same release", [](Mirror& m) { m.publish("0.1.38", "linux-x86_64"); }, "", untouched},
        {"other platform", [](Mirror& m) { m.publish("0.1.39", "windows-x86_64"); }, "", untouched},
        {"no manifest", [](Mirror&) {}, "", untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Mirror, install and context are built afresh for each case, so a partial file left by
        // one does not show up in the next. The last case relies on a mirror with nothing
        // published.
        Mirror mirror;
        c.publish(mirror);
        Installed installed;
        velnor::testing::ContextFixture f;
        const auto r = one_check(f, installed, settings_for(mirror));
        // Tested first because this case's error field is empty, which would otherwise lead to the
        // up_to_date branch. Its message holds the server's address, known only at run time, so it
        // cannot stand in the table.
        if (c.name == "no manifest") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), mirror.prefix + "node/manifest.json: HTTP 404 Not Found");
        } else if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, pool::CheckEnd::done);
            EXPECT_EQ(f.ctx->updates.status.get().state, "up_to_date");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(names(installed.versions), c.left);
        EXPECT_EQ(read(installed.install.root / "current"), "0.1.38\n");
    }
}

TEST(UpdateLoop, AskedForACheckItChecksAtOnceAndRestarts) {
    Mirror mirror;
    mirror.publish("0.1.39", "linux-x86_64");
    Installed installed;
    velnor::testing::ContextFixture f;
    auto settings = settings_for(mirror);
    settings.first_wait = std::chrono::hours(1);
    run_async([&]() -> boost::asio::awaitable<void> {
        GrantingHub hub;
        hub.join(f.ctx, co_await boost::asio::this_coro::executor);
        // Notified before the loop runs, so the request has to be kept until the loop waits for
        // it. With a first wait of an hour, nothing else would start the check in time.
        f.ctx->updates.update_now.notify();
        pool::UpdaterNode node{pool::turn_node(f.ctx), f.ctx->shutdown};
        co_await pool::node_update_loop(installed.install, std::move(node), settings);
        pool::clear_hub_sender(f.ctx->updates);
        // Joining first makes sure the hub task has put all it received in seen before the list is
        // read.
        co_await hub.task->join();
        // Every step reached the hub, in order.
        std::vector<std::string> states;
        for (const ToHub& m : *hub.seen)
            if (auto* check = std::get_if<ToHub::UpdateCheck>(&m.value))
                states.push_back(check->state);
        EXPECT_EQ(states, (std::vector<std::string>{"checking", "downloading", "waiting_for_turn",
                                                    "restarting"}));
    }());
    // The test does not cancel this token: the loop does so itself, as its way of asking for the
    // restart.
    EXPECT_TRUE(f.ctx->shutdown.is_cancelled());
    EXPECT_EQ(read(installed.install.root / "current"), "0.1.39\n");
    EXPECT_TRUE(f.ctx->updates.status.get().enabled);
}

TEST(UpdateLoop, ShutdownDuringTheFirstWaitMakesNoRequest) {
    Mirror mirror;
    Installed installed;
    velnor::testing::ContextFixture f;
    auto settings = settings_for(mirror);
    settings.first_wait = std::chrono::hours(1);
    f.ctx->shutdown.cancel();
    pool::UpdaterNode node{pool::turn_node(f.ctx), f.ctx->shutdown};
    run_async(pool::node_update_loop(installed.install, std::move(node), settings));
    EXPECT_TRUE(mirror.server.requests().empty());
    // The mode is set although no check was made, so the loop has to record the install before the
    // first wait can end it.
    EXPECT_EQ(f.ctx->updates.status.get().mode, "headless");
}
