// Stand-in for llama.cpp's RPC server: listens on its -H/-p and echoes what
// each connection sends until the peer closes it (the stand-in llama-server
// greets it so and waits for the echo).
//
// With FAKE_LISTEN_DELAY_MS it starts listening late; with FAKE_EXIT_CODE
// (and FAKE_EXIT_AFTER_MS) it ends early, as a crashing engine would. Like
// the real server it exits with status 0 when its port is taken or an
// argument is unknown.
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "listener.hpp"
#include "standin.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The real server's flags; anything else ends it with exit status 0.
bool known_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-H" || arg == "--host" || arg == "-p" || arg == "--port" || arg == "-t" ||
            arg == "--threads" || arg == "-d" || arg == "--device") {
            if (++i >= argc) {
                return false;
            }
        } else if (arg != "-c" && arg != "--cache") {
            std::fprintf(stderr, "error: unknown argument: %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto s = standin::Settings::load();
    standin::record(s, argc, argv);
    if (!known_arguments(argc, argv)) {
        return 0;
    }
    standin::schedule_exit(s);
    standin::sleep_ms(s.number("FAKE_LISTEN_DELAY_MS").value_or(0));

    const std::string host = standin::arg_value(argc, argv, "-H").value_or("127.0.0.1");
    const auto port = static_cast<unsigned short>(
        std::stoi(standin::arg_value(argc, argv, "-p").value_or("50052")));
    // The real server's banner, and its way with a port in use: a line on
    // standard error and exit status 0.
    std::printf("Starting RPC server v6.0.0\n  endpoint       : %s:%u\n", host.c_str(), port);
    std::fflush(stdout);
    asio::io_context io;
    tcp::acceptor acceptor(io);
    if (standin::listen_on(acceptor, host, port, 1)) {
        std::fprintf(stderr, "Failed to create server socket\n");
        return 0;
    }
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
