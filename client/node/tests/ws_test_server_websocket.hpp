// Inside the test websocket server: the websocket side of one connection, as
// a template over the stream under it (a TCP socket, or the client's
// type-erased TLS stream, which keeps TLS's templates out of these). Included
// only by the server's files, which instantiate the upgrade and the scripts'
// side for each stream in files of their own that build in parallel.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/websocket_tls_stream.hpp"
#include "ws_test_server.hpp"

namespace velnor::testing::ws_server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What a connection needs of its server. The server's io_context goes before
// this, and no connection outlives it.
struct Serving {
    Script script;
    std::string path;
    Log log;
};

// One accepted connection, plain (ws_test_server_plain.cpp) or TLS after
// its handshake (ws_test_server_tls.cpp): the upgrade request, the upgrade
// (ws_test_server_{plain,tls}_accept.cpp), then the script.
awaitable<void> serve_plain(tcp::socket socket, Serving& serving);
awaitable<void> serve_tls(net::detail::TlsStream stream, Serving& serving);

// The scripts' side of one connection. Its operations are defined in
// ws_test_server_side.hpp and compiled in files of their own
// (ws_test_server_{plain,tls}_side.cpp), apart from the upgrade.
template <class Next>
class SideOf final : public Side {
  public:
    SideOf(websocket::stream<Next>& ws, Log& log) : ws_(ws), log_(log) {}

    awaitable<std::optional<std::string>> read() override;
    awaitable<bool> write_text(std::string text) override;
    awaitable<bool> write_binary(std::string bytes) override;
    awaitable<bool> ping(std::string payload) override;
    awaitable<void> close(std::uint16_t code, std::string reason) override;
    void drop() override;

  private:
    websocket::stream<Next>& ws_;
    Log& log_;
};

// After the upgrade request: the upgrade, then the script
// (ws_test_server_accept.hpp).
template <class Next>
awaitable<void> accept_and_run(websocket::stream<Next>& ws,
                               http::request<http::string_body> request, Serving& serving);

// Reads the upgrade request; other paths get 404.
template <class Next>
awaitable<void> run_websocket(Next next, Serving& serving) {
    websocket::stream<Next> ws(std::move(next));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_ec, n] = co_await http::async_read(ws.next_layer(), buffer, request, kTuple);
    if (read_ec)
        co_return;
    serving.log.with([&](Log& l) {
        l.targets.emplace_back(request.target());
        l.hosts.emplace_back(request[http::field::host]);
    });
    if (request.target() != serving.path) {
        http::response<http::string_body> response(http::status::not_found, request.version());
        response.body() = "not here";
        response.prepare_payload();
        auto [write_ec, m] = co_await http::async_write(ws.next_layer(), response, kTuple);
        (void)write_ec;
        co_return;
    }
    co_await accept_and_run(ws, std::move(request), serving);
}

}  // namespace velnor::testing::ws_server
