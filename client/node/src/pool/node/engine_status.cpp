/*
 * Streams one engine status as a JSON object into the caller's writer, where call order sets
 * member order and the nested state is written by the protocol overload.
 */
#include "pool/node/engine_status.hpp"

namespace velnor::node::pool {

void to_json(json::Writer& w, const EngineStatus& status) {
    w.begin_object();
    w.member("connected", status.connected);
    w.member_if("generation", status.generation);
    w.member_if("role", status.role);
    w.member_if("model_id", status.model_id);
    if (status.state) {
        w.key("state");
        protocol::to_json(w, *status.state);
    }
    w.end_object();
}

}  // namespace velnor::node::pool
