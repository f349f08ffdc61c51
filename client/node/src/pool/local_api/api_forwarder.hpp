// The loopback forwarder of the local API's completions to a remote head.
// Its port is reachable from this machine just as the API's own is, so a
// web page in a local browser could send requests to it, straight to the
// pool, past the API's loopback guard. So every request of a connection,
// the first and each one after it on a kept-alive connection, must pass
// that same guard (Host and Origin naming this machine by a loopback name)
// before its bytes go to the head. A first request that does not is
// answered 403 as the API answers it, and no link is opened; a later one
// ends what is carried to the head just before it, and the 403 follows the
// answers to the requests before it. The bytes that are carried go
// unchanged.
//
//   tcp::acceptor listener(executor, {asio::ip::address_v4::loopback(), 0});
//   runtime::CancellationToken stop = sources.shutdown.child();
//   runtime::spawn(executor, serve_api_forwarder(std::move(listener), params, stop),
//                  "api forwarder");
//   stop.cancel();   // closes the listener; the links already carried go on
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pool/dispatch/forwarder.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::pool::local_api {

// A request whose head is larger than this is not carried, nor one whose
// head takes longer than this to arrive (counted from the connection for
// the first request, from its first byte for a later one).
inline constexpr std::size_t forwarded_head_limit = 64 * 1024;
inline constexpr std::chrono::seconds forwarded_head_wait{30};

// The length of the request head at the start of `bytes` (up to and with the
// blank line), or none while the blank line has not come.
std::optional<std::size_t> request_head_length(std::string_view bytes);

// The value of the first header named `name` (ASCII case-insensitive) in a
// request head, without the spaces and tabs around it; none when absent.
std::optional<std::string_view> first_header_value(std::string_view head, std::string_view name);

// Whether a request with this head may be carried to the head: the local
// API's loopback guard on its Host and Origin.
bool forwarded_request_admitted(std::string_view head);

// Accepts connections until the listener fails or `stop` is cancelled; each
// connection gets a task of its own that checks its first request and then
// carries it over a hub link, checking each request after it on the way.
// Nothing is logged here.
boost::asio::awaitable<void> serve_api_forwarder(boost::asio::ip::tcp::acceptor listener,
                                                 dispatch::LinkParams params,
                                                 runtime::CancellationToken stop);

}  // namespace velnor::node::pool::local_api
