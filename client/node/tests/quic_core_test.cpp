// The QUIC packet core on its own: two endpoint cores joined by an
// in-memory network whose clock the test moves, so that loss, reordering,
// silence and time-outs are exact and take no real time.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "pool/quic/core.hpp"

namespace velnor::node::pool::quic::core {
namespace {

constexpr const char* kRpcAlpn = "loomvale-llm/rpc/1";
// Timestamps count nanoseconds, so this is one millisecond: a limit of 5'000 * kMs means five
// seconds of test time.
constexpr Timestamp kMs = 1'000'000;

// Fills the whole seed with one byte, so the same `fill` gives the same key and endpoint id on
// every run. Sides that must be told apart need different values.
protocol::SigningKey key_from(std::uint8_t fill) {
    crypto::Ed25519Seed seed;
    seed.fill(fill);
    return protocol::SigningKey(seed);
}

// `host` and `port` come in host byte order and are swapped to network order here, so callers
// write them as plain numbers.
Address ipv4(std::uint32_t host, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(host);
    Address a;
    a.assign(&in, sizeof in);
    return a;
}

// Test data in which misplaced bytes show up. The first term repeats every 256 bytes, so `i >> 9`
// changes it from one 512-byte block to the next: with seed 1, byte 0 is 1, while byte 512 is 1 ^
// 1 = 0. The whole pattern repeats only after 128 KiB.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
    }
    return bytes;
}

// One endpoint of the test network.
struct Side {
    // In the initialisers `address` means the parameter, not the member, so the config and the
    // member get the same value.
    Side(std::uint8_t key, Address address, TransportLimits limits,
         std::vector<std::string> alpns = {kRpcAlpn})
        : address(address),
          config(std::make_shared<CoreConfig>(
              CoreConfig{*TlsIdentity::create(key_from(key)), std::move(alpns), limits, address})),
          endpoint(config, [] { return std::make_shared<ConnectionHost>(); }),
          outbox(64) {}

    EndpointId id() const { return config->identity->id(); }

    Address address;
    // Must stay declared before `endpoint`: members are built in declaration order, and the
    // endpoint's constructor takes this config.
    std::shared_ptr<const CoreConfig> config;
    EndpointCore endpoint;
    // A host has to be pushed here after a dial or an accept, since step() runs timers and writes
    // only for the hosts it finds in this list.
    std::vector<std::shared_ptr<ConnectionHost>> hosts;  // every live connection
    // Scratch space shared by all connections of the side. Whoever writes into it must clear it
    // before the next connection is flushed, or old datagrams would go out again.
    Outbox outbox;
    bool silent = false;  // vanished: neither sends nor receives
};

struct Flight {
    Address from;
    Address to;
    std::vector<std::uint8_t> bytes;
    // When the datagram is due at its receiver, not when it was sent.
    Timestamp at = 0;
};

// Carries datagrams between sides after a fixed delay; `drop` and
// `reorder` shape the link.
struct Network {
    Timestamp now = 1000 * kMs;
    // One way, so an answer comes back two delays after its question. It must stay above zero:
    // step() would otherwise go on delivering answers to answers at the same instant.
    Timestamp delay = 1 * kMs;
    std::vector<Side*> sides;
    // In order of due time while `reorder` is off, because the delay is fixed and the clock never
    // runs back. step() and run_until() look only at the front.
    std::deque<Flight> flights;
    // Asked once about each datagram sent, endpoint answers included; true loses it. A test can
    // also use it just to watch the traffic, by returning false.
    std::function<bool(const Flight&)> drop;
    bool reorder = false;  // every other datagram overtakes the one before it
    // Counts dropped datagrams as well, and its parity picks the ones that overtake when `reorder`
    // is set.
    std::size_t sent = 0;
    std::size_t dropped = 0;

    // Null for an address that no side has, such as the made-up senders of the flood test; step()
    // lets such datagrams vanish.
    Side* side_at(const Address& a) {
        for (Side* s : sides) {
            if (s->address == a) {
                return s;
            }
        }
        return nullptr;
    }

    void send(Side& from, const Address& to, const std::uint8_t* data, std::size_t size) {
        // The bytes are copied, since the caller's outbox or answer buffer is reused before the
        // datagram arrives.
        Flight f{from.address, to, std::vector<std::uint8_t>(data, data + size), now + delay};
        ++sent;
        if (drop && drop(f)) {
            ++dropped;
            return;
        }
        // Put in front of the last queued datagram, the new one is delivered first, though it is
        // due later. If A is due at 5 ms and B at 6 ms, the queue becomes B, A: A waits behind B,
        // and both arrive at 6 ms. A datagram already due is not overtaken.
        if (reorder && sent % 2 == 0 && !flights.empty() && flights.back().at > now) {
            flights.insert(flights.end() - 1, std::move(f));
            return;
        }
        flights.push_back(std::move(f));
    }

    // Writes until the core has no more to send, since one pass may fill the outbox before
    // everything is out.
    void flush(Side& side, ConnectionCore& conn) {
        for (;;) {
            const bool more = conn.write(now, side.outbox);
            for (std::size_t i = 0; i < side.outbox.size(); ++i) {
                // A silent side still writes and its timers still run; its datagrams are just
                // thrown away, so the core believes that it sent them.
                if (!side.silent) {
                    send(side, side.outbox[i].remote, side.outbox.data(i), side.outbox[i].size);
                }
            }
            side.outbox.clear();
            if (!more) {
                break;
            }
        }
    }

