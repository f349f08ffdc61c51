// The endpoint's socket with its receive loop, and the drivers that run the
// connection cores on their strands.
#include "pool/quic/endpoint_driver.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/continuation.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::pool::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Datagrams a connection writes per turn on its strand: a congestion
// window's burst goes out in a few system calls, and the turn is short
// enough that its received datagrams are not kept waiting.
constexpr std::size_t kOutboxSlots = 64;
// Received datagrams a connection may have waiting for its strand; past
// that they are dropped, as a full socket buffer would.
constexpr std::size_t kInboxBytes = 4 * 1024 * 1024;
// The receive loop's batch, and the room for each datagram in it: larger
// than any datagram this endpoint lets a peer send (core::kMaxDatagram),
// or than any run of them the system joins.
constexpr std::size_t kReceiveSlots = 64;
constexpr std::size_t kReceiveSlotBytes = 2048;
constexpr std::size_t kJoinedReceiveSlots = 16;
constexpr std::size_t kJoinedReceiveSlotBytes = 65536;
// A run of datagrams handed to the system in one piece: its limits on the
// whole and on the number of pieces.
constexpr std::size_t kMaxRunBytes = 65000;
constexpr std::size_t kMaxRunDatagrams = 64;
// Batches the receive loop takes before it lets other work of its strand run.
constexpr int kReceiveRounds = 16;

core::Address to_address(const udp::endpoint& endpoint) {
    core::Address address;
    address.assign(endpoint.data(), endpoint.size());
    return address;
}

}  // namespace

core::Timestamp clock_now() {
    return static_cast<core::Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
}

udp::endpoint to_endpoint(const core::Address& address) {
    udp::endpoint endpoint;
    if (address.size == 0 || address.size > endpoint.capacity()) {
        return endpoint;
    }
    std::memcpy(endpoint.data(), address.get(), address.size);
    endpoint.resize(address.size);
    if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped()) {
        return udp::endpoint(
            asio::ip::make_address_v4(asio::ip::v4_mapped_t{}, endpoint.address().to_v6()),
            endpoint.port());
    }
    return endpoint;
}

std::string endpoint_text(const udp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) {
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// ---- ConnectionDriver --------------------------------------------------------

ConnectionDriver::ConnectionDriver(asio::any_io_executor strand,
                                   std::weak_ptr<EndpointShared> endpoint)
    : events(runtime::make_watch<std::uint64_t>(0).first),
      strand_(std::move(strand)),
      endpoint_(std::move(endpoint)),
      timer_(strand_),
      outbox_(kOutboxSlots) {}

void ConnectionDriver::push_datagram(const core::Address& from,
                                     std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(inbox_mutex_);
        if (inbox_bytes_.size() + bytes.size() > kInboxBytes) {
            return;
        }
        inbox_.push_back({from, inbox_bytes_.size(), bytes.size()});
        inbox_bytes_.insert(inbox_bytes_.end(), bytes.begin(), bytes.end());
    }
    schedule();
}

