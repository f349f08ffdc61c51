// The test websocket server: its thread, the listening socket, the accept
// loop and TLS handshakes. Connections are served in
// ws_test_server_{plain,tls}.cpp.
#include "ws_test_server.hpp"

#include <openssl/ssl.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ws_test_server_websocket.hpp"

namespace velnor::testing::ws_server {

namespace {

// The handshake, the SNI name it saw, then the websocket over TLS.
awaitable<void> secure_then_serve(tcp::socket socket, ssl::context& tls, Serving& serving) {
    // The stream keeps using this context, so State holds the shared pointer for as long as
    // connections can exist.
    net::detail::TlsStream stream(std::move(socket), tls);
    auto [ec] = co_await stream.ssl().async_handshake(ssl::stream_base::server, kTuple);
    // Asked for before the error check, so a failed handshake adds an entry too, "" when no name
    // was sent.
    const char* name = SSL_get_servername(stream.ssl().native_handle(), TLSEXT_NAMETYPE_host_name);
    serving.log.with([&](Log& l) { l.server_names.push_back(name != nullptr ? name : ""); });
    if (ec) {
        // No script runs after a failed handshake, so its end is logged here; the prefix tells it
        // from the ends that read() logs.
        serving.log.with([&](Log& l) { l.ends.push_back("tls: " + ec.message()); });
        co_return;
    }
    co_await serve_tls(std::move(stream), serving);
}

}  // namespace

struct Server::State {
    // Port 0 lets the system pick a free port, which port() reads back.
    State(Script script, std::shared_ptr<ssl::context> tls_context, std::string path)
        : serving{std::move(script), std::move(path), {}},
          tls(std::move(tls_context)),
          acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            // An accept error ends the loop, and no further connection is taken.
            if (ec)
                co_return;
            // Counted before the handshake and the upgrade, so connections that fail either are
            // included.
            serving.log.with([](Log& l) { ++l.connections; });
            if (tls)
                asio::co_spawn(io, secure_then_serve(std::move(socket), *tls, serving),
                               asio::detached);
            else
                asio::co_spawn(io, serve_plain(std::move(socket), serving), asio::detached);
        }
    }

    // Before the io_context, whose end destroys the connections using these.
    Serving serving;
    std::shared_ptr<ssl::context> tls;
    asio::io_context io;
    // Declared after io, which it is built on, so it is also destroyed first.
    tcp::acceptor acceptor;
    std::thread thread;
};

Server::Server(Script script, std::shared_ptr<ssl::context> tls, std::string path)
    : state_(std::make_unique<State>(std::move(script), std::move(tls), std::move(path))) {
    // Queued before the thread starts: run() returns at once when the io_context has no work.
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([this] { state_->io.run(); });
}

Server::~Server() {
    // Stopping makes run() return even with connections still open; their suspended coroutines are
    // destroyed with the io_context. The join must come before state_ goes, since the thread uses
    // it.
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t Server::port() const {
    return state_->acceptor.local_endpoint().port();
}

Log& Server::log() {
    return state_->serving.log;
}

}  // namespace velnor::testing::ws_server