    // Delivers what is due, runs timers and writes; false when nothing
    // happened at all.
    bool step() {
        // Set by a delivery or an expired timer, not by what flush() sends. Those datagrams are
        // due only after the delay, and run_until() moves the clock to them.
        bool any = false;
        while (!flights.empty() && flights.front().at <= now) {
            // Taken off the queue before it is handled, because an answer sent below changes the
            // same queue.
            Flight f = std::move(flights.front());
            flights.pop_front();
            any = true;
            Side* side = side_at(f.to);
            if (side == nullptr || side->silent) {
                continue;
            }
            std::array<std::uint8_t, kMaxDatagram> answer{};
            Routed routed = side->endpoint.route(f.from, f.bytes, now, answer);
            if (routed.kind == Routed::answer) {
                send(*side, f.from, answer.data(), routed.answer_size);
            }
            // Accepting only creates the host. The datagram that caused it must still be read by
            // its core, so an accepted route goes on into the next branch as one to a known
            // connection does.
            if (routed.kind == Routed::accepted) {
                side->hosts.push_back(routed.host);
            }
            if (routed.host) {
                routed.host->core.read_datagram(f.from, f.bytes, now);
            }
        }
        for (Side* side : sides) {
            // Every host is flushed at each step, even with nothing delivered: this is how data
            // that a test has written to a stream gets onto the network.
            for (auto& host : side->hosts) {
                ConnectionCore& conn = host->core;
                // Before the flush, so that whatever the timer made due, such as a retransmission,
                // leaves in the same step.
                if (conn.expiry() <= now) {
                    conn.handle_expiry(now);
                    any = true;
                }
                flush(*side, conn);
            }
            // Done after the loop, which must not lose elements while it runs. A test that kept
            // its own pointer can still inspect a finished connection.
            std::erase_if(side->hosts,
                          [](const auto& h) { return h->core.phase() == Phase::finished; });
        }
        return any;
    }

    // Runs until `done` holds or `limit` of test time passes; false when it
    // never held.
    bool run_until(const std::function<bool()>& done, Timestamp limit = 60'000 * kMs) {
        const Timestamp end = now + limit;
        // `done` runs before each step, so tests also do their stream reads and writes in it. It
        // must bear being called many times at the same instant.
        while (!done()) {
            if (now >= end) {
                return false;
            }
            // The clock stands still while anything happens, so all that is due at one instant is
            // handled before time moves on.
            if (step()) {
                continue;
            }
            // Nothing is left to do now, so the clock jumps to the earliest datagram or timer, or
            // to the end of the limit. A minute of silence thus costs only a few steps.
            Timestamp next = end;
            if (!flights.empty()) {
                next = std::min(next, flights.front().at);
            }
            for (Side* side : sides) {
                for (auto& host : side->hosts) {
                    next = std::min(next, host->core.expiry());
                }
            }
            // Moves on by at least one nanosecond, so a timer that still reports a past time
            // cannot hold the loop at one instant.
            now = std::max(now + 1, next);
        }
        return true;
    }
};

// Small enough for the tests to run into them: a stream may have 256 KiB outstanding, a connection
// four times that, and a sender buffers half a stream window.
TransportLimits test_limits() {
    TransportLimits limits;
    limits.stream_window = 256 * 1024;
    limits.connection_window = 1024 * 1024;
    limits.stream_send_buffer = 128 * 1024;
    limits.max_streams_bidi = 8;
    return limits;
}

// A client and a server with a handshake done over the network.
struct Pair {
    explicit Pair(TransportLimits limits = test_limits())
        : client(1, ipv4(0x0a000001, 4001), limits), server(2, ipv4(0x0a000002, 4433), limits) {
        // The network keeps plain pointers to this object's own members, so a Pair must stay where
        // it was built and not be copied or moved.
        net.sides = {&client, &server};
    }

    // Returns before anything is sent; the first datagram leaves at the next network step, which
    // finds the host in the client's list.
    std::shared_ptr<ConnectionHost> dial(std::string_view alpn = kRpcAlpn) {
        auto host = client.endpoint.dial(server.address, server.id(), alpn, net.now);
        EXPECT_TRUE(host) << (host ? "" : host.error());
        client.hosts.push_back(*host);
        return *host;
    }

    // Dials and waits for both handshakes; the server side's core.
    std::pair<std::shared_ptr<ConnectionHost>, std::shared_ptr<ConnectionHost>> connect() {
        auto host = client.endpoint.dial(server.address, server.id(), kRpcAlpn, net.now);
        EXPECT_TRUE(host);
        client.hosts.push_back(*host);
        std::shared_ptr<ConnectionHost> c = *host;
        // ASSERT_TRUE works only in functions that return void, so a failure here is recorded and
        // the test goes on. Callers check the server's pointer, which is null if no connection
        // arrived.
        EXPECT_TRUE(net.run_until([&] {
            // Takes the server's first host as the other end, so connect() suits a Pair that has
            // no other connections yet.
            return c->core.handshake_complete() && !server.hosts.empty() &&
                   server.hosts.front()->core.handshake_complete();
        }));
        return {c, server.hosts.empty() ? nullptr : server.hosts.front()};
    }

    Side client;
    Side server;
    Network net;
};

