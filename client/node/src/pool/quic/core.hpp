// The QUIC packet core: connections, their streams and the routing of
// datagrams to them, on ngtcp2 and the TLS identity, without any I/O.
// Datagrams go in, datagrams and events come out, and every call takes the
// current time, so a test can shuttle datagrams between two cores in memory
// and a fuzz target can feed raw datagrams to a server.
//
// Threads: a ConnectionCore is not safe to use from two threads at once;
// its driver guards it. The Router (connection ids, incoming counts) is
// shared by every connection of an endpoint and guards itself.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include "base/result.hpp"
#include "pool/quic/core_buffer.hpp"
#include "pool/quic/endpoint.hpp"
#include "pool/quic/tls_identity.hpp"

namespace velnor::node::pool::quic::core {

// Nanoseconds of a monotonic clock (ngtcp2's time stamps).
using Timestamp = std::uint64_t;
constexpr Timestamp kNever = UINT64_MAX;

// The length of the connection ids this side issues.
constexpr std::size_t kCidLength = 16;
// The largest datagram a core writes (ngtcp2's path MTU discovery stops
// below it).
constexpr std::size_t kMaxDatagram = 1500;

// A socket address in the form the system and ngtcp2 take.
struct Address {
    ngtcp2_sockaddr_union storage{};
    ngtcp2_socklen size = 0;

    const ngtcp2_sockaddr* get() const { return &storage.sa; }
    ngtcp2_sockaddr* get() { return &storage.sa; }
    // Copies `size` bytes of a sockaddr; false (and nothing set) when they
    // are not an IPv4 or IPv6 address.
    bool assign(const void* sockaddr, std::size_t size);
    friend bool operator==(const Address& a, const Address& b);
};

// An IP address as 16 bytes, IPv4 in its IPv6-mapped form, so that a peer
// counts as one whichever way it reaches a dual-stack socket.
using IpKey = std::array<std::uint8_t, 16>;
IpKey ip_key(const Address& address);

// Datagrams to send, one after another in one buffer (so that a run of
// them to one peer can go to the system in one piece).
class Outbox {
  public:
    explicit Outbox(std::size_t capacity);

    struct Datagram {
        std::size_t offset = 0;
        std::size_t size = 0;
        Address remote;
    };

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return datagrams_.size(); }
    bool full() const { return datagrams_.size() == capacity_; }
    bool empty() const { return datagrams_.empty(); }
    // Where the next datagram goes: kMaxDatagram bytes of room.
    std::uint8_t* next_slot() { return bytes_.get() + used_; }
    void commit(std::size_t size, const Address& remote);
    const std::uint8_t* data(std::size_t i) const { return bytes_.get() + datagrams_[i].offset; }
    const Datagram& operator[](std::size_t i) const { return datagrams_[i]; }
    // Drops the first `n` datagrams (sent) and moves the rest to the front.
    void drop_front(std::size_t n);
    void clear() {
        datagrams_.clear();
        used_ = 0;
    }

  private:
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t used_ = 0;
    std::vector<Datagram> datagrams_;
};

class ConnectionHost;

// A connection id or a stateless reset token as a key, held in place (an
// id is at most 20 bytes), so that routing a datagram allocates nothing.
struct IdKey {
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    std::uint8_t size = 0;

    IdKey() = default;
    // Longer input is cut at 20 bytes (no id of ours is that long).
    explicit IdKey(std::span<const std::uint8_t> id);
    friend bool operator==(const IdKey& a, const IdKey& b) = default;
};

struct IdKeyHash {
    std::size_t operator()(const IdKey& key) const noexcept;
};

// The connection ids of one endpoint and what they lead to, the incoming
// connections counted per address, and the secret behind the stateless
// reset tokens. Safe from any thread.
class Router {
  public:
    explicit Router(TransportLimits limits);

    // False when the id is taken already.
    bool add(std::span<const std::uint8_t> cid, const std::shared_ptr<ConnectionHost>& host);
    void remove(std::span<const std::uint8_t> cid);
    std::shared_ptr<ConnectionHost> find(std::span<const std::uint8_t> cid) const;
    std::size_t routes() const;

    // The peers' stateless reset tokens (16 bytes) and the connections
    // they belong to: a reset carries no id this side knows.
    void add_reset_token(const IdKey& token, const std::shared_ptr<ConnectionHost>& host);
    void remove_reset_token(const IdKey& token);
    std::shared_ptr<ConnectionHost> find_by_reset_token(std::span<const std::uint8_t> tail) const;

    // The stateless reset token of one of this endpoint's ids.
    void reset_token(std::span<const std::uint8_t> cid, std::uint8_t* token) const;

