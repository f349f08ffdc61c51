// A websocket server on the loopback interface for the websocket client's
// tests: plain or TLS, on an io_context thread of its own, running a script
// for each connection. Only the client's test files include it: Beast's
// server templates are heavy.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/websocket.hpp"

namespace velnor::testing {

namespace ws_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The server's side of one connection, as the scripts use it.
class Side {
  public:
    virtual ~Side() = default;
    // The next message; nullopt once the stream ended (`ended` says why:
    // "closed" after a close handshake, else the error's text).
    virtual awaitable<std::optional<std::string>> read() = 0;
    virtual awaitable<bool> write_text(std::string text) = 0;
    virtual awaitable<bool> ping(std::string payload) = 0;
    virtual awaitable<void> close(std::uint16_t code, std::string reason) = 0;
    // Closes the TCP connection without a close frame.
    virtual void drop() = 0;

    std::string ended;
};

using Script = std::function<awaitable<void>(Side&)>;

// Reads messages and sends each back, until the stream ends.
inline awaitable<void> echo(Side& side) {
    while (auto message = co_await side.read()) {
        if (!co_await side.write_text(std::move(*message)))
            break;
    }
}

// What the server saw. Read it under the mutex (or after the server stopped).
struct Log {
    std::mutex mutex;
    int connections = 0;
    std::vector<std::string> targets;       // request targets of the upgrades
    std::vector<std::string> hosts;         // their Host headers
    std::vector<std::string> server_names;  // TLS: the SNI name, "" when none was sent
    std::vector<std::string> controls;      // "ping:{payload}", "pong:{payload}", "close:{code}"
    std::vector<std::string> ends;          // per connection, how its reads ended

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }
};

template <class Next>
class SideOf final : public Side {
  public:
    SideOf(websocket::stream<Next>& ws, Log& log) : ws_(ws), log_(log) {}

    awaitable<std::optional<std::string>> read() override {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
        if (ec) {
            ended = ec == websocket::error::closed ? "closed" : ec.message();
            log_.with([&](Log& l) { l.ends.push_back(ended); });
            co_return std::nullopt;
        }
        co_return beast::buffers_to_string(buffer.data());
    }

    awaitable<bool> write_text(std::string text) override {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
        co_return !ec;
    }

    awaitable<bool> ping(std::string payload) override {
        const websocket::ping_data data(payload.data(), payload.size());
        auto [ec] = co_await ws_.async_ping(data, kTuple);
        co_return !ec;
    }

    awaitable<void> close(std::uint16_t code, std::string reason) override {
        const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        auto [ec] = co_await ws_.async_close(why, kTuple);
        (void)ec;
    }

    void drop() override {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

  private:
    websocket::stream<Next>& ws_;
    Log& log_;
};

// Serves "ws://127.0.0.1:{port}{path}" (or wss:// with `tls`); other paths
// get 404. Each connection runs `script` after the upgrade.
class Server {
  public:
    explicit Server(Script script, std::shared_ptr<ssl::context> tls = nullptr,
                    std::string path = "/pool/v1/ws")
        : script_(std::move(script)),
          tls_(std::move(tls)),
          path_(std::move(path)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    Log& log() { return log_; }

  private:
    awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
            if (ec)
                co_return;
            log_.with([](Log& l) { ++l.connections; });
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> serve(tcp::socket socket) {
        if (!tls_) {
            co_await run_websocket(std::move(socket));
            co_return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        log_.with([&](Log& l) { l.server_names.push_back(name != nullptr ? name : ""); });
        if (ec) {
            log_.with([&](Log& l) { l.ends.push_back("tls: " + ec.message()); });
            co_return;
        }
        co_await run_websocket(std::move(stream));
    }

    template <class Next>
    awaitable<void> run_websocket(Next next) {
        websocket::stream<Next> ws(std::move(next));
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read_ec, n] = co_await http::async_read(ws.next_layer(), buffer, request, kTuple);
        if (read_ec)
            co_return;
        log_.with([&](Log& l) {
            l.targets.emplace_back(request.target());
            l.hosts.emplace_back(request[http::field::host]);
        });
        if (request.target() != path_) {
            http::response<http::string_body> response(http::status::not_found, request.version());
            response.body() = "not here";
            response.prepare_payload();
            auto [write_ec, m] = co_await http::async_write(ws.next_layer(), response, kTuple);
            (void)write_ec;
            co_return;
        }
        ws.read_message_max(64 * 1024 * 1024);
        ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view payload) {
            std::string entry;
            if (kind == websocket::frame_type::ping)
                entry = "ping:" + std::string(payload);
            else if (kind == websocket::frame_type::pong)
                entry = "pong:" + std::string(payload);
            else
                entry = "close:" + std::to_string(ws.reason().code);
            log_.with([&](Log& l) { l.controls.push_back(entry); });
        });
        auto [accept_ec] = co_await ws.async_accept(request, kTuple);
        if (accept_ec)
            co_return;
        SideOf<Next> side(ws, log_);
        co_await script_(side);
    }

    Script script_;
    std::shared_ptr<ssl::context> tls_;
    std::string path_;
    Log log_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace ws_server

}  // namespace velnor::testing

// The client's records in failure messages.
namespace velnor::net {
inline void PrintTo(const WsError& e, std::ostream* os) {
    *os << "WsError{kind " << static_cast<int>(e.kind) << ", \"" << e.text << "\"}";
}
inline void PrintTo(const WsFrame& f, std::ostream* os) {
    *os << "WsFrame{kind " << static_cast<int>(f.kind) << ", \"" << f.data.substr(0, 80)
        << (f.data.size() > 80 ? "..." : "") << "\", " << f.close_code << "}";
}
}  // namespace velnor::net