void ConnectionDriver::schedule() {
    if (scheduled_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // The turn follows on from what called for it (a datagram read, a
    // stream write) on the same event thread.
    runtime::post_continuation(strand_, [self = shared_from_this()] { self->drive(); });
}

void ConnectionDriver::drive_now_or_schedule() {
    const auto* strand = strand_.target<asio::strand<asio::io_context::executor_type>>();
    if (strand != nullptr && strand->running_in_this_thread() && !driving_) {
        drive();
        return;
    }
    schedule();
}

void ConnectionDriver::close(std::uint64_t code, std::string_view reason) {
    {
        std::lock_guard lock(mutex);
        core.close(code, reason);
    }
    schedule();
}

void ConnectionDriver::abandon() {
    {
        std::lock_guard lock(mutex);
        core.abandon();
    }
    schedule();
}

void ConnectionDriver::drive() {
    // A turn run at once from a writer on the strand never runs inside
    // another turn.
    driving_ = true;
    struct Done {
        bool& driving;
        ~Done() { driving = false; }
    } done{driving_};
    // Cleared before the inbox is taken: a datagram pushed from now on
    // schedules another turn.
    scheduled_.store(false, std::memory_order_release);
    {
        std::lock_guard lock(inbox_mutex_);
        std::swap(inbox_bytes_, batch_bytes_);
        std::swap(inbox_, batch_);
    }
    auto endpoint = endpoint_.lock();
    bool more = false;
    bool unsent = false;
    if (endpoint && !outbox_.empty()) {
        // What the socket could not take last time goes first.
        unsent = !endpoint->send(outbox_, *this);
    }

    bool changed = false;
    bool finished = false;
    core::Timestamp expiry = core::kNever;
    {
        std::lock_guard lock(mutex);
        const core::Timestamp now = clock_now();
        for (const Received& r : batch_) {
            core.read_datagram(r.from, {batch_bytes_.data() + r.offset, r.size}, now);
        }
        if (core.expiry() <= now) {
            core.handle_expiry(now);
        }
        if (!unsent) {
            more = core.write(now, outbox_);
        }
        if (!endpoint) {
            // The endpoint is gone and with it the socket.
            core.abandon();
            outbox_.clear();
            more = false;
        }
        core.take_touched(touched_);
        changed = core.take_changed();
        finished = core.phase() == core::Phase::finished;
        expiry = core.expiry();
    }
    batch_bytes_.clear();
    batch_.clear();

    if (endpoint && !outbox_.empty()) {
        if (!endpoint->send(outbox_, *this)) {
            more = false;  // the socket wakes this driver when it has room
        }
    }
    for (const core::Touched& t : touched_) {
        if (auto* waiters = static_cast<StreamWaiters*>(t.waiters.get())) {
            if (t.reader) {
                waiters->readable.notify();
            }
            if (t.writer) {
                waiters->writable.notify();
            }
        }
    }
    touched_.clear();
    if (changed) {
        events.send(++event_count_);
        if (dial_notify) {
            dial_notify->notify();
        }
    }
    if (finished) {
        ++timer_generation_;
        timer_.cancel();
        armed_ = false;
        if (!retired_) {
            retired_ = true;
            if (endpoint) {
                endpoint->retire(shared_from_this());
            }
        }
        return;
    }
    if (more) {
        schedule();
    }
    arm_timer(expiry);
}

void ConnectionDriver::arm_timer(core::Timestamp expiry) {
    if (expiry == core::kNever) {
        if (armed_) {
            ++timer_generation_;
            timer_.cancel();
            armed_ = false;
        }
        return;
    }
    // A timer that fires earlier than needed only costs a turn that finds
    // nothing due; re-arming it on every turn would cost more.
    if (armed_ && armed_at_ <= expiry) {
        return;
    }
    armed_ = true;
    armed_at_ = expiry;
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait(asio::bind_executor(
        strand_, [self = shared_from_this(), generation](const boost::system::error_code&) {
            if (generation != self->timer_generation_) {
                return;
            }
            self->armed_ = false;
            self->drive();
        }));
}

// ---- EndpointShared ----------------------------------------------------------

EndpointShared::EndpointShared(asio::any_io_executor ex, udp::socket s,
                               std::shared_ptr<const core::CoreConfig> cfg)
    : executor(std::move(ex)),
      io_strand(s.get_executor()),
      socket(std::move(s)),
      fd(socket.native_handle()),
      local_endpoint(socket.local_endpoint()),
      config(std::move(cfg)),
      changes(runtime::make_watch<std::uint64_t>(0).first) {
    dual_stack = local_endpoint.address().is_v6();
    offload = platform::enable_udp_offload(fd);
    platform::set_dont_fragment(fd);
    segmented_send_ = offload.segmented_send;
    const std::size_t slots = offload.joined_receive ? kJoinedReceiveSlots : kReceiveSlots;
    const std::size_t slot_bytes =
        offload.joined_receive ? kJoinedReceiveSlotBytes : kReceiveSlotBytes;
    receive_buffer_.resize(slots * slot_bytes);
    slots_.resize(slots);
    for (std::size_t i = 0; i < slots; ++i) {
        slots_[i].data = receive_buffer_.data() + i * slot_bytes;
        slots_[i].capacity = slot_bytes;
    }
}

void EndpointShared::start() {
    std::weak_ptr<EndpointShared> weak = weak_from_this();
    asio::any_io_executor ex = executor;
    core = std::make_unique<core::EndpointCore>(config, [weak, ex]() {
        return std::make_shared<ConnectionDriver>(runtime::fresh_strand(ex), weak);
    });
    asio::post(io_strand, [self = shared_from_this()] { self->wait_readable(); });
}

void EndpointShared::wait_readable() {
    socket.async_wait(udp::socket::wait_read,
                      asio::bind_executor(io_strand, [self = shared_from_this()](
                                                         const boost::system::error_code& ec) {
                          if (ec) {
                              return;  // the socket was closed
                          }
                          self->receive_ready();
                          self->wait_readable();
                      }));
}

void EndpointShared::receive_ready() {
    for (int round = 0; round < kReceiveRounds; ++round) {
        auto got = platform::receive_datagrams(fd, slots_);
        if (!got) {
            return;
        }
        const core::Timestamp now = clock_now();
        for (std::size_t i = 0; i < *got; ++i) {
            const platform::IncomingDatagram& d = slots_[i];
            core::Address from;
            if (d.truncated || d.size == 0 || !from.assign(d.from.bytes.data(), d.from.size)) {
                continue;
            }
            const std::size_t step = d.segment_size > 0 ? d.segment_size : d.size;
            for (std::size_t at = 0; at < d.size; at += step) {
                route(from, {d.data + at, std::min(step, d.size - at)}, now);
            }
        }
        if (*got < slots_.size()) {
            return;
        }
    }
    // More may be waiting: the next wait finds it at once, after other
    // work on this strand had its turn.
}

void EndpointShared::route(const core::Address& from, std::span<const std::uint8_t> bytes,
                           core::Timestamp now) {
    core::Routed routed = core->route(from, bytes, now, answer_);
    switch (routed.kind) {
        case core::Routed::dropped:
            break;
        case core::Routed::answer: {
            const platform::OutgoingDatagram out{answer_.data(), routed.answer_size, from.get(),
                                                 from.size};
            std::shared_lock lock(send_mutex_);
            if (socket_open_) {
                (void)platform::send_datagrams(fd, {&out, 1});
            }
            break;
        }
        case core::Routed::accepted: {
            auto driver = std::static_pointer_cast<ConnectionDriver>(routed.host);
            bool refused = false;
            {
                std::lock_guard lock(mutex);
                refused = closing;
                if (!refused) {
                    live.insert(driver);
                    accept_queue.push_back(std::make_shared<Connection::State>(driver));
                    changed_locked();
                }
            }
            if (refused) {
                std::lock_guard lock(driver->mutex);
                driver->core.abandon();
                break;
            }
            driver->push_datagram(from, bytes);
            break;
        }
        case core::Routed::deliver:
            std::static_pointer_cast<ConnectionDriver>(routed.host)->push_datagram(from, bytes);
            break;
    }
}

bool EndpointShared::send(core::Outbox& outbox, ConnectionDriver& driver) {
    // Runs of equal datagrams to one peer go as one piece where the system
    // cuts them apart itself.
    std::array<platform::OutgoingDatagram, kOutboxSlots> out;
    std::array<std::size_t, kOutboxSlots> members{};
    const bool segmented = segmented_send_.load(std::memory_order_relaxed);
    std::size_t runs = 0;
    bool run_open = false;
    for (std::size_t i = 0; i < outbox.size() && i < kOutboxSlots; ++i) {
        const core::Outbox::Datagram& d = outbox[i];
        if (segmented && run_open) {
            platform::OutgoingDatagram& run = out[runs - 1];
            const std::size_t segment = outbox[i - members[runs - 1]].size;
            if (d.remote == outbox[i - 1].remote && d.size <= segment &&
                run.size + d.size <= kMaxRunBytes && members[runs - 1] < kMaxRunDatagrams) {
                run.size += d.size;
                run.segment_size = static_cast<std::uint16_t>(segment);
                ++members[runs - 1];
                // A shorter one can only end a run.
                run_open = d.size == segment;
                continue;
            }
        }
        out[runs] = {outbox.data(i), d.size, d.remote.get(), d.remote.size, 0};
        members[runs] = 1;
        ++runs;
        run_open = true;
    }
    std::size_t sent = 0;
    {
        std::shared_lock lock(send_mutex_);
        if (!socket_open_) {
            outbox.clear();
            return true;
        }
        bool refused = false;
        auto result = platform::send_datagrams(fd, {out.data(), runs}, &refused);
        if (refused) {
            segmented_send_.store(false, std::memory_order_relaxed);
        }
        const std::size_t sent_runs = result ? *result : 0;
        for (std::size_t r = 0; r < sent_runs; ++r) {
            sent += members[r];
        }
        if (!result && result.error().kind != platform::IoErrorKind::WouldBlock) {
            sent = outbox.size();  // not the socket's fullness: nothing would go later either
        }
    }
    outbox.drop_front(sent);
    if (outbox.empty()) {
        return true;
    }
    {
        std::lock_guard lock(mutex);
        blocked_senders.push_back(driver.weak_from_this());
        if (waiting_writable) {
            return false;
        }
        waiting_writable = true;
    }
    asio::post(io_strand, [self = shared_from_this()] { self->wait_writable(); });
    return false;
}

void EndpointShared::wait_writable() {
    socket.async_wait(udp::socket::wait_write,
                      asio::bind_executor(
                          io_strand, [self = shared_from_this()](const boost::system::error_code&) {
                              std::vector<std::weak_ptr<ConnectionDriver>> blocked;
                              {
                                  std::lock_guard lock(self->mutex);
                                  blocked.swap(self->blocked_senders);
                                  self->waiting_writable = false;
                              }
                              for (auto& weak : blocked) {
                                  if (auto driver = weak.lock()) {
                                      driver->schedule();
                                  }
                              }
                          }));
}

Result<std::shared_ptr<ConnectionDriver>, std::string> EndpointShared::dial(
    const udp::endpoint& remote, const EndpointId& expected, std::string_view alpn,
    std::shared_ptr<runtime::Notify> notify) {
    udp::endpoint target = remote;
    if (dual_stack && target.address().is_v4()) {
        target =
            udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()),
                          target.port());
    } else if (!dual_stack && target.address().is_v6()) {
        if (!target.address().to_v6().is_v4_mapped()) {
            return Err(
                fmt::format("{} cannot be reached from an IPv4 socket", endpoint_text(remote)));
        }
        target = to_endpoint(to_address(target));
    }
    if (local_endpoint.address().is_v6() && !local_endpoint.address().is_unspecified() &&
        target.address().to_v6().is_v4_mapped()) {
        return Err(fmt::format("{} cannot be reached from an IPv6 socket", endpoint_text(remote)));
    }
    std::lock_guard lock(mutex);
    if (closing) {
        return Err(std::string("endpoint closed"));
    }
    auto host = core->dial(to_address(target), expected, alpn, clock_now());
    if (!host) {
        return Err(std::move(host).error());
    }
    auto driver = std::static_pointer_cast<ConnectionDriver>(*host);
    driver->dial_notify = std::move(notify);
    live.insert(driver);
    driver->schedule();
    return driver;
}

