// The QUIC endpoint on the node's runtime: binding the socket, dialling and
// accepting connections, the connections' and streams' waits, closing.
#include "pool/quic/endpoint.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/platform_net.hpp"
#include "pool/quic/endpoint_driver.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The socket's buffers: room for a burst of the congestion window while
// the receive loop is busy. The system may grant less.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// The dial attempts of one connect: the ones that did not win are closed
// when it returns, also when it is cancelled.
struct Attempts {
    std::vector<std::shared_ptr<ConnectionDriver>> drivers;
    // Null while the race is open. A connect() cancelled in its wait leaves it so, and the
    // destructor then closes every driver dialled.
    std::shared_ptr<ConnectionDriver> winner;

    Attempts() = default;
    // A copy's destructor would close drivers that are still racing.
    Attempts(const Attempts&) = delete;
    Attempts& operator=(const Attempts&) = delete;
    // close() takes each driver's mutex, so none may be held when an Attempts goes out of scope.
    ~Attempts() {
        for (const auto& driver : drivers) {
            if (driver != winner) {
                driver->close(0, "");
            }
        }
    }
};

// Runs f on the core under the mutex that drive() holds while it feeds the same core. The result
// is returned by value, so nothing refers into the core once the lock is gone. f must not call the
// driver's close(), which takes this mutex too.
template <typename F>
auto with_core(ConnectionDriver& driver, F&& f) {
    std::lock_guard lock(driver.mutex);
    return f(driver.core);
}

}  // namespace

// ---- Connection ---------------------------------------------------------------

asio::awaitable<Status<std::string>> Connection::handshake() const {
    if (!state_) {
        co_return Err(std::string("no connection"));
    }
    // The coroutine holds only the this pointer, not a share of the state, so the Connection must
    // outlive the wait.
    ConnectionDriver& d = *state_->driver;
    for (;;) {
        // Subscribed before the core is looked at: drive() changes the core under the mutex and
        // sends the event afterwards, so a change that comes just after the check is still
        // announced to this subscription. The other waiting loops keep the same order.
        auto events = d.events.subscribe();
        {
            std::lock_guard lock(d.mutex);
            // Tested before ended(): a peer that finished the handshake and closed at once still
            // gives Ok, and close_reason() then tells why it left.
            if (d.core.handshake_complete()) {
                co_return Ok{};
            }
            if (d.core.ended()) {
                co_return Err(d.core.failure_text());
            }
        }
        (void)co_await events.changed();
    }
}

EndpointId Connection::peer_id() const {
    if (!state_) {
        return {};
    }
    // Until the core knows the peer the id is all zeros, just as for an empty Connection, so it
    // means something only after handshake() has succeeded.
    return with_core(*state_->driver,
                     [](core::ConnectionCore& c) { return c.peer_id().value_or(EndpointId{}); });
}

std::string Connection::alpn() const {
    if (!state_) {
        return {};
    }
    return with_core(*state_->driver, [](core::ConnectionCore& c) { return c.alpn(); });
}

asio::awaitable<Result<net::ByteStreamHalves, std::string>> Connection::open_bi() const {
    if (!state_) {
        co_return Err(std::string("no connection"));
    }
    ConnectionDriver& d = *state_->driver;
    for (;;) {
        auto events = d.events.subscribe();
        std::shared_ptr<core::Stream> stream;
        {
            std::lock_guard lock(d.mutex);
            // Three outcomes: failed ends the call, opened gives the stream, and the remaining one
            // falls through to the wait below. Each wake-up tries again from the start, since
            // another waiting open may have taken the credit first.
            auto opened = d.core.open_stream();
            if (opened.kind == core::ConnectionCore::OpenOutcome::failed) {
                co_return Err(d.core.connection_error().message);
            }
            if (opened.kind == core::ConnectionCore::OpenOutcome::opened) {
                // Attached under the same lock that opened the stream. drive() skips a touched
                // stream that has no waiters, so attaching them later could lose a wake-up.
                opened.stream->waiters = std::make_shared<StreamWaiters>();
                stream = std::move(opened.stream);
            }
        }
        if (stream) {
            // The halves are given the state as well: a stream in use keeps the connection open
            // after the last Connection handle is dropped, because ~State closes it.
            co_return stream_halves(state_, std::move(stream));
        }
        // Counted down however the wait ends, a cancelled one too.
        struct CountedWait {
            std::atomic<std::size_t>& count;
            explicit CountedWait(std::atomic<std::size_t>& c) : count(c) { ++count; }
            ~CountedWait() { --count; }
            CountedWait(const CountedWait&) = delete;
            CountedWait& operator=(const CountedWait&) = delete;
        } counted(d.opens_waiting);
        (void)co_await events.changed();
    }
}