// Reads everything a stream gives until its end, the error, or `limit`.
struct Reader {
    std::vector<std::uint8_t> got;
    bool ended = false;
    std::optional<platform::IoError> error;

    // Drains what has arrived and returns when the stream has nothing more for now, has ended or
    // has failed. `got` grows over many calls; `ended` tells only how the latest call stopped,
    // while `error` stays once set.
    void poll(ConnectionCore& conn, Stream& s) {
        std::array<std::uint8_t, 7000> buf{};
        for (;;) {
            ReadOutcome r = conn.stream_read(s, buf);
            if (r.kind == ReadOutcome::bytes) {
                got.insert(got.end(), buf.begin(), buf.begin() + r.count);
                continue;
            }
            ended = r.kind == ReadOutcome::end;
            if (r.kind == ReadOutcome::failed) {
                error = r.error;
            }
            return;
        }
    }
};

// Writes `data` as the stream takes it, then FIN.
struct Writer {
    std::vector<std::uint8_t> data;
    std::size_t at = 0;
    bool finished = false;

    // Picks up at `at`, so each call offers only what the stream has not yet taken. Empty `data`
    // goes straight to the FIN.
    void poll(ConnectionCore& conn, Stream& s) {
        while (at < data.size()) {
            WriteOutcome w = conn.stream_write(s, std::span<const std::uint8_t>(data).subspan(at));
            // A full stream and a failed one both just stop this call. If the stream has failed,
            // the data never completes and the test's run_until() reports it by running out of
            // time.
            if (w.kind != WriteOutcome::taken) {
                return;
            }
            at += w.count;
        }
        // `data` may be fully taken long before the test ends, and poll() is called again all the
        // while; the flag keeps the FIN to one.
        if (!finished) {
            ASSERT_TRUE(conn.stream_finish(s));
            finished = true;
        }
    }
};

TEST(QuicCore, HandshakeNamesBothPeersAndTheProtocol) {
    Pair p;
    auto [c, s] = p.connect();
    ASSERT_TRUE(s);
    EXPECT_EQ(c->core.peer_id(), p.server.id());
    // The client named the server's id when it dialled; the server can know the client's only from
    // the handshake.
    EXPECT_EQ(s->core.peer_id(), p.client.id());
    EXPECT_EQ(c->core.alpn(), kRpcAlpn);
    EXPECT_EQ(s->core.alpn(), kRpcAlpn);
    EXPECT_FALSE(c->core.close_reason());
    EXPECT_FALSE(s->core.close_reason());
    EXPECT_GT(c->core.smoothed_rtt().count(), 0);
    EXPECT_EQ(c->core.remote(), p.server.address);
}

TEST(QuicCore, AClientRefusesAServerWithAnotherKey) {
    Pair p;
    // A key that neither side holds: the client reaches the right address but expects another
    // endpoint there.
    const EndpointId other = key_from(9).public_key();
    auto host = p.client.endpoint.dial(p.server.address, other, kRpcAlpn, p.net.now);
    ASSERT_TRUE(host);
    p.client.hosts.push_back(*host);
    auto c = *host;
    std::shared_ptr<ConnectionHost> s;
    ASSERT_TRUE(p.net.run_until([&] {
        // Kept as soon as it appears, because step() removes finished hosts from the list and the
        // checks below still need this one.
        if (!s && !p.server.hosts.empty()) {
            s = p.server.hosts[0];
        }
        return c->core.ended() && s && s->core.ended();
    }));
    EXPECT_FALSE(c->core.handshake_complete());
    EXPECT_EQ(c->core.failure_text(), "the peer's key is not the endpoint it was dialled as");
    EXPECT_FALSE(s->core.handshake_complete());
    // The client's refusal comes as a failure of the handshake, so the server sees a transport
    // close and not an application's code.
    EXPECT_EQ(s->core.close_reason()->kind, CloseReason::Kind::transport);
}

// Both ways at once over a link that loses every fifth datagram and lets
// every other one overtake its predecessor: everything arrives, in order.
TEST(QuicCore, StreamsSurviveLossAndReordering) {
    Pair p;
    auto [c, s] = p.connect();
    ASSERT_TRUE(s);
    std::size_t n = 0;
    // Set only after connect(), so the handshake runs over a clean link and the count starts with
    // the stream data: datagrams 5, 10, 15 and so on are lost.
    p.net.drop = [&](const Flight&) { return ++n % 5 == 0; };
    p.net.reorder = true;

    auto opened = c->core.open_stream();
    ASSERT_EQ(opened.kind, ConnectionCore::OpenOutcome::opened);
    // Both transfers are larger than the 1 MiB connection window, so they complete only if window
    // updates also survive the loss.
    Writer up{pattern(3 * 1024 * 1024 + 17, 1)};
    Reader up_read;
    Writer down{pattern(2 * 1024 * 1024 + 5, 2)};
    Reader down_read;
    std::shared_ptr<Stream> accepted;
    ASSERT_TRUE(p.net.run_until([&] {
        up.poll(c->core, *opened.stream);
        down_read.poll(c->core, *opened.stream);
        // The server learns of the stream from the client's first data, so accept_stream() gives
        // null for a while and the way down starts later than the way up.
        if (!accepted) {
            accepted = s->core.accept_stream();
        }
        if (accepted) {
            up_read.poll(s->core, *accepted);
            down.poll(s->core, *accepted);
        }
        return up_read.ended && down_read.ended;
    }));
    // Makes sure that the link really lost datagrams, since the comparisons below would also pass
    // on a perfect one.
    EXPECT_GT(p.net.dropped, 10u);
    EXPECT_TRUE(up_read.got == up.data);
    EXPECT_TRUE(down_read.got == down.data);
}

