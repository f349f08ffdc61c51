// Writes the seeds of the QUIC datagram fuzz target: what a real client
// core sends to the fuzz target's server in a handshake, a stream and a
// close, recorded in the target's input form. Packets are protected, so
// the fuzzer cannot make valid ones of its own; these give it real headers
// and a real Initial to start from.
//
//   quic_datagram_seeds client/node/fuzz/corpus/quic_datagram
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "quic_datagram_setup.hpp"

namespace {

using namespace velnor::node::pool::quic;
using fuzz::check;

using Datagram = std::vector<std::uint8_t>;

struct Side {
    explicit Side(std::shared_ptr<const core::CoreConfig> config)
        : endpoint(std::move(config), [] { return std::make_shared<core::ConnectionHost>(); }),
          outbox(64) {}

    core::EndpointCore endpoint;
    std::vector<std::shared_ptr<core::ConnectionHost>> hosts;
    core::Outbox outbox;
};

// A client and the fuzz target's server, joined without loss; every
// datagram the client sends is kept, in order.
struct Conversation {
    Conversation()
        : client(std::make_shared<const core::CoreConfig>(
              core::CoreConfig{*TlsIdentity::create(fuzz::key_from(0xc1)),
                               {"loomvale-llm/rpc/1"},
                               {},
                               fuzz::peer_address(0)})),
          server(fuzz::server_config()) {}

    void deliver(Side& to, const core::Address& from, const Datagram& datagram) {
        std::array<std::uint8_t, core::kMaxDatagram> answer{};
        const core::Routed routed = to.endpoint.route(from, datagram, now, answer);
        if (routed.kind == core::Routed::accepted) {
            to.hosts.push_back(routed.host);
        }
        if (routed.host) {
            routed.host->core.read_datagram(from, datagram, now);
        }
    }

    std::vector<Datagram> flush(Side& side) {
        std::vector<Datagram> sent;
        for (const auto& host : side.hosts) {
            if (host->core.expiry() <= now) {
                host->core.handle_expiry(now);
            }
            bool more = true;
            while (more) {
                more = host->core.write(now, side.outbox);
                for (std::size_t i = 0; i < side.outbox.size(); ++i) {
                    sent.emplace_back(side.outbox.data(i),
                                      side.outbox.data(i) + side.outbox[i].size);
                }
                side.outbox.clear();
            }
        }
        return sent;
    }

    core::Timestamp next_expiry() const {
        core::Timestamp next = core::kNever;
        for (const Side* side : {&client, &server}) {
            for (const auto& host : side->hosts) {
                next = std::min(next, host->core.expiry());
            }
        }
        return next;
    }

    // Runs both sides, a millisecond apart, until neither has anything to
    // send and no timer is due within a second (only keep-alive and idle
    // time-out are left).
    void settle() {
        for (int round = 0; round < 10'000; ++round) {
            const auto from_client = flush(client);
            for (const auto& d : from_client) {
                sent_by_client.push_back(d);
                deliver(server, fuzz::peer_address(0), d);
            }
            const auto from_server = flush(server);
            for (const auto& d : from_server) {
                deliver(client, fuzz::server_address(), d);
            }
            const bool quiet = from_client.empty() && from_server.empty();
            if (quiet && next_expiry() > now + fuzz::kSecond) {
                return;
            }
            now = quiet ? std::max(now + fuzz::kMs, next_expiry()) : now + fuzz::kMs;
        }
    }

    Side client;
    Side server;
    core::Timestamp now = 1000 * fuzz::kSecond;
    std::vector<Datagram> sent_by_client;
};

// Each datagram a millisecond after the one before, from the first address.
std::vector<std::uint8_t> records(const std::vector<Datagram>& datagrams) {
    std::vector<std::uint8_t> input;
    for (const auto& d : datagrams) {
        fuzz::append_record(input, 1, d);
    }
    return input;
}

void write_seed(const std::string& dir, const char* name, const std::vector<std::uint8_t>& input) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(input.data()),
              static_cast<std::streamsize>(input.size()));
    check(out.good());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    Conversation c;
    auto dialled = c.client.endpoint.dial(
        fuzz::server_address(), fuzz::server_config()->identity->id(), "loomvale-llm/rpc/1", c.now);
    check(dialled.has_value());
    c.client.hosts.push_back(*dialled);
    core::ConnectionCore& conn = (*dialled)->core;

    c.settle();
    check(conn.handshake_complete() && conn.peer_id() == fuzz::server_config()->identity->id());
    const std::vector<Datagram> handshake = c.sent_by_client;
    const Datagram& initial = handshake.front();

    auto opened = conn.open_stream();
    check(opened.kind == core::ConnectionCore::OpenOutcome::opened);
    const std::string hello = "hello over a direct link";
    check(conn.stream_write(*opened.stream,
                            {reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()})
              .kind == core::WriteOutcome::taken);
    check(conn.stream_finish(*opened.stream).has_value());
    c.settle();
    conn.close(1, "not your worker");
    c.settle();

    write_seed(dir, "initial", records({initial}));
    write_seed(dir, "handshake", records(handshake));
    write_seed(dir, "conversation", records(c.sent_by_client));
    // The same first packet from both of the peer's addresses: two
    // connections asked for with one id.
    auto two_addresses = records({initial});
    fuzz::append_record(two_addresses, 1 | fuzz::kFromSecondAddress, initial);
    write_seed(dir, "two_addresses", two_addresses);
    // A version this server does not speak: answered with version
    // negotiation.
    Datagram other_version = initial;
    other_version[1] = 0x1a;
    other_version[2] = 0x2a;
    other_version[3] = 0x3a;
    other_version[4] = 0x4a;
    write_seed(dir, "other_version", records({other_version}));
    std::printf("%zu datagrams from the client, %zu in the handshake\n", c.sent_by_client.size(),
                handshake.size());
    return 0;
}
