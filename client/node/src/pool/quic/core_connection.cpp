// One QUIC connection on ngtcp2: the handshake through the TLS identity,
// streams with their send and receive buffers, flow-control credit given
// back as the application reads, and the ways a connection ends.
#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/text.hpp"
#include "pool/quic/core.hpp"

namespace velnor::node::pool::quic::core {

namespace {

// The ids a peer may hold for us at once (one per path it might use).
constexpr std::uint64_t kActiveCidLimit = 4;
// The length of the destination id of a client's first packet.
constexpr std::size_t kInitialDcidLength = 18;
// Pieces of a stream's send buffer given to ngtcp2 per call: one packet
// holds less than two blocks.
constexpr std::size_t kPiecesPerWrite = 4;
// A waiting writer is woken when this part of its send buffer is free.
constexpr std::size_t kWriterWakeFraction = 4;
// The driver runs to announce credit after this part of a window was read:
// ngtcp2 announces it once half a window is due, so the announcement is
// never held back for want of a run.
constexpr std::uint64_t kAnnounceFraction = 8;

// ngtcp2 counts time in nanoseconds, so 30 ms becomes 30,000,000. The value must not be negative:
// the unsigned cast would turn it into an enormous wait.
ngtcp2_duration to_ngtcp2(std::chrono::milliseconds ms) {
    return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

platform::IoError stream_error(platform::IoErrorKind kind, std::string text) {
    return platform::io_error(kind, std::move(text));
}

// gnutls_rnd returns zero on success; after false the buffer must not be used as an id.
bool random_bytes(std::uint8_t* out, std::size_t n) {
    return gnutls_rnd(GNUTLS_RND_NONCE, out, n) == 0;
}

constexpr const char* kStopped = "stream stopped by peer";

// send_base is the stream offset of the first byte still held in send, and send_given the offset
// up to which ngtcp2 has taken data. With send_base 1000, 500 bytes held and send_given 1200, 300
// bytes still wait. A FIN that was asked for but not handed over counts as pending too, even when
// no bytes are left.
bool has_pending(const Stream& s) {
    if (s.send_done) {
        return false;
    }
    return s.send_given < s.send_base + s.send.size() || (s.fin_wanted && !s.fin_given);
}

}  // namespace

// ngtcp2's callbacks: every one records what happened and leaves calls back
// into ngtcp2 for later (settle()), outside the callback.
struct Callbacks {
    // The user data is the raw `this` given to ngtcp2_conn_client_new or ngtcp2_conn_server_new,
    // so the object must keep its address as long as conn_ exists.
    static ConnectionCore& self(void* user_data) {
        return *static_cast<ConnectionCore*>(user_data);
    }

    static std::shared_ptr<Stream> find(ConnectionCore& c, std::int64_t id) {
        auto it = c.streams_.find(id);
        return it == c.streams_.end() ? nullptr : it->second;
    }

    // The TLS glue reaches the ngtcp2 connection through tls_.conn_ref, which start_common()
    // points at this object.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<ConnectionCore*>(ref->user_data)->conn_;
    }