// A reader that stops reading holds its sender: the receiver never holds
// more than the stream's window, the sender never more than its buffer.
TEST(QuicCore, AReaderThatDoesNotReadHoldsTheWriterBack) {
    TransportLimits limits = test_limits();
    Pair p(limits);
    auto [c, s] = p.connect();
    ASSERT_TRUE(s);
    auto opened = c->core.open_stream();
    ASSERT_EQ(opened.kind, ConnectionCore::OpenOutcome::opened);
    Writer w{pattern(4 * 1024 * 1024, 3)};
    std::shared_ptr<Stream> accepted;
    // Let it run for a long test time without reading.
    p.net.run_until(
        [&] {
            w.poll(c->core, *opened.stream);
            if (!accepted) {
                accepted = s->core.accept_stream();
            }
            // Never done on purpose: the run lasts its full five seconds, enough for the transfer
            // to come to a standstill, and its false result is ignored.
            return false;
        },
        5'000 * kMs);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->recv.size(), limits.stream_window);
    EXPECT_EQ(opened.stream->send.size(), limits.stream_send_buffer);
    // Acknowledged bytes leave the send buffer even though nobody has read them: 262144 wait at
    // the receiver and 131072 at the sender, so 393216 of the 4 MiB were taken.
    EXPECT_EQ(w.at, limits.stream_window + limits.stream_send_buffer);
    EXPECT_FALSE(c->core.close_reason());

    // Reading lets it go on to the end.
    Reader r;
    ASSERT_TRUE(p.net.run_until([&] {
        w.poll(c->core, *opened.stream);
        r.poll(s->core, *accepted);
        return r.ended;
    }));
    EXPECT_TRUE(r.got == w.data);
}

TEST(QuicCore, CloseCodeAndReasonReachThePeer) {
    Pair p;
    auto [c, s] = p.connect();
    ASSERT_TRUE(s);
    s->core.close(1, "not your worker");
    // The closing side has its reason at once, before any datagram has left.
    EXPECT_EQ(s->core.close_reason(),
              (CloseReason{CloseReason::Kind::local, 1, "not your worker"}));
    ASSERT_TRUE(p.net.run_until([&] { return c->core.ended(); }));
    EXPECT_EQ(c->core.close_reason(),
              (CloseReason{CloseReason::Kind::application, 1, "not your worker"}));
    // Both sides let go of the connection after their closing periods.
    ASSERT_TRUE(p.net.run_until([&] { return p.client.hosts.empty() && p.server.hosts.empty(); }));
    // `c` and `s` still hold both hosts here, so the router's entries must go when the connection
    // finishes, not when its host is destroyed.
    EXPECT_EQ(p.server.endpoint.router()->routes(), 0u);
    EXPECT_EQ(p.server.endpoint.router()->incoming(), 0u);
}

TEST(QuicCore, APeerThatVanishesTimesOut) {
    TransportLimits limits = test_limits();
    limits.idle_timeout = std::chrono::milliseconds(3000);
    limits.keep_alive = std::chrono::milliseconds(1000);
    Pair p(limits);
    auto [c, s] = p.connect();
    ASSERT_TRUE(s);
    // Keep-alive holds an idle connection open well past its time-out.
    p.net.run_until([] { return false; }, 10'000 * kMs);
    EXPECT_FALSE(c->core.ended());
    EXPECT_FALSE(s->core.ended());

    p.server.silent = true;
    const Timestamp start = p.net.now;
    ASSERT_TRUE(p.net.run_until([&] { return c->core.ended(); }));
    EXPECT_EQ(c->core.close_reason(), (CloseReason{CloseReason::Kind::timed_out, 0, {}}));
    // The idle timer restarts at a received packet and at the first ack-eliciting packet sent
    // after it. A keep-alive up to 1000 ms after the last answer, plus the 3000 ms time-out, gives
    // 4000 ms.
    EXPECT_LE(p.net.now - start, 4'000 * kMs);
}

TEST(QuicCore, AServerThatForgotTheConnectionResetsIt) {
    Pair p;
    auto [c, s] = p.connect();
    ASSERT_TRUE(s);
    // The client is told nothing and still believes in the connection; it finds out only when it
    // sends something.
    s->core.abandon();
    p.server.hosts.clear();
    auto opened = c->core.open_stream();
    ASSERT_EQ(opened.kind, ConnectionCore::OpenOutcome::opened);
    // Gives the client something to send. The server no longer knows the connection id it carries
    // and answers with a stateless reset.
    Writer w{pattern(100, 4)};
    ASSERT_TRUE(p.net.run_until([&] {
        w.poll(c->core, *opened.stream);
        return c->core.ended();
    }));
    EXPECT_EQ(c->core.close_reason(), (CloseReason{CloseReason::Kind::reset, 0, {}}));
}

TEST(QuicCore, PeerStreamLimitIsRaisedAsStreamsClose) {
    TransportLimits limits = test_limits();
    limits.max_streams_bidi = 2;
    Pair p(limits);
    auto [c, s] = p.connect();
    ASSERT_TRUE(s);
    int done = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<std::shared_ptr<Stream>> mine;
        for (int i = 0; i < 2; ++i) {
            std::shared_ptr<Stream> stream;
            // From the second round on, the places of the closed streams come back only when the
            // server's raised limit arrives, so opening is retried while the network runs. The
            // loop stops at the first success and so opens no extra stream.
            ASSERT_TRUE(p.net.run_until([&] {
                auto o = c->core.open_stream();
                stream = o.stream;
                return o.kind == ConnectionCore::OpenOutcome::opened;
            })) << "round "
                << round;
            mine.push_back(stream);
        }
        // Both places are taken, so a third stream has to wait; being blocked is not an error.
        EXPECT_EQ(c->core.open_stream().kind, ConnectionCore::OpenOutcome::blocked);
        // Each stream carries a byte each way and ends.
        std::vector<std::shared_ptr<Stream>> theirs;
        ASSERT_TRUE(p.net.run_until([&] {
            for (auto& m : mine) {
                // The predicate runs many times, and `fin_wanted` marks the streams that were
                // already written and finished.
                if (!m->fin_wanted) {
                    std::uint8_t b = 7;
                    EXPECT_EQ(c->core.stream_write(*m, {&b, 1}).kind, WriteOutcome::taken);
                    EXPECT_TRUE(c->core.stream_finish(*m));
                }
            }
            while (auto t = s->core.accept_stream()) {
                theirs.push_back(t);
            }
            return theirs.size() == 2;
        }));
        for (auto& t : theirs) {
            Reader r;
            ASSERT_TRUE(p.net.run_until([&] {
                r.poll(s->core, *t);
                return r.ended;
            }));
            ASSERT_TRUE(s->core.stream_finish(*t));
            // A stream counts against the limit until both halves are done with on both sides, so
            // each end releases its reader and its writer.
            s->core.release_reader(*t);
            s->core.release_writer(*t);
        }
        for (auto& m : mine) {
            Reader r;
            ASSERT_TRUE(p.net.run_until([&] {
                r.poll(c->core, *m);
                return r.ended;
            }));
            c->core.release_reader(*m);
            c->core.release_writer(*m);
            ++done;
        }
    }
    EXPECT_EQ(done, 10);
    // The server's last streams close only once the client's final acknowledgements arrive, hence
    // the wait.
    ASSERT_TRUE(p.net.run_until([&] { return s->core.open_streams() == 0; }));
}

TEST(QuicCore, ResetAndStopSendingReachTheOtherHalf) {
    Pair p;
    auto [c, s] = p.connect();
    ASSERT_TRUE(s);
    auto opened = c->core.open_stream();
    ASSERT_EQ(opened.kind, ConnectionCore::OpenOutcome::opened);
    std::uint8_t b = 1;
    // The server cannot accept a stream it has not heard of, so one byte has to go out first.
    ASSERT_EQ(c->core.stream_write(*opened.stream, {&b, 1}).kind, WriteOutcome::taken);
    std::shared_ptr<Stream> accepted;
    ASSERT_TRUE(p.net.run_until([&] { return (accepted = s->core.accept_stream()) != nullptr; }));

    // The client drops its writer before ending it: the server's reader
    // fails with the reset.
    c->core.release_writer(*opened.stream);
    Reader r;
    // The byte sent earlier may or may not be read before the reset arrives, so only the error is
    // checked.
    ASSERT_TRUE(p.net.run_until([&] {
        r.poll(s->core, *accepted);
        return r.error.has_value();
    }));
    EXPECT_EQ(r.error->kind, platform::IoErrorKind::ConnectionReset);
    EXPECT_EQ(r.error->message, "stream reset by peer (code 0)");

    // The client drops its reader: the server's writer is told to stop.
    c->core.release_reader(*opened.stream);
    std::optional<platform::IoError> failed;
    ASSERT_TRUE(p.net.run_until([&] {
        // Writes may still be taken until the client's STOP_SENDING has crossed the link, so the
        // server tries until one fails.
        WriteOutcome w = s->core.stream_write(*accepted, {&b, 1});
        if (w.kind == WriteOutcome::failed) {
            failed = w.error;
        }
        return failed.has_value();
    }));
    EXPECT_EQ(failed->kind, platform::IoErrorKind::BrokenPipe);
    EXPECT_EQ(failed->message, "stream stopped by peer");
    // Both errors belong to the one stream; the connection must outlive them.
    EXPECT_FALSE(c->core.ended());
}

// Streams dropped half-read give their connection credit back: after many
// of them, a stream still carries more than the whole connection window.
TEST(QuicCore, DroppedReadersGiveTheConnectionWindowBack) {
    TransportLimits limits = test_limits();
    Pair p(limits);
    auto [c, s] = p.connect();
    ASSERT_TRUE(s);
    // Each round leaves at least 128 KiB unread. If that credit were lost, eight rounds would use
    // up the whole 1 MiB connection window and a later one would stall.
    for (int i = 0; i < 12; ++i) {
        auto opened = c->core.open_stream();
        ASSERT_EQ(opened.kind, ConnectionCore::OpenOutcome::opened);
        Writer w{pattern(limits.stream_window, 5)};
        std::shared_ptr<Stream> accepted;
        ASSERT_TRUE(p.net.run_until([&] {
            w.poll(c->core, *opened.stream);
            if (!accepted) {
                accepted = s->core.accept_stream();
            }
            // Dropped while the rest of the data may still be on its way, so bytes that arrive
            // after the release must give their credit back too.
            return accepted && accepted->recv.size() >= limits.stream_window / 2;
        }));
        s->core.release_reader(*accepted);
        s->core.release_writer(*accepted);
        c->core.release_reader(*opened.stream);
        c->core.release_writer(*opened.stream);
    }
    auto opened = c->core.open_stream();
    // The streams dropped above may still hold places under the limit of 8, so opening is tried
    // again as the network runs.
    ASSERT_TRUE(p.net.run_until([&] {
        opened = c->core.open_stream();
        return opened.kind == ConnectionCore::OpenOutcome::opened;
    }));
    // Twice the connection window, so the transfer ends only if credit keeps coming back.
    Writer w{pattern(2 * limits.connection_window, 6)};
    Reader r;
    std::shared_ptr<Stream> accepted;
    ASSERT_TRUE(p.net.run_until([&] {
        w.poll(c->core, *opened.stream);
        if (!accepted) {
            accepted = s->core.accept_stream();
        }
        if (accepted) {
            r.poll(s->core, *accepted);
        }
        return r.ended;
    }));
    EXPECT_TRUE(r.got == w.data);
}

TEST(QuicCore, UnknownVersionsGetAVersionNegotiation) {
    Pair p;
    // 1200 bytes is the least size of a datagram that carries a client's Initial. The layout is
    // flags at 0, version at 1 to 4, then each id behind its length byte: the first at 5 to 13,
    // the second at 14 to 18.
    std::vector<std::uint8_t> initial(1200, 0);
    initial[0] = 0xc0;
    const std::uint8_t version[] = {0x1a, 0x2a, 0x3a, 0x4a};
    std::memcpy(&initial[1], version, 4);
    initial[5] = 8;  // dcid
    std::fill_n(&initial[6], 8, 0x11);
    initial[14] = 4;  // scid
    std::fill_n(&initial[15], 4, 0x22);
    std::array<std::uint8_t, kMaxDatagram> answer{};
    Routed routed = p.server.endpoint.route(p.client.address, initial, p.net.now, answer);
    ASSERT_EQ(routed.kind, Routed::answer);
    // The flags, the version and two length bytes make 7; then come the client's two ids of 4 and
    // 8 bytes, sent back swapped, and at least one 4-byte version: 23 in all.
    ASSERT_GE(routed.answer_size, 7u + 4 + 8 + 4);
    EXPECT_EQ(answer[0] & 0x80, 0x80);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 1, answer.begin() + 5),
              std::vector<std::uint8_t>(4, 0));  // version 0: negotiation
    // A short datagram of an unknown version gets nothing: no amplification.
    initial.resize(200);
    routed = p.server.endpoint.route(p.client.address, initial, p.net.now, answer);
    EXPECT_EQ(routed.kind, Routed::dropped);
}

