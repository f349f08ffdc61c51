// The JSON bodies of the control routes (the settings change is
// SettingsChange of node/settings.hpp). Each reads from an object by member
// name or from an array of its members in this order; see body_reader.hpp
// for how a body that does not fit is answered.
#pragma once

#include <optional>
#include <string>

#include "protocol/json.hpp"

namespace velnor::node::pool::local_api {

// POST /control/wallet: the id as the user gave it.
struct WalletRequest {
    std::string wallet;
};

// POST /control/update-report: the tray app's updater's state.
struct CheckReport {
    std::optional<std::string> latest;
    std::string state;
};

// POST /control/update-turn: the version the tray app wants to install.
struct TurnRequest {
    std::string version;
};

json::ReadStatus from_json(const json::Value& v, WalletRequest& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, CheckReport& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, TurnRequest& out, json::ReadContext& ctx);

}  // namespace velnor::node::pool::local_api
