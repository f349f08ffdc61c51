// StreamConnection's websocket upgrade, the last connect step. Beast's
// handshake alone is one of its heaviest templates, hence a file of its own
// for each stream: websocket_plain_upgrade.cpp, websocket_tls_upgrade.cpp.
#pragma once

#include <algorithm>

#include <fmt/format.h>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>

#include "net/websocket_stream.hpp"

namespace velnor::net::detail {

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::upgrade(const WsUrl& url) {
    ws_.read_message_max(options().max_message_bytes);
    ws_.write_buffer_bytes(
        std::max<std::size_t>(options().write_buffer_bytes, 8));  // Beast throws below 8
    if (!options().headers.empty()) {
        ws_.set_option(websocket::stream_base::decorator(
            [headers = options().headers](websocket::request_type& request) {
                for (const auto& [name, value] : headers)
                    request.insert(name, value);
            }));
    }
    websocket::response_type response;
    auto [upgrade_ec] =
        co_await ws_.async_handshake(response, host_header(url), url.target, kTuple);
    if (given_up())
        co_return Ok{};
    if (upgrade_ec) {
        if (upgrade_ec == websocket::error::upgrade_declined)
            co_return Err(WsError{
                WsErrorKind::handshake,
                fmt::format("websocket upgrade refused with HTTP {}", response.result_int())});
        co_return Err(WsError{WsErrorKind::handshake,
                              fmt::format("websocket upgrade: {}", upgrade_ec.message())});
    }
    co_return Ok{};
}

}  // namespace velnor::net::detail
