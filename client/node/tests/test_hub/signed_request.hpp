// The HTTP request heads that reach the test hub's signed routes (the route
// request, the link relay): the request line and the headers as sent, and
// the check of their x-velnor-* signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/json.hpp"

namespace velnor::test_hub {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;  // path and query, as sent
    Headers headers;     // as sent, in order
};

// The request line and headers of a head (up to, or with, the blank line).
Request parse_request(std::string_view head);

// Reads from `socket` until `body` (what came with the head) holds `length`
// bytes. The error is the socket's, when it ends first.
boost::asio::awaitable<boost::system::error_code> read_body(boost::asio::ip::tcp::socket& socket,
                                                            std::string& body,
                                                            std::uint64_t length);

// The value of the first header of that name (ASCII case-insensitive).
std::optional<std::string> header(const Headers& headers, std::string_view name);

// Whether the four x-velnor-* headers sign this request with `body`: the key
// named in "x-velnor-node" must be the one that signed "velnor-req-v1", the
// method, the target, the time stamp (taken as it comes), the nonce and the
// body's SHA-256.
bool signature_ok(const Request& request, std::string_view body);

// The record's member "headers": [[name, value], ...] in order.
void write_headers(json::Writer& w, const Headers& headers);

}  // namespace velnor::test_hub
