// The coordinator's text messages of split-layer inference: a request's
// start and its next token (embedded and run through this node's layers on
// the local layer server), the announcement of a forward step, the end of a
// request, and the coordinator's ping.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "coordinator/forwarding.hpp"
#include "coordinator/messages.hpp"
#include "coordinator/worker_state.hpp"

namespace velnor::node::coordinator {

// Handles any decoded message but a layer assignment (which the session
// keeps for layer serving); `layer_folder` is not needed by any of them.
// Failures are logged and give nothing.
boost::asio::awaitable<HandlerReply> start_or_continue_inference(CoordinatorMessage message,
                                                                 std::string layer_folder,
                                                                 InferenceSessions& sessions,
                                                                 const LayerServerLink& link);

}  // namespace velnor::node::coordinator
