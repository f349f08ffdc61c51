/*
 * Checks the state a pool node shares among its parts: whether it lends, how much it may lend,
 * which wallet it earns into and where its hub messages go. The tests push settings, power and
 * memory readings into a fixture's context and read back the derived pause reason and budgets.
 * Wallet tests follow one change through the file, the value in memory and the notification, while
 * hub tests swap the sender under the same updates object. Checking a notification consumes it, so
 * the order of those checks matters.
 */
#include "pool/node/context.hpp"

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/unix_time.hpp"
#include "context_test_support.hpp"
#include "engine_test_support.hpp"
#include "pool/node/lending_state.hpp"
#include "pool/node/wallet.hpp"
#include "runtime/channel.hpp"
#include "runtime/race.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velnor::node::pool;
using velnor::testing::ContextFixture;
using velnor::testing::kGiB;
using velnor::testing::LogCapture;
using velnor::testing::notified_within;
using velnor::testing::read_text;
using velnor::testing::run_async;
using velnor::testing::write_text;

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// This is the stored form, in lower case. The wallet tests compare against it whatever spelling
// they pass in.
const std::string kWallet = "lvw_" + kHex64;

// A true result uses up the permit, so a test calls this once to clear an expected notification
// before it checks for the next. A false result takes the full 100 ms.
bool has_permit(const velnor::runtime::Notify& n) {
    return run_async(notified_within(n, 100ms));
}

// ---- Pause reason and budgets -----------------------------------------------------

struct PauseCase {
    // The first three fields are settings and the next three are readings of the machine. A reason
    // of nullopt means not paused, which is not the same as lending.
    bool lending, pause_on_battery, pause_on_low_power;
    bool memory_pressure, on_battery, low_power;
    std::optional<std::string_view> reason;
};

TEST(PauseReason, FollowsTheOrderOfTheRules) {
    // When several causes hold, memory pressure wins over battery and battery over low power. A
    // cause whose switch is off is passed over, not treated as the end of the search: with battery
    // and low power both present but only pause_on_low_power set, the reason is low_power.
    const PauseCase cases[] = {
        // Lending off: nothing pauses a node that does not lend.
        {false, true, true, true, true, true, std::nullopt},
        {true, true, true, false, false, false, std::nullopt},
        {true, true, false, true, true, false, "memory_pressure"},
        {true, true, true, true, true, true, "memory_pressure"},
        {true, true, false, false, true, false, "on_battery"},
        {true, true, true, false, true, true, "on_battery"},
        {true, false, true, false, true, true, "low_power"},
        {true, false, false, false, true, true, std::nullopt},
        {true, true, false, false, false, true, std::nullopt},
        {true, false, true, false, false, true, "low_power"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "lending=" << c.lending << " pob=" << c.pause_on_battery
                     << " polp=" << c.pause_on_low_power << " mem=" << c.memory_pressure
                     << " battery=" << c.on_battery << " low=" << c.low_power);
        Settings s = velnor::testing::lending_settings();
        s.lending = c.lending;
        s.pause_on_battery = c.pause_on_battery;
        s.pause_on_low_power = c.pause_on_low_power;
        // The rule is checked first on plain values, then below through a context, so a failure in
        // the second part alone points at the way readings reach it.
        EXPECT_EQ(pause_reason_for(s, c.memory_pressure, PowerState{c.on_battery, c.low_power}),
                  c.reason);

        // The same through the channels of a running node.
        ContextFixture f(s);
        f.set_memory_pressure(c.memory_pressure);
        f.set_power(c.on_battery, c.low_power);
        EXPECT_EQ(pause_reason(*f.ctx), c.reason);
        // With lending off there is no reason and still no lending, so a caller cannot take a
        // missing reason to mean that the node is active.
        EXPECT_EQ(lending_active(*f.ctx), c.lending && !c.reason);
    }
}

