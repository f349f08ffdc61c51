// Direct links between nodes: a QUIC endpoint on one UDP socket that both
// dials peers and takes their connections, with mutual TLS 1.3 in which each
// side is named by its Ed25519 public key (its endpoint id).
//
// This header is all the rest of the node sees of QUIC: the transport
// library and its TLS backend stay inside the module.
//
//   auto endpoint = Endpoint::bind(executor, {.key = p2p_key, .alpns = {"loomvale-llm/rpc/1"}});
//   // dialling side
//   auto conn = co_await endpoint->connect(peer_addr, "loomvale-llm/rpc/1");
//   auto stream = co_await conn->open_bi();             // net::ByteStreamHalves
//   co_await net::write_all(*stream->writer, bytes);
//   co_await stream->writer->shutdown();                // FIN
//   // accepting side
//   while (auto incoming = co_await endpoint->accept()) {
//       if (!co_await incoming.handshake()) continue;
//       incoming.peer_id(); incoming.alpn();
//       while (auto s = co_await incoming.accept_bi()) { ... }
//   }
//   incoming.close(1, "not your worker");                // the peer reads code and reason
//   co_await endpoint->close();                          // at shutdown
//
// Streams are the link byte streams of the rest of the node: a reader gives
// back flow-control credit only as it is read (so a slow reader holds its
// sender back), a writer's bytes are kept until the peer acknowledges them,
// shutdown() sends FIN. Dropping a writer that was not shut down resets the
// stream; dropping a reader before the end asks the peer to stop sending.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.hpp"
#include "net/byte_stream.hpp"
#include "protocol/identity.hpp"

