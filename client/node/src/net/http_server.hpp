// HTTP/1.1, server side, on a link's byte stream: requests read one after
// another and answered in arrival order on a persistent connection; an
// answer body without a length goes in chunked transfer coding, each piece
// as one chunk, sent on at once.
//
// The handler sees each request's head first and decides whether to read
// its body, and how much of it:
//
//   class Handler final : public HttpRequestHandler {
//       awaitable<ServerAnswer> answer(const ServerRequest& r, RequestBody& body) override {
//           if (r.method != "POST") co_return fixed_answer(405, ...);   // body never read
//           auto whole = co_await body.read_whole(limit);
//           ...
//       }
//   };
//   auto ended = co_await serve_http(std::move(link), handler);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/byte_stream.hpp"
#include "net/chunk_stream.hpp"
#include "net/http_client.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::net {

struct ServerRequest {
    std::string method;  // as sent ("POST")
    std::string target;  // as sent, query included
    std::vector<net::HttpHeader> headers;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct ServerAnswer {
    unsigned status = 200;
    // Neither "content-length" nor "transfer-encoding": the server writes
    // those from the body.
    std::vector<net::HttpHeader> headers;
    // A body held whole goes with its length; a stream in chunks. An error
    // of the stream ends the connection with the answer cut off.
    std::variant<std::string, std::unique_ptr<ChunkStream>> body;
};

enum class BodyFailure {
    too_large,   // longer than the limit (known from its length or found while reading)
    unreadable,  // the stream failed, ended or fell silent, or the body's coding is broken
};

class RequestBody {
  public:
    virtual ~RequestBody() = default;
    // Reads the whole body, at most `limit` bytes. Called at most once.
    virtual boost::asio::awaitable<Result<std::string, BodyFailure>> read_whole(
        std::size_t limit) = 0;
};

class HttpRequestHandler {
  public:
    virtual ~HttpRequestHandler() = default;
    virtual boost::asio::awaitable<ServerAnswer> answer(const ServerRequest& request,
                                                        RequestBody& body) = 0;
};

// How long the server waits for the peer's bytes while it reads a request.
// A peer that holds a connection open without sending would otherwise keep
// it (and its task) forever. Answers are not bound by these: a streamed
// answer goes on as long as its body has pieces to send.
struct ReadDeadlines {
    // For the first byte of the next request (the first request's too): a
    // connection idle this long is closed.
    std::chrono::milliseconds idle{std::chrono::seconds(60)};
    // From the first byte of a request until its head is whole; then the
    // answer is 408 and the connection closes.
    std::chrono::milliseconds head{std::chrono::seconds(30)};
    // For each next piece of a body that the handler reads; then the body
    // is unreadable.
    std::chrono::milliseconds body_gap{std::chrono::seconds(30)};
};

// Serves the connection until the peer ends it between two requests, or
// leaves it idle past `deadlines.idle` (Ok), or until an error ends it: the
// stream's own, a request that is not HTTP or whose head does not come in
// time, or the error of an answer's body stream. An answer given without
// reading a request's whole body ends the connection after it. The writing
// side is shut down at the end either way.
boost::asio::awaitable<Status<platform::IoError>> serve_http(net::ByteStreamHalves link,
                                                             HttpRequestHandler& handler,
                                                             ReadDeadlines deadlines = {});

// The same, ending gracefully once `stop` is cancelled: a connection
// waiting for its next request ends at once (Ok), and a request under way is
// answered whole, streamed answers included, with "connection: close".
// Only for streams whose reads may be cancelled (a TCP connection).
boost::asio::awaitable<Status<platform::IoError>> serve_http(net::ByteStreamHalves link,
                                                             HttpRequestHandler& handler,
                                                             runtime::CancellationToken stop,
                                                             ReadDeadlines deadlines = {});

}  // namespace velnor::net