std::size_t Connection::opens_waiting() const {
    // The count is atomic and read without the driver's mutex, so it is only a momentary figure:
    // with three opens parked it gives 3, and a woken one leaves the count before it tries again.
    return state_ ? state_->driver->opens_waiting.load() : 0;
}

asio::awaitable<std::optional<net::ByteStreamHalves>> Connection::accept_bi() const {
    if (!state_) {
        co_return std::nullopt;
    }
    ConnectionDriver& d = *state_->driver;
    for (;;) {
        auto events = d.events.subscribe();
        std::shared_ptr<core::Stream> stream;
        {
            std::lock_guard lock(d.mutex);
            // Asked before ended(), so streams that the core still hands out are delivered first
            // and the end is reported only when there are none.
            stream = d.core.accept_stream();
            if (stream) {
                stream->waiters = std::make_shared<StreamWaiters>();
            } else if (d.core.ended()) {
                co_return std::nullopt;
            }
        }
        if (stream) {
            // The peer may open another in its place once this one is done.
            d.schedule();
            co_return stream_halves(state_, std::move(stream));
        }
        (void)co_await events.changed();
    }
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
    if (state_) {
        // Only marks the core closed and schedules a turn on the strand; the call returns without
        // waiting for anything to be sent.
        state_->driver->close(code, reason);
    }
}

std::optional<CloseReason> Connection::close_reason() const {
    if (!state_) {
        // An empty Connection counts as closed by this side with code 0, since nullopt would say
        // that it is usable.
        return CloseReason{};
    }
    return with_core(*state_->driver, [](core::ConnectionCore& c) { return c.close_reason(); });
}

boost::asio::any_io_executor Connection::executor() const {
    if (!state_) {
        // An empty executor, on which nothing can be run: callers check the Connection first.
        return {};
    }
    return state_->driver->strand();
}

PathSnapshot Connection::paths() const {
    PathSnapshot snapshot;
    if (!state_) {
        return snapshot;
    }
    return with_core(*state_->driver, [&](core::ConnectionCore& c) {
        // Without a remote address the snapshot stays empty, with no selected path. Otherwise
        // there is exactly one path, with id 0, and selected names that id.
        if (c.remote().size > 0) {
            snapshot.selected = 0;
            snapshot.paths.push_back(NetworkPath{0, to_endpoint(c.remote()), c.smoothed_rtt()});
        }
        return snapshot;
    });
}

// ---- Endpoint -----------------------------------------------------------------

struct Endpoint::Impl {
    // Coroutines and posted handlers hold their own share, so it can outlive the Endpoint.
    std::shared_ptr<EndpointShared> shared;
    EndpointId id{};
    TransportLimits limits;
};

