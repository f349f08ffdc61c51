// The QUIC packet core: routing of datagrams to connections, the answers an
// endpoint gives on its own, and the texts of the endpoint's records.
#include "pool/quic/core.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace velnor::node::pool::quic {

std::string display(const CloseReason& reason) {
    switch (reason.kind) {
        case CloseReason::Kind::application:
            return fmt::format("closed by peer: {} {}", reason.code, reason.reason);
        case CloseReason::Kind::transport:
            return fmt::format("closed by peer: transport error {} {}", reason.code, reason.reason);
        case CloseReason::Kind::local:
            return "closed";
        case CloseReason::Kind::timed_out:
            return "timed out";
        case CloseReason::Kind::reset:
            return "reset by peer";
    }
    // Reached only by a kind without a case above.
    return "closed";
}

// Ten hex digits from the first five bytes: 0a ff 01 02 03 gives "0aff010203".
std::string short_id(const EndpointId& id) {
    return fmt::format("{:02x}", fmt::join(id.begin(), id.begin() + 5, ""));
}

namespace core {

namespace {

// Unsolicited answers: a burst of this many, then one per millisecond.
constexpr double kAnswerBurst = 64;
// A millisecond is 1,000,000 ns and so earns one answer; an empty allowance is full again after 64
// ms.
constexpr double kAnswersPerNanosecond = 1e-6;

// A stateless reset is answered only to a datagram that could have been a
// short-header packet of ours (type byte, our id, a packet number, an AEAD
// tag), and is made one byte shorter than it so that two endpoints that
// have both lost their state cannot keep answering each other.
constexpr std::size_t kMinResetTrigger = 1 + kCidLength + 1 + 16 + 1;
// Also the size of the random buffer in stateless_reset, so a reset's random part always fits it.
constexpr std::size_t kMaxResetSize = 1200;
// The shortest datagram a peer's stateless reset can be.
constexpr std::size_t kMinStatelessReset =
    1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;

}  // namespace

bool Address::assign(const void* sockaddr, std::size_t n) {
    // The upper bound keeps the copy below inside the union.
    if (n < sizeof(ngtcp2_sockaddr) || n > sizeof(storage)) {
        return false;
    }
    // The family is read from a local copy, so the caller's bytes need no alignment and a refused
    // address leaves this one as it was.
    ngtcp2_sockaddr_union copy{};
    std::memcpy(&copy, sockaddr, n);
    if (copy.sa.sa_family == AF_INET && n >= sizeof(ngtcp2_sockaddr_in)) {
        storage = copy;
        // The family's own size is kept, not n: an IPv4 address handed over in a larger buffer
        // still equals the same address from a small one.
        size = sizeof(ngtcp2_sockaddr_in);
        return true;
    }
    if (copy.sa.sa_family == AF_INET6 && n >= sizeof(ngtcp2_sockaddr_in6)) {
        storage = copy;
        size = sizeof(ngtcp2_sockaddr_in6);
        return true;
    }
    return false;
}

// Compares the fields that name a peer, not the raw bytes, so padding and the IPv6 flow label play
// no part. The scope id counts, because one link-local address can stand for different hosts on
// two interfaces.
bool operator==(const Address& a, const Address& b) {
    if (a.size != b.size || a.storage.sa.sa_family != b.storage.sa.sa_family) {
        return false;
    }
    if (a.storage.sa.sa_family == AF_INET) {
        return a.storage.in.sin_port == b.storage.in.sin_port &&
               std::memcmp(&a.storage.in.sin_addr, &b.storage.in.sin_addr, 4) == 0;
    }
    return a.storage.in6.sin6_port == b.storage.in6.sin6_port &&
           std::memcmp(&a.storage.in6.sin6_addr, &b.storage.in6.sin6_addr, 16) == 0 &&
           a.storage.in6.sin6_scope_id == b.storage.in6.sin6_scope_id;
}

IpKey ip_key(const Address& address) {
    IpKey key{};
    if (address.storage.sa.sa_family == AF_INET) {
        key[10] = 0xff;
        key[11] = 0xff;
        std::memcpy(key.data() + 12, &address.storage.in.sin_addr, 4);
    } else if (address.storage.sa.sa_family == AF_INET6) {
        std::memcpy(key.data(), &address.storage.in6.sin6_addr, 16);
    }
    return key;
}

// The buffer is allocated once for the worst case, 64 datagrams taking 96,000 bytes. Since none is
// longer than kMaxDatagram and they lie back to back, an outbox that is not full has room for a
// whole one at next_slot().
Outbox::Outbox(std::size_t capacity)
    : capacity_(capacity), bytes_(new std::uint8_t[capacity * kMaxDatagram]) {
    datagrams_.reserve(capacity);
}

// The bytes are already in place at next_slot(); this only records them. The caller checks full()
// first and writes at most kMaxDatagram bytes.
void Outbox::commit(std::size_t size, const Address& remote) {
    datagrams_.push_back({used_, size, remote});
    used_ += size;
}

void Outbox::drop_front(std::size_t n) {
    n = std::min(n, datagrams_.size());
    if (n == datagrams_.size()) {
        clear();
        return;
    }
    // With sizes 1200, 1200 and 300, dropping one gives a cut of 1200: the last 1500 bytes move
    // down and the offsets 1200 and 2400 become 0 and 1200. The ranges may overlap, hence memmove.
    const std::size_t cut = datagrams_[n].offset;
    std::memmove(bytes_.get(), bytes_.get() + cut, used_ - cut);
    used_ -= cut;
    datagrams_.erase(datagrams_.begin(), datagrams_.begin() + static_cast<std::ptrdiff_t>(n));
    for (Datagram& d : datagrams_) {
        d.offset -= cut;
    }
}

// Bytes past size stay zero from the member's initializer. The defaulted comparison looks at the
// whole array, so two keys of the same id match only because of that.
IdKey::IdKey(std::span<const std::uint8_t> id) {
    size = static_cast<std::uint8_t>(std::min(id.size(), bytes.size()));
    std::copy_n(id.begin(), size, bytes.begin());
}

std::size_t IdKeyHash::operator()(const IdKey& key) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.size));
}

