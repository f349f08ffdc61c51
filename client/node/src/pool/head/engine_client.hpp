// Requests to a head engine: the process's one engine HTTP client, and the
// wait for the engine's answer head within a limit. The answer's body then
// comes piece by piece as the engine sends it.
//
//   EngineRequest request{head->client, net::HttpRelayRequest{...}};
//   auto answer = co_await with_answer_deadline(std::move(request), limit, streamed);
//   if (!answer) { answer.error().text, answer.error().retry }
//   else { answer->status, answer->headers, answer->body->next() ... }
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/chunk_stream.hpp"
#include "net/http_client.hpp"

namespace velnor::node::pool::head {

// How the engine client connects: loopback, so 5 s is plenty; connections
// kept 90 s for the next request; no limit on a whole request (an answer
// streams for as long as the engine generates).
inline constexpr std::chrono::milliseconds engine_connect_timeout{5'000};
inline constexpr std::chrono::seconds engine_idle_connection_life{90};

// A client with those settings. The pool run's context holds one, and
// every request to the head engine it starts goes through it, so its kept
// connections end with the run.
std::shared_ptr<net::HttpClient> make_engine_http_client();

// Whether the transfer library could be set up; the error, when it cannot
// be at all, begins "engine http client".
Status<std::string> engine_http_ready();

// A request ready to send, with the client that sends it.
struct EngineRequest {
    std::shared_ptr<net::HttpClient> client;
    net::HttpRelayRequest request;
};

// The engine's answer head; the body is read later, by whoever relays it.
// Dropping the body ends the transfer within about a second.
struct EngineResponse {
    unsigned status = 0;
    std::vector<net::HttpHeader> headers;  // in the order received
    std::unique_ptr<net::ChunkStream> body;
};

struct AnswerFailure {
    std::string text;
    bool retry = false;      // the engine was never reached: another copy may take the request
    bool timed_out = false;  // no answer head within the limit
};

// The transfer's own limit on a request that is not streamed: its answer
// comes whole, right after its head, so the head's deadline bounds it.
inline constexpr std::chrono::seconds unstreamed_request_limit{315'360'000};

// Sends the request and waits for the answer head at most `limit` (then
// "no answer in {whole seconds} s", no retry, timed out): the caller gives
// a streamed request the limit for a first byte and one that is not
// streamed the limit for a whole answer. A failure to send is the client's
// text, with retry set exactly when no connection to the engine could be
// made.
boost::asio::awaitable<Result<EngineResponse, AnswerFailure>> with_answer_deadline(
    EngineRequest request, std::chrono::nanoseconds limit, bool streamed);

}  // namespace velnor::node::pool::head