TEST(Budgets, FollowLendingAndPause) {
    // 8 GiB CUDA at a half: 4 GiB less the 512 MiB the card keeps.
    ContextFixture f;
    // In bytes: 4,294,967,296 - 536,870,912 = 3,758,096,384. Nothing pauses the node yet, so both
    // budgets agree.
    EXPECT_EQ(lending_budget_bytes(*f.ctx), 3'758'096'384u);
    EXPECT_EQ(effective_budget_bytes(*f.ctx), 3'758'096'384u);
    // Half of the 32 GiB free at start, less 512 MiB.
    EXPECT_EQ(ram_budget_bytes(*f.ctx), 16 * kGiB - (512ull << 20));

    // Running on battery leaves the lending budget as it was and takes the effective one to 0. The
    // first tells what the node could lend, the second what it may lend now.
    f.set_power(true, false);
    EXPECT_EQ(lending_budget_bytes(*f.ctx), 3'758'096'384u);
    EXPECT_EQ(effective_budget_bytes(*f.ctx), 0u);
    EXPECT_EQ(ram_budget_bytes(*f.ctx), 0u);

    // Mains power comes back first, so the zeros below are due to the lending setting alone.
    f.set_power(false, false);
    Settings off = velnor::testing::lending_settings();
    off.lending = false;
    f.set_settings(off);
    EXPECT_FALSE(lending_active(*f.ctx));
    EXPECT_EQ(lending_budget_bytes(*f.ctx), 3'758'096'384u);
    EXPECT_EQ(effective_budget_bytes(*f.ctx), 0u);
    EXPECT_EQ(ram_budget_bytes(*f.ctx), 0u);
}

TEST(Budgets, NothingWithoutAnAccelerator) {
    velnor::protocol::Machine none;
    // Plenty of memory but no accelerator: even the memory budget is 0, although the node still
    // counts as lending. Active lending therefore does not promise a budget above zero.
    none.total_ram_bytes = 64 * kGiB;
    ContextFixture f(velnor::testing::lending_settings(), none);
    EXPECT_EQ(lending_budget_bytes(*f.ctx), 0u);
    EXPECT_EQ(effective_budget_bytes(*f.ctx), 0u);
    EXPECT_EQ(ram_budget_bytes(*f.ctx), 0u);
    EXPECT_TRUE(lending_active(*f.ctx));
}

TEST(PoolContext, FixedMembers) {
    ContextFixture f;
    EXPECT_EQ(f.ctx->hub_url, "http://127.0.0.1:9");
    EXPECT_EQ(f.ctx->node_id, velnor::protocol::node_id_hex(f.ctx->identity));
    // The id is 64 hexadecimal characters, which stand for 32 bytes.
    EXPECT_EQ(f.ctx->node_id.size(), 64u);
    // The engine status keeps its default value until something reports one.
    EXPECT_EQ(f.ctx->engine.get(), EngineStatus{});
}

// ---- Wallet -------------------------------------------------------------------------------

TEST(Wallet, SetWritesTheFileStoresAndNotifies) {
    ContextFixture f;
    const std::string upper = "lvw_" + std::string("0123456789ABCDEF0123456789ABCDEF") +
                              "0123456789ABCDEF0123456789ABCDEF";
    // Surrounding spaces and the newline are dropped and the hexadecimal digits are lowered, so
    // the returned id, the file and the value in memory all hold the same spelling.
    auto set = set_wallet(wallet_store(f.ctx), "  " + upper + "\n");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, kWallet);
    EXPECT_EQ(read_text(wallet_path(f.dir.path)), kWallet + "\n");
    EXPECT_EQ(f.ctx->wallet.get(), kWallet);
    EXPECT_TRUE(has_permit(f.ctx->wallet_changed));
    EXPECT_FALSE(has_permit(f.ctx->wallet_changed));  // one permit, consumed

    // Only the owner may read where the node earns into.
    const auto perms = fs::status(wallet_path(f.dir.path)).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_FALSE(fs::exists(f.dir.path / "wallet.tmp"));
    EXPECT_EQ(read_saved_wallet(f.dir.path), kWallet);
}

TEST(Wallet, SameIdStillWritesAndNotifies) {
    ContextFixture f;
    ASSERT_TRUE(set_wallet(wallet_store(f.ctx), kWallet));
    // The first permit is taken here, so the one found at the end can only come from the second
    // call.
    ASSERT_TRUE(has_permit(f.ctx->wallet_changed));
    // Spoiling the file shows that the second call really writes: a shortcut for an id that has
    // not changed would leave this text in place.
    write_text(wallet_path(f.dir.path), "scribbled");

    ASSERT_TRUE(set_wallet(wallet_store(f.ctx), kWallet));
    EXPECT_EQ(read_text(wallet_path(f.dir.path)), kWallet + "\n");
    EXPECT_TRUE(has_permit(f.ctx->wallet_changed));
}

TEST(Wallet, RefusedTextChangesNothing) {
    ContextFixture f;
    ASSERT_TRUE(set_wallet(wallet_store(f.ctx), kWallet));
    ASSERT_TRUE(has_permit(f.ctx->wallet_changed));

    // A secret gets a message of its own, ahead of the general format error, because the owner has
    // to remove it from the machine.
    auto secret = set_wallet(wallet_store(f.ctx), "lvwsec_" + kHex64);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error(),
              "wallet: that is a wallet SECRET. A node only needs the public id (lvw_...). Remove "
              "the secret from this machine.");
    // Upper case is accepted in the digits but not in the prefix.
    auto bad = set_wallet(wallet_store(f.ctx), "LVW_" + kHex64);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "wallet must be a public wallet id: lvw_ and 64 hex characters");

    EXPECT_EQ(f.ctx->wallet.get(), kWallet);
    EXPECT_EQ(read_text(wallet_path(f.dir.path)), kWallet + "\n");
    // The permit of the accepted id was consumed before the refusals, so any permit here would
    // come from one of them.
    EXPECT_FALSE(has_permit(f.ctx->wallet_changed));
}

TEST(Wallet, FailedWriteChangesNothing) {
    ContextFixture f;
    // A folder where the file should be: the write cannot replace it.
    fs::create_directories(wallet_path(f.dir.path));
    // The entry inside keeps the folder from being removed as an empty one could be.
    fs::create_directories(wallet_path(f.dir.path) / "keep");
    auto set = set_wallet(wallet_store(f.ctx), kWallet);
    ASSERT_FALSE(set);
    EXPECT_FALSE(set.error().empty());
    // The value in memory and the notification depend on the file being written; otherwise the
    // node would use a wallet that is gone after a restart.
    EXPECT_EQ(f.ctx->wallet.get(), std::nullopt);
    EXPECT_FALSE(has_permit(f.ctx->wallet_changed));
}

TEST(Wallet, ReadSavedWallet) {
    velnor::testing::TempDir dir;
    {
        // This capture closes with its block, before the next one opens, so each sees only its own
        // lines.
        LogCapture log;
        EXPECT_EQ(read_saved_wallet(dir.path), std::nullopt);
        EXPECT_TRUE(log.lines().empty()) << "a missing file is the usual case";
    }
    // Spaces and a Windows line ending around the id are tolerated, as in a file edited by hand.
    write_text(wallet_path(dir.path), " " + kWallet + "\r\n");
    EXPECT_EQ(read_saved_wallet(dir.path), kWallet);

    // Something else in the file: no wallet, and the owner hears why, without
    // the content (a wallet secret must never reach a log).
    const std::string secret = "lvwsec_" + kHex64;
    write_text(wallet_path(dir.path), secret + "\n");
    LogCapture log;
    EXPECT_EQ(read_saved_wallet(dir.path), std::nullopt);
    auto warned =
        log.matching({"WARN", "velnor_node::pool", "The saved wallet is not a wallet id"});
    ASSERT_EQ(warned.size(), 1u);
    for (const auto& line : log.lines()) {
        // The search is for the digits without their prefix, so a log line that shows the secret
        // with the prefix cut off fails as well.
        EXPECT_EQ(line.find(kHex64), std::string::npos) << line;
    }
}

// ---- Small routines ----------------------------------------------------------------------------

TEST(Clock, UnixSeconds) {
    using std::chrono::system_clock;
    const auto epoch = system_clock::time_point{};
    // A time before the epoch gives 0 instead of wrapping round to a huge unsigned number.
    // Fractions are cut, not rounded: 1900 ms gives 1.
    EXPECT_EQ(velnor::unix_secs_at(epoch - 1s), 0u);
    EXPECT_EQ(velnor::unix_secs_at(epoch + 1900ms), 1u);
    EXPECT_GT(velnor::unix_now(), 1'600'000'000u);
}

TEST(ShortId, FirstTwelve) {
    EXPECT_EQ(velnor::protocol::short_id(kHex64), "0123456789ab");
}

TEST(EngineStatus, JsonOrderAndAbsentMembers) {
    velnor::json::Writer w;
    to_json(w, EngineStatus{});
    // Members without a value are left out, not written as null; connected is written even when
    // false.
    EXPECT_EQ(w.text(), R"({"connected":false})");

    EngineStatus s{true, 4, "worker", "m1",
                   velnor::protocol::EngineState{velnor::protocol::EngineState::Downloading{1, 2}}};
    velnor::json::Writer w2;
    to_json(w2, s);
    // The comparison is on text, so it fixes the order of the members as well as their values.
    EXPECT_EQ(w2.text(), R"({"connected":true,"generation":4,"role":"worker","model_id":"m1",)"
                         R"("state":{"state":"downloading","done_bytes":1,"total_bytes":2}})");
}

// ---- Hub sender ----------------------------------------------------------------------

velnor::protocol::ToHub lending_message(std::uint64_t budget) {
    // The budget serves as a label: messages differ in it alone, so comparing a received one tells
    // which send it came from.
    return velnor::protocol::ToHub{velnor::protocol::ToHub::Lending{true, budget, std::nullopt, 0}};
}

TEST(HubSender, QueuesOnlyWhileASessionIsJoined) {
    ContextFixture f;
    auto& updates = f.ctx->updates;
    // Before a sender is set the message is refused, not kept for later: the queue read below
    // starts with message 2.
    EXPECT_FALSE(send_to_hub(updates, lending_message(1)));

    auto [tx, rx] = velnor::runtime::make_channel<velnor::protocol::ToHub>();
    set_hub_sender(updates, tx);
    EXPECT_TRUE(send_to_hub(updates, lending_message(2)));
    EXPECT_TRUE(send_to_hub(updates, lending_message(3)));
    EXPECT_EQ(rx.try_recv(), lending_message(2));
    EXPECT_EQ(rx.try_recv(), lending_message(3));
    EXPECT_EQ(rx.try_recv(), std::nullopt);

    // The receiver is still alive here, so the refusal that follows is due to the cleared sender
    // alone.
    clear_hub_sender(updates);
    EXPECT_FALSE(send_to_hub(updates, lending_message(4)));
    EXPECT_EQ(rx.try_recv(), std::nullopt);

    // A session that ended without clearing (its receiver gone) takes nothing.
    {
        auto [tx2, rx2] = velnor::runtime::make_channel<velnor::protocol::ToHub>();
        // The receiver goes at the end of this block while the sender stays set, so the send below
        // finds a closed channel and has to report false.
        set_hub_sender(updates, tx2);
    }
    EXPECT_FALSE(send_to_hub(updates, lending_message(5)));
}

}  // namespace