// ---- Router ----------------------------------------------------------------

Router::Router(TransportLimits limits) : limits_(limits), answer_tokens_(kAnswerBurst) {
    if (gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size()) != 0) {
        // Without the system's randomness the tokens would be guessable;
        // an endpoint cannot run that way.
        std::abort();
    }
}

// An id already present keeps its connection. Routes hold weak pointers, so the router keeps no
// connection alive, but an entry whose connection is gone still occupies its id until remove() is
// called.
bool Router::add(std::span<const std::uint8_t> cid, const std::shared_ptr<ConnectionHost>& host) {
    std::lock_guard lock(mutex_);
    return routes_.emplace(IdKey(cid), host).second;
}

void Router::remove(std::span<const std::uint8_t> cid) {
    std::lock_guard lock(mutex_);
    routes_.erase(IdKey(cid));
}

std::shared_ptr<ConnectionHost> Router::find(std::span<const std::uint8_t> cid) const {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(IdKey(cid));
    if (it == routes_.end()) {
        return nullptr;
    }
    // Null when the connection is already gone, which callers treat like an unknown id. Otherwise
    // the returned pointer keeps it alive after the mutex is released.
    return it->second.lock();
}

std::size_t Router::routes() const {
    std::lock_guard lock(mutex_);
    return routes_.size();
}

void Router::add_reset_token(const IdKey& token, const std::shared_ptr<ConnectionHost>& host) {
    std::lock_guard lock(mutex_);
    // Unlike add(), a token seen again moves to the newer connection.
    reset_tokens_[token] = host;
}

void Router::remove_reset_token(const IdKey& token) {
    std::lock_guard lock(mutex_);
    reset_tokens_.erase(token);
}

std::shared_ptr<ConnectionHost> Router::find_by_reset_token(
    std::span<const std::uint8_t> tail) const {
    std::lock_guard lock(mutex_);
    auto it = reset_tokens_.find(IdKey(tail));
    if (it == reset_tokens_.end()) {
        return nullptr;
    }
    return it->second.lock();
}

// The token is computed from the id and the secret and stored nowhere, so it can be made again for
// an id whose connection is long gone.
void Router::reset_token(std::span<const std::uint8_t> cid, std::uint8_t* token) const {
    ngtcp2_cid id;
    ngtcp2_cid_init(&id, cid.data(), std::min(cid.size(), std::size_t{NGTCP2_MAX_CIDLEN}));
    // The secret never changes after construction: no lock needed.
    ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), &id);
}