    static void rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
        random_bytes(dest, destlen);
    }

    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                     std::size_t cidlen, void* user_data) {
        // Makes a random id for the peer to address us by, and the reset token that belongs to it.
        // The id is registered with the router before ngtcp2 gets it, so a packet carrying it can
        // be routed from the start. A refused registration, such as a clash with an id already in
        // use, leads to a fresh draw, up to eight in total; failing them all fails the callback.
        ConnectionCore& c = self(user_data);
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (!random_bytes(cid->data, cidlen)) {
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
            cid->datalen = cidlen;
            if (c.register_cid({cid->data, cid->datalen})) {
                c.router_->reset_token({cid->data, cid->datalen}, token);
                return 0;
            }
        }
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        // The id leaves both the router and cids_. If it stayed in cids_, teardown() would remove
        // it from the router a second time.
        ConnectionCore& c = self(user_data);
        const IdKey key({cid->data, cid->datalen});
        c.router_->remove({cid->data, cid->datalen});
        std::erase(c.cids_, key);
        return 0;
    }

    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        ConnectionCore& c = self(user_data);
        if (!c.tls_.peer) {
            // Both sides show a certificate; a handshake without the
            // peer's key proven cannot count as complete.
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        c.handshake_complete_ = true;
        c.phase_ = Phase::established;
        // The flag is cleared before the router is told, so that teardown() does not report the
        // same handshake as finished again.
        if (c.counted_handshake_) {
            c.counted_handshake_ = false;
            c.router_->handshake_finished();
        }
        // Only a server may send a reset token in its transport parameters; it belongs to the id
        // chosen during the handshake. Tokens of later ids arrive through dcid_status().
        if (!c.server_) {
            const ngtcp2_transport_params* params =
                ngtcp2_conn_get_remote_transport_params(c.conn_);
            if (params != nullptr && params->stateless_reset_token_present) {
                c.add_reset_token(params->stateless_reset_token);
            }
        }
        c.peer_id_ = c.tls_.peer;
        c.alpn_ = selected_alpn(c.session_);
        c.changed_ = true;
        return 0;
    }

    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                    void* user_data) {
        // Just a mark: enter_draining() reads it to report a reset rather than look for a close
        // error that the peer never sent.
        self(user_data).stateless_reset_ = true;
        return 0;
    }

    static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
        ConnectionCore& c = self(user_data);
        // Only bidirectional streams: the peer is given no credit for
        // unidirectional ones.
        if (!ngtcp2_is_bidi_stream(id)) {
            return 0;
        }
        // The stream waits in incoming_ until accept_stream() hands it out. Until then
        // awaiting_accept stands in for the application's hold on it: data is buffered although
        // app_halves is still zero, and forget_if_released() leaves the stream alone.
        auto stream = std::make_shared<Stream>();
        stream->id = id;
        stream->remote = true;
        stream->awaiting_accept = true;
        c.streams_.emplace(id, stream);
        c.incoming_.push_back(stream);
        c.changed_ = true;
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t datalen, void* user_data,
                                void*) {
        ConnectionCore& c = self(user_data);
        auto stream = find(c, id);
        if (!stream) {
            // The bytes used up connection credit even though the stream is gone here. Without
            // giving it back the connection window would shrink for good.
            c.conn_credit_due_ += datalen;
            return 0;
        }
        // No application half is left and none is still to come through accept_stream(), so
        // nothing would ever drain the buffer.
        const bool unread = stream->app_halves == 0 && !stream->awaiting_accept;
        if (stream->read_stopped || stream->reset_by_peer || unread) {
            // Nobody will read it: the connection's credit comes back now.
            c.conn_credit_due_ += datalen;
        } else {
            stream->recv.append({data, datalen});
        }
        // The FIN is recorded after the data that came with it; stream_read() reports the end once
        // recv is empty.
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
            stream->fin_received = true;
        }
        c.touch(stream, ConnectionCore::wake_reader);
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                        std::uint64_t datalen, void* user_data, void*) {
        // Drops acknowledged bytes from the front of the send buffer and moves send_base along
        // with them, so that send_base plus the buffered size remains the end of what was written.
        // With send_base 1000 and send_given 3000, an acknowledgement up to 1500 pops 500 bytes.
        ConnectionCore& c = self(user_data);
        auto stream = find(c, id);
        if (!stream) {
            return 0;
        }
        // Where a stream was cut short, send was cleared and send_base set to send_given. A late
        // acknowledgement then ends at or below send_base and changes nothing.
        const std::uint64_t end = std::min(offset + datalen, stream->send_given);
        if (end > stream->send_base) {
            const std::uint64_t n = end - stream->send_base;
            const std::size_t limit = c.config_->limits.stream_send_buffer;
            const std::size_t room_before = limit - std::min(limit, stream->send.size());
            stream->send.pop(static_cast<std::size_t>(n));
            stream->send_base = end;
            const std::size_t room = limit - std::min(limit, stream->send.size());
            // A waiting writer is woken for a good part of its buffer at
            // once, not for every acknowledgement; a flush for the last.
            const std::size_t worth = limit / kWriterWakeFraction;
            // With a limit of 64 KiB the mark is 16 KiB: going from 10 to 20 KiB of room wakes the
            // writer, going from 20 to 30 does not, as it was already woken at the crossing. An
            // emptied buffer wakes it in either case.
            if ((room_before < worth && room >= worth) || stream->send.empty()) {
                c.touch(stream, ConnectionCore::wake_writer);
            }
        }
        return 0;
    }

    static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                            void* user_data, void*) {
        ConnectionCore& c = self(user_data);
        auto stream = find(c, id);
        if (!stream) {
            return 0;
        }
        // Marks both directions as over but leaves recv alone, so bytes that arrived before the
        // close can still be read. The entry in streams_ goes now if the application holds no
        // half, otherwise when the last half is released.
        stream->closed = true;
        stream->send_done = true;
        // ngtcp2 holds no pointer into the send buffer any more.
        stream->send.clear();
        stream->send_base = stream->send_given;
        c.touch(stream);
        c.forget_if_released(*stream);
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                            void* user_data, void*) {
        ConnectionCore& c = self(user_data);
        auto stream = find(c, id);
        if (!stream) {
            return 0;
        }
        // Setting this also makes recv_stream_data() discard whatever is delivered later, and
        // stream_read() return the peer's code as an error.
        stream->reset_by_peer = code;
        // What the application has not read is lost with the reset; the
        // connection's credit for it comes back.
        c.conn_credit_due_ += stream->recv.size();
        stream->recv.clear();
        c.touch(stream);
        return 0;
    }

    // The stateless reset tokens of the ids this side sends to: a reset
    // comes with an id the router does not know, and only its token leads
    // it here.
    static int dcid_status(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*,
                           const std::uint8_t* token, void* user_data) {
        ConnectionCore& c = self(user_data);
        // An id can come without a token; then there is nothing a reset could be matched against.
        if (token == nullptr) {
            return 0;
        }
        if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
            c.add_reset_token(token);
        } else {
            c.remove_reset_token(token);
        }
        return 0;
    }

    static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
        // The peer has raised its limit on our streams: whoever got `blocked` from open_stream()
        // can try again once the driver sees changed_.
        self(user_data).changed_ = true;
        return 0;
    }

    static ngtcp2_callbacks make(bool server) {
        ngtcp2_callbacks cb{};
        // Initial keys derive from the destination id of the client's first packet. The client
        // therefore sets them up when it starts, the server when that packet arrives, and a Retry
        // is something only a client receives.
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = rand;
        cb.get_new_connection_id = get_new_connection_id;
        cb.remove_connection_id = remove_connection_id;
        cb.handshake_completed = handshake_completed;
        cb.recv_stateless_reset = recv_stateless_reset;
        cb.stream_open = stream_open;
        cb.recv_stream_data = recv_stream_data;
        cb.acked_stream_data_offset = acked_stream_data_offset;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        cb.dcid_status = dcid_status;
        cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
        return cb;
    }
};

ConnectionCore::~ConnectionCore() {
    teardown();
}

// ---- Starting ----------------------------------------------------------------

void ConnectionCore::fill_settings(ngtcp2_settings& settings, Timestamp now) const {
    // The defaults come first because they overwrite the whole struct. initial_ts fixes the clock:
    // later `now` values must come from the same one and not run backwards. A zero maximum window
    // switches off ngtcp2's automatic window growth.
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    settings.handshake_timeout = to_ngtcp2(config_->limits.handshake_timeout);
    // The windows stay as configured: they are what bounds the memory a
    // peer can make this side hold.
    settings.max_window = 0;
    settings.max_stream_window = 0;
}

void ConnectionCore::fill_params(ngtcp2_transport_params& params) const {
    const TransportLimits& limits = config_->limits;
    ngtcp2_transport_params_default(&params);
    // "Local" and "remote" refer to who opened the stream, seen from this side; both kinds get the
    // same receive window. initial_max_data bounds the unread bytes of all streams together, since
    // credit comes back only when bytes are read or discarded.
    params.initial_max_stream_data_bidi_local = limits.stream_window;
    params.initial_max_stream_data_bidi_remote = limits.stream_window;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = limits.connection_window;
    params.initial_max_streams_bidi = limits.max_streams_bidi;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = to_ngtcp2(limits.idle_timeout);
    params.active_connection_id_limit = kActiveCidLimit;
    params.max_udp_payload_size = kMaxDatagram;
    // Connections stay on the path they were made on; a NAT's rebinding
    // is still followed.
    params.disable_active_migration = 1;
}

bool ConnectionCore::register_cid(std::span<const std::uint8_t> cid) {
    // The router needs a shared pointer to the host, so this fails once the host is gone. The id
    // is noted in cids_ only after the router took it; teardown() thus removes no id that belongs
    // to another connection.
    auto self = self_.lock();
    if (!self || !router_->add(cid, self)) {
        return false;
    }
    cids_.emplace_back(cid);
    return true;
}

