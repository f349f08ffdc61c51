// Chat and text completions from programs on this machine, answered by the
// pool: the request goes to the head of the copy that serves the pool's
// model (this node's own head engine, or a remote head over an "api" link)
// and the answer is relayed back as it arrives.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pool/local_api/remote_head.hpp"
#include "pool/local_api/router.hpp"

namespace velnor::node::pool::local_api {

inline constexpr std::string_view head_unavailable = "pool head unavailable";

// POST "/v1/chat/completions" and POST "/v1/completions" (the router reads
// the body whole first). Asks for the route (a second time, fresh, when the
// first one led nowhere), then answers from this node's head engine when
// the route names this node and its engine serves the route's generation,
// or else from the remote head the route names. A route lookup that fails is
// answered at once (route_failure_response); two routes naming this node
// without a head engine of their generation give 503 head_unavailable.
boost::asio::awaitable<LocalAnswer> chat_completions(CompletionSources sources,
                                                     LocalRequest request);

// Whether a body asks for trusted privacy: a JSON object whose member
// "privacy" is the string "trusted" (a repeated member counts by its last
// value). Anything else, a body that is no JSON included, does not.
bool wants_trusted_privacy(std::string_view body);

// Whether a body asks for a streamed answer: a JSON object whose member
// "stream" is true (the last one when repeated); a "stream" that is no
// boolean, or a body that is no JSON object, does not.
bool wants_stream(std::string_view body);

}  // namespace velnor::node::pool::local_api