// Checks the limits and raises the three counts under one lock, so two threads cannot both take
// the last place. Each success must be paired with one release() and one handshake_finished().
bool Router::admit(const Address& remote) {
    const IpKey key = ip_key(remote);
    const IdKey ip(key);
    std::lock_guard lock(mutex_);
    if (incoming_ >= limits_.max_connections || handshakes_ >= limits_.max_handshakes) {
        return false;
    }
    std::size_t& count = per_ip_[ip];
    if (count >= limits_.max_connections_per_address) {
        // The lookup above creates an entry for a new address. With a limit of 0 it would stay
        // behind, and refused addresses would fill the map.
        if (count == 0) {
            per_ip_.erase(ip);
        }
        return false;
    }
    ++count;
    ++incoming_;
    ++handshakes_;
    return true;
}

// Gives back the connection's place only; the handshake count has its own call, since a handshake
// normally ends long before the connection does.
void Router::release(const Address& remote) {
    const IpKey key = ip_key(remote);
    const IdKey ip(key);
    std::lock_guard lock(mutex_);
    auto it = per_ip_.find(ip);
    if (it == per_ip_.end()) {
        return;
    }
    // Dropping the entry at zero keeps the map to addresses that have a connection now.
    if (--it->second == 0) {
        per_ip_.erase(it);
    }
    --incoming_;
}

std::size_t Router::incoming() const {
    std::lock_guard lock(mutex_);
    return incoming_;
}

void Router::handshake_finished() {
    std::lock_guard lock(mutex_);
    // The count is unsigned: going below 0 would wrap to a huge number and make admit() refuse
    // everyone.
    if (handshakes_ > 0) {
        --handshakes_;
    }
}

std::size_t Router::handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

// A token bucket that keeps fractions. From 0.4 tokens, a call 300,000 ns later has 0.7 and is
// refused; one 400,000 ns after that has 1.1, is allowed and leaves 0.1.
bool Router::allow_answer(Timestamp now) {
    std::lock_guard lock(mutex_);
    // A time that has not moved on earns nothing; subtracting a later one would wrap around.
    if (now > answer_refill_at_) {
        const double earned = static_cast<double>(now - answer_refill_at_) * kAnswersPerNanosecond;
        answer_tokens_ = std::min(kAnswerBurst, answer_tokens_ + earned);
        answer_refill_at_ = now;
    }
    if (answer_tokens_ < 1) {
        return false;
    }
    answer_tokens_ -= 1;
    return true;
}

// ---- EndpointCore ----------------------------------------------------------

EndpointCore::EndpointCore(std::shared_ptr<const CoreConfig> config, HostFactory factory)
    : config_(std::move(config)),
      router_(std::make_shared<Router>(config_->limits)),
      factory_(std::move(factory)) {
    if (gnutls_rnd(GNUTLS_RND_KEY, token_secret_.data(), token_secret_.size()) != 0) {
        // Guessable tokens would let anyone skip the address check.
        std::abort();
    }
}

