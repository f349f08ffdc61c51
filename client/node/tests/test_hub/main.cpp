// velnor-test-hub: the stand-in hub of the integration tests (see hub.hpp
// for what it does and the commands it takes).
//
//   velnor-test-hub [--port N] [--control-port N] [--port-file PATH]
//                   [--record PATH] [--protocol N] [--seed-hex HEX] [--stdin]
//
// Prints the websocket port on the first line of its output and
// "control {port}" on the second; --port-file gets the same two lines,
// written whole (a reader never sees half of them). With --stdin it also
// takes commands on standard input and prints each answer line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/text.hpp"
#include "fixtures/test_hub_key.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "test_hub/hub.hpp"

namespace {

namespace asio = boost::asio;
using velnor::test_hub::Hub;
using velnor::test_hub::HubOptions;

int usage(const std::string& problem) {
    std::cerr
        << "velnor-test-hub: " << problem << "\n"
        << "usage: velnor-test-hub [--port N] [--control-port N] [--port-file PATH]\n"
           "                       [--record PATH] [--protocol N] [--seed-hex HEX] [--stdin]\n";
    return 2;
}

bool write_whole(const std::filesystem::path& path, const std::string& content) {
    const std::filesystem::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << content;
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    std::filesystem::rename(partial, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    HubOptions options;
    std::string port_file;
    std::string seed_hex(velnor::testing::kTestHubSeedHex);
    bool from_stdin = false;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--stdin") {
            from_stdin = true;
            continue;
        }
        if (i + 1 >= args.size())
            return usage(flag + " needs a value");
        const std::string& value = args[++i];
        if (flag == "--port" || flag == "--control-port" || flag == "--protocol") {
            const auto n = velnor::text::parse_u16(value);
            if (!n)
                return usage(flag + " needs a number from 0 to 65535");
            (flag == "--port"           ? options.port
             : flag == "--control-port" ? options.control_port
                                        : options.protocol) = *n;
        } else if (flag == "--port-file") {
            port_file = value;
        } else if (flag == "--record") {
            options.record_path = value;
        } else if (flag == "--seed-hex") {
            seed_hex = value;
        } else {
            return usage("unknown option " + flag);
        }
    }
    const auto seed = velnor::crypto::hex_decode(seed_hex);
    auto key = seed ? velnor::protocol::signing_key_from_bytes(*seed)
                    : velnor::protocol::signing_key_from_bytes("");
    if (!key)
        return usage("--seed-hex needs 64 hexadecimal digits");

    asio::io_context io;
    Hub hub(io, options, std::move(key).value());
    hub.start();

    const std::string ports =
        std::to_string(hub.port()) + "\ncontrol " + std::to_string(hub.control_port()) + "\n";
    std::cout << ports << std::flush;
    if (!port_file.empty() && !write_whole(port_file, ports)) {
        std::cerr << "velnor-test-hub: cannot write " << port_file << "\n";
        return 1;
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

    if (from_stdin) {
        // Detached: a blocking read of standard input cannot be interrupted,
        // and the process ends with the hub anyway.
        std::thread([&io, &hub] {
            std::string line;
            while (std::getline(std::cin, line)) {
                asio::post(io, [&hub, line] { std::cout << hub.execute(line) << std::endl; });
            }
        }).detach();
    }
    io.run();
    std::cout.flush();
    if (from_stdin)
        std::_Exit(0);  // the reader thread may still block on standard input
    return 0;
}