TEST(QuicCore, IncomingConnectionsAreLimitedPerAddress) {
    TransportLimits limits = test_limits();
    limits.max_connections_per_address = 2;
    Pair p(limits);
    // Keeps the refused connection alive for the checks after step() has dropped it from the
    // client's list.
    std::vector<std::shared_ptr<ConnectionHost>> dialled;
    for (int i = 0; i < 3; ++i) {
        dialled.push_back(p.dial());
    }
    ASSERT_TRUE(p.net.run_until([&] {
        // Waits until each of the three has either succeeded or ended, so the counts below are
        // final.
        return std::count_if(dialled.begin(), dialled.end(), [](const auto& h) {
                   return h->core.handshake_complete() || h->core.ended();
               }) == 3;
    }));
    EXPECT_EQ(p.server.hosts.size(), 2u);
    EXPECT_EQ(std::count_if(dialled.begin(), dialled.end(),
                            [](const auto& h) { return h->core.handshake_complete(); }),
              2);
    // Looks for the one that ended instead of assuming that the last dialled is the one refused.
    const auto refused =
        std::find_if(dialled.begin(), dialled.end(), [](const auto& h) { return h->core.ended(); });
    ASSERT_NE(refused, dialled.end());
    EXPECT_EQ((*refused)->core.close_reason()->kind, CloseReason::Kind::transport);
    EXPECT_EQ((*refused)->core.close_reason()->code, NGTCP2_CONNECTION_REFUSED);
}