void EndpointShared::retire(const std::shared_ptr<ConnectionDriver>& driver) {
    std::shared_ptr<Connection::State> unaccepted;
    {
        std::lock_guard lock(mutex);
        live.erase(driver);
        // An incoming connection that ended before anyone took it is not
        // kept waiting: peers that come and go cannot fill the queue.
        auto it = std::find_if(accept_queue.begin(), accept_queue.end(),
                               [&](const auto& state) { return state->driver == driver; });
        if (it != accept_queue.end()) {
            unaccepted = std::move(*it);
            accept_queue.erase(it);
        }
        changed_locked();
    }
}

void EndpointShared::changed_locked() {
    changes.send(++change_count);
}

void EndpointShared::shut_down() {
    std::unordered_set<std::shared_ptr<ConnectionDriver>> drivers;
    std::deque<std::shared_ptr<Connection::State>> queued;
    {
        std::lock_guard lock(mutex);
        closing = true;
        drivers.swap(live);
        queued.swap(accept_queue);
        changed_locked();
    }
    for (const auto& driver : drivers) {
        driver->abandon();
    }
    {
        std::unique_lock lock(send_mutex_);
        if (!socket_open_) {
            return;
        }
        socket_open_ = false;
    }
    asio::post(io_strand, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->socket.close(ec);
    });
}

Connection::State::~State() {
    // The last handle of the connection and of its streams is gone: nobody
    // can use it any more.
    driver->close(0, "");
}

}  // namespace velnor::node::pool::quic
