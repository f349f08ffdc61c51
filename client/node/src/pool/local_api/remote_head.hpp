// Completions of the local API that go to a remote head: carried over an
// "api" link relayed by the hub to the head's proxy (serve_head_request),
// through one loopback forwarder that every request to the same head and
// generation shares, at most four at a time per node.
//
//   auto answered = co_await answer_from_remote_head(sources, route, request);
//   if (!answered && answered.error().kind == RemoteFailure::Kind::transport)
//       ... refresh the route, drop_local_forwarder(*sources.forwarder), try once more ...
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "pool/dispatch/forwarder.hpp"
#include "pool/local_api/route.hpp"
#include "pool/node/context.hpp"
#include "pool/node/forwarder_slot.hpp"
#include "protocol/routes.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/locked.hpp"
#include "runtime/semaphore.hpp"

namespace velnor::node::pool::local_api {

// What completions are answered with. The pointers share the ownership of
// the node's context, so a request that is still relaying keeps them alive.
struct CompletionSources {
    RouteLookup routes;
    // The running head engine; empty while none is ready.
    std::shared_ptr<const runtime::RwLocked<std::shared_ptr<HeadEngine>>> head;
    std::shared_ptr<const runtime::AsyncSemaphore> remote_slots;
    std::shared_ptr<LocalForwarderSlot> forwarder;
    std::shared_ptr<net::HttpClient> remote_http;
    AnswerLimits answer_limits;
    runtime::CancellationToken shutdown;
    // The "api" links a new forwarder opens; `to` and `generation` are those
    // of the route it serves.
    dispatch::LinkParams api_link;
};

// A completion request as the local API forwards it.
struct CompletionRequest {
    std::string path;  // without the query
    std::optional<std::string> accept;
    std::string body;       // as the caller sent it
    bool streamed = false;  // wants_stream of the body
};

// How long a request forwarded to a remote head waits for the answer head:
// the head's own limit for it (the head's answer comes first when that
// passes) and the link's allowance; saturating.
std::chrono::nanoseconds remote_answer_limit(const AnswerLimits& limits, bool streamed);

// Why a remote head gave no answer.
struct RemoteFailure {
    enum class Kind {
        forwarder,  // no loopback listener could be bound
        transport,  // the request or the link failed before an answer's head came
        timed_out,  // no answer's head within remote_answer_limit
    };
    Kind kind = Kind::transport;
    std::string text;
};

// Forwards the request to the route's head and relays its answer, whatever
// its status. Holds a remote-slot permit from before the forwarder lookup
// until the answer's body has ended or been dropped (a failure gives it back
// at once). The body goes unchanged (the head's proxy checks it); only
// "content-type" and the caller's "accept" go with it. The answer's head is
// waited for remote_answer_limit, each next piece of it the answer limit of
// `answer_limits`.
boost::asio::awaitable<Result<net::ServerAnswer, RemoteFailure>> answer_from_remote_head(
    CompletionSources sources, protocol::Route route, CompletionRequest request);

// Stops the cached forwarder's task, if any, and empties its slot. The
// links it already carries go on. The slot must outlive the call.
boost::asio::awaitable<void> drop_local_forwarder(LocalForwarderSlot& slot);

}  // namespace velnor::node::pool::local_api