void ConnectionCore::start_common(const std::shared_ptr<ConnectionHost>& self,
                                  std::shared_ptr<Router> router,
                                  std::shared_ptr<const CoreConfig> config, const Address& remote,
                                  Timestamp) {
    // Has to run before the rest of either start: register_cid() needs self_ and router_, and the
    // TLS session is built on tls_ with its way back to this connection already in place.
    self_ = self;
    router_ = std::move(router);
    config_ = std::move(config);
    remote_ = remote;
    tls_.conn_ref.get_conn = Callbacks::get_conn;
    tls_.conn_ref.user_data = this;
}

Status<std::string> ConnectionCore::start_client(const std::shared_ptr<ConnectionHost>& self,
                                                 std::shared_ptr<Router> router,
                                                 std::shared_ptr<const CoreConfig> config,
                                                 const Address& remote, const EndpointId& expected,
                                                 std::string_view alpn, Timestamp now) {
    // Starts in the order ids, TLS session, ngtcp2 connection. A failure on the way returns at
    // once and leaves what was already made in the members, where teardown() frees it.
    start_common(self, std::move(router), std::move(config), remote, now);
    server_ = false;

    ngtcp2_cid scid{};
    ngtcp2_cid dcid{};
    bool registered = false;
    // Another draw is made if the router refuses the id. A failure of the random source ends the
    // loop, as trying again would hardly help.
    for (int attempt = 0; attempt < 8 && !registered; ++attempt) {
        scid.datalen = kCidLength;
        if (!random_bytes(scid.data, scid.datalen)) {
            break;
        }
        registered = register_cid({scid.data, scid.datalen});
    }
    dcid.datalen = kInitialDcidLength;
    if (!registered || !random_bytes(dcid.data, dcid.datalen)) {
        return Err(std::string("no connection id could be made"));
    }

    auto session = new_client_session(*config_->identity, tls_, alpn, expected);
    if (!session) {
        return Err(std::move(session).error());
    }
    // Stored before the next check, so that teardown() frees the session if configuring it fails.
    session_ = *session;
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
        return Err(std::string("the TLS session cannot carry QUIC"));
    }

    ngtcp2_settings settings;
    fill_settings(settings, now);
    ngtcp2_transport_params params;
    fill_params(params);
    const ngtcp2_callbacks callbacks = Callbacks::make(false);
    ngtcp2_path path{};
    // ngtcp2_addr has a non-const pointer field, hence the casts.
    path.local = {const_cast<ngtcp2_sockaddr*>(config_->local.get()), config_->local.size};
    path.remote = {const_cast<ngtcp2_sockaddr*>(remote_.get()), remote_.size};
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                        &callbacks, &settings, &params, nullptr, this);
        rv != 0) {
        // Keeps teardown() from deleting a connection that was not made.
        conn_ = nullptr;
        return Err(std::string(ngtcp2_strerror(rv)));
    }
    // The crypto callbacks fetch the session through this handle, so it must be set before the
    // first packet is read or written.
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_ngtcp2(config_->limits.keep_alive));
    return Ok{};
}

Status<std::string> ConnectionCore::start_server(const std::shared_ptr<ConnectionHost>& self,
                                                 std::shared_ptr<Router> router,
                                                 std::shared_ptr<const CoreConfig> config,
                                                 const Address& remote, const ngtcp2_pkt_hd& hd,
                                                 const std::optional<ngtcp2_cid>& original_dcid,
                                                 Timestamp now) {
    start_common(self, std::move(router), std::move(config), remote, now);
    server_ = true;
    // From here teardown() gives back the router's count for this address and its handshake slot,
    // which covers a start that fails further down. handshake_completed() returns the slot earlier
    // if the handshake succeeds; the address stays counted until the end.
    counted_remote_ = remote;
    counted_handshake_ = true;

    // Our own id, by which the client addresses us after its first flight. It is drawn in the same
    // way as in start_client().
    ngtcp2_cid scid{};
    bool registered = false;
    for (int attempt = 0; attempt < 8 && !registered; ++attempt) {
        scid.datalen = kCidLength;
        if (!random_bytes(scid.data, scid.datalen)) {
            break;
        }
        registered = register_cid({scid.data, scid.datalen});
    }
    // The client's first id leads here too, for its repeated Initials.
    if (!registered || !register_cid({hd.dcid.data, hd.dcid.datalen})) {
        return Err(std::string("no connection id could be made"));
    }

    auto session = new_server_session(*config_->identity, tls_, config_->alpns);
    if (!session) {
        return Err(std::move(session).error());
    }
    session_ = *session;
    if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) {
        return Err(std::string("the TLS session cannot carry QUIC"));
    }

    ngtcp2_settings settings;
    fill_settings(settings, now);
    ngtcp2_transport_params params;
    fill_params(params);
    if (original_dcid) {
        // The client came back through a Retry: the parameters let it check
        // both ids it used, and the validated token tells ngtcp2 that its
        // address is proven.
        params.original_dcid = *original_dcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        settings.token = hd.token;
    } else {
        params.original_dcid = hd.dcid;
    }
    // The router supplies the token for this first id just as it does for later ones in
    // get_new_connection_id(). The client learns it from the transport parameters.
    params.stateless_reset_token_present = 1;
    router_->reset_token({scid.data, scid.datalen}, params.stateless_reset_token);
    const ngtcp2_callbacks callbacks = Callbacks::make(true);
    ngtcp2_path path{};
    path.local = {const_cast<ngtcp2_sockaddr*>(config_->local.get()), config_->local.size};
    path.remote = {const_cast<ngtcp2_sockaddr*>(remote_.get()), remote_.size};
    // The client's source id becomes the destination of our packets, and scid the source. The
    // version is the one the client's packet asked for.
    if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks,
                                        &settings, &params, nullptr, this);
        rv != 0) {
        conn_ = nullptr;
        return Err(std::string(ngtcp2_strerror(rv)));
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_ngtcp2(config_->limits.keep_alive));
    return Ok{};
}

// ---- The network side ------------------------------------------------------------

