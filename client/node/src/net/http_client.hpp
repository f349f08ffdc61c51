// The node's outgoing HTTP: one blocking request at a time per call.
//
// A call holds its thread for the whole transfer, so callers on the event
// threads run it on the blocking pool:
//
//   auto job = [request] { return net::http_send(request); };
//   auto answer = co_await runtime::run_blocking(job);
//
// Calls are independent of one another and safe from any number of threads.
// Requests to a loopback host never go through a proxy, whatever the
// environment's proxy variables say: the proxy's loopback is not ours.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velnor::net {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // http or https only
    std::vector<HttpHeader> headers;
    std::string body;  // sent when not empty, or whenever the method is POST
    // Limit on the whole request: connecting, sending and reading the entire
    // answer. Zero: no limit.
    std::chrono::milliseconds timeout{0};
    // Limit on connecting alone. Zero: the library's own (300 s), and never
    // more than `timeout`.
    std::chrono::milliseconds connect_timeout{0};
    // Answers with a larger body are refused (HttpErrorKind::too_large)
    // instead of being held in memory.
    std::size_t max_body_bytes = 16 * 1024 * 1024;
};

struct HttpResponse {
    int status = 0;
    // The headers of the final answer, in the order received.
    std::vector<HttpHeader> headers;
    std::string body;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind : std::uint8_t {
    connect,    // no connection: refused, unreachable, name not resolved
    timeout,    // a time limit passed
    transport,  // anything else on the way: TLS, broken connection, bad URL
    too_large,  // the answer's body is larger than max_body_bytes
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::transport;
    std::string url;
    std::string detail;  // the transfer library's own account, for logs

    // What users see: "error sending request for url ({url})" when no
    // complete answer arrived, or the too-large text.
    std::string text() const;
};

// Sets the transfer library up for the whole process; later calls only
// report the first outcome. http_send calls it itself: call it early only to
// fail before the first request.
Status<std::string> http_global_init();

// Sends one request and reads the whole answer, whatever its status.
// Redirects are not followed: a 3xx comes back as the answer.
Result<HttpResponse, HttpError> http_send(const HttpRequest& request);

}  // namespace velnor::net
