// The test hub's HTTP routes that a node's local API reaches: the pool
// status, GET "/pool/v1/status", asked without a signature, and the three
// routes a node passes on for a local caller, signed with its loomvale-sig
// header: GET "/pool/v1/credits", GET "/pool/v1/balance/{node id}" and
// POST "/v1/ask". Each route answers from a script of its own.
//
// The record's line for each request:
//
//   {"ms":..,"conn":4,"event":"api","name":"balance","method":"GET",
//    "path":"/pool/v1/balance/ab12..","headers":[["Host","127.0.0.1:40123"],..],
//    "body":"","sig_ok":true,"sig_node":"ab12..","status":200}
//
// ("body_hex" in place of "body" when the bytes are not UTF-8). "sig_ok"
// says whether a loomvale-sig header signs this request: the method, the
// path as sent, the body's SHA-256, the time stamp (taken as it comes) and
// the nonce, under the key the header names, whose hexadecimal form is
// "sig_node" (present when the header names a key). A signed route refuses
// a request without a good signature with 401, whatever its script; the
// status route takes any request, and its line tells with "signed" whether
// it carried a loomvale-sig or x-velnor-* header. A request with another
// method than the route's is answered 405.
//
// Commands (see hub.hpp), <name> being status, credits, balance or ask:
//   api <name> <status> <type> [body]   answer later requests with this
//                                       status, content type ("-": no such
//                                       header) and body (the rest of the line)
//   api <name>                          back to the route's default answer
//   api-hold <name> <ms>                wait this long before the answer's head
//   api-cut <name> <bytes> [ms]         send the head (with the whole body's
//                                       length) and only the first <bytes> of
//                                       the body, wait <ms>, then close;
//                                       "api-cut <name> off" sends whole bodies
//                                       again
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "test_hub/record.hpp"

namespace velnor::test_hub {

class PoolApi {
  public:
    explicit PoolApi(Record& record) : record_(record) {}

    // Whether a request for this target (path and query) is one of these routes.
    static bool serves(std::string_view target);
    // Whether the command word is one of the commands above.
    static bool handles(std::string_view word);

    // Answers one request whose head (up to and with the blank line) has
    // been read; `rest` holds the bytes read after it. Closes the socket.
    boost::asio::awaitable<void> serve(std::uint64_t conn, boost::asio::ip::tcp::socket& socket,
                                       std::string head, std::string rest);

    // Runs one of the commands; gives the answer line.
    std::string command(std::string_view word, std::string_view args);

  private:
    enum Route : std::uint8_t { status, credits, balance, ask, route_count };

    struct Cut {
        std::size_t bytes = 0;
        std::uint64_t wait_ms = 0;
    };
    struct Script {
        std::uint16_t status = 200;
        std::optional<std::string> content_type;
        std::string body;
        std::uint64_t hold_ms = 0;
        std::optional<Cut> cut;
    };

    static std::optional<Route> route_of(std::string_view target);
    static std::optional<Route> route_named(std::string_view name);
    static Script default_script(Route route);

    Record& record_;
    std::array<Script, route_count> scripts_ = {default_script(status), default_script(credits),
                                                default_script(balance), default_script(ask)};
};

}  // namespace velnor::test_hub