void ConnectionCore::read_datagram(const Address& remote, std::span<const std::uint8_t> datagram,
                                   Timestamp now) {
    // Feeds one datagram to ngtcp2, whose callbacks update streams and events during the call. The
    // return code then decides how the connection goes on, and the work the callbacks put off is
    // done afterwards. An empty datagram, or one that comes after the end, is ignored.
    if (conn_ == nullptr || datagram.empty()) {
        return;
    }
    if (phase_ == Phase::closing) {
        // The peer has not seen our CONNECTION_CLOSE yet: say it again,
        // less and less often.
        ++closing_received_;
        // True for powers of two: packets 1, 2, 4 and 8 trigger a repeat, while 3 does not, as 3 &
        // 2 is not zero. write() sends the stored packet.
        if ((closing_received_ & (closing_received_ - 1)) == 0) {
            resend_close_ = true;
        }
        return;
    }
    // With a close waiting to be sent, ngtcp2 must not be fed any more, and a draining connection
    // has nothing left to learn.
    if (phase_ == Phase::draining || pending_close_) {
        return;
    }
    ngtcp2_path path{};
    path.local = {const_cast<ngtcp2_sockaddr*>(config_->local.get()), config_->local.size};
    path.remote = {const_cast<ngtcp2_sockaddr*>(remote.get()), remote.size};
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, datagram.data(), datagram.size(), now);
    if (rv != 0) {
        switch (rv) {
            // The peer has closed the connection or sent a stateless reset: nothing more may be
            // sent, just waited out.
            case NGTCP2_ERR_DRAINING:
                enter_draining(now);
                break;
            // These end the connection without a CONNECTION_CLOSE, so finish() is called directly
            // instead of fail(), which would queue one.
            case NGTCP2_ERR_DROP_CONN:
            case NGTCP2_ERR_RETRY:
                local_error_ = ngtcp2_strerror(rv);
                finish({CloseReason::Kind::local, 0, local_error_});
                break;
            case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
                local_error_ = "the peer speaks no QUIC version of this endpoint";
                finish({CloseReason::Kind::local, 0, local_error_});
                break;
            // Other errors are told to the peer: fail() leaves a pending close for the next
            // write().
            default:
                fail(rv);
                break;
        }
    }
    // ngtcp2 has returned, so the credit its callbacks collected can now be handed over.
    settle();
    update_path();
    // finish() leaves conn_ in place, which update_path() still uses. Freeing it waits until here,
    // when no callback or later step needs it.
    if (phase_ == Phase::finished) {
        teardown();
    }
}

// Tells the driver when to call handle_expiry() at the latest. While closing or draining, our own
// deadline replaces ngtcp2's timers. A pending close gives 0, a time already past, so that the
// driver runs at once and write() can send it.
Timestamp ConnectionCore::expiry() const {
    if (conn_ == nullptr) {
        return kNever;
    }
    if (phase_ == Phase::closing || phase_ == Phase::draining) {
        return end_deadline_;
    }
    if (pending_close_) {
        return 0;
    }
    return ngtcp2_conn_get_expiry(conn_);
}

void ConnectionCore::handle_expiry(Timestamp now) {
    // A pending close is left to write(); ngtcp2's timers no longer matter then.
    if (conn_ == nullptr || pending_close_) {
        return;
    }
    if (phase_ == Phase::closing || phase_ == Phase::draining) {
        // The closing or draining period is over, and the ids can leave the router. An early call
        // does nothing.
        if (now >= end_deadline_) {
            finish(close_reason_.value_or(CloseReason{}));
            teardown();
        }
        return;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    // Both timeouts end the connection silently, with no CONNECTION_CLOSE. The handshake timeout
    // also leaves a text for failure_text() and connection_error().
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        finish({CloseReason::Kind::timed_out, 0, {}});
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        local_error_ = "handshake timed out";
        finish({CloseReason::Kind::timed_out, 0, {}});
    } else if (rv != 0) {
        fail(rv);
    }
    settle();
    if (phase_ == Phase::finished) {
        teardown();
    }
}

// Picks the next stream with something to send, in turn, starting at send_cursor_. Streams with
// nothing pending are dropped on the way. The cursor stays in place after an erase, since the next
// entry has moved into that position.
std::shared_ptr<Stream> ConnectionCore::next_sendable() {
    for (std::size_t looked = 0; looked < send_list_.size();) {
        if (send_cursor_ >= send_list_.size()) {
            send_cursor_ = 0;
        }
        Stream& s = *send_list_[send_cursor_];
        if (!has_pending(s)) {
            s.in_send_list = false;
            send_list_.erase(send_list_.begin() + static_cast<std::ptrdiff_t>(send_cursor_));
            continue;
        }
        // The stream could not make progress earlier in this write() call. `looked` counts just
        // these, so with three streams all skipped the search ends after three steps and returns
        // null.
        if (s.skip_round == write_round_) {
            ++send_cursor_;
            ++looked;
            continue;
        }
        return send_list_[send_cursor_];
    }
    return nullptr;
}

// Records what ngtcp2 took. A negative datalen means the packet carries no frame of this stream,
// not even an empty one with a FIN.
void ConnectionCore::given(Stream& s, ngtcp2_ssize datalen, std::uint32_t flags) {
    if (datalen < 0) {
        return;
    }
    s.send_given += static_cast<std::uint64_t>(datalen);
    // ngtcp2 may take fewer bytes than offered and then leaves the FIN out. With 500 bytes offered
    // and 300 taken, the FIN stays wanted and is offered again with the last 200.
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 &&
        s.send_given == s.send_base + s.send.size()) {
        s.fin_given = true;
    }
}

