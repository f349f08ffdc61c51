/*
 * Trims the text, turns away a secret, then accepts only the public prefix with hex digits behind
 * it and folds those digits to lower case, so that one wallet has one spelling.
 */
#include "pool/wallet.hpp"

#include "base/text.hpp"

namespace velnor::node::pool {

namespace {
constexpr std::string_view kWalletPrefix = "lvw_";
// Wallet secrets carry the wallet letters, "sec" and an underscore.
constexpr std::string_view kWalletSecretPrefix = "lvwsec_";
// 4 characters of prefix and 64 hex digits.
constexpr std::size_t kWalletIdLength = 68;
}  // namespace

Result<std::string, std::string> check_wallet_id(std::string_view raw) {
    const std::string_view t = text::trim(raw);
    // Tested first: a secret would otherwise get the general error at the end, and its owner would
    // not learn what was pasted.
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

}  // namespace velnor::node::pool
