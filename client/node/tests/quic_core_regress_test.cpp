// Inputs the datagram fuzz target found to break the QUIC packet core, kept
// as tests so that they stay fixed.
#include <netinet/in.h>

#include <array>
#include <memory>
#include <span>

#include <gtest/gtest.h>

#include "pool/quic/core.hpp"

namespace velnor::node::pool::quic::core {
namespace {

std::shared_ptr<const CoreConfig> server_config() {
    crypto::Ed25519Seed seed;
    seed.fill(0x5e);
    auto identity = TlsIdentity::create(protocol::SigningKey(seed));
    EXPECT_TRUE(identity);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(4433);
    in.sin_addr.s_addr = htonl(0x7f000001);
    Address local;
    EXPECT_TRUE(local.assign(&in, sizeof in));
    return std::make_shared<const CoreConfig>(
        CoreConfig{*identity, {"loomvale-llm/rpc/1"}, TransportLimits{}, local});
}

// UDP carries empty datagrams too. route() handed one to ngtcp2's header
// decoder, which asserts that there is a first byte: the process aborted.
// The endpoint's shell drops empty datagrams before routing, so only the
// core's other callers (DatagramSink, tests) could reach it; route() now
// drops them itself.
TEST(QuicCoreRegress, EmptyDatagramIsDropped) {
    EndpointCore endpoint(server_config(), [] { return std::make_shared<ConnectionHost>(); });
    std::array<std::uint8_t, kMaxDatagram> answer{};
    const Routed routed = endpoint.route(endpoint.config().local, {}, 1'000'000'000, answer);
    EXPECT_EQ(routed.kind, Routed::dropped);
    EXPECT_EQ(routed.host, nullptr);
}

}  // namespace
}  // namespace velnor::node::pool::quic::core
