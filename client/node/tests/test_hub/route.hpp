// The test hub's route endpoint, POST "/pool/v1/route": it checks the
// request's x-velnor-* signature over the exact body (the key named in
// "x-velnor-node" must be the one that signed; the time stamp is taken as
// it comes), records the request, and answers from a script.
//
// The record's line for each request:
//
//   {"ms":..,"conn":3,"event":"route","method":"POST","path":"/pool/v1/route",
//    "headers":[["Host","127.0.0.1:40123"],["content-type","application/json"],..],
//    "body":"{}","sig_ok":true,"status":503}
//
// ("body_hex" in place of "body" when the bytes are not UTF-8). A request
// whose signature does not verify is answered 401, whatever the script.
//
// Commands (see hub.hpp):
//   route <status> <type> [body]      answer later requests with this status,
//                                     content type ("-": no such header) and
//                                     body (the rest of the line)
//   route-hex <status> <type> <hex>   the same with the body's bytes in hex
//   route                             back to the default: 503 with a pool
//                                     status (idle, one node online)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "test_hub/record.hpp"

namespace velnor::test_hub {

inline constexpr std::string_view kRoutePath = "/pool/v1/route";

class RouteEndpoint {
  public:
    explicit RouteEndpoint(Record& record) : record_(record) {}

    // Answers one request whose head (up to and with the blank line) has
    // been read; `rest` holds the bytes read after it. Closes the socket.
    boost::asio::awaitable<void> serve(std::uint64_t conn, boost::asio::ip::tcp::socket& socket,
                                       std::string head, std::string rest);

    // Runs "route" or "route-hex" with its arguments; gives the answer line.
    std::string command(std::string_view word, std::string_view args);

  private:
    struct Script {
        std::uint16_t status = 503;
        std::optional<std::string> content_type;
        std::string body;
    };
    static Script default_script();

    Record& record_;
    Script script_ = default_script();
};

}  // namespace velnor::test_hub
