// The local API's routes: which handler answers which method and path, and
// what the router does before a handler runs.
//
// Every request passes, in this order: the loopback guard (guard.hpp; 403
// with a plain-text body, nothing read), the route table (404 for an
// unknown path, 405 for a known path with another method, both with empty
// bodies; HEAD is answered by a GET route, without the body), and the
// route's body rule: a route that takes no body never reads it, the others
// read it whole, at most 8 MiB (413 "Failed to buffer the request body:
// length limit exceeded"), and a JSON route first refuses a request whose
// content type is not JSON (415, body_reader.hpp). Only then does the
// handler run.
//
// A handler is a free coroutine function that takes the record of its
// family (sources.hpp: what it reads and changes of the node, never the
// whole context) and the request:
//
//   boost::asio::awaitable<LocalAnswer> get_thing(HubCaller hub, LocalRequest request);
//
// The route table wraps it in a LocalHandler that builds the record from the
// context. It owns its request (the body is already read for routes that take one)
// and answers with a status, headers and a body. A body held whole goes out
// with its length; a body that is a net::ChunkStream (net/chunk_stream.hpp)
// is written in chunked coding piece by piece as the stream gives them, so
// a relayed engine answer reaches the caller as it is generated:
//
//   boost::asio::awaitable<LocalAnswer> get_thing(HubCaller hub, LocalRequest request) {
//       if (!request.header("accept"))
//           co_return pool_error_response(400, "say what you accept");   // errors.hpp
//       LocalAnswer answer;
//       answer.headers.push_back({"content-type", "text/event-stream"});
//       answer.headers.push_back({"x-accel-buffering", "no"});
//       answer.body = relay_engine_chunks(std::move(chunks), RelayGuard(std::move(hold)),
//                                         std::nullopt);
//       co_return answer;
//   }
//
// Handlers must not set "content-length" or "transfer-encoding": the server
// writes those from the body. An error of a streamed body cuts the
// connection (the caller sees a broken answer, not a clean end). Handlers
// run concurrently, one task per connection; at shutdown the server stops
// accepting and lets every open answer, streamed ones included, finish.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "pool/node/context.hpp"

namespace velnor::node::pool::local_api {

// The largest request body any route reads.
inline constexpr std::size_t request_body_limit = 8'388'608;

// One request as a handler gets it: method ("HEAD" for a HEAD request on a
// GET route), target as sent (query included), headers (`header(name)`
// gives the first of a name, ASCII case-insensitive), and the body.
struct LocalRequest : net::ServerRequest {
    // The whole body for routes that read it; empty for the others.
    std::string body;

    // The target without its query.
    std::string_view path() const;
};

// The answer of a handler: status, headers, and a body held whole or
// streamed (see the top of this file).
using LocalAnswer = net::ServerAnswer;

// A route's entry: builds the handler's record from the context and runs it.
using LocalHandler = boost::asio::awaitable<LocalAnswer> (*)(std::shared_ptr<PoolContext> ctx,
                                                             LocalRequest request);

// What the router reads of a request's body before the handler runs.
enum class BodyUse {
    none,   // not read, whatever the request carries
    whole,  // read whole within request_body_limit
    json,   // the same after the content type was checked to be JSON
};

struct Route {
    std::string_view method;  // "GET" routes also answer "HEAD"
    std::string_view path;
    LocalHandler handler;
    BodyUse body;
};

// The local API's routes, in the order they are registered.
std::span<const Route> local_routes();

// The router: the guard, the given routes and their body rules, and the
// context every handler gets. Used by one connection task or many at once.
class LocalRouter final : public net::HttpRequestHandler {
  public:
    LocalRouter(std::shared_ptr<PoolContext> ctx, std::span<const Route> routes);

    boost::asio::awaitable<net::ServerAnswer> answer(const net::ServerRequest& request,
                                                     net::RequestBody& body) override;

  private:
    std::shared_ptr<PoolContext> ctx_;
    std::span<const Route> routes_;
};

// The router over local_routes().
std::shared_ptr<LocalRouter> build_local_router(std::shared_ptr<PoolContext> ctx);

}  // namespace velnor::node::pool::local_api
