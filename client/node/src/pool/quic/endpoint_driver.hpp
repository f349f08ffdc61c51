// Inside the endpoint: the UDP socket every connection shares, and the
// driver that runs one connection core on a strand of its own (its
// datagrams, its timer, its sends) while the application's tasks use its
// streams from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/platform_net.hpp"
#include "net/byte_stream.hpp"
#include "pool/quic/core.hpp"
#include "pool/quic/endpoint.hpp"
#include "runtime/notify.hpp"
#include "runtime/watch.hpp"

namespace velnor::node::pool::quic {

struct EndpointShared;

// Now on the clock of every connection: steady_clock in nanoseconds.
core::Timestamp clock_now();

// Where the readers and writers of one stream wait.
struct StreamWaiters {
    runtime::Notify readable;
    runtime::Notify writable;
};

class ConnectionDriver final : public core::ConnectionHost,
                               public std::enable_shared_from_this<ConnectionDriver> {
  public:
    ConnectionDriver(boost::asio::any_io_executor strand, std::weak_ptr<EndpointShared> endpoint);

    // Guards `core`. Never held across a wait or a system call.
    std::mutex mutex;
    // Sent on every change of the connection (handshake, incoming stream,
    // stream credit, end).
    runtime::WatchSender<std::uint64_t> events;
    // Poked with the events of a dialled connection, for the dial that
    // races it against others. Set before the first drive.
    std::shared_ptr<runtime::Notify> dial_notify;
    // Opens waiting for the peer's stream credit right now.
    std::atomic<std::size_t> opens_waiting{0};

    // From the endpoint's receive loop.
    void push_datagram(const core::Address& from, std::span<const std::uint8_t> bytes);
    // From anywhere: runs the core (reads, timers, writes) on the strand soon.
    void schedule();
    // The same, at once when the caller already runs on the strand.
    void drive_now_or_schedule();
    const boost::asio::any_io_executor& strand() const { return strand_; }
    // From anywhere.
    void close(std::uint64_t code, std::string_view reason);
    void abandon();

  private:
    struct Received {
        core::Address from;
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    void drive();
    void arm_timer(core::Timestamp expiry);

    boost::asio::any_io_executor strand_;
    std::weak_ptr<EndpointShared> endpoint_;
    std::atomic<bool> scheduled_{false};

    std::mutex inbox_mutex_;
    std::vector<std::uint8_t> inbox_bytes_;
    std::vector<Received> inbox_;

    // The strand's own.
    boost::asio::steady_timer timer_;
    bool armed_ = false;
    core::Timestamp armed_at_ = 0;
    std::uint64_t timer_generation_ = 0;
    std::vector<std::uint8_t> batch_bytes_;
    std::vector<Received> batch_;
    core::Outbox outbox_;
    std::vector<core::Touched> touched_;
    std::uint64_t event_count_ = 0;
    bool retired_ = false;
    bool driving_ = false;
};

// The socket, the routing core and the connections of one endpoint. The
// endpoint, its receive loop and every connection's sends hold it.
struct EndpointShared : std::enable_shared_from_this<EndpointShared> {
    EndpointShared(boost::asio::any_io_executor executor, boost::asio::ip::udp::socket socket,
                   std::shared_ptr<const core::CoreConfig> config);

    // Starts the receive loop.
    void start();
    // Sends what the outbox holds, in order; what the socket cannot take
    // now stays in it and `driver` is run again once it can. False then.
    bool send(core::Outbox& outbox, ConnectionDriver& driver);
    // A new dialled connection, counted among the live ones.
    Result<std::shared_ptr<ConnectionDriver>, std::string> dial(
        const boost::asio::ip::udp::endpoint& remote, const EndpointId& expected,
        std::string_view alpn, std::shared_ptr<runtime::Notify> notify);
    // A connection that has ended for good leaves the live set.
    void retire(const std::shared_ptr<ConnectionDriver>& driver);
    // Ends every connection at once, without a word to the peers, and
    // closes the socket.
    void shut_down();

    boost::asio::any_io_executor executor;  // the io_context's, for new strands
    boost::asio::any_io_executor io_strand;
    boost::asio::ip::udp::socket socket;
    int fd = -1;
    bool dual_stack = false;
    platform::UdpOffload offload;
    boost::asio::ip::udp::endpoint local_endpoint;
    std::shared_ptr<const core::CoreConfig> config;
    std::unique_ptr<core::EndpointCore> core;

    std::mutex mutex;  // guards what follows
    std::unordered_set<std::shared_ptr<ConnectionDriver>> live;
    std::deque<std::shared_ptr<Connection::State>> accept_queue;
    bool closing = false;
    std::vector<std::weak_ptr<ConnectionDriver>> blocked_senders;
    bool waiting_writable = false;
    // Sent when the accept queue, the live set or `closing` changed.
    runtime::WatchSender<std::uint64_t> changes;
    std::uint64_t change_count = 0;

  private:
    void wait_readable();
    void receive_ready();
    void wait_writable();
    void changed_locked();

    void route(const core::Address& from, std::span<const std::uint8_t> bytes, core::Timestamp now);

    std::shared_mutex send_mutex_;  // shared by senders, exclusive to close the socket
    bool socket_open_ = true;
    std::atomic<bool> segmented_send_{false};

    // The receive loop's own.
    std::vector<std::uint8_t> receive_buffer_;
    std::vector<platform::IncomingDatagram> slots_;
    std::array<std::uint8_t, core::kMaxDatagram> answer_{};
};

// The application's handle of a connection; closing it is the last
// handle's (and stream's) going.
struct Connection::State {
    explicit State(std::shared_ptr<ConnectionDriver> d) : driver(std::move(d)) {}
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::shared_ptr<ConnectionDriver> driver;
};

// The halves of a stream handed to the application.
net::ByteStreamHalves stream_halves(std::shared_ptr<Connection::State> conn,
                                    std::shared_ptr<core::Stream> stream);

// An address the way the rest of the node shows it: IPv4 as IPv4 also
// when it reached a dual-stack socket as an IPv6-mapped address.
boost::asio::ip::udp::endpoint to_endpoint(const core::Address& address);

// "192.0.2.1:4433", "[2001:db8::1]:4433".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace velnor::node::pool::quic
