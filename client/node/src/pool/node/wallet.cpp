/*
 * Checks wallet texts, saves the accepted id in the state folder and reads it back. Writing and
 * reading go through the same check, so a text is either normalised or refused. A change runs in
 * the order check, file, shared value, signal, and a failure at either of the first two steps ends
 * it before the shared value is touched.
 */
#include "pool/node/wallet.hpp"

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "pool/node/context.hpp"

namespace velnor::node::pool {

namespace {
constexpr std::string_view kWalletPrefix = "lvw_";
// Wallet secrets carry the wallet letters, "sec" and an underscore.
constexpr std::string_view kWalletSecretPrefix = "lvwsec_";
// 4 characters of prefix and 64 hex digits: 4 + 64 = 68.
constexpr std::size_t kWalletIdLength = 68;
}  // namespace

Result<std::string, std::string> check_wallet_id(std::string_view raw) {
    const std::string_view t = text::trim(raw);
    // Tested before the id form, so that a pasted secret gets its own message and not the general
    // format error; the prefix alone is enough to match.
    if (t.size() > 6 && t.starts_with(kWalletSecretPrefix)) {
        return Err(std::string(
            "wallet: that is a wallet SECRET. A node only needs the public id (lvw_...). Remove "
            "the secret from this machine."));
    }
    if (t.size() == kWalletIdLength && t.starts_with(kWalletPrefix)) {
        const std::string_view hex = t.substr(kWalletPrefix.size());
        bool all_hex = true;
        for (char c : hex)
            all_hex = all_hex && text::is_hex_digit(c);
        if (all_hex)
            return std::string(kWalletPrefix) + text::to_lower_ascii(hex);
    }
    return Err(std::string("wallet must be a public wallet id: lvw_ and 64 hex characters"));
}

std::filesystem::path wallet_path(const std::filesystem::path& state_dir) {
    return state_dir / "wallet";
}

Result<std::string, std::string> set_wallet(const WalletStore& store, std::string_view text) {
    auto checked = check_wallet_id(text);
    if (!checked) {
        return Err(std::move(checked).error());
    }
    std::string id = std::move(*checked);
    {
        std::lock_guard save(*store.save);
        // Through a temporary file: a crash half-way must not leave a cut id
        // that the next start would refuse.
        auto written = platform::replace_file_atomic(wallet_path(store.state_dir), id + "\n",
                                                     platform::Access::OwnerOnly);
        if (!written) {
            return Err(platform::display(written.error()));
        }
        store.wallet->set(id);
    }
    // Raised once the new id is stored and the save lock released, so a woken task that reads the
    // wallet finds this id or a later one.
    store.changed->notify();
    return id;
}

std::optional<std::string> read_saved_wallet(const std::filesystem::path& state_dir) {
    const std::filesystem::path path = wallet_path(state_dir);
    auto content = platform::read_file(path);
    if (!content) {
        // A missing file is the normal state of a node without a wallet and passes silently; other
        // read errors are logged.
        if (content.error().kind != platform::IoErrorKind::NotFound) {
            LOG_WARN(kPoolLogTarget, "Could not read the saved wallet; running without one",
                     log::kv("path", path.string()),
                     log::kv("error", platform::display(content.error())));
        }
        return std::nullopt;
    }
    // The saved line is 69 bytes with its line feed; the trim inside the check brings it back to
    // the 68 an id needs.
    auto checked = check_wallet_id(*content);
    if (!checked) {
        // The check's text never repeats the file's content, which may be a
        // wallet secret that must not reach a log.
        LOG_WARN(kPoolLogTarget, "The saved wallet is not a wallet id; running without one",
                 log::kv("path", path.string()), log::kv("error", checked.error()));
        return std::nullopt;
    }
    return std::move(*checked);
}

}  // namespace velnor::node::pool
