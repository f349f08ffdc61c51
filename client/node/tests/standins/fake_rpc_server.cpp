// Stand-in for llama.cpp's RPC server: listens on its -H/-p and echoes what
// each connection sends until the peer closes it (the stand-in llama-server
// greets it so and waits for the echo).
//
// With FAKE_LISTEN_DELAY_MS it starts listening late; with FAKE_EXIT_CODE
// (and FAKE_EXIT_AFTER_MS) it ends early, as a crashing engine would.
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "standin.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

int main(int argc, char** argv) {
    const auto s = standin::Settings::load();
    standin::record(s, argc, argv);
    standin::schedule_exit(s);
    standin::sleep_ms(s.number("FAKE_LISTEN_DELAY_MS").value_or(0));

    const std::string host = standin::arg_value(argc, argv, "-H").value_or("127.0.0.1");
    const auto port = static_cast<unsigned short>(
        std::stoi(standin::arg_value(argc, argv, "-p").value_or("50052")));
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(host), port));
    std::printf("Starting RPC server on %s:%u\n", host.c_str(), port);
    std::fflush(stdout);
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket);
        std::thread([socket = std::move(socket)]() mutable {
            char buf[4096];
            boost::system::error_code ec;
            while (!ec) {
                const std::size_t n = socket.read_some(asio::buffer(buf), ec);
                if (n > 0 && !ec)
                    asio::write(socket, asio::buffer(buf, n), ec);
            }
        }).detach();
    }
}