bool ConnectionCore::write(Timestamp now, Outbox& out) {
    // Fills the outbox with up to one burst of packets. True asks the driver to call again without
    // waiting for a timer, because the burst or the outbox was full; false means there is nothing
    // more to write for now.
    if (conn_ == nullptr || phase_ == Phase::draining || phase_ == Phase::finished) {
        return false;
    }
    if (phase_ == Phase::closing) {
        // In the closing period the stored CONNECTION_CLOSE is repeated byte for byte, without
        // asking ngtcp2 again, and only if read_datagram() requested it.
        if (resend_close_ && !out.full() && !close_packet_.empty()) {
            std::memcpy(out.next_slot(), close_packet_.data(), close_packet_.size());
            out.commit(close_packet_.size(), remote_);
        }
        resend_close_ = false;
        return false;
    }
    if (pending_close_) {
        return write_close(now, out);
    }
    // Credit that came due since the last run is handed over first, so its announcement can travel
    // in this burst.
    settle();

    // The burst is counted in packets: a send quantum of 12,000 bytes at 1,200 bytes per packet
    // allows 10. At least one is allowed, however small the quantum, and the outbox's free slots
    // cap the number.
    const std::size_t max_udp = std::max<std::size_t>(
        ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    const std::size_t quantum =
        std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_udp);
    const std::size_t room = out.capacity() - out.size();
    const std::size_t budget = std::min(quantum, room);
    if (budget == 0) {
        return true;
    }
    // A new round number makes the skip marks of the previous call stale without a walk over the
    // streams.
    ++write_round_;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::size_t written = 0;
    for (;;) {
        // The shared pointer keeps the stream alive through the ngtcp2 call and through touch()
        // below, even if the lists let go of it.
        const std::shared_ptr<Stream> current = next_sendable();
        Stream* s = current.get();
        std::int64_t id = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        std::array<std::span<const std::uint8_t>, kPiecesPerWrite> pieces;
        std::array<ngtcp2_vec, kPiecesPerWrite> vec{};
        std::size_t nvec = 0;
        if (s != nullptr) {
            id = s->id;
            // Bytes before this position were given to ngtcp2 already and stay in the buffer until
            // acknowledged, as a lost packet is sent again from the same memory.
            const std::size_t from = static_cast<std::size_t>(s->send_given - s->send_base);
            nvec = s->send.peek(from, pieces);
            std::size_t total = 0;
            for (std::size_t i = 0; i < nvec; ++i) {
                vec[i].base = const_cast<std::uint8_t*>(pieces[i].data());
                vec[i].len = pieces[i].size();
                total += pieces[i].size();
            }
            // MORE asks ngtcp2 to leave the packet open if there is room, so that small pieces of
            // several streams can share one datagram.
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            // The FIN is offered only if the pieces reach the end of the buffer. Four pieces cover
            // at most 64 KiB, so with 100 KiB left to give it waits for a later call.
            if (s->fin_wanted && !s->fin_given && from + total == s->send.size()) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
        }
        ngtcp2_ssize datalen = -1;
        // With no stream to offer, id is -1: ngtcp2 then writes acknowledgements and other control
        // frames, and completes a packet left open by an earlier MORE.
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &info, out.next_slot(), kMaxDatagram,
                                      &datalen, flags, id, vec.data(), nvec, now);
        if (n < 0) {
            if (s != nullptr) {
                switch (n) {
                    // The packet is still open and nothing is committed; the next call continues
                    // it in the same slot, with whatever stream comes next.
                    case NGTCP2_ERR_WRITE_MORE:
                        if (datalen <= 0 && nvec > 0) {
                            // Nothing of it fit after all: leave it for
                            // the next packet rather than ask again.
                            s->skip_round = write_round_;
                        }
                        given(*s, datalen, flags);
                        continue;
                    // Flow control allows no more of this stream's data. The mark lets the other
                    // streams go on, and the next round tries this one again.
                    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                        s->skip_round = write_round_;
                        continue;
                    case NGTCP2_ERR_STREAM_SHUT_WR:
                        // Only the peer's STOP_SENDING shuts a stream that
                        // still has something to send: ngtcp2 answered it
                        // with a reset, and what is left will never go.
                        s->stopped_by_peer = true;
                        s->send_done = true;
                        s->send.clear();
                        s->send_base = s->send_given;
                        touch(current);
                        continue;
                    // ngtcp2 no longer knows the stream. With send_done set, has_pending() is
                    // false and next_sendable() drops it.
                    case NGTCP2_ERR_STREAM_NOT_FOUND:
                        s->send_done = true;
                        continue;
                    default:
                        break;
                }
            }
            // The remaining errors end the connection. The close goes out in this same call,
            // behind the packets already committed.
            fail(static_cast<int>(n));
            return write_close(now, out);
        }
        if (s != nullptr) {
            given(*s, datalen, flags);
        }
        // Nothing is left to send, or congestion control or pacing allows nothing now; the timer
        // or an incoming packet brings the next call.
        if (n == 0) {
            break;
        }
        // ngtcp2 names the path for this packet, which can differ from remote_ while it checks a
        // new address of the peer.
        Address remote;
        remote.assign(ps.path.remote.addr, ps.path.remote.addrlen);
        out.commit(static_cast<std::size_t>(n), remote);
        ++send_cursor_;  // the next packet starts with the next stream
        if (++written == budget) {
            break;
        }
    }
    // Stopped by our own limit rather than by ngtcp2: there may be more to
    // write at once.
    const bool full_burst = written == budget;
    // Only a full burst is paced: the next one waits its turn. A burst
    // smaller than the send quantum (a request, an answer, a lone
    // acknowledgement) leaves the pacer alone, so the next small packet
    // goes at once and no timer is armed for a moment already due.
    if (full_burst) {
        ngtcp2_conn_update_pkt_tx_time(conn_, now);
    }
    return full_burst;
}

bool ConnectionCore::write_close(Timestamp now, Outbox& out) {
    if (!pending_close_) {
        return false;
    }
    // Without a free slot the close stays pending, and true brings the driver back.
    if (out.full()) {
        return true;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    const PendingClose& close = *pending_close_;
    const auto* reason = reinterpret_cast<const std::uint8_t*>(close.reason.data());
    switch (close.kind) {
        case PendingClose::application:
            ngtcp2_connection_close_error_set_application_error(&ccerr, close.code, reason,
                                                                close.reason.size());
            break;
        case PendingClose::tls_alert:
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &ccerr, static_cast<std::uint8_t>(close.code), nullptr, 0);
            break;
        case PendingClose::liberr:
            ngtcp2_connection_close_error_set_transport_error_liberr(
                &ccerr, static_cast<int>(close.code), nullptr, 0);
            break;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    // Turns the pending close into one packet. Depending on the outcome, the connection finishes
    // at once or enters the closing period with a copy of that packet.
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_, &ps.path, &info, out.next_slot(), kMaxDatagram, &ccerr, now);
    // Has to come after the write: `close` and `reason` point into pending_close_.
    pending_close_.reset();
    if (n <= 0) {
        // Nothing the peer could read was ever sent, or the state allows
        // no CONNECTION_CLOSE: there is no one to tell.
        finish(close_reason_.value_or(CloseReason{}));
        teardown();
        return false;
    }
    // The address is taken before commit(), after which next_slot() refers to another slot.
    const std::uint8_t* packet = out.next_slot();
    out.commit(static_cast<std::size_t>(n), remote_);
    if (!handshake_complete_) {
        // A handshake that never finished has no peer state worth a closing
        // period: the goodbye goes once, and the ids are free at once.
        finish(close_reason_.value_or(CloseReason{}));
        teardown();
        return false;
    }
    close_packet_.assign(packet, packet + n);
    phase_ = Phase::closing;
    // Three probe timeouts, the least that QUIC asks for: with a PTO of 100 ms the ids stay routed
    // for 300 ms, to answer late packets with the stored close.
    end_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
    return false;
}

