// Feeds arbitrary datagrams to a QUIC server endpoint's core, as a peer on
// the network could send them, with the endpoint's clock moving between
// them (the form of an input: quic_datagram_setup.hpp). Whatever arrives,
// the endpoint must neither crash nor keep anything once its connections
// have run out their timers: no connection, route or per-address count.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quic_datagram_setup.hpp"

namespace {

using namespace velnor::node::pool::quic;
using fuzz::check;

// A server endpoint as its shell drives it, without a socket: what it would
// send is dropped.
struct Server {
    Server()
        : endpoint(fuzz::server_config(), [] { return std::make_shared<core::ConnectionHost>(); }),
          outbox(16) {}

    void receive(const core::Address& from, std::span<const std::uint8_t> datagram) {
        const core::Routed routed = endpoint.route(from, datagram, now, answer);
        check(routed.answer_size <= answer.size());
        if (routed.kind == core::Routed::accepted) {
            hosts.push_back(routed.host);
        }
        if (routed.host) {
            routed.host->core.read_datagram(from, datagram, now);
        }
        run();
    }

    // The timers that are due, then whatever the connections have to send.
    void run() {
        for (const auto& host : hosts) {
            core::ConnectionCore& conn = host->core;
            if (conn.expiry() <= now) {
                conn.handle_expiry(now);
            }
            while (conn.write(now, outbox)) {
                outbox.clear();
            }
            outbox.clear();
        }
        std::erase_if(hosts,
                      [](const auto& host) { return host->core.phase() == core::Phase::finished; });
    }

    core::Timestamp next_expiry() const {
        core::Timestamp next = core::kNever;
        for (const auto& host : hosts) {
            next = std::min(next, host->core.expiry());
        }
        return next;
    }

    core::EndpointCore endpoint;
    std::vector<std::shared_ptr<core::ConnectionHost>> hosts;
    core::Outbox outbox;
    std::array<std::uint8_t, core::kMaxDatagram> answer{};
    core::Timestamp now = 1000 * fuzz::kSecond;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Server server;
    std::span<const std::uint8_t> input(data, size);
    while (input.size() >= 3) {
        const std::uint8_t step = input[0];
        const std::size_t length =
            std::min<std::size_t>(std::size_t{input[1]} << 8 | input[2], input.size() - 3);
        const auto datagram = input.subspan(3, length);
        input = input.subspan(3 + length);
        server.now += fuzz::clock_step(step);
        // The shell drops empty datagrams before they reach the core.
        if (!datagram.empty()) {
            server.receive(fuzz::peer_address(step), datagram);
        }
    }
    // Silence from here on: every connection must come to its end by its
    // own timers (handshake or idle time-out, closing or draining period).
    for (int round = 0; round < 10'000 && !server.hosts.empty(); ++round) {
        const core::Timestamp next = server.next_expiry();
        check(next != core::kNever);
        server.now = std::max(server.now, next);
        server.run();
    }
    check(server.hosts.empty());
    check(server.endpoint.router()->incoming() == 0);
    check(server.endpoint.router()->routes() == 0);
    return 0;
}