// The first datagram a client sends: an Initial that, never answered,
// would leave its handshake unfinished. The client itself is dropped.
std::vector<std::uint8_t> first_initial(Side& client, const Side& server, Timestamp now) {
    // The host is never put into the client's list, so no timer of it runs and it dies on return.
    // Each call dials afresh, so the server sees a new connection every time.
    auto host = client.endpoint.dial(server.address, server.id(), kRpcAlpn, now);
    EXPECT_TRUE(host);
    if (!host) {
        return {};
    }
    (void)(*host)->core.write(now, client.outbox);
    EXPECT_FALSE(client.outbox.empty());
    std::vector<std::uint8_t> bytes(client.outbox.data(0),
                                    client.outbox.data(0) + client.outbox[0].size);
    client.outbox.clear();
    return bytes;
}

// A version 1 Retry packet: long header, type 3.
bool is_retry(std::span<const std::uint8_t> datagram) {
    // The top four bits are the long-header bit, the fixed bit and a two-bit type of 3. The low
    // four may hold anything: 0xf7 counts as a Retry, while 0xc0, an Initial, does not.
    return datagram.size() > 5 && (datagram[0] & 0xf0) == 0xf0;
}

TEST(QuicCore, UnfinishedHandshakesFromSpoofedAddressesLeaveRoomThroughARetry) {
    Pair p;
    const TransportLimits& limits = p.server.config->limits;
    // With the limits the other way round the table would fill before the first Retry, and the
    // test would prove nothing.
    ASSERT_LT(limits.retry_after_handshakes, limits.max_handshakes);
    // The flood: padded Initials from 40 addresses, as many as each may
    // hold, whose senders never answer the server.
    Side flooder(3, ipv4(0x0a000003, 4003), limits);
    constexpr std::uint32_t kAddresses = 40;
    const std::size_t per_address = limits.max_connections_per_address;
    std::size_t retries = 0;
    std::size_t most_unfinished = 0;
    for (std::uint32_t a = 0; a < kAddresses; ++a) {
        for (std::size_t i = 0; i < per_address; ++i) {
            const std::vector<std::uint8_t> initial = first_initial(flooder, p.server, p.net.now);
            const Address from = ipv4(0x7f000100 + a, static_cast<std::uint16_t>(40000 + i));
            std::array<std::uint8_t, kMaxDatagram> answer{};
            Routed routed = p.server.endpoint.route(from, initial, p.net.now, answer);
            if (routed.kind == Routed::accepted) {
                // route() is called directly here, so the test does what step() would do with an
                // accepted connection.
                routed.host->core.read_datagram(from, initial, p.net.now);
                p.server.hosts.push_back(routed.host);
            } else if (routed.kind == Routed::answer &&
                       is_retry({answer.data(), routed.answer_size})) {
                ++retries;
            }
            most_unfinished = std::max(most_unfinished, p.server.endpoint.router()->handshakes());
        }
    }
    EXPECT_LT(most_unfinished, limits.max_handshakes);
    EXPECT_EQ(p.server.endpoint.router()->handshakes(), limits.retry_after_handshakes);
    // The clock does not move during the flood, so no place is freed: the first
    // retry_after_handshakes Initials take one each and every later one gets a Retry, which holds
    // no state.
    EXPECT_EQ(retries, kAddresses * per_address - limits.retry_after_handshakes);

    // The real peer gets in, through one Retry.
    std::size_t retries_to_client = 0;
    // Loses nothing; it only counts the Retries on their way to the real client.
    p.net.drop = [&](const Flight& f) {
        if (f.to == p.client.address && is_retry(f.bytes)) {
            ++retries_to_client;
        }
        return false;
    };
    auto c = p.dial();
    const auto server_side = [&]() -> std::shared_ptr<ConnectionHost> {
        // The flood's hosts come first in the list, so the client's connection is found by the id
        // that its handshake proved.
        for (const auto& host : p.server.hosts) {
            if (host->core.peer_id() == p.client.id()) {
                return host;
            }
        }
        return nullptr;
    };
    ASSERT_TRUE(p.net.run_until([&] {
        // Stops at once if the client is turned away, so that the next check can show the reason.
        return c->core.ended() || (c->core.handshake_complete() && server_side() &&
                                   server_side()->core.handshake_complete());
    }));
    ASSERT_FALSE(c->core.ended()) << display(*c->core.close_reason());
    EXPECT_EQ(retries_to_client, 1u);
    EXPECT_EQ(c->core.peer_id(), p.server.id());
    // The client's finished handshake no longer counts, while those of the flood are still
    // waiting.
    EXPECT_EQ(p.server.endpoint.router()->handshakes(), limits.retry_after_handshakes);

    // The flood's handshakes time out and give their places back.
    ASSERT_TRUE(
        p.net.run_until([&] { return p.server.endpoint.router()->handshakes() == 0; },
                        2 * static_cast<Timestamp>(limits.handshake_timeout.count()) * kMs));
    // Only the real client's connection is left.
    EXPECT_EQ(p.server.endpoint.router()->incoming(), 1u);
    EXPECT_FALSE(c->core.ended());
}

