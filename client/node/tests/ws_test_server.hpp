// A websocket server on the loopback interface for the websocket client's
// tests: plain or TLS, on an io_context thread of its own, running a script
// for each connection. Beast's server templates are heavy, so they stay in
// the server's own files (ws_test_server*.cpp, built once into a library of
// their own); this header keeps to what the scripts and tests use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/websocket.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace velnor::testing {

namespace ws_server {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;

// The server's side of one connection, as the scripts use it.
class Side {
  public:
    virtual ~Side() = default;
    // The next message; nullopt once the stream ended (`ended` says why:
    // "closed" after a close handshake, else the error's text).
    // `binary` tells whether it came as a binary message.
    virtual awaitable<std::optional<std::string>> read() = 0;
    virtual awaitable<bool> write_text(std::string text) = 0;
    virtual awaitable<bool> write_binary(std::string bytes) = 0;
    virtual awaitable<bool> ping(std::string payload) = 0;
    virtual awaitable<void> close(std::uint16_t code, std::string reason) = 0;
    // Closes the TCP connection without a close frame.
    virtual void drop() = 0;

    std::string ended;
    bool binary = false;  // of the last message read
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

// Serves "ws://127.0.0.1:{port}{path}" (or wss:// with `tls`); other paths
// get 404. Each connection runs `script` after the upgrade.
class Server {
  public:
    explicit Server(Script script, std::shared_ptr<ssl::context> tls = nullptr,
                    std::string path = "/pool/v1/ws");
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    std::uint16_t port() const;
    Log& log();

  private:
    struct State;
    std::unique_ptr<State> state_;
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
