// StreamConnection's connect steps: name resolution, TCP connect and the
// stream's own securing (TLS); the websocket upgrade that follows has a
// header of its own (websocket_stream_upgrade.hpp). Included only by
// websocket_plain_connect.cpp and websocket_tls_connect.cpp.
#pragma once

#include <fmt/format.h>
#include <boost/asio/connect.hpp>

#include "net/websocket_stream.hpp"

namespace velnor::net::detail {

template <class Traits>
asio::awaitable<Status<WsError>> StreamConnection<Traits>::connect_steps(const WsUrl& url) {
    tcp::resolver resolver(strand_);
    resolver_ = &resolver;
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
    resolver_ = nullptr;
    if (given_up())
        co_return Ok{};
    if (resolve_ec)
        co_return Err(WsError{WsErrorKind::connect,
                              fmt::format("resolve {}: {}", url.host, resolve_ec.message())});

    auto [connect_ec, endpoint] =
        co_await asio::async_connect(beast::get_lowest_layer(ws_), endpoints, kTuple);
    if (given_up())
        co_return Ok{};
    if (connect_ec)
        co_return Err(WsError{WsErrorKind::connect, fmt::format("connect to {}: {}", host_port(url),
                                                                connect_ec.message())});
    error_code ignored;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);

    auto secured = co_await Traits::secure(ws_.next_layer(), url);
    if (given_up())
        co_return Ok{};
    if (!secured)
        co_return secured;
    co_return co_await upgrade(url);
}

}  // namespace velnor::net::detail