    // Counts a new incoming connection from `remote`, and its handshake as
    // unfinished; false when a limit is reached.
    bool admit(const Address& remote);
    void release(const Address& remote);
    std::size_t incoming() const;
    // An admitted connection's handshake completed (or it ended before).
    void handshake_finished();
    // Incoming handshakes admitted and not finished.
    std::size_t handshakes() const;

    // Whether an unsolicited answer (version negotiation, stateless reset,
    // refusal) may be sent now: a short burst, then one per millisecond,
    // so that the endpoint cannot be made to flood.
    bool allow_answer(Timestamp now);

  private:
    mutable std::mutex mutex_;
    TransportLimits limits_;
    std::array<std::uint8_t, 32> secret_{};
    std::unordered_map<IdKey, std::weak_ptr<ConnectionHost>, IdKeyHash> routes_;
    std::unordered_map<IdKey, std::weak_ptr<ConnectionHost>, IdKeyHash> reset_tokens_;
    std::unordered_map<IdKey, std::size_t, IdKeyHash> per_ip_;  // IpKey bytes
    std::size_t incoming_ = 0;
    std::size_t handshakes_ = 0;
    double answer_tokens_ = 0;
    Timestamp answer_refill_at_ = 0;
};

// What an endpoint's connections share: identity, protocols, limits.
struct CoreConfig {
    std::shared_ptr<TlsIdentity> identity;
    std::vector<std::string> alpns;
    TransportLimits limits;
    Address local;  // the socket's bound address, the local side of every path
};

// One QUIC stream, shared by the connection core and the application's
// halves. Every member is guarded by whoever guards the connection core.
struct Stream {
    std::int64_t id = -1;
    bool remote = false;  // the peer opened it

    // Sending: bytes taken from the application and not yet acknowledged.
    ByteQueue send;
    std::uint64_t send_base = 0;   // stream offset of send's first byte
    std::uint64_t send_given = 0;  // stream offset up to which ngtcp2 has the bytes
    bool fin_wanted = false;       // the application ended its side
    bool fin_given = false;        // ngtcp2 has the FIN
    bool send_done = false;        // nothing more is sent (reset, stopped, or closed)
    bool stopped_by_peer = false;  // the peer sent STOP_SENDING
    bool in_send_list = false;
    std::uint64_t skip_round = 0;  // flow control blocked it in this round of writes

    // Receiving: bytes that arrived and the application has not read.
    ByteQueue recv;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_by_peer;  // RESET_STREAM's code
    bool read_stopped = false;                   // this side asked the peer to stop

    // Lifetime.
    bool closed = false;  // ngtcp2 is done with it
    bool awaiting_accept = false;
    int app_halves = 0;     // halves the application holds
    bool credited = false;  // a remote stream whose slot was given back to the peer

    // Bytes read since the driver was last asked to run: what ngtcp2 may
    // have credit to announce for.
    std::uint64_t unannounced = 0;

    // Whatever the driver parks its reader and writer on.
    std::shared_ptr<void> waiters;
    bool wake_reader = false;  // since the last take_touched()
    bool wake_writer = false;
};

enum class Phase {
    handshaking,
    established,
    closing,   // this side sent CONNECTION_CLOSE
    draining,  // the peer did, or reset it
    finished,  // gone: nothing is sent or received any more
};

// What a stream read gives.
struct ReadOutcome {
    enum Kind { bytes, end, blocked, failed } kind = blocked;
    std::size_t count = 0;
    platform::IoError error;
    // So much credit came back that the driver should run to announce it.
    bool announce = false;
};

// Which halves of a stream may go on.
struct Touched {
    std::shared_ptr<void> waiters;  // the stream's, taken under the core's guard
    bool reader = false;
    bool writer = false;
};

// What a stream write gives.
struct WriteOutcome {
    enum Kind { taken, full, failed } kind = full;
    std::size_t count = 0;
    platform::IoError error;
};

// One connection: ngtcp2's connection with its TLS session, the streams'
// buffers, the close reason.
class ConnectionCore {
  public:
    ConnectionCore() = default;
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    // Starts a dialled connection: the first write() sends its Initial.
    Status<std::string> start_client(const std::shared_ptr<ConnectionHost>& self,
                                     std::shared_ptr<Router> router,
                                     std::shared_ptr<const CoreConfig> config,
                                     const Address& remote, const EndpointId& expected,
                                     std::string_view alpn, Timestamp now);
    // Starts an incoming connection from the Initial packet `hd`, admitted
    // by the router. `original_dcid` is set when `hd` carried a valid Retry
    // token: the id of the client's first Initial, which the token held.
    Status<std::string> start_server(const std::shared_ptr<ConnectionHost>& self,
                                     std::shared_ptr<Router> router,
                                     std::shared_ptr<const CoreConfig> config,
                                     const Address& remote, const ngtcp2_pkt_hd& hd,
                                     const std::optional<ngtcp2_cid>& original_dcid, Timestamp now);