// Where the token sits in a client's Initial: after the flags, the
// version and the two ids, behind its length as a variable-length integer.
std::span<std::uint8_t> token_of(std::vector<std::uint8_t>& initial) {
    // One flags byte and four version bytes come first. With ids of 8 and 4 bytes, `at` goes from
    // 5 to 14 to 19, where the token's length begins.
    std::size_t at = 5;
    at += 1 + initial.at(at);  // destination id
    at += 1 + initial.at(at);  // source id
    // The top two bits of the first byte give the size of the integer: 1, 2, 4 or 8 bytes. The
    // bytes 0x40 0x25 have a prefix of 2 and give a size of 37.
    const std::size_t prefix = std::size_t{1} << (initial.at(at) >> 6);
    std::uint64_t size = initial[at] & 0x3f;
    for (std::size_t i = 1; i < prefix; ++i) {
        size = (size << 8) | initial.at(at + i);
    }
    at += prefix;
    EXPECT_LE(at + size, initial.size());
    // Points into `initial`, so writing through it changes the datagram; it dangles once the
    // vector is resized or destroyed.
    return {initial.data() + at, static_cast<std::size_t>(size)};
}

// A client's second Initial, carrying the token of the Retry that `server`
// answered its first with.
std::vector<std::uint8_t> initial_after_retry(Side& client, Side& server, Timestamp now) {
    auto host = client.endpoint.dial(server.address, server.id(), kRpcAlpn, now);
    EXPECT_TRUE(host);
    if (!host) {
        return {};
    }
    client.hosts.push_back(*host);
    ConnectionCore& conn = (*host)->core;
    (void)conn.write(now, client.outbox);
    std::array<std::uint8_t, kMaxDatagram> answer{};
    // Works only against a server that asks every client for a token, since the first Initial must
    // be met by a Retry. Both exchanges are carried by hand, without the network.
    const Routed routed = server.endpoint.route(
        client.address, {client.outbox.data(0), client.outbox[0].size}, now, answer);
    // Must be empty before the second write, or entry 0 would still be the Initial without a
    // token.
    client.outbox.clear();
    EXPECT_EQ(routed.kind, Routed::answer);
    EXPECT_TRUE(is_retry({answer.data(), routed.answer_size}));
    // Reading the Retry makes the client send its Initial again, now with the token inside.
    conn.read_datagram(server.address, {answer.data(), routed.answer_size}, now);
    EXPECT_FALSE(conn.ended());
    (void)conn.write(now, client.outbox);
    EXPECT_FALSE(client.outbox.empty());
    std::vector<std::uint8_t> bytes(client.outbox.data(0),
                                    client.outbox.data(0) + client.outbox[0].size);
    client.outbox.clear();
    return bytes;
}