namespace velnor::node::pool::quic {

// An endpoint's id: the 32-byte Ed25519 public key of its secret key.
using EndpointId = std::array<std::uint8_t, 32>;

// What a node needs to reach a peer's endpoint: its id and the addresses the
// peer reported.
struct EndpointAddr {
    EndpointId id{};
    std::vector<boost::asio::ip::udp::endpoint> addrs;
    friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

// Where a connection's network path leads: an IP socket address, or a relay
// server (this build's endpoint only ever has IP paths).
struct RelayAddr {
    std::string url;
    friend bool operator==(const RelayAddr&, const RelayAddr&) = default;
};
using RemoteAddr = std::variant<boost::asio::ip::udp::endpoint, RelayAddr>;

struct NetworkPath {
    std::uint64_t id = 0;
    RemoteAddr remote;
    std::chrono::nanoseconds rtt{0};  // smoothed round-trip time
};

// A connection's paths and which one carries its packets, as one snapshot.
struct PathSnapshot {
    std::optional<std::uint64_t> selected;
    std::vector<NetworkPath> paths;
};

// Why a connection ended.
struct CloseReason {
    enum class Kind {
        application,  // the peer closed it with an application code and reason
        transport,    // the peer closed it with a transport error code
        local,        // this side closed it (close(), or the endpoint closing)
        timed_out,    // idle time-out, or a handshake that never finished
        reset,        // stateless reset from the peer
    };
    Kind kind = Kind::local;
    std::uint64_t code = 0;
    std::string reason;  // the peer's UTF-8 reason text, lossily decoded
    friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// "closed by peer: 1 not your worker", "timed out", ...
std::string display(const CloseReason& reason);

// Transport limits. The defaults suit bulk tensor transfers over a LAN; tests
// shorten the times.
struct TransportLimits {
    std::uint64_t stream_window = 16ull << 20;      // receive window per stream
    std::uint64_t connection_window = 64ull << 20;  // receive window per connection
    std::uint64_t stream_send_buffer = 4ull << 20;  // unacknowledged bytes kept per stream
    std::uint64_t max_streams_bidi = 256;  // open peer streams at once; raised as they close
    std::chrono::milliseconds idle_timeout{30'000};
    std::chrono::milliseconds keep_alive{10'000};  // a ping when nothing else was sent
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds close_drain{3'000};  // how long close() waits for connections
    std::size_t max_connections = 1024;            // incoming, whole endpoint
    std::size_t max_connections_per_address = 32;  // incoming, per remote IP address
    // Incoming handshakes not finished yet, whole endpoint. Each holds a
    // connection's state until it completes or times out, and a sender
    // need not own the address it claims: these are counted on their own,
    // below max_connections, so that they cannot crowd out finished links.
    std::size_t max_handshakes = 256;
    // From this many unfinished incoming handshakes on, a client first
    // proves it owns its address with a Retry round trip.
    std::size_t retry_after_handshakes = 64;
};

struct EndpointConfig {
    protocol::SigningKey key;  // the endpoint id is its public key
    // Application protocols: connect() offers the one it is given; the
    // server selects from these but also completes a handshake in which the
    // client offered none of them (alpn() is then "", and the application
    // decides what to do with such a peer).
    std::vector<std::string> alpns;
    // The wildcard "[::]:0" serves IPv4 and IPv6 on one socket.
    boost::asio::ip::udp::endpoint bind{boost::asio::ip::address_v6::any(), 0};
    // The relay server for peers that cannot be reached directly. This build
    // has no relay protocol: the endpoint keeps it but never dials it.
    std::optional<std::string> relay_url;
    TransportLimits limits;
};

class Connection {
  public:
    Connection() = default;
    explicit operator bool() const { return state_ != nullptr; }

    // An incoming connection's handshake; ready at once for a dialled one.
    // The error is the handshake's failure text.
    boost::asio::awaitable<Status<std::string>> handshake() const;

    EndpointId peer_id() const;  // the key the peer proved in the handshake
    std::string alpn() const;    // the negotiated application protocol ("" when none)

    // Opens a bidirectional stream, waiting for stream credit when the peer's
    // limit is reached. Fails once the connection has ended.
    boost::asio::awaitable<Result<net::ByteStreamHalves, std::string>> open_bi() const;
    // Opens waiting for stream credit at this moment (for tests and logs).
    std::size_t opens_waiting() const;
    // The next stream the peer opened; none once the connection has ended.
    boost::asio::awaitable<std::optional<net::ByteStreamHalves>> accept_bi() const;

    // Closes with an application code and a UTF-8 reason the peer can read.
    // Closing an ended connection changes nothing.
    void close(std::uint64_t code, std::string_view reason) const;
    // None while the connection is usable.
    std::optional<CloseReason> close_reason() const;

    PathSnapshot paths() const;

    // The strand the connection's core runs on. A task that carries one of
    // its streams runs best there: what it writes then goes out in the same
    // turn, without waking another thread for it.
    boost::asio::any_io_executor executor() const;

    friend bool operator==(const Connection& a, const Connection& b) {
        return a.state_ == b.state_;
    }

    struct State;
    explicit Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

class Endpoint {
  public:
    // Binds the UDP socket. The error is the system's text.
    static Result<std::shared_ptr<Endpoint>, std::string> bind(
        boost::asio::any_io_executor executor, EndpointConfig config);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    const EndpointId& id() const;
    boost::asio::ip::udp::endpoint local_endpoint() const;
    // This endpoint's own address: its id and where peers reach it (the
    // addresses of the local interfaces when bound to a wildcard).
    EndpointAddr address() const;

    // Dials a peer: its addresses are tried together, the first handshake
    // wins. Refuses a server whose key is not `peer.id`. Cancelling the
    // awaiting operation abandons the attempt.
    boost::asio::awaitable<Result<Connection, std::string>> connect(const EndpointAddr& peer,
                                                                    std::string_view alpn);
    // The next incoming connection, before its handshake; an empty
    // Connection once the endpoint is closed.
    boost::asio::awaitable<Connection> accept();

    // Closes every connection and waits (at most limits.close_drain) for
    // them to drain; accept() then gives an empty Connection.
    boost::asio::awaitable<void> close();

    struct Impl;
    explicit Endpoint(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// The short form of an endpoint id in log fields: its first 5 bytes as 10
// lower-case hexadecimal digits.
std::string short_id(const EndpointId& id);

}  // namespace velnor::node::pool::quic
