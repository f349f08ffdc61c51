// The head proxy: on the node that heads a serving copy, completion
// requests that other nodes forward over "api" links are answered from the
// node's own head engine, the engine's answer relayed piece by piece as it
// is generated.
//
//   auto ended = co_await serve_head_request(std::move(link), head);   // until the link ends
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/byte_stream.hpp"
#include "net/http_server.hpp"
#include "pool/head/engine_client.hpp"
#include "pool/head/head_engine.hpp"
#include "pool/head/in_flight.hpp"
#include "pool/head/relay.hpp"

namespace velnor::node::pool::head {

// The largest request body read: it is held whole, to be rewritten.
inline constexpr std::size_t request_body_limit = 8'388'608;

inline constexpr std::string_view chat_completions_path = "/v1/chat/completions";
inline constexpr std::string_view text_completions_path = "/v1/completions";

inline constexpr std::string_view post_only = "POST only";
inline constexpr std::string_view body_too_large = "request body too large";
inline constexpr std::string_view only_completions = "only chat and text completions are served";
inline constexpr std::string_view bad_engine_response = "bad engine response";
// Set on a 502 when the engine could not be reached at all: the request
// never got to it, so another copy may take it.
inline constexpr std::string_view retry_header = "x-velnor-retry";

// Serves HTTP/1.1 on the link until it ends, answering each request from
// `head`'s engine; the error that ended the link, if any. The link's writing
// side is shut down at the end.
boost::asio::awaitable<Status<platform::IoError>> serve_head_request(
    net::ByteStreamHalves link, std::shared_ptr<HeadEngine> head);

// A completion request whose body has been read whole, answered from the
// head engine: 404 only_completions for another path, 400 for a body that
// check_completion_body refuses, else the checked body sent to the engine
// with its key and the answer relayed (relay_engine_response) under an
// in-flight mark; a failure to get the answer's head is 502 "engine: {}",
// with retry_header set when the engine was never reached. The answer head
// is waited for `answer_limit` (streamed) or `whole_answer_limit`, and each
// next piece `answer_limit`. The head proxy and the local API of the head's
// own node answer this way.
boost::asio::awaitable<net::ServerAnswer> answer_from_head_engine(std::shared_ptr<HeadEngine> head,
                                                                  std::string path,
                                                                  std::optional<std::string> accept,
                                                                  std::string body);

// The answer to a client from the engine's (or a remote head's) answer: its
// status, its "content-type" and "cache-control", "x-accel-buffering: no",
// and its body relayed with the idle limit while `hold` (an in-flight mark,
// a permit) is kept. An answer that cannot be passed on (a status or a
// header value HTTP does not allow) is 502 "bad engine response" instead,
// the hold released.
net::ServerAnswer relay_engine_response(EngineResponse response, RelayGuard hold,
                                        std::optional<std::chrono::nanoseconds> idle_limit);

// An answer that is not streamed, its body read whole first (gather_whole_body)
// so that it goes to the client in one write with its length; a streamed one
// as it is.
boost::asio::awaitable<net::ServerAnswer> gather_unstreamed(net::ServerAnswer answer,
                                                            bool streamed);

// The path of a request target: the query left out, "/" for an empty path.
std::string_view target_path(std::string_view target);

}  // namespace velnor::node::pool::head
