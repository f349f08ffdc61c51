// The test websocket server: its thread, the listening socket and the accept
// loop. Connections are served in ws_test_server_{plain,tls}.cpp.
#include "ws_test_server.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ws_test_server_websocket.hpp"

namespace velnor::testing::ws_server {

struct Server::State {
    State(Script script, std::shared_ptr<ssl::context> tls_context, std::string path)
        : serving{std::move(script), std::move(path), {}},
          tls(std::move(tls_context)),
          acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec)
                co_return;
            serving.log.with([](Log& l) { ++l.connections; });
            if (tls)
                asio::co_spawn(io, serve_tls(std::move(socket), *tls, serving), asio::detached);
            else
                asio::co_spawn(io, serve_plain(std::move(socket), serving), asio::detached);
        }
    }

    // Before the io_context, whose end destroys the connections using these.
    Serving serving;
    std::shared_ptr<ssl::context> tls;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
};

Server::Server(Script script, std::shared_ptr<ssl::context> tls, std::string path)
    : state_(std::make_unique<State>(std::move(script), std::move(tls), std::move(path))) {
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([this] { state_->io.run(); });
}

Server::~Server() {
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