Result<std::shared_ptr<Endpoint>, std::string> Endpoint::bind(asio::any_io_executor executor,
                                                              EndpointConfig config) {
    auto identity = TlsIdentity::create(config.key);
    if (!identity) {
        return Err(std::move(identity).error());
    }
    // The socket gets a strand of its own, which EndpointShared takes over as io_strand: the waits
    // on the socket and its closing are serialised there.
    udp::socket socket(runtime::fresh_strand(executor));
    boost::system::error_code ec;
    socket.open(config.bind.protocol(), ec);
    if (ec) {
        return Err(ec.message());
    }
    if (config.bind.address().is_v6() && config.bind.address().is_unspecified()) {
        // One socket for IPv4 and IPv6 peers. Where the system refuses,
        // the socket serves IPv6 alone.
        socket.set_option(asio::ip::v6_only(false), ec);
    }
    // The IPv6-only option above has to be set before this call. Its error is dropped here, as ec
    // is overwritten.
    socket.bind(config.bind, ec);
    if (ec) {
        return Err(ec.message());
    }
    // The driver sends and receives on the raw descriptor from its strands, and receive_ready()
    // reads until nothing is left; a blocking call would hold up the thread there.
    socket.non_blocking(true, ec);
    if (ec) {
        return Err(ec.message());
    }
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);
    // Read back from the system because port 0 in the configuration becomes a real port only at
    // bind.
    const udp::endpoint local = socket.local_endpoint(ec);
    if (ec) {
        return Err(ec.message());
    }

    auto core_config = std::make_shared<core::CoreConfig>();
    core_config->identity = *identity;
    core_config->alpns = config.alpns;
    core_config->limits = config.limits;
    core_config->local.assign(local.data(), local.size());

    auto shared = std::make_shared<EndpointShared>(executor, std::move(socket), core_config);
    // Needs the finished shared_ptr, as it takes weak and shared references to itself, and creates
    // the core that dial() uses, so it comes before the Endpoint is handed out.
    shared->start();
    auto impl = std::make_unique<Impl>();
    impl->shared = std::move(shared);
    impl->id = (*identity)->id();
    impl->limits = config.limits;
    return std::make_shared<Endpoint>(std::move(impl));
}

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() {
    if (impl_) {
        // Abandons what is still live without waiting for it to drain; close() is the orderly way.
        // After close() this second call finds the socket already shut and returns early.
        impl_->shared->shut_down();
    }
}

const EndpointId& Endpoint::id() const {
    return impl_->id;
}

udp::endpoint Endpoint::local_endpoint() const {
    return impl_->shared->local_endpoint;
}

EndpointAddr Endpoint::address() const {
    EndpointAddr addr{impl_->id, {}};
    const udp::endpoint local = impl_->shared->local_endpoint;
    // Bound to one concrete address, the endpoint is reachable only there, so the interfaces are
    // not listed.
    if (!local.address().is_unspecified()) {
        addr.addrs.push_back(local);
        return addr;
    }
    const bool v6_socket = local.address().is_v6();
    std::vector<udp::endpoint> loopback;
    for (const platform::InterfaceAddress& a : platform::interface_addresses()) {
        udp::endpoint e;
        if (a.v6) {
            asio::ip::address_v6::bytes_type bytes;
            std::copy(a.bytes.begin(), a.bytes.end(), bytes.begin());
            const asio::ip::address_v6 v6(bytes);
            // A link-local address names an interface only on this
            // machine: a peer could not use it.
            if (!v6_socket || v6.is_link_local()) {
                continue;
            }
            // Interfaces have no port of their own; each address is paired with the one the socket
            // was given.
            e = udp::endpoint(v6, local.port());
        } else {
            asio::ip::address_v4::bytes_type bytes;
            std::copy_n(a.bytes.begin(), 4, bytes.begin());
            e = udp::endpoint(asio::ip::address_v4(bytes), local.port());
        }
        (a.loopback ? loopback : addr.addrs).push_back(e);
    }
    // Loopback reaches only this machine: offered when there is nothing else.
    if (addr.addrs.empty()) {
        addr.addrs = std::move(loopback);
    }
    return addr;
}

