/*
 * Relays websocket links between two nodes: a signed GET either opens a link, which offers it to
 * the target node and waits, or accepts one that is waiting. `serve` checks the request, answers
 * the upgrade by hand and keeps the socket as a `Side` of a shared `Stream`. Once both sides
 * exist, two `carry` coroutines, one per direction, unmask each client frame and write it on as a
 * server frame. Everything meets in the stream's state, which goes from waiting to paired to
 * ended, or straight to ended on a timeout, and `finish` makes the last step just once.
 */
#include "test_hub/link_relay.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "protocol/identity.hpp"
#include "protocol/json.hpp"
#include "test_hub/signed_request.hpp"
#include "test_hub/ws_frames.hpp"

namespace velnor::test_hub {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes awaited operations hand back their error code instead of throwing, so a cut socket or a
// cancelled timer is an ordinary result here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The largest frame carried; the nodes themselves accept 4 MiB, so a larger
// one shows what a node does with a message too large for it.
constexpr std::uint64_t kMaxFramePayload = 64ull * 1024 * 1024;
// The starting size of each direction's buffer; `carry` enlarges it when a single frame needs
// more.
constexpr std::size_t kReadBuffer = 1024 * 1024;

// `status` is the code with its reason, such as "404 Not Found". The zero Content-Length tells the
// client that no body follows.
std::string status_answer(std::string_view status) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The accept value is derived from the client's own Sec-WebSocket-Key; a websocket client fails
// the handshake if it does not match.
std::string upgrade_answer(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           websocket_accept(key) + "\r\n\r\n";
}

// The query's values by name; none for a query that repeats a name.
std::optional<std::map<std::string, std::string>> query_values(std::string_view query) {
    // Values are taken as sent, without percent-decoding. "to=a&x" gives to="a" and x="", and an
    // empty query gives an empty map, which differs from the nullopt of a repeated name.
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        std::string name(pair.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // `emplace` leaves an existing entry alone and reports false, which is how a repeated name
        // shows.
        if (!out.emplace(std::move(name), std::move(value)).second)
            return std::nullopt;
    }
    return out;
}

// A client frame's head: the opcode, FIN, where the payload starts, its
// length and mask.
struct FrameHead {
    std::uint8_t first = 0;  // FIN, reserved bits and opcode, as sent
    std::size_t head_len = 0;
    std::uint64_t len = 0;
    std::array<std::uint8_t, 4> mask{};
    std::uint8_t opcode() const { return first & 0x0F; }
};

enum class HeadRead { incomplete, ok, bad };

// Parses a head without consuming anything, so the caller can call again from the same place after
// reading more. `ok` means that the head is whole, not that the payload has arrived. `out.first`
// may already be set on the other results; the remaining fields are filled only on `ok`.
HeadRead read_head(const char* data, std::size_t size, FrameHead& out) {
    // `char` may be signed; without the cast, bytes from 0x80 up would turn negative in the length
    // arithmetic.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
    if (size < 2)
        return HeadRead::incomplete;
    out.first = byte(0);
    if ((byte(1) & 0x80) == 0 || (byte(0) & 0x70) != 0)
        return HeadRead::bad;  // unmasked, or reserved bits
    // Lengths up to 125 stand in these seven bits; 126 and 127 announce a 2-byte or 8-byte
    // big-endian length. The bytes 81 FE 01 00 give len 256 with the mask at offset 4, so head_len
    // becomes 8.
    std::uint64_t len = byte(1) & 0x7F;
    std::size_t at = 2;
    if (len == 126) {
        if (size < 4)
            return HeadRead::incomplete;
        len = (std::uint64_t{byte(2)} << 8) | byte(3);
        at = 4;
    } else if (len == 127) {
        if (size < 10)
            return HeadRead::incomplete;
        len = 0;
        for (std::size_t i = 2; i < 10; ++i)
            len = (len << 8) | byte(i);
        at = 10;
    }
    // Checked before the payload is awaited, because `carry` sizes its buffer from this length.
    if (len > kMaxFramePayload)
        return HeadRead::bad;
    if (size < at + 4)
        return HeadRead::incomplete;
    for (std::size_t i = 0; i < 4; ++i)
        out.mask[i] = byte(at + i);
    out.head_len = at + 4;
    out.len = len;
    return HeadRead::ok;
}

// Word by word: a link carries hundreds of megabytes in a benchmark.
void unmask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask) {
    std::uint32_t key32 = 0;
    std::memcpy(&key32, mask.data(), 4);
    // The mask repeats every four bytes, so both halves of the word hold the same key. Key and
    // data are both copied with memcpy, which keeps the result independent of byte order and
    // alignment.
    const std::uint64_t key64 = (std::uint64_t{key32} << 32) | key32;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, 8);
        word ^= key64;
        std::memcpy(data + i, &word, 8);
    }
    // The words end at a multiple of 8, so i % 4 is still in step with the mask: with 11 bytes,
    // one word is done and bytes 8, 9 and 10 use mask[0], mask[1] and mask[2].
    for (; i < size; ++i)
        data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ mask[i % 4]);
}