// ---- Deferred calls and events -------------------------------------------------

void ConnectionCore::touch(const std::shared_ptr<Stream>& stream, int wake) {
    // A stream with a wake flag set is already in touched_, so further events just add flags to
    // it. One entry thus stands for many events until take_touched() clears them.
    if (!stream->wake_reader && !stream->wake_writer) {
        touched_.push_back(stream);
    }
    stream->wake_reader |= (wake & wake_reader) != 0;
    stream->wake_writer |= (wake & wake_writer) != 0;
}

void ConnectionCore::touch_all() {
    // Used when the state of the whole connection changes: readers and writers waiting on a stream
    // must look again and find the error.
    for (auto& [id, stream] : streams_) {
        touch(stream);
    }
    changed_ = true;
}

void ConnectionCore::queue_send(std::int64_t id) {
    // The lookup by id makes this a no-op for a stream already forgotten. in_send_list keeps a
    // stream from being listed twice, which would give it two turns per cycle; next_sendable()
    // clears the flag when it drops the stream.
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        return;
    }
    const auto& stream = it->second;
    if (!stream->in_send_list && has_pending(*stream)) {
        stream->in_send_list = true;
        send_list_.push_back(stream);
    }
}

void ConnectionCore::forget_if_released(Stream& stream) {
    // A stream leaves the map when three things hold: ngtcp2 has closed it, the application has
    // released both halves, and it is not waiting to be accepted. The last of these events to
    // happen does the removal.
    if (!stream.closed || stream.app_halves > 0 || stream.awaiting_accept) {
        return;
    }
    if (stream.remote && !stream.credited) {
        // The peer may open another stream in its place only now that
        // nothing of this one is held here any more.
        stream.credited = true;
        ++remote_credit_due_;
    }
    // The map may hold the last reference, so callers must not touch the stream after this unless
    // they hold a pointer of their own.
    streams_.erase(stream.id);
}

void ConnectionCore::add_reset_token(const std::uint8_t* token) {
    const IdKey key({token, NGTCP2_STATELESS_RESET_TOKENLEN});
    // The same token can arrive both from the transport parameters and from dcid_status().
    // Registering it once matches the single removal later.
    if (std::find(reset_tokens_.begin(), reset_tokens_.end(), key) != reset_tokens_.end()) {
        return;
    }
    // Recorded only if the router was told, so reset_tokens_ lists exactly what teardown() has to
    // take back.
    if (auto self = self_.lock()) {
        router_->add_reset_token(key, self);
        reset_tokens_.push_back(key);
    }
}

void ConnectionCore::remove_reset_token(const std::uint8_t* token) {
    const IdKey key({token, NGTCP2_STATELESS_RESET_TOKENLEN});
    auto it = std::find(reset_tokens_.begin(), reset_tokens_.end(), key);
    if (it != reset_tokens_.end()) {
        router_->remove_reset_token(key);
        reset_tokens_.erase(it);
    }
}

void ConnectionCore::settle() {
    // After an error ngtcp2 takes nothing but the CONNECTION_CLOSE, and a
    // connection on its way out needs no credit.
    if (conn_ == nullptr || ended()) {
        return;
    }
    // The amounts are cleared once handed over, since ngtcp2 adds them to its limits and a second
    // call would grant the same credit twice.
    if (conn_credit_due_ > 0) {
        ngtcp2_conn_extend_max_offset(conn_, conn_credit_due_);
        conn_credit_due_ = 0;
    }
    if (remote_credit_due_ > 0) {
        ngtcp2_conn_extend_max_streams_bidi(conn_, remote_credit_due_);
        remote_credit_due_ = 0;
    }
}

void ConnectionCore::update_path() {
    if (conn_ == nullptr) {
        return;
    }
    // Follows the peer when its address changes, for instance after a NAT rebinding. remote_ is
    // also where the CONNECTION_CLOSE is sent.
    if (const ngtcp2_path* path = ngtcp2_conn_get_path(conn_)) {
        remote_.assign(path->remote.addr, path->remote.addrlen);
    }
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    rtt_ = std::chrono::nanoseconds(stat.smoothed_rtt);
}

bool ConnectionCore::take_changed() {
    // Reads and clears in one step: the driver sees a change once, however many events caused it.
    return std::exchange(changed_, false);
}

void ConnectionCore::take_touched(std::vector<Touched>& out) {
    // Appends to `out` without clearing it. Resetting the flags here is what allows touch() to
    // queue the stream again.
    for (const auto& stream : touched_) {
        Touched t{stream->waiters, stream->wake_reader, stream->wake_writer};
        stream->wake_reader = false;
        stream->wake_writer = false;
        out.push_back(std::move(t));
    }
    touched_.clear();
}

// ---- Endings -----------------------------------------------------------------

void ConnectionCore::fail(int liberr) {
    // The first error wins; later ones do not replace the reason or the pending close.
    if (ended()) {
        return;
    }
    PendingClose close;
    // A TLS failure goes to the peer as an alert code. For the local text, the reason noted in
    // tls_ is preferred to a general one.
    if (liberr == NGTCP2_ERR_CRYPTO) {
        local_error_ = tls_.failure.empty() ? "TLS handshake failed" : tls_.failure;
        close.kind = PendingClose::tls_alert;
        close.code = ngtcp2_conn_get_tls_alert(conn_);
    } else {
        local_error_ = ngtcp2_strerror(liberr);
        close.kind = PendingClose::liberr;
        // Library errors are negative. Widened with their sign, they survive the trip: -203 stored
        // as a 64-bit pattern narrows back to -203 in write_close().
        close.code = static_cast<std::uint64_t>(static_cast<std::int64_t>(liberr));
    }
    pending_close_ = std::move(close);
    close_reason_ = CloseReason{CloseReason::Kind::local, 0, local_error_};
    touch_all();
}

