/*
 * Fills the records of three control routes from JSON, each through one chain of reader calls that
 * names the members and ends with finish for the status.
 */
#include "pool/local_api/control_bodies.hpp"

namespace velnor::node::pool::local_api {

json::ReadStatus from_json(const json::Value& v, WalletRequest& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct WalletRequest")
        .accept_array_form()
        .required("wallet", out.wallet)
        .finish();
}

// The order of the calls matters for the array form: the first element is latest and the second is
// state.
json::ReadStatus from_json(const json::Value& v, CheckReport& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct CheckReport")
        .accept_array_form()
        .optional("latest", out.latest)
        .required("state", out.state)
        .finish();
}

json::ReadStatus from_json(const json::Value& v, TurnRequest& out, json::ReadContext& ctx) {
    return json::ObjectReader(v, ctx, "struct TurnRequest")
        .accept_array_form()
        .required("version", out.version)
        .finish();
}

}  // namespace velnor::node::pool::local_api