TEST(QuicCore, ARetryTokenCountsOnlyFromItsAddressInTimeAndAsIssued) {
    TransportLimits limits = test_limits();
    limits.retry_after_handshakes = 0;  // every client proves its address
    Pair p(limits);
    Side elsewhere(4, ipv4(0x0a000004, 4433), limits);  // another server, its own secret
    const Timestamp now = p.net.now;
    std::vector<std::uint8_t> issued = initial_after_retry(p.client, p.server, now);
    ASSERT_FALSE(token_of(issued).empty());
    std::vector<std::uint8_t> forged = issued;
    // One flipped bit in the last byte leaves the token's length and the rest of the packet as
    // they were.
    token_of(forged).back() ^= 0x01;
    std::vector<std::uint8_t> foreign = initial_after_retry(p.client, elsewhere, now);

    struct Case {
        const char* label;
        const std::vector<std::uint8_t>* initial;
        Address from;
        Timestamp at;
        bool admitted;
    };
    // The admitted case comes last, because the others expect no incoming connection at all. It
    // also shows that earlier refusals of the same datagram did not use its token up.
    const std::vector<Case> cases = {
        {"from another address", &issued, ipv4(0x0a000009, 4001), now, false},
        {"after its lifetime", &issued, p.client.address, now + kRetryTokenLifetime + kMs, false},
        {"forged", &forged, p.client.address, now, false},
        {"issued by another endpoint", &foreign, p.client.address, now, false},
        {"as issued", &issued, p.client.address, now + kMs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::array<std::uint8_t, kMaxDatagram> answer{};
        // The time is an argument, so a case may lie later than the one after it without any clock
        // being turned back.
        const Routed routed = p.server.endpoint.route(c.from, *c.initial, c.at, answer);
        if (c.admitted) {
            EXPECT_EQ(routed.kind, Routed::accepted);
            EXPECT_EQ(p.server.endpoint.router()->incoming(), 1u);
            continue;
        }
        // Dropping the datagram and answering with a close are both accepted, as long as no host
        // is created.
        EXPECT_NE(routed.kind, Routed::accepted);
        EXPECT_EQ(routed.host, nullptr);
        EXPECT_EQ(p.server.endpoint.router()->incoming(), 0u);
        // Refused outright: another Retry would only send the client round.
        if (routed.kind == Routed::answer) {
            EXPECT_FALSE(is_retry({answer.data(), routed.answer_size}));
        }
    }
}

// Raw datagrams of every shape reach a server endpoint without harm.
TEST(QuicCore, GarbageDatagramsAreDropped) {
    TransportLimits limits = test_limits();
    auto config = std::make_shared<CoreConfig>(
        CoreConfig{*TlsIdentity::create(key_from(3)), {kRpcAlpn}, limits, ipv4(0x0a000002, 1)});
    DatagramSink sink(config);
    const Address from = ipv4(0x0a000009, 9);
    // A fixed, nonzero start for the xorshift steps below: every run feeds the same datagrams, and
    // a start of zero would stay zero for ever.
    std::uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 3000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Between 1 and 1400 bytes, so some are big enough to pass for a client's first datagram.
        std::vector<std::uint8_t> d((x % 1400) + 1);
        for (auto& b : d) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<std::uint8_t>(x);
        }
        // Random bytes rarely form a known version. These get version 1 and an 8-byte id, so that
        // they pass the first header checks and fail deeper in.
        if (i % 3 == 0 && d.size() >= 1200) {
            d[0] = 0xc0;  // an Initial-looking long header
            d[1] = 0;
            d[2] = 0;
            d[3] = 0;
            d[4] = 1;
            d[5] = 8;
        }
        sink.feed(from, d, 1000 * kMs + static_cast<Timestamp>(i) * kMs);
    }
    // Nothing that failed to decrypt may hold a connection (and its memory).
    EXPECT_EQ(sink.connections(), 0u);
}

}  // namespace
}  // namespace velnor::node::pool::quic::core
