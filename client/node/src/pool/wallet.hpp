// Wallet ids: the public id a node earns its credits into.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velnor::node::pool {

// Checks a wallet text and gives the normalised public id ("lvw_" and 64
// lower-case hex digits), or the error text shown to the user. A wallet
// secret given by mistake is refused with its own message.
Result<std::string, std::string> check_wallet_id(std::string_view text);

}  // namespace velnor::node::pool