void ConnectionCore::enter_draining(Timestamp now) {
    // The peer has ended the connection, so from here write() sends nothing and expiry() returns
    // end_deadline_, at which handle_expiry() finishes and frees.
    phase_ = Phase::draining;
    // Late packets of a handshake that never finished are not worth
    // waiting for: the connection ends with the peer's word.
    end_deadline_ = handshake_complete_ ? now + 3 * ngtcp2_conn_get_pto(conn_) : now;
    // A reason set earlier, by our own close() for example, is kept.
    if (!close_reason_) {
        if (stateless_reset_) {
            close_reason_ = CloseReason{CloseReason::Kind::reset, 0, {}};
        } else {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
            // The reason is bytes chosen by the peer, so invalid UTF-8 is replaced before it goes
            // into messages. A null pointer is given length 0.
            std::string reason = text::utf8_lossy(std::string_view(
                reinterpret_cast<const char*>(ccerr.reason), ccerr.reason ? ccerr.reasonlen : 0));
            switch (ccerr.type) {
                case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
                    close_reason_ = CloseReason{CloseReason::Kind::application, ccerr.error_code,
                                                std::move(reason)};
                    break;
                case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
                    close_reason_ = CloseReason{CloseReason::Kind::timed_out, 0, {}};
                    break;
                default:
                    close_reason_ = CloseReason{CloseReason::Kind::transport, ccerr.error_code,
                                                std::move(reason)};
                    break;
            }
        }
    }
    touch_all();
}

void ConnectionCore::finish(CloseReason reason) {
    // Sets the final state but frees nothing, because callers may still be using conn_; teardown()
    // has to follow. An earlier reason stays, and a close not yet sent is dropped.
    if (!close_reason_) {
        close_reason_ = std::move(reason);
    }
    phase_ = Phase::finished;
    pending_close_.reset();
    touch_all();
}

void ConnectionCore::teardown() {
    // Frees everything and detaches from the router. It may run more than once: pointers are
    // nulled and lists emptied, so the destructor can call it after an earlier teardown. The
    // ngtcp2 connection goes before the TLS session it refers to.
    if (conn_ != nullptr) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
    }
    if (session_ != nullptr) {
        gnutls_deinit(session_);
        session_ = nullptr;
    }
    // Not set if the connection was never started; then there is nothing registered to take back.
    if (router_) {
        for (const IdKey& cid : cids_) {
            router_->remove({cid.bytes.data(), cid.size});
        }
        for (const IdKey& token : reset_tokens_) {
            router_->remove_reset_token(token);
        }
        if (counted_remote_) {
            router_->release(*counted_remote_);
        }
        if (counted_handshake_) {
            router_->handshake_finished();
        }
    }
    cids_.clear();
    reset_tokens_.clear();
    counted_remote_.reset();
    counted_handshake_ = false;
    phase_ = Phase::finished;
    if (!close_reason_) {
        close_reason_ = CloseReason{};
    }
    // The streams outlive ngtcp2 only in the application's hands; what
    // they still hold to read stays readable.
    for (auto& [id, stream] : streams_) {
        // Makes a later read return the buffered bytes first and then the end or an error. recv is
        // left alone on purpose.
        stream->closed = true;
        stream->send_done = true;
        stream->send.clear();
        stream->send_base = stream->send_given;
        touch(stream);
    }
    // Streams touched above are still held by touched_, so take_touched() can wake their waiters
    // after the map is empty.
    streams_.clear();
    incoming_.clear();
    send_list_.clear();
    changed_ = true;
}

void ConnectionCore::close(std::uint64_t code, std::string_view reason) {
    if (ended()) {
        return;
    }
    // Noted before the check of conn_, so the reason is kept even when there is no ngtcp2
    // connection to carry it.
    close_reason_ = CloseReason{CloseReason::Kind::local, code, std::string(reason)};
    if (conn_ == nullptr) {
        return;
    }
    PendingClose close;
    close.kind = PendingClose::application;
    close.code = code;
    close.reason = std::string(reason);
    // Nothing is sent here: expiry() now returns 0, and the next write() builds the packet.
    pending_close_ = std::move(close);
    touch_all();
}

void ConnectionCore::abandon() {
    // Ends at once without telling the peer: finish() drops a pending close, and teardown()
    // deletes conn_ before it could be written.
    finish(CloseReason{});
    teardown();
}

std::string ConnectionCore::failure_text() const {
    // Goes from the most specific text to the least: the TLS reason, then the local error, then
    // the close reason.
    if (!tls_.failure.empty()) {
        return tls_.failure;
    }
    if (!local_error_.empty()) {
        return local_error_;
    }
    if (close_reason_) {
        return display(*close_reason_);
    }
    return "handshake failed";
}

platform::IoError ConnectionCore::connection_error() const {
    // A local error says more than the close reason made from it, so it comes first.
    if (!local_error_.empty()) {
        return stream_error(platform::IoErrorKind::ConnectionReset,
                            fmt::format("connection failed: {}", local_error_));
    }
    return stream_error(
        platform::IoErrorKind::ConnectionReset,
        fmt::format("connection {}", display(close_reason_.value_or(CloseReason{}))));
}

// ---- The application side -----------------------------------------------------

ConnectionCore::OpenOutcome ConnectionCore::open_stream() {
    OpenOutcome outcome;
    // An ended connection returns the outcome as constructed, with no stream. `blocked` on the
    // other hand means try again: a completed handshake or a higher stream limit sets changed_.
    if (ended() || conn_ == nullptr) {
        return outcome;
    }
    if (!handshake_complete_) {
        outcome.kind = OpenOutcome::blocked;
        return outcome;
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        outcome.kind = OpenOutcome::blocked;
        return outcome;
    }
    if (rv != 0) {
        return outcome;
    }
    auto stream = std::make_shared<Stream>();
    stream->id = id;
    // One half for reading and one for writing. release_reader() and release_writer() each give
    // one back, and the stream can be forgotten when both are gone.
    stream->app_halves = 2;
    streams_.emplace(id, stream);
    outcome.kind = OpenOutcome::opened;
    outcome.stream = std::move(stream);
    return outcome;
}

std::shared_ptr<Stream> ConnectionCore::accept_stream() {
    if (ended() || incoming_.empty()) {
        return nullptr;
    }
    // The peer may have finished, reset or even closed the stream while it waited here. It is
    // handed out all the same, and reads report what happened.
    auto stream = std::move(incoming_.front());
    incoming_.pop_front();
    stream->awaiting_accept = false;
    stream->app_halves = 2;
    return stream;
}

