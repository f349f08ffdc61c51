// The test websocket server's upgrade and script for one connection.
// Included only by ws_test_server_plain_accept.cpp and
// ws_test_server_tls_accept.cpp.
#pragma once

#include <string>

#include "ws_test_server_websocket.hpp"

namespace velnor::testing::ws_server {

// Takes a request that run_websocket has already read, so the upgrade is answered from it and not
// read again from the stream.
template <class Next>
awaitable<void> accept_and_run(websocket::stream<Next>& ws,
                               http::request<http::string_body> request, Serving& serving) {
    Log& log = serving.log;
    // 67,108,864 bytes; a longer message makes the read fail.
    ws.read_message_max(64 * 1024 * 1024);
    // Beast calls this from within reads, so control frames are logged while a script is reading.
    // For a close frame the payload is just the reason text, hence the code from ws.reason().
    ws.control_callback([&log, &ws](websocket::frame_type kind, beast::string_view payload) {
        std::string entry;
        if (kind == websocket::frame_type::ping)
            entry = "ping:" + std::string(payload);
        else if (kind == websocket::frame_type::pong)
            entry = "pong:" + std::string(payload);
        else
            entry = "close:" + std::to_string(ws.reason().code);
        log.with([&](Log& l) { l.controls.push_back(entry); });
    });
    auto [accept_ec] = co_await ws.async_accept(request, kTuple);
    // When the upgrade fails, the script does not run and nothing is added to ends.
    if (accept_ec)
        co_return;
    SideOf<Next> side(ws, log);
    co_await serving.script(side);
}

}  // namespace velnor::testing::ws_server