    // ---- The network side.
    void read_datagram(const Address& remote, std::span<const std::uint8_t> datagram,
                       Timestamp now);
    // When handle_expiry() wants to run next (kNever: no need).
    Timestamp expiry() const;
    void handle_expiry(Timestamp now);
    // Writes what is due into `out` until the room in `out` or ngtcp2's
    // send quantum is used up, the congestion window or pacing stops it, or
    // nothing is left: true when it stopped at the room or the quantum with
    // more perhaps to write (call again once `out` is sent).
    bool write(Timestamp now, Outbox& out);

    // ---- The application side.
    struct OpenOutcome {
        enum Kind { opened, blocked, failed } kind = failed;
        std::shared_ptr<Stream> stream;
    };
    OpenOutcome open_stream();
    // The next stream the peer opened, or null.
    std::shared_ptr<Stream> accept_stream();
    ReadOutcome stream_read(Stream& stream, std::span<std::uint8_t> into);
    WriteOutcome stream_write(Stream& stream, std::span<const std::uint8_t> bytes);
    Status<platform::IoError> stream_finish(Stream& stream);
    // Whether every byte taken was acknowledged (or never will be); the
    // error once the stream or the connection failed.
    Result<bool, platform::IoError> stream_flushed(const Stream& stream) const;
    // The application dropped a half: a writer that was not finished
    // resets the stream, a reader before the end asks the peer to stop.
    void release_writer(Stream& stream);
    void release_reader(Stream& stream);

    // Closes with an application code and reason; the next write() sends
    // them. Nothing changes once the connection has ended.
    void close(std::uint64_t code, std::string_view reason);
    // Ends at once without a word to the peer (the endpoint is gone).
    void abandon();

    // ---- State.
    Phase phase() const { return phase_; }
    bool ended() const { return close_reason_.has_value(); }
    bool handshake_complete() const { return handshake_complete_; }
    const std::optional<CloseReason>& close_reason() const { return close_reason_; }
    // Why a handshake did not complete, for a dialler's error.
    std::string failure_text() const;
    // The error of a stream of this ended connection.
    platform::IoError connection_error() const;
    const std::optional<EndpointId>& peer_id() const { return peer_id_; }
    const std::string& alpn() const { return alpn_; }
    const Address& remote() const { return remote_; }
    std::chrono::nanoseconds smoothed_rtt() const { return rtt_; }
    std::size_t open_streams() const { return streams_.size(); }

    // Events since the last take: the connection changed (handshake,
    // incoming stream, stream credit, end), streams whose reader or writer
    // may go on.
    bool take_changed();
    void take_touched(std::vector<Touched>& out);

  private:
    friend struct Callbacks;

    // A CONNECTION_CLOSE the next write() sends.
    struct PendingClose {
        enum Kind { application, tls_alert, liberr } kind = application;
        std::uint64_t code = 0;
        std::string reason;
    };

    void start_common(const std::shared_ptr<ConnectionHost>& self, std::shared_ptr<Router> router,
                      std::shared_ptr<const CoreConfig> config, const Address& remote,
                      Timestamp now);
    void fill_settings(ngtcp2_settings& settings, Timestamp now) const;
    void fill_params(ngtcp2_transport_params& params) const;
    bool register_cid(std::span<const std::uint8_t> cid);

    std::shared_ptr<Stream> next_sendable();
    void given(Stream& stream, ngtcp2_ssize datalen, std::uint32_t flags);
    enum Wake { wake_reader = 1, wake_writer = 2, wake_both = 3 };
    void touch(const std::shared_ptr<Stream>& stream, int wake = wake_both);
    void touch_all();
    void queue_send(std::int64_t id);
    void forget_if_released(Stream& stream);
    void settle();
    void update_path();
    void add_reset_token(const std::uint8_t* token);
    void remove_reset_token(const std::uint8_t* token);

    // Endings.
    void fail(int liberr);
    void enter_draining(Timestamp now);
    void finish(CloseReason reason);
    void teardown();
    bool write_close(Timestamp now, Outbox& out);

    std::shared_ptr<Router> router_;
    std::shared_ptr<const CoreConfig> config_;
    std::weak_ptr<ConnectionHost> self_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    TlsSessionData tls_;
    bool server_ = false;
    std::optional<Address> counted_remote_;  // an incoming connection counted by the router
    bool counted_handshake_ = false;         // its handshake, while unfinished
    std::vector<IdKey> cids_;                // ids routed to this connection
    std::vector<IdKey> reset_tokens_;        // the peer's tokens routed to this connection

    Phase phase_ = Phase::handshaking;
    bool handshake_complete_ = false;
    std::optional<EndpointId> peer_id_;
    std::string alpn_;
    Address remote_;
    std::chrono::nanoseconds rtt_{0};