ReadOutcome ConnectionCore::stream_read(Stream& stream, std::span<std::uint8_t> into) {
    ReadOutcome outcome;
    // The order of the checks matters: buffered bytes come first, so data that arrived before a
    // FIN or before the connection ended is still delivered. A reset has emptied recv already, so
    // its error shows at once.
    if (!stream.recv.empty()) {
        const std::size_t n = stream.recv.take(into);
        if (conn_ != nullptr && !ended()) {
            // The credit goes back only as the application reads: a reader
            // that stops holds its sender back.
            if (!stream.closed) {
                // A closed stream takes no more data, so just the connection's credit is returned
                // for it.
                ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, n);
            }
            ngtcp2_conn_extend_max_offset(conn_, n);
            stream.unannounced += n;
            conn_unannounced_ += n;
            const TransportLimits& limits = config_->limits;
            // With a stream window of 256 KiB the caller is told after 32 KiB read. The credit
            // itself is already with ngtcp2; `announce` merely asks for a run of the driver that
            // can send it. One run covers both counters, so both start again from zero.
            if (stream.unannounced >= limits.stream_window / kAnnounceFraction ||
                conn_unannounced_ >= limits.connection_window / kAnnounceFraction) {
                outcome.announce = true;
                stream.unannounced = 0;
                conn_unannounced_ = 0;
            }
        }
        outcome.kind = ReadOutcome::bytes;
        outcome.count = n;
        return outcome;
    }
    if (stream.reset_by_peer) {
        outcome.kind = ReadOutcome::failed;
        outcome.error =
            stream_error(platform::IoErrorKind::ConnectionReset,
                         fmt::format("stream reset by peer (code {})", *stream.reset_by_peer));
        return outcome;
    }
    if (stream.fin_received) {
        outcome.kind = ReadOutcome::end;
        return outcome;
    }
    // No more bytes can arrive and neither FIN nor reset was seen: the stream was cut off, which
    // must not look like a normal end.
    if (ended() || stream.closed) {
        outcome.kind = ReadOutcome::failed;
        outcome.error = connection_error();
        return outcome;
    }
    outcome.kind = ReadOutcome::blocked;
    return outcome;
}

WriteOutcome ConnectionCore::stream_write(Stream& stream, std::span<const std::uint8_t> bytes) {
    WriteOutcome outcome;
    // The checks go from the widest cause to the narrowest, so the caller gets the connection's
    // error when that is what ended the stream.
    if (ended()) {
        outcome.kind = WriteOutcome::failed;
        outcome.error = connection_error();
        return outcome;
    }
    if (stream.stopped_by_peer) {
        outcome.kind = WriteOutcome::failed;
        outcome.error = stream_error(platform::IoErrorKind::BrokenPipe, std::string(kStopped));
        return outcome;
    }
    if (stream.fin_wanted || stream.send_done) {
        outcome.kind = WriteOutcome::failed;
        outcome.error = stream_error(platform::IoErrorKind::BrokenPipe, "stream already ended");
        return outcome;
    }
    const std::size_t limit = config_->limits.stream_send_buffer;
    const std::size_t held = stream.send.size();
    if (held >= limit) {
        outcome.kind = WriteOutcome::full;
        return outcome;
    }
    // May take less than offered: with a limit of 64 KiB and 60 KiB held, 4 KiB of a 10 KiB write
    // is taken, and the caller offers the rest later. Bytes count against the limit until
    // acknowledged, not until sent.
    const std::size_t n = std::min(limit - held, bytes.size());
    stream.send.append(bytes.first(n));
    queue_send(stream.id);
    outcome.kind = WriteOutcome::taken;
    outcome.count = n;
    return outcome;
}

Status<platform::IoError> ConnectionCore::stream_finish(Stream& stream) {
    // Finishing twice is fine, even after the connection has ended: the first call's success
    // stands.
    if (stream.fin_wanted) {
        return Ok{};
    }
    if (ended()) {
        return Err(connection_error());
    }
    if (stream.stopped_by_peer) {
        return Err(stream_error(platform::IoErrorKind::BrokenPipe, kStopped));
    }
    if (stream.send_done) {
        return Err(stream_error(platform::IoErrorKind::BrokenPipe, "stream already ended"));
    }
    // Queued even with an empty buffer, because a FIN still to be sent makes has_pending() true.
    // Later writes are refused.
    stream.fin_wanted = true;
    queue_send(stream.id);
    return Ok{};
}

Result<bool, platform::IoError> ConnectionCore::stream_flushed(const Stream& stream) const {
    if (stream.stopped_by_peer) {
        return Err(stream_error(platform::IoErrorKind::BrokenPipe, kStopped));
    }
    if (stream.send.empty()) {
        return true;
    }
    if (ended()) {
        return Err(connection_error());
    }
    return false;
}

void ConnectionCore::release_writer(Stream& stream) {
    // Must be called once for each writer handed out, as the count is not checked. If the stream
    // was finished first, the buffered bytes and the FIN still go out after the release.
    --stream.app_halves;
    if (conn_ != nullptr && !ended() && !stream.fin_wanted && !stream.send_done) {
        // Dropped before it was ended: the peer must not take what it got
        // for the whole.
        ngtcp2_conn_shutdown_stream_write(conn_, stream.id, 0);
        stream.send_done = true;
        stream.send.clear();
        stream.send_base = stream.send_given;
    }
    // Comes last because `stream` may be gone afterwards; settle() then passes on stream credit
    // this may have freed.
    forget_if_released(stream);
    settle();
}

void ConnectionCore::release_reader(Stream& stream) {
    --stream.app_halves;
    // Bytes that arrived but were not read still occupy the connection's window. Their credit goes
    // back, or the other streams would have less room from now on.
    if (!stream.recv.empty()) {
        conn_credit_due_ += stream.recv.size();
        stream.recv.clear();
    }
    if (conn_ != nullptr && !ended() && !stream.fin_received && !stream.reset_by_peer &&
        !stream.closed) {
        // Asks the peer to stop sending. There is no point in it after a FIN, a reset or a close,
        // when nothing more is to come.
        ngtcp2_conn_shutdown_stream_read(conn_, stream.id, 0);
    }
    // Makes recv_stream_data() discard what is still on its way and return its credit, even while
    // the writer half keeps the stream alive.
    stream.read_stopped = true;
    forget_if_released(stream);
    settle();
}

}  // namespace velnor::node::pool::quic::core
