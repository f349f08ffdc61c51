// Wallet ids, the public id a node earns its credits into, and the file
// that keeps the node's own.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "runtime/locked.hpp"
#include "runtime/notify.hpp"

namespace velnor::node::pool {

// Checks a wallet text and gives the normalised public id ("lvw_" and 64
// lower-case hex digits), or the error text shown to the user. A wallet
// secret given by mistake is refused with its own message.
Result<std::string, std::string> check_wallet_id(std::string_view text);

// `wallet` in the state folder: the id and a line feed.
std::filesystem::path wallet_path(const std::filesystem::path& state_dir);

// What a wallet change touches: the node's wallet, the lock held across the
// file write and the store (so that two changes at once leave the file and
// `wallet` naming the same id), the signal raised after every change, and
// the state folder. The pointers share the ownership of the node's context.
struct WalletStore {
    std::shared_ptr<runtime::RwLocked<std::optional<std::string>>> wallet;
    std::shared_ptr<std::mutex> save;
    std::shared_ptr<const runtime::Notify> changed;
    std::filesystem::path state_dir;
};

// Checks the text, saves the id to the wallet file (atomically, owner-only),
// stores it and raises `changed`, also when the id is the one already
// stored. Errors: the check's text, or the file system's text (nothing
// changed then).
Result<std::string, std::string> set_wallet(const WalletStore& store, std::string_view text);

// The saved wallet id: none when the file is missing or unreadable, or holds
// something that is not a wallet id (logged as a warning).
std::optional<std::string> read_saved_wallet(const std::filesystem::path& state_dir);

}  // namespace velnor::node::pool