// Decides what becomes of a datagram without handing it on, which is left to the caller. The order
// matters: a known id wins over everything after the version check, and only a datagram that
// belongs to no connection can earn a reset or open a new one.
Routed EndpointCore::route(const Address& remote, std::span<const std::uint8_t> datagram,
                           Timestamp now, std::span<std::uint8_t> answer) {
    Routed routed;
    if (datagram.empty()) {
        return routed;
    }
    ngtcp2_version_cid vc{};
    // Short-header packets do not state the length of their id, so the length this side issues has
    // to be supplied.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only a datagram padded like a client's first one earns an answer,
        // which is then smaller than what asked for it.
        if (datagram.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE || !router_->allow_answer(now)) {
            return routed;
        }
        const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        std::uint8_t unused = 0;
        gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
        // The ids are swapped: the client's source id becomes the destination of the answer.
        const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
            answer.data(), answer.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
            versions, std::size(versions));
        if (n > 0) {
            routed.kind = Routed::answer;
            routed.answer_size = static_cast<std::size_t>(n);
        }
        return routed;
    }
    if (rv != 0) {
        return routed;
    }
    // Tested before the header form, so the long-header packets of a running handshake reach their
    // connection too.
    if (auto host = router_->find({vc.dcid, vc.dcidlen})) {
        routed.kind = Routed::deliver;
        routed.host = std::move(host);
        return routed;
    }
    // The top bit of the first byte marks a long header in QUIC.
    const bool long_header = (datagram[0] & 0x80) != 0;
    if (!long_header) {
        if (datagram.size() >= kMinStatelessReset) {
            // A peer's reset looks like a short-header packet with a random id, so only its last
            // 16 bytes tell whose it is. That is why this lookup comes after the one by id has
            // failed.
            auto tail = datagram.last(NGTCP2_STATELESS_RESET_TOKENLEN);
            if (auto host = router_->find_by_reset_token(tail)) {
                routed.kind = Routed::deliver;
                routed.host = std::move(host);
                return routed;
            }
        }
        if (router_->allow_answer(now)) {
            routed.answer_size = stateless_reset({vc.dcid, vc.dcidlen}, datagram.size(), answer);
            if (routed.answer_size > 0) {
                routed.kind = Routed::answer;
            }
        }
        return routed;
    }
    ngtcp2_pkt_hd hd{};
    // Only an Initial can open a connection; other long-header packets for unknown ids are dropped
    // without an answer.
    if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0 ||
        hd.type != NGTCP2_PKT_INITIAL) {
        return routed;
    }
    return open_incoming(remote, datagram, hd, now, answer);
}

// Judges a new client in three steps: a Retry token if it brought one, then the number of open
// handshakes, then the router's limits. Only a client that passes them gets a host, so refused
// ones cost no connection state.
Routed EndpointCore::open_incoming(const Address& remote, std::span<const std::uint8_t> datagram,
                                   const ngtcp2_pkt_hd& hd, Timestamp now,
                                   std::span<std::uint8_t> answer) {
    Routed routed;
    std::optional<ngtcp2_cid> original_dcid;
    // Tokens of other kinds are not ours to check: as if there were none.
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid original{};
        if (ngtcp2_crypto_verify_retry_token(
                &original, hd.token.base, hd.token.len, token_secret_.data(), token_secret_.size(),
                hd.version, remote.get(), remote.size, &hd.dcid, kRetryTokenLifetime, now) != 0) {
            // Forged, expired, minted for another address or by an earlier
            // run of this endpoint: the client is told, and is not asked to
            // retry again.
            if (router_->allow_answer(now)) {
                routed.answer_size = refuse(hd, NGTCP2_INVALID_TOKEN, answer);
                if (routed.answer_size > 0) {
                    routed.kind = Routed::answer;
                }
            }
            return routed;
        }
        // A valid token also skips the handshake threshold below: the client has shown that it
        // receives at this address, and is not sent round again.
        original_dcid = original;
    } else if (router_->handshakes() >= config_->limits.retry_after_handshakes) {
        // So many handshakes hang that senders must first show they own
        // their addresses. Not rate-limited like the other answers: a
        // Retry is smaller than the padded Initial that asked for it, so
        // it amplifies nothing, and dropping it would lock out real
        // clients as surely as the flood it answers.
        if (datagram.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
            return routed;
        }
        routed.answer_size = retry(remote, hd, now, answer);
        if (routed.answer_size > 0) {
            routed.kind = Routed::answer;
        }
        return routed;
    }
    // From here on a place is taken, and each way out must see that it is given back.
    if (!router_->admit(remote)) {
        if (router_->allow_answer(now)) {
            routed.answer_size = refuse(hd, NGTCP2_CONNECTION_REFUSED, answer);
            if (routed.answer_size > 0) {
                routed.kind = Routed::answer;
            }
        }
        return routed;
    }
    auto host = factory_();
    // Without a host no connection exists to own the counts, so both are returned here; either one
    // left behind would use up a place for good.
    if (!host) {
        router_->release(remote);
        router_->handshake_finished();
        return routed;
    }
    // From here the connection owns the count: it gives it back when it
    // ends, also when it fails to start.
    if (!host->core.start_server(host, router_, config_, remote, hd, original_dcid, now)) {
        return routed;
    }
    // The router's pointer is weak, so the connection lives only as long as the caller keeps this
    // host. Its first datagram is still unread.
    routed.kind = Routed::accepted;
    routed.host = std::move(host);
    return routed;
}

