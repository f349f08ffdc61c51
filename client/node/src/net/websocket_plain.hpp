// ws:// connections: the websocket straight over TCP. What the websocket's
// StreamConnection needs from the stream; websocket_plain*.cpp instantiate it.
#pragma once

#include "net/websocket_stream.hpp"

namespace velnor::net::detail {

struct PlainTraits {
    using Next = tcp::socket;
    struct Extra {};

    static Next make_next(const asio::any_io_executor& strand, Extra&) { return Next(strand); }

    static asio::awaitable<Status<WsError>> secure(Next&, const WsUrl&) { co_return Ok{}; }

    static bool is_truncated(const error_code&) { return false; }
};

using PlainConnection = StreamConnection<PlainTraits>;

}  // namespace velnor::net::detail