    std::optional<CloseReason> close_reason_;
    std::optional<PendingClose> pending_close_;
    std::vector<std::uint8_t> close_packet_;  // resent while closing
    std::uint64_t closing_received_ = 0;
    bool resend_close_ = false;
    Timestamp end_deadline_ = kNever;  // closing or draining ends here
    bool stateless_reset_ = false;
    std::string local_error_;  // why this side ended it on an error

    // Every stream that ngtcp2 or the application still holds.
    std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams_;
    std::deque<std::shared_ptr<Stream>> incoming_;
    std::vector<std::shared_ptr<Stream>> send_list_;
    std::size_t send_cursor_ = 0;
    std::uint64_t write_round_ = 0;
    // Calls into ngtcp2 that callbacks leave for later.
    std::uint64_t conn_credit_due_ = 0;    // bytes nobody will read
    std::uint64_t remote_credit_due_ = 0;  // remote streams to give back to the peer
    std::vector<std::shared_ptr<Stream>> touched_;
    std::uint64_t conn_unannounced_ = 0;  // bytes read since the driver last ran for credit
    bool changed_ = false;
};

// What drives a connection core: the endpoint's shell, or a test's or fuzz
// target's loop. The router leads datagrams to it.
class ConnectionHost {
  public:
    virtual ~ConnectionHost() = default;
    ConnectionCore core;
};

// What becomes of one received datagram.
struct Routed {
    enum Kind {
        dropped,   // nothing to do
        deliver,   // hand it to `host`
        accepted,  // a new incoming connection: keep `host` and hand it the datagram
        answer,    // send the answer written into the caller's buffer (answer_size bytes)
    } kind = dropped;
    std::shared_ptr<ConnectionHost> host;
    std::size_t answer_size = 0;
};

// How long a Retry token is good for: the client sends it back at once,
// so a few round trips of the slowest path a node would still link over.
constexpr Timestamp kRetryTokenLifetime = 10'000'000'000;  // 10 s

// The endpoint's routing of datagrams: to the connection whose id they
// carry, to a new incoming connection, or to an answer (version
// negotiation, stateless reset, Retry, refusal).
class EndpointCore {
  public:
    using HostFactory = std::function<std::shared_ptr<ConnectionHost>()>;

    EndpointCore(std::shared_ptr<const CoreConfig> config, HostFactory factory);

    const std::shared_ptr<Router>& router() const { return router_; }
    const CoreConfig& config() const { return *config_; }

    // `answer` must hold at least kMaxDatagram bytes.
    Routed route(const Address& remote, std::span<const std::uint8_t> datagram, Timestamp now,
                 std::span<std::uint8_t> answer);

    // A new dialled connection in a host made by the factory.
    Result<std::shared_ptr<ConnectionHost>, std::string> dial(const Address& remote,
                                                              const EndpointId& expected,
                                                              std::string_view alpn, Timestamp now);

  private:
    // A client's Initial that no connection has yet: a new connection, a
    // Retry that asks the client to prove its address, or a refusal.
    Routed open_incoming(const Address& remote, std::span<const std::uint8_t> datagram,
                         const ngtcp2_pkt_hd& hd, Timestamp now, std::span<std::uint8_t> answer);
    std::size_t refuse(const ngtcp2_pkt_hd& hd, std::uint64_t error,
                       std::span<std::uint8_t> answer);
    std::size_t retry(const Address& remote, const ngtcp2_pkt_hd& hd, Timestamp now,
                      std::span<std::uint8_t> answer);
    std::size_t stateless_reset(std::span<const std::uint8_t> dcid, std::size_t datagram_size,
                                std::span<std::uint8_t> answer);

    std::shared_ptr<const CoreConfig> config_;
    std::shared_ptr<Router> router_;
    HostFactory factory_;
    // Keys the Retry tokens; a token from before a restart is refused.
    std::array<std::uint8_t, 32> token_secret_{};
};

// Feeds one datagram to a server endpoint as the shell would, with no
// socket: routes it, runs the connection it reaches (reading, timers,
// writing) at `now`, and throws away what would be sent. Connections that
// end are forgotten. For the fuzz target and tests.
class DatagramSink {
  public:
    explicit DatagramSink(std::shared_ptr<const CoreConfig> config);
    void feed(const Address& remote, std::span<const std::uint8_t> datagram, Timestamp now);
    std::size_t connections() const { return hosts_.size(); }

  private:
    EndpointCore core_;
    std::vector<std::shared_ptr<ConnectionHost>> hosts_;
    Outbox outbox_;
    std::array<std::uint8_t, kMaxDatagram> answer_{};
};

}  // namespace velnor::node::pool::quic::core