// Does not go through admit(), so dialled connections take no place among the incoming ones. The
// returned host is the one to keep, as the router only points to it weakly.
Result<std::shared_ptr<ConnectionHost>, std::string> EndpointCore::dial(const Address& remote,
                                                                        const EndpointId& expected,
                                                                        std::string_view alpn,
                                                                        Timestamp now) {
    auto host = factory_();
    auto started = host->core.start_client(host, router_, config_, remote, expected, alpn, now);
    if (!started) {
        return Err(std::move(started).error());
    }
    return host;
}

// Needs no connection, only the fields of the client's packet, with its source id as the
// destination. Returns 0 when writing fails, which callers take as no answer.
std::size_t EndpointCore::refuse(const ngtcp2_pkt_hd& hd, std::uint64_t error,
                                 std::span<std::uint8_t> answer) {
    const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
        answer.data(), answer.size(), hd.version, &hd.scid, &hd.dcid, error, nullptr, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t EndpointCore::retry(const Address& remote, const ngtcp2_pkt_hd& hd, Timestamp now,
                                std::span<std::uint8_t> answer) {
    // The id the client moves to; the token carries the one it came with,
    // so that the connection made later can name both in its parameters.
    ngtcp2_cid retry_scid{};
    retry_scid.datalen = kCidLength;
    if (gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen) != 0) {
        return 0;
    }
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    // The token ties together the address, the new id, the original id and the time. Nothing is
    // remembered about the client, so answering a flood takes no memory; open_incoming checks it
    // all when the token comes back.
    const ngtcp2_ssize token_size = ngtcp2_crypto_generate_retry_token(
        token.data(), token_secret_.data(), token_secret_.size(), hd.version, remote.get(),
        remote.size, &retry_scid, &hd.dcid, now);
    if (token_size < 0) {
        return 0;
    }
    const ngtcp2_ssize n =
        ngtcp2_crypto_write_retry(answer.data(), answer.size(), hd.version, &hd.scid, &retry_scid,
                                  &hd.dcid, token.data(), static_cast<std::size_t>(token_size));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t EndpointCore::stateless_reset(std::span<const std::uint8_t> dcid,
                                          std::size_t datagram_size,
                                          std::span<std::uint8_t> answer) {
    if (datagram_size < kMinResetTrigger) {
        return 0;
    }
    // The shortest datagram that qualifies has 35 bytes and gives 34 here and 17 random bytes
    // below; one of 1500 gives 1200 and 1183. As the answer buffer holds at least kMaxDatagram
    // bytes, the subtraction below cannot wrap.
    const std::size_t size = std::min({datagram_size - 1, kMaxResetSize, answer.size()});
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    router_->reset_token(dcid, token);
    std::array<std::uint8_t, kMaxResetSize> random{};
    const std::size_t random_size = size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
    gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random_size);
    const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(answer.data(), answer.size(), token,
                                                            random.data(), random_size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// ---- DatagramSink ----------------------------------------------------------

DatagramSink::DatagramSink(std::shared_ptr<const CoreConfig> config)
    : core_(std::move(config), [] { return std::make_shared<ConnectionHost>(); }), outbox_(64) {}

void DatagramSink::feed(const Address& remote, std::span<const std::uint8_t> datagram,
                        Timestamp now) {
    Routed routed = core_.route(remote, datagram, now, answer_);
    if (routed.kind == Routed::accepted) {
        // This is the owner that keeps the connection alive between calls, so that a later
        // datagram finds it through the router.
        hosts_.push_back(routed.host);
    }
    if (routed.host) {
        ConnectionCore& conn = routed.host->core;
        conn.read_datagram(remote, datagram, now);
        // Timers due by now run after the read and before the write, so what they cause goes out
        // in the same call.
        if (conn.expiry() <= now) {
            conn.handle_expiry(now);
        }
        // True means write() stopped for lack of room or quantum, so the outbox is emptied and it
        // goes on. The last round may leave datagrams behind, hence the clear after the loop.
        while (conn.write(now, outbox_)) {
            outbox_.clear();
        }
        outbox_.clear();
    }
    // Runs after every datagram that is fed, even a dropped one, and lets go of finished
    // connections.
    std::erase_if(hosts_, [](const auto& host) { return host->core.phase() == Phase::finished; });
}

}  // namespace core
}  // namespace velnor::node::pool::quic