// A server frame's head for a payload of `len` bytes.
std::string server_head(std::uint8_t first, std::uint64_t len) {
    std::string out;
    out.push_back(static_cast<char>(first));
    if (len < 126) {
        out.push_back(static_cast<char>(len));
    } else if (len <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(len >> 8));
        out.push_back(static_cast<char>(len & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((len >> shift) & 0xFF));
    }
    return out;
}

}  // namespace

// One node's end of a link. It is shared because the stream and its `carry` coroutines use it
// after the `serve` call that made it may have returned.
struct LinkRelay::Side {
    Side(std::uint64_t conn, tcp::socket s, std::string rest)
        : conn(conn), socket(std::move(s)), pending(std::move(rest)) {}

    std::uint64_t conn;
    tcp::socket socket;
    std::string pending;  // bytes read with the request head
    // Set by `carry` once this side's Close has been passed on to the other side.
    bool close_received = false;

    // Errors are ignored, so this also works on a socket that the peer has already cut. Closing
    // makes pending reads and writes on it complete with an error, which wakes a `carry` waiting
    // there.
    void drop() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

// One link from its offer on. `finish` leaves it in the lists, so an ended link still shows in the
// listing and a late accept of it gets 409 rather than 404.
struct LinkRelay::Stream {
    std::string id;
    std::string from;
    std::string to;
    std::string purpose;
    std::uint64_t generation = 0;
    std::string state = "waiting";  // then paired, ended
    std::shared_ptr<Side> opener;
    std::shared_ptr<Side> accepter;
    std::shared_ptr<asio::steady_timer> accepted;  // cancelled at the accept
    // Payload bytes of data frames passed on from opener to accepter; `down` counts the other way.
    // Heads, pings, pongs and Closes are not counted.
    std::uint64_t up = 0;
    std::uint64_t down = 0;
};

LinkRelay::LinkRelay(asio::io_context& io, Record& record, OfferSender send_offer)
    : io_(io), record_(record), send_offer_(std::move(send_offer)) {}

bool LinkRelay::serves(std::string_view target) {
    // The path must end or go on with '?', so a longer path that merely starts the same way is not
    // taken.
    return target == kLinkPath ||
           (target.starts_with(kLinkPath) && target.substr(kLinkPath.size()).starts_with('?'));
}

awaitable<void> LinkRelay::serve(std::uint64_t conn, tcp::socket socket, std::string head,
                                 std::string rest) {
    const Request request = parse_request(head);
    // The signature is checked over an empty body, as a GET carries none here.
    const bool sig_ok = request.method == "GET" && signature_ok(request, "");
    const std::string node = header(request.headers, "x-velnor-node").value_or("");
    const auto key = header(request.headers, "sec-websocket-key");
    auto side = std::make_shared<Side>(conn, std::move(socket), std::move(rest));
    error_code ignored_option;
    side->socket.set_option(tcp::no_delay(true), ignored_option);

    const auto record_request = [&](std::uint16_t status, const std::string& stream) {
        record_.write(conn, "link", [&](json::Writer& w) {
            w.member("method", request.method);
            w.member("path", request.target);
            write_headers(w, request.headers);
            w.member("node", node);
            w.member("sig_ok", sig_ok);
            w.member("status", status);
            if (!stream.empty())
                w.member("stream", stream);
        });
    };
    // Records the request, answers and drops the socket. Callers must return right after it, since
    // the side is then closed.
    const auto refuse = [&](std::uint16_t status, std::string_view text,
                            const std::string& stream = {}) {
        record_request(status, stream);
        error_code ignored;
        asio::write(side->socket,
                    asio::buffer(status_answer(std::to_string(status) + " " + std::string(text))),
                    ignored);
        side->drop();
    };

    const auto question = request.target.find('?');
    const std::string_view query = question == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(request.target).substr(question + 1);
    const auto values = query_values(query);
    // The signature comes first: an unsigned request with a bad query gets 401, not 400.
    if (!sig_ok) {
        refuse(401, "Unauthorized");
        co_return;
    }
    if (!key || !values) {
        refuse(400, "Bad Request");
        co_return;
    }
    // An `accept` value alone selects this branch; `to`, `purpose` and `generation` are then not
    // looked at.
    if (const auto stream = values->find("accept"); stream != values->end()) {
        const auto found = by_id_.find(stream->second);
        if (found == by_id_.end()) {
            refuse(404, "Not Found", stream->second);
            co_return;
        }
        const StreamPtr s = found->second;
        if (s->to != node) {
            refuse(403, "Forbidden", s->id);
            co_return;
        }
        if (s->state != "waiting") {
            refuse(409, "Conflict", s->id);
            co_return;
        }
        error_code write_ec;
        asio::write(side->socket, asio::buffer(upgrade_answer(*key)), write_ec);
        record_request(101, s->id);
        // The stream is still waiting at this point, so a failed answer leaves the link open for
        // another accept until its time runs out.
        if (write_ec) {
            side->drop();
            co_return;
        }
        // Both sides and the state must be set before the coroutines start, because `carry`
        // dereferences opener and accepter at once. Cancelling the timer wakes the opener's
        // `serve`, which sees "paired" and returns.
        s->accepter = side;
        s->state = "paired";
        s->accepted->cancel();
        record_.write(conn, "link_paired", [&](json::Writer& w) { w.member("stream", s->id); });
        asio::co_spawn(io_, carry(s, true), asio::detached);
        asio::co_spawn(io_, carry(s, false), asio::detached);
        co_return;
    }

    const auto to = values->find("to");
    const auto purpose = values->find("purpose");
    const auto generation_text = values->find("generation");
    std::optional<std::uint64_t> generation;
    if (generation_text != values->end())
        generation = text::parse_u64(generation_text->second);
    if (to == values->end() || purpose == values->end() || !generation ||
        (purpose->second != "rpc" && purpose->second != "api")) {
        refuse(400, "Bad Request");
        co_return;
    }
    auto s = std::make_shared<Stream>();
    s->id = protocol::random_nonce_hex();
    s->from = node;
    s->to = to->second;
    s->purpose = purpose->second;
    s->generation = *generation;
    json::Writer order;
    order.begin_object();
    order.member("type", "link");
    order.member("stream", s->id);
    order.member("from", s->from);
    order.member("purpose", s->purpose);
    order.member("generation", s->generation);
    order.end_object();
    // Offered before the opener is upgraded, so a target that cannot be reached still gives a
    // plain HTTP 404.
    auto sent = send_offer_(s->to, order.text());
    if (!sent) {
        refuse(404, "Not Found");
        co_return;
    }
    record_.write(conn, "link_offer", [&](json::Writer& w) {
        w.member("stream", s->id);
        w.member("to", s->to);
        w.member("counter", *sent);
    });
    error_code write_ec;
    asio::write(side->socket, asio::buffer(upgrade_answer(*key)), write_ec);
    record_request(101, s->id);
    if (write_ec) {
        side->drop();
        co_return;
    }
    s->opener = side;
    s->accepted = std::make_shared<asio::steady_timer>(io_, wait_);
    // Registered only after the opener's upgrade was written; if that fails, an accept of this id
    // gets 404. There is no suspension between the offer and this point, so a single-threaded
    // io_context cannot handle the accept earlier.
    streams_.push_back(s);
    by_id_[s->id] = s;
    const auto accepted = s->accepted;
    co_await accepted->async_wait(kTuple);
    // The state decides, not the timer's error code: the timer may have expired just as the accept
    // came in, and the link is then paired all the same.
    if (s->state != "waiting")
        co_return;
    error_code ignored;
    asio::write(side->socket, asio::buffer(encode_frame(Opcode::close, close_payload(1000, ""))),
                ignored);
    finish(s, "not accepted in time");
}

// Moves frames one way until a Close has gone on or something fails. `stream` is held by value,
// which keeps the `Side` references below valid across every suspension. The next frame is handled
// only after the previous write is done, so a slow receiver slows the sender down.
awaitable<void> LinkRelay::carry(StreamPtr stream, bool up) {
    Side& from = up ? *stream->opener : *stream->accepter;
    Side& to = up ? *stream->accepter : *stream->opener;
    std::uint64_t& carried = up ? stream->up : stream->down;
    const char* direction = up ? "opener" : "accepter";

    // Bytes that came in with the request head are the first frame bytes, so they go in front of
    // anything read from the socket.
    std::vector<char> buffer(std::max(kReadBuffer, from.pending.size()));
    std::memcpy(buffer.data(), from.pending.data(), from.pending.size());
    std::size_t begin = 0;
    std::size_t end = from.pending.size();
    from.pending.clear();

    for (;;) {
        FrameHead head;
        const HeadRead read = read_head(buffer.data() + begin, end - begin, head);
        if (read == HeadRead::bad) {
            finish(stream, std::string("bad frame from the ") + direction);
            co_return;
        }
        // 0 while the head is incomplete and the frame's length is still unknown.
        const std::size_t whole =
            read == HeadRead::ok ? head.head_len + static_cast<std::size_t>(head.len) : 0;
        if (read == HeadRead::incomplete || end - begin < whole) {
            // Room for the whole frame (or the rest of its head) after what
            // is already here, then more bytes.
            const std::size_t need = std::max<std::size_t>(whole, 14);
            // Moves the unread bytes to the front when the frame would not fit behind `begin` or
            // no room is left at the end. This also keeps the read below from getting an empty
            // buffer, which would complete with no bytes and loop forever.
            if (buffer.size() - begin < need || end == buffer.size()) {
                std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                end -= begin;
                begin = 0;
                if (buffer.size() < need)
                    buffer.resize(need);
            }
            auto [ec, n] = co_await from.socket.async_read_some(
                asio::buffer(buffer.data() + end, buffer.size() - end), kTuple);
            if (ec) {
                finish(stream, std::string(ec == asio::error::eof ? "cut by the " : "lost the ") +
                                   direction);
                co_return;
            }
            end += n;
            continue;
        }
        char* payload = buffer.data() + begin + head.head_len;
        // Done in place, and only once the whole frame is here; unmasking twice would bring the
        // masked bytes back.
        unmask(payload, static_cast<std::size_t>(head.len), head.mask);
        begin += whole;
        const std::uint8_t op = head.opcode();
        if (op == 0x9 || op == 0xA)
            continue;  // pings and pongs stay between each node and the relay
        // The first byte goes on as sent, so FIN and continuation frames keep a fragmented message
        // intact. A Close always goes out with FIN set.
        const std::string frame_head =
            server_head(op == 0x8 ? std::uint8_t{0x88} : head.first, head.len);
        // Head and payload go out in one gathered write without copying the payload. Both stay put
        // until it completes, as this coroutine alone changes the buffer.
        const std::array<asio::const_buffer, 2> frame{
            asio::buffer(frame_head), asio::buffer(payload, static_cast<std::size_t>(head.len))};
        auto [ec, n] = co_await asio::async_write(to.socket, frame, kTuple);
        if (ec) {
            // A write fails on the receiving side, so the reason names the opposite end from
            // `direction`.
            finish(stream, std::string("lost the ") + (up ? "accepter" : "opener"));
            co_return;
        }
        if (op != 0x8) {
            carried += head.len;
            continue;
        }
        // A Close went on: the first one of the link waits for the other
        // side's answer, which ends the link.
        from.close_received = true;
        if (to.close_received)
            finish(stream, "closed");
        co_return;
    }
}

void LinkRelay::finish(const StreamPtr& stream, std::string_view reason) {
    // Dropping the sockets makes the other `carry` fail and call this too; the check keeps the
    // first reason and a single record.
    if (stream->state == "ended")
        return;
    stream->state = "ended";
    const std::uint64_t conn = stream->opener ? stream->opener->conn : 0;
    record_.write(conn, "link_ended", [&](json::Writer& w) {
        w.member("stream", stream->id);
        w.member("up", stream->up);
        w.member("down", stream->down);
        w.member("reason", reason);
    });
    if (stream->opener)
        stream->opener->drop();
    if (stream->accepter)
        stream->accepter->drop();
}

std::string LinkRelay::command(std::string_view word, std::string_view args) {
    if (word == "link-wait") {
        const auto ms = text::parse_u64(args);
        if (!ms)
            return "error link-wait needs milliseconds";
        wait_ = std::chrono::milliseconds(*ms);
        return "ok";
    }
    // Reached for any word other than link-wait. Streams are listed in the order they were opened,
    // ended ones included.
    json::Writer w;
    w.begin_array();
    for (const StreamPtr& s : streams_) {
        w.begin_object();
        w.member("stream", s->id);
        w.member("from", s->from);
        w.member("to", s->to);
        w.member("purpose", s->purpose);
        w.member("generation", s->generation);
        w.member("state", s->state);
        w.member("up", s->up);
        w.member("down", s->down);
        w.end_object();
    }
    w.end_array();
    return "ok " + w.take();
}

}  // namespace velnor::test_hub