asio::awaitable<Result<Connection, std::string>> Endpoint::connect(const EndpointAddr& peer,
                                                                   std::string_view alpn) {
    // The arguments are references and the Endpoint may go away during the wait, so everything
    // needed is copied first. Nothing after the first suspension touches them or this.
    const std::shared_ptr<EndpointShared> shared = impl_->shared;
    const EndpointId id = peer.id;
    const std::vector<udp::endpoint> addrs = peer.addrs;
    const std::string protocol(alpn);

    // Shared by all attempts: whichever driver's core changes wakes the one loop below.
    auto notify = std::make_shared<runtime::Notify>();
    Attempts attempts;
    std::string last_error = "the peer has no address";
    for (const udp::endpoint& remote : addrs) {
        // A refused address, such as a plain IPv6 one on an IPv4 socket, is skipped and leaves
        // only its error text; the others still race.
        auto driver = shared->dial(remote, id, protocol, notify);
        if (!driver) {
            last_error = fmt::format("{}: {}", endpoint_text(remote), driver.error());
            continue;
        }
        attempts.drivers.push_back(std::move(*driver));
    }
    if (attempts.drivers.empty()) {
        co_return Err(last_error);
    }
    for (;;) {
        // Counted afresh on each pass. With three addresses and two ended it reaches 2, so the
        // loop waits for the third.
        std::size_t failed = 0;
        // A handshake that completed counts as connected even when the peer
        // closed right after it (before this task looked): the caller then
        // reads the peer's reason from the connection.
        std::shared_ptr<ConnectionDriver> connected_then_closed;
        for (const auto& driver : attempts.drivers) {
            std::lock_guard lock(driver->mutex);
            // Among several live finished handshakes the earliest in the peer's address order
            // wins. The break leaves failed incomplete, which is why the winner is tested first
            // below.
            if (driver->core.handshake_complete() && !driver->core.ended()) {
                attempts.winner = driver;
                break;
            }
            if (driver->core.ended()) {
                ++failed;
                last_error = driver->core.failure_text();
                if (driver->core.handshake_complete() && !connected_then_closed)
                    connected_then_closed = driver;
            }
        }
        if (!attempts.winner && failed == attempts.drivers.size())
            attempts.winner = connected_then_closed;
        if (attempts.winner) {
            // Only the winner gets a State, whose end closes the connection; the losers are closed
            // by the destructor of attempts.
            co_return Connection(std::make_shared<Connection::State>(attempts.winner));
        }
        if (failed == attempts.drivers.size()) {
            co_return Err(last_error);
        }
        co_await notify->notified();
    }
}

asio::awaitable<Connection> Endpoint::accept() {
    const std::shared_ptr<EndpointShared> shared = impl_->shared;
    for (;;) {
        auto changes = shared->changes.subscribe();
        std::shared_ptr<Connection::State> next;
        {
            std::lock_guard lock(shared->mutex);
            // Tested before the queue, so once closing has begun no queued connection is handed
            // out.
            if (shared->closing) {
                co_return Connection{};
            }
            if (!shared->accept_queue.empty()) {
                next = std::move(shared->accept_queue.front());
                shared->accept_queue.pop_front();
            }
        }
        if (next) {
            co_return Connection(std::move(next));
        }
        (void)co_await changes.changed();
    }
}

asio::awaitable<void> Endpoint::close() {
    using namespace asio::experimental::awaitable_operators;
    const std::shared_ptr<EndpointShared> shared = impl_->shared;
    std::vector<std::shared_ptr<ConnectionDriver>> drivers;
    std::deque<std::shared_ptr<Connection::State>> queued;
    {
        std::lock_guard lock(shared->mutex);
        // route() and dial() check this flag under the same mutex, so no connection can join live
        // after the copy taken here.
        shared->closing = true;
        // Copied rather than swapped out: retire() removes each driver from live as it finishes,
        // and the wait below watches that set run empty.
        drivers.assign(shared->live.begin(), shared->live.end());
        queued.swap(shared->accept_queue);
        shared->changes.send(++shared->change_count);
    }
    // Destroys the connections nobody accepted, and each State closes its driver. Done after the
    // lock is released, since that takes the drivers' mutexes.
    queued.clear();
    for (const auto& driver : drivers) {
        driver->close(0, "");
    }
    // Lets finished drivers be freed during the wait.
    drivers.clear();

    // The connections say goodbye and wait out their closing periods, in
    // which a peer that missed the goodbye hears it again.
    const auto deadline = std::chrono::steady_clock::now() + impl_->limits.close_drain;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    for (;;) {
        auto changes = shared->changes.subscribe();
        {
            std::lock_guard lock(shared->mutex);
            if (shared->live.empty()) {
                break;
            }
        }
        // Changes may keep waking the loop, so the time is checked on each pass as well.
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // A change that comes first cancels this wait, and as_tuple turns the cancellation into a
        // plain result instead of an exception. The next pass waits again on the same fixed
        // deadline, so changes never extend it.
        auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await (changes.changed() || std::move(expired));
    }
    // Reached after a full drain and after the time-out alike. It closes the socket, which the
    // goodbyes needed until now, and abandons whatever is still live.
    shared->shut_down();
}

}  // namespace velnor::node::pool::quic
