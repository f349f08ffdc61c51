/*
 * Runs a hub that tests steer by text commands, so that a node can be met with correct, spoiled or
 * missing messages. serve() looks at the request target and hands a connection to a link, API or
 * route helper or upgrades it to a websocket; greet() then sends the challenge while read_frames()
 * passes messages to on_message() and on_hello(). Command lines from the control port go through
 * execute() to run_command(), which changes switches or sends through send_order() and send(). The
 * coroutines share the open connections, the nonces and the switches without locks, so io_ has to
 * be run by a single thread.
 */
#include "test_hub/hub.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "protocol/key_text.hpp"
#include "test_hub/command_words.hpp"

namespace velnor::test_hub {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as values beside the result instead of being thrown, which lets the loops below
// end with a plain check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxPayload = 64 * 1024 * 1024;
// As a value of refuse_ this means no limit: serve() does not count it down.
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
// How long signed orders stay valid; the node allows 300 s more.
constexpr std::uint64_t kOrderLifetimeSecs = 60;
// Sent by commands that take an optional order when none is given and none was sent before.
constexpr std::string_view kDefaultOrder = R"({"type":"release","generation":0})";
constexpr std::string_view kGarbage = "this is not JSON {";

// A clock set before 1970 gives 0, not a huge number from the conversion to unsigned.
std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string ok(std::string_view detail = {}) {
    return detail.empty() ? "ok" : "ok " + std::string(detail);
}

std::string error(std::string_view text) {
    return "error " + std::string(text);
}

// The headers are inserted as they stand, so each must already end with "\r\n". The answer
// announces a close, which serve() has to rewrite for an upgrade.
std::string http_answer(std::string_view status, std::string_view headers = {}) {
    std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
    out += headers;
    out += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    return out;
}

// The request line's target and the headers (names in lower case) of an
// HTTP request head.
struct RequestHead {
    std::string target;
    std::map<std::string, std::string> headers;
};

// Reads the request line first and then one header per line. A request line without two spaces
// leaves the target empty, and lines without a colon, such as the blank one at the end, are
// skipped.
RequestHead parse_head(std::string_view head) {
    RequestHead out;
    std::size_t at = 0;
    bool first = true;
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        if (end == std::string_view::npos)
            end = head.size();
        const std::string_view line = head.substr(at, end - at);
        // Skips the line end. After a last line without one, this lies beyond the size and ends
        // the loop.
        at = end + 2;
        if (first) {
            first = false;
            const auto a = line.find(' ');
            // Without a first space, a + 1 wraps to 0 and the search finds nothing again, so the
            // check below covers both cases. For "GET /pool/v1/ws HTTP/1.1", a is 3 and b is 15,
            // which gives the 11 characters between them.
            const auto b = line.find(' ', a + 1);
            if (a != std::string_view::npos && b != std::string_view::npos)
                out.target = std::string(line.substr(a + 1, b - a - 1));
            continue;
        }
        // The first colon splits the line, so a port in the Host value survives. If a name occurs
        // twice, the later value replaces the earlier one.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        out.headers[text::to_lower_ascii(text::trim_ascii(line.substr(0, colon)))] =
            std::string(text::trim_ascii(line.substr(colon + 1)));
    }
    return out;
}

}  // namespace

// State of one accepted connection. It is held through shared pointers by its coroutines and by
// open_, so it stays valid for a coroutine that resumes after end() has removed it from open_.
struct Hub::Connection {
    Connection(std::uint64_t id, tcp::socket s) : id(id), socket(std::move(s)) {}

    std::uint64_t id;
    tcp::socket socket;
    // Cleared once, in end(). Code that has waited must look at it again before it uses the
    // socket.
    bool open = true;
    // Tells read_frames() whether a close frame from the node answers the hub's own or starts the
    // closing.
    bool close_sent = false;
    std::string state = "greeting";  // then awaiting_hello, joined or rejected
    // Empty until greet() sends the challenge. The hello's signature covers it, and signed orders
    // carry it as their session.
    std::string nonce;
    std::string node_id;  // from the hello, checked or not
    // send_order() uses up a value even if the write then fails; the "counter" command can set it
    // to any number.
    std::uint64_t next_counter = 1;
    // The exact text last sent by send_order(), kept so that "replay" repeats it byte for byte.
    std::string last_envelope;
    std::uint64_t last_counter = 0;
};

// Both listeners are opened here, on the loopback address, so the ports are known before start().
// A port of 0 lets the system choose one, and a port already in use makes the constructor throw.
Hub::Hub(asio::io_context& io, HubOptions options, protocol::SigningKey key)
    : io_(io),
      options_(std::move(options)),
      key_(std::move(key)),
      record_(options_.record_path),
      websockets_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options_.port)),
      control_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options_.control_port)),
      protocol_(options_.protocol) {}

std::uint16_t Hub::port() const {
    return websockets_.local_endpoint().port();
}

std::uint16_t Hub::control_port() const {
    return control_.local_endpoint().port();
}

// This only queues the two accept loops, which begin once io_ runs. They use this object, so the
// Hub must outlive them.
void Hub::start() {
    asio::co_spawn(io_, accept_websockets(), asio::detached);
    asio::co_spawn(io_, accept_control(), asio::detached);
}

// ---- Websocket connections -------------------------------------------------------

awaitable<void> Hub::accept_websockets() {
    for (;;) {
        auto [ec, socket] = co_await websockets_.async_accept(kTuple);
        // A failed accept ends the loop for good, and with it the taking of new connections.
        if (ec)
            co_return;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Ids rise with each accept, so the last entry of open_ is the newest connection;
        // current() and send_offer() rely on that.
        auto c = std::make_shared<Connection>(next_id_++, std::move(socket));
        asio::co_spawn(io_, serve(std::move(c)), asio::detached);
    }
}

awaitable<void> Hub::serve(ConnectionPtr c) {
    if (refuse_) {
        // Counts down and still refuses the connection that reaches 0: after "refuse 2" the first
        // leaves 1, the second clears the switch and is closed too, and the third is served.
        if (*refuse_ != kAll && --*refuse_ == 0)
            refuse_.reset();
        record_.write(c->id, "refused");
        error_code ignored;
        c->socket.close(ignored);
        co_return;
    }
    std::string buffer;
    // A head that does not end within 16 KiB fails here. The read may also fetch bytes beyond the
    // blank line; head_size marks where the head stops.
    auto [read_ec, head_size] = co_await asio::async_read_until(
        c->socket, asio::dynamic_buffer(buffer, 16 * 1024), "\r\n\r\n", kTuple);
    if (read_ec) {
        record_.write(c->id, "ended", [&](json::Writer& w) {
            w.member("reason", "no upgrade request: " + read_ec.message());
        });
        co_return;
    }
    // The parsed head owns copies of its strings, so buffer can be erased below while the target
    // and headers stay usable.
    const RequestHead head = parse_head(std::string_view(buffer).substr(0, head_size));
    if (LinkRelay::serves(head.target)) {
        // The head is copied before it is erased; what remains in buffer has already left the
        // socket and must be handed on, or the helper would miss it.
        std::string request_head = buffer.substr(0, head_size);
        buffer.erase(0, head_size);
        // The socket itself moves to the link helper, whereas the two helpers below borrow it from
        // c.
        co_await links_.serve(c->id, std::move(c->socket), std::move(request_head),
                              std::move(buffer));
        co_return;
    }
    if (PoolApi::serves(head.target)) {
        std::string request_head = buffer.substr(0, head_size);
        buffer.erase(0, head_size);
        co_await api_.serve(c->id, c->socket, std::move(request_head), std::move(buffer));
        co_return;
    }
    if (head.target == kRoutePath) {
        std::string request_head = buffer.substr(0, head_size);
        buffer.erase(0, head_size);
        co_await route_.serve(c->id, c->socket, std::move(request_head), std::move(buffer));
        co_return;
    }
    buffer.erase(0, head_size);
    const auto key = head.headers.find("sec-websocket-key");
    std::string refusal;
    // The path is judged before the key, so a wrong path gives 404 even when the key is missing as
    // well.
    if (head.target != "/pool/v1/ws")
        refusal = http_answer("404 Not Found");
    else if (key == head.headers.end())
        refusal = http_answer("400 Bad Request");
    if (!refusal.empty()) {
        record_.write(c->id, "bad_request",
                      [&](json::Writer& w) { w.member("path", head.target); });
        error_code ignored;
        asio::write(c->socket, asio::buffer(refusal), ignored);
        c->socket.close(ignored);
        co_return;
    }
    const std::string upgrade = http_answer(
        "101 Switching Protocols",
        "Upgrade: websocket\r\nSec-WebSocket-Accept: " + websocket_accept(key->second) + "\r\n");
    // "Connection: close" from http_answer would be wrong here.
    std::string answer = upgrade;
    // This depends on the exact text http_answer() writes. If the two lines change there, find()
    // gives npos and replace() throws.
    answer.replace(answer.find("Content-Length: 0\r\nConnection: close\r\n"),
                   std::string_view("Content-Length: 0\r\nConnection: close\r\n").size(),
                   "Connection: Upgrade\r\n");
    error_code write_ec;
    asio::write(c->socket, asio::buffer(answer), write_ec);
    if (write_ec)
        co_return;
    const auto host = head.headers.find("host");
    record_.write(c->id, "connected", [&](json::Writer& w) {
        w.member("path", head.target);
        w.member("host", host == head.headers.end() ? std::string() : host->second);
    });
    // From here on commands can reach the connection, even before its challenge has gone out.
    open_[c->id] = c;
    // Runs beside the reading, so frames are still received and recorded while the challenge is
    // delayed.
    asio::co_spawn(io_, greet(c), asio::detached);
    // The rest of buffer may already hold frames that arrived together with the upgrade request.
    co_await read_frames(c, std::move(buffer));
}

awaitable<void> Hub::greet(ConnectionPtr c) {
    if (ping_first_)
        send(c, Opcode::ping, "hub", "ping");
    if (challenge_delay_ms_ > 0) {
        asio::steady_timer timer(io_, std::chrono::milliseconds(challenge_delay_ms_));
        co_await timer.async_wait(kTuple);
    }
    // The node or a "drop" command may have ended the connection during the delay.
    if (!c->open)
        co_return;
    // Checked after the delay, so a "silence" given meanwhile counts too. The state remains
    // "greeting", and on_message() then does not answer a hello.
    if (silent_) {
        record_.write(c->id, "silent", [](json::Writer& w) { w.member("withheld", "challenge"); });
        co_return;
    }
    c->nonce = protocol::random_nonce_hex();
    c->state = "awaiting_hello";
    // Nonces are remembered across connections, so that "wrong-session" can name the session of
    // the challenge before the latest.
    previous_nonce_ = last_nonce_;
    last_nonce_ = c->nonce;
    json::Writer w;
    w.begin_object();
    w.member("type", "challenge");
    w.member("protocol", protocol_);
    w.member("nonce", c->nonce);
    w.end_object();
    send(c, Opcode::text, w.text(), "challenge");
}

// Collects bytes in buffer and takes frames off its front. take_frame() gives an error, which ends
// the connection, or nothing yet, which leads to another read, or a whole frame. Frames already in
// buffer are handled before more is read.
awaitable<void> Hub::read_frames(ConnectionPtr c, std::string buffer) {
    std::string message;
    Opcode message_op = Opcode::text;
    bool in_message = false;
    for (;;) {
        auto taken = take_frame(buffer, kMaxPayload);
        if (!taken) {
            end(c, "bad frame from the node: " + taken.error());
            co_return;
        }
        if (!*taken) {
            if (!c->open)
                co_return;
            char chunk[16 * 1024];
            auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), kTuple);
            if (ec) {
                // A read that fails because the hub closed the socket also arrives here; end()
                // then does nothing, and the first reason stays the recorded one.
                end(c, ec == asio::error::eof ? std::string("the node cut the connection")
                                              : "read failed: " + ec.message());
                co_return;
            }
            buffer.append(chunk, n);
            continue;
        }
        ClientFrame frame = std::move(**taken);
        switch (frame.op) {
            case Opcode::ping:
                record_.write(c->id, "received", [&](json::Writer& w) {
                    w.member("kind", "ping");
                    w.member("payload", frame.payload);
                });
                // Under "silence" the ping is recorded but not answered.
                if (!silent_)
                    send(c, Opcode::pong, frame.payload, "pong");
                break;
            case Opcode::pong:
                record_.write(c->id, "received", [&](json::Writer& w) {
                    w.member("kind", "pong");
                    w.member("payload", frame.payload);
                });
                break;
            case Opcode::close: {
                std::uint16_t code = 0;
                std::string reason;
                // The code is two bytes, high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
                // The casts keep bytes above 0x7F from turning negative. A shorter payload leaves
                // the code at 0, meaning none was given.
                if (frame.payload.size() >= 2) {
                    code = static_cast<std::uint16_t>(
                        (static_cast<std::uint8_t>(frame.payload[0]) << 8) |
                        static_cast<std::uint8_t>(frame.payload[1]));
                    reason = frame.payload.substr(2);
                }
                record_.write(c->id, "received", [&](json::Writer& w) {
                    w.member("kind", "close");
                    w.member("code", code);
                    w.member("reason", reason);
                });
                // The node has answered the hub's close frame, so the exchange is complete and
                // needs no further reply.
                if (c->close_sent) {
                    end(c, "closed by the hub");
                    co_return;
                }
                if (silent_)
                    break;  // no answer: the node has to give up on its own
                // Returns the node's own code, or 1000 if it gave none.
                send(c, Opcode::close, close_payload(code == 0 ? 1000 : code, ""), "close");
                end(c, "closed by the node");
                co_return;
            }
            case Opcode::text:
            case Opcode::binary:
                // Fragments of two messages may not mix. Ping, pong and close can still arrive
                // between fragments, since their cases leave message untouched.
                if (in_message) {
                    end(c, "bad frame from the node: a new message inside a fragmented one");
                    co_return;
                }
                message = std::move(frame.payload);
                // Kept because continuation frames do not say whether the message is text or
                // binary.
                message_op = frame.op;
                in_message = !frame.fin;
                if (frame.fin)
                    on_message(c, message_op, message);
                break;
            case Opcode::continuation:
                if (!in_message) {
                    end(c, "bad frame from the node: a continuation without a message");
                    co_return;
                }
                message += frame.payload;
                if (frame.fin) {
                    in_message = false;
                    on_message(c, message_op, message);
                }
                break;
        }
    }
}

// Records the message, as JSON if it parses and as plain text otherwise; a binary one is recorded
// by its size alone. A hello is the one kind that is acted on.
void Hub::on_message(const ConnectionPtr& c, Opcode op, const std::string& payload) {
    if (op != Opcode::text) {
        record_.write(c->id, "received", [&](json::Writer& w) {
            w.member("kind", "binary");
            w.member("size", payload.size());
        });
        return;
    }
    auto parsed = json::parse(payload);
    std::string type;
    if (parsed && parsed->is_object()) {
        if (const auto* t = parsed->find("type"); t != nullptr && t->is_string())
            type = t->as_string();
    }
    record_.write(c->id, "received", [&](json::Writer& w) {
        w.member("kind", "text");
        if (!type.empty())
            w.member("type", type);
        if (parsed) {
            w.key("msg");
            w.value(*parsed);
        } else {
            w.member("text", payload);
        }
    });
    // A type is found only in a parsed object, so *parsed is valid here. The state check ignores a
    // hello before the challenge and a second one after an answer.
    if (type == "hello" && c->state == "awaiting_hello")
        on_hello(c, *parsed);
}

void Hub::on_hello(const ConnectionPtr& c, const json::Value& hello) {
    const auto text_of = [&](std::string_view key) {
        const json::Value* v = hello.find(key);
        return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    const std::string node_id = text_of("node_id");
    const std::string sig = text_of("sig");
    bool sig_ok = false;
    const auto public_key = protocol::public_key_from_hex(node_id);
    const auto signature = protocol::signature_from_hex(sig);
    // The key comes from the node id itself and the signed text contains this connection's nonce,
    // so a match shows that the node holds the key for that id and answers this challenge.
    // Malformed hex leaves sig_ok false.
    if (public_key && signature)
        sig_ok = protocol::verify(*public_key, protocol::hello_text(c->nonce, node_id), *signature);
    // Set even if the signature is bad, so "to" and send_order() can still address a rejected
    // node.
    c->node_id = node_id;

    // A bad signature takes precedence over a reason set by the "reject" command.
    std::optional<std::string> reject;
    if (!sig_ok)
        reject = "bad hello signature";
    else if (reject_reason_)
        reject = reject_reason_;
    const std::string answer = silent_ ? "none" : reject ? "reject" : "welcome";
    record_.write(c->id, "hello", [&](json::Writer& w) {
        w.member("node_id", node_id);
        w.member("sig_ok", sig_ok);
        w.member("answer", answer);
    });
    // The state stays "awaiting_hello", so a further hello on this connection is answered once
    // "speak" has been given.
    if (silent_)
        return;
    json::Writer w;
    w.begin_object();
    if (reject) {
        w.member("type", "reject");
        w.member("reason", *reject);
    } else {
        w.member("type", "welcome");
        w.member("node_id", node_id);
    }
    w.end_object();
    // A rejected connection is left open by the hub; the state merely keeps send_offer() from
    // choosing it.
    c->state = reject ? "rejected" : "joined";
    send(c, Opcode::text, w.text(), reject ? "reject" : "welcome");
}

// Writes one frame and records it, with details added by fields. On false nothing is recorded as
// sent, and the connection has ended, either before the call or through the failed write.
bool Hub::send(const ConnectionPtr& c, Opcode op, std::string_view payload, std::string_view what,
               const std::function<void(json::Writer&)>& fields) {
    if (!c->open)
        return false;
    const std::string frame = encode_frame(op, payload);
    // Written at once: frames are small and the node reads all the time, and
    // a command's answer can then say that its frame is out.
    error_code ec;
    asio::write(c->socket, asio::buffer(frame), ec);
    if (ec) {
        end(c, "write failed: " + ec.message());
        return false;
    }
    if (op == Opcode::close)
        c->close_sent = true;
    record_.write(c->id, "sent", [&](json::Writer& w) {
        w.member("what", what);
        w.member("kind", opcode_name(op));
        // A close payload starts with two raw bytes, so it is not recorded as text; the "close"
        // command adds code and reason through fields.
        if (op == Opcode::text || op == Opcode::ping || op == Opcode::pong)
            w.member("text", payload);
        if (fields)
            fields(w);
    });
    return true;
}

// Several paths can end the same connection. The first one wins and later calls return at once, so
// "ended" is recorded once with the first reason.
void Hub::end(const ConnectionPtr& c, std::string_view reason) {
    if (!c->open)
        return;
    c->open = false;
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    // Closing also makes a read waiting in read_frames() fail, which lets that coroutine finish.
    c->socket.close(ignored);
    open_.erase(c->id);
    record_.write(c->id, "ended", [&](json::Writer& w) { w.member("reason", reason); });
}

// Under "to" this is the newest open connection whose hello named that node, otherwise simply the
// newest, whether or not it has said hello. It is null if none fits.
Hub::ConnectionPtr Hub::current() const {
    if (!addressed_)
        return open_.empty() ? nullptr : open_.rbegin()->second;
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (it->second->node_id == *addressed_)
            return it->second;
    }
    return nullptr;
}

// ---- Orders ---------------------------------------------------------------------

Result<std::string, std::string> Hub::send_order(std::string_view order, std::string_view what,
                                                 const std::function<void(Seal&)>& spoil_seal,
                                                 bool spoil_sig, ConnectionPtr to) {
    // A connection passed by the caller comes before the one a command addresses.
    const ConnectionPtr c = to ? to : current();
    if (!c)
        return Err(std::string("no connection"));
    if (c->node_id.empty())
        return Err(std::string("the node has not said hello on this connection"));
    Seal seal;
    seal.node_id = c->node_id;
    seal.session = c->nonce;
    seal.counter = c->next_counter++;
    seal.expires = unix_now() + kOrderLifetimeSecs;
    // Spoiling happens before signing, so a changed seal still gets a signature that matches it
    // and the node meets just the one fault the command asks for.
    if (spoil_seal)
        spoil_seal(seal);
    const std::string body = order_body(seal, order);
    std::string sig = protocol::sign_hex(key_, body);
    if (spoil_sig)
        sig = spoil_signature(std::move(sig));
    const std::string envelope = signed_envelope(body, sig);
    // The bare order is kept, not its envelope, so a later command can seal it anew. It is stored
    // before the write and stays even if that fails.
    last_order_ = std::string(order);
    const bool sent = send(c, Opcode::text, envelope, what, [&](json::Writer& w) {
        w.member("counter", seal.counter);
        if (seal.with_expires)
            w.member("expires", seal.expires);
        w.member("session", seal.session);
        w.member("node_id", seal.node_id);
    });
    if (!sent)
        return Err(std::string("the connection ended"));
    // Reached only after a successful write. Spoiled envelopes are kept as well, so "replay"
    // repeats whichever was sent last.
    c->last_envelope = envelope;
    c->last_counter = seal.counter;
    return std::to_string(seal.counter);
}

// Looks for the newest joined connection of the node and passes over rejected or still waiting
// ones. It does not use the address set by "to".
Result<std::string, std::string> Hub::send_offer(std::string_view node_id, std::string_view order) {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (it->second->node_id == node_id && it->second->state == "joined")
            return send_order(order, "link", {}, false, it->second);
    }
    return Err(std::string("the node has no joined connection"));
}

std::string Hub::order_or_last(std::string_view args) const {
    if (!args.empty())
        return std::string(args);
    return last_order_.empty() ? std::string(kDefaultOrder) : last_order_;
}

// ---- Commands -------------------------------------------------------------------

std::string Hub::execute(std::string_view line) {
    // The command runs before it is recorded, so what it sends appears in the record ahead of it.
    // Id 0 is written because the entry belongs to no connection.
    const std::string answer = run_command(line);
    record_.write(0, "command", [&](json::Writer& w) {
        w.member("line", line);
        w.member("answer", answer);
    });
    return answer;
}

// Splits off the first word, runs the matching command and returns one line starting with "ok" or
// "error". It never suspends, so no other coroutine sees a half-changed switch.
std::string Hub::run_command(std::string_view line) {
    std::string_view word;
    std::string_view args;
    std::tie(word, args) = split_word(line);
    const auto answer_of = [](Result<std::string, std::string> r) {
        return r ? ok(*r) : error(r.error());
    };
    // Returns the given text and not a rewritten form, so the order is signed with the spacing and
    // key order that were typed.
    const auto json_checked = [](std::string_view text) -> Result<std::string, std::string> {
        auto parsed = json::parse(text);
        if (!parsed)
            return Err("not JSON: " + parsed.error().text());
        return std::string(text);
    };
    const auto current_or = [this](auto f) -> std::string {
        const ConnectionPtr c = current();
        if (!c)
            return error("no connection");
        return f(c);
    };

    std::string answer;
    if (word == "to") {
        std::string_view node;
        std::string_view rest;
        std::tie(node, rest) = split_word(args);
        if (node.empty() || rest.empty())
            return error("to needs a node id and a command");
        // The address holds for the nested command alone and is cleared right after it; otherwise
        // later commands would keep going to this node.
        addressed_ = std::string(node);
        answer = run_command(rest);
        addressed_.reset();
    } else if (word == "order") {
        auto order = json_checked(args);
        answer = order ? answer_of(send_order(*order, "signed", {}, false)) : error(order.error());
    } else if (word == "assign") {
        auto order = order_with_type("assign", args);
        answer = order ? answer_of(send_order(*order, "signed", {}, false)) : error(order.error());
    } else if (word == "release") {
        const auto generation = text::parse_u64(args);
        answer = generation ? answer_of(send_order(R"({"type":"release","generation":)" +
                                                       std::to_string(*generation) + "}",
                                                   "signed", {}, false))
                            : error("release needs a generation");
    } else if (word == "bare" || word == "raw" || word == "garbage") {
        // These three send text without a seal: "bare" must be JSON, "raw" may be anything and
        // "garbage" is fixed. They leave the counter and the remembered order alone.
        std::string text = word == "garbage" ? std::string(kGarbage) : std::string(args);
        if (word == "bare") {
            auto checked = json_checked(args);
            if (!checked)
                return error(checked.error());
        }
        answer = current_or([&](const ConnectionPtr& c) {
            return send(c, Opcode::text, text, word) ? ok() : error("the connection ended");
        });
    } else if (word == "replay") {
        // Sends the old envelope with its old counter and does not touch next_counter.
        answer = current_or([&](const ConnectionPtr& c) {
            if (c->last_envelope.empty())
                return error("no signed order sent on this connection yet");
            return send(c, Opcode::text, c->last_envelope, "replay",
                        [&](json::Writer& w) { w.member("counter", c->last_counter); })
                       ? ok(std::to_string(c->last_counter))
                       : error("the connection ended");
        });
    } else if (word == "expired") {
        std::string_view secs_text;
        std::string_view rest;
        std::tie(secs_text, rest) = split_word(args);
        const auto age = text::parse_u64(secs_text);
        if (!age)
            return error("expired needs a number of seconds");
        const std::string order = order_or_last(rest);
        const std::uint64_t now = unix_now();
        // Held at 0 when the age exceeds the current time, as the unsigned subtraction would wrap.
        // "expired 400" puts the expiry 400 s back, beyond the 300 s the node allows.
        const std::uint64_t expires = now > *age ? now - *age : 0;
        answer = answer_of(send_order(
            order, "expired", [expires](Seal& s) { s.expires = expires; }, false));
    } else if (word == "wrong-node") {
        // The hub's own id has the right form but belongs to no node under test.
        const std::string other = protocol::node_id_hex(key_);
        answer = answer_of(send_order(
            order_or_last(args), "wrong-node", [&](Seal& s) { s.node_id = other; }, false));
    } else if (word == "wrong-session") {
        // After a single challenge there is no earlier nonce, so "stale-" is put before the
        // session to make it differ.
        const std::string previous = previous_nonce_;
        answer = answer_of(send_order(
            order_or_last(args), "wrong-session",
            [&](Seal& s) { s.session = previous.empty() ? "stale-" + s.session : previous; },
            false));
    } else if (word == "bad-sig") {
        answer = answer_of(send_order(order_or_last(args), "bad-sig", {}, true));
    } else if (word == "malformed") {
        answer = answer_of(send_order(
            order_or_last(args), "malformed", [](Seal& s) { s.with_expires = false; }, false));
    } else if (word == "counter") {
        const auto n = text::parse_u64(args);
        if (!n)
            return error("counter needs a number");
        // Changes the counter of the next signed order, so a test can repeat a number, go back or
        // leave a gap.
        answer = current_or([&](const ConnectionPtr& c) {
            c->next_counter = *n;
            return ok();
        });
    } else if (word == "ping") {
        answer = current_or([&](const ConnectionPtr& c) {
            return send(c, Opcode::ping, args, "ping") ? ok() : error("the connection ended");
        });
    } else if (word == "close") {
        std::string_view code_text;
        std::string_view reason;
        std::tie(code_text, reason) = split_word(args);
        std::uint16_t code = 1000;
        if (!code_text.empty()) {
            const auto parsed = text::parse_u16(code_text);
            if (!parsed)
                return error("close needs a numeric code");
            code = *parsed;
        }
        // Only sends the close frame. The connection ends in read_frames() when the node answers,
        // or earlier if the node cuts it; "drop" below ends it without a close frame.
        answer = current_or([&](const ConnectionPtr& c) {
            return send(c, Opcode::close, close_payload(code, reason), "close",
                        [&](json::Writer& w) {
                            w.member("code", code);
                            w.member("reason", reason);
                        })
                       ? ok()
                       : error("the connection ended");
        });
    } else if (word == "drop") {
        answer = current_or([&](const ConnectionPtr& c) {
            end(c, "dropped by the hub");
            return ok();
        });
    } else if (word == "silence" || word == "speak") {
        // Silence withholds the challenge, pongs and the replies to hello and close. Commands that
        // send something still do so.
        silent_ = word == "silence";
        answer = ok();
    } else if (word == "refuse") {
        if (args.empty()) {
            refuse_ = kAll;
        } else {
            const auto n = text::parse_u64(args);
            if (!n)
                return error("refuse takes a number of connections");
            refuse_ = *n;
            // "refuse 0" must clear the switch: serve() lowers the number before comparing it, so
            // a stored 0 would wrap around and refuse on.
            if (*n == 0)
                refuse_.reset();
        }
        answer = ok();
    } else if (word == "accept") {
        refuse_.reset();
        answer = ok();
    } else if (word == "protocol") {
        const auto n = text::parse_u16(args);
        if (!n)
            return error("protocol needs a number");
        // Used for challenges sent from now on; those already out keep their number.
        protocol_ = *n;
        answer = ok();
    } else if (word == "reject") {
        // An empty reason still rejects, because what on_hello() checks is whether a reason is
        // set. "welcome" clears it.
        reject_reason_ = std::string(args);
        answer = ok();
    } else if (word == "welcome") {
        reject_reason_.reset();
        answer = ok();
    } else if (word == "ping-first") {
        if (args != "on" && args != "off")
            return error("ping-first takes on or off");
        ping_first_ = args == "on";
        answer = ok();
    } else if (word == "challenge-delay") {
        const auto n = text::parse_u64(args);
        if (!n)
            return error("challenge-delay needs milliseconds");
        challenge_delay_ms_ = *n;
        answer = ok();
    } else if (word == "status") {
        // With no matching connection the answer is still "ok", with zeros, empty texts and the
        // state "none".
        const ConnectionPtr c = current();
        json::Writer w;
        w.begin_object();
        w.member("conn", c ? c->id : 0);
        w.member("state", c ? c->state : std::string("none"));
        w.member("node_id", c ? c->node_id : std::string());
        w.member("nonce", c ? c->nonce : std::string());
        w.member("next_counter", c ? c->next_counter : 0);
        w.member("open", open_.size());
        w.end_object();
        answer = ok(w.text());
    } else if (word == "route" || word == "route-hex") {
        answer = route_.command(word, args);
    } else if (PoolApi::handles(word)) {
        answer = api_.command(word, args);
    } else if (word == "links" || word == "link-wait") {
        answer = links_.command(word, args);
    } else if (word == "quit") {
        // Stopping is posted rather than done here, so serve_control() can first write the answer,
        // which it does without giving control back to io_.
        asio::post(io_, [this] { io_.stop(); });
        answer = ok();
    } else {
        answer = error("unknown command \"" + std::string(word) + "\"");
    }
    return answer;
}

// ---- Control connections -------------------------------------------------------------

awaitable<void> Hub::accept_control() {
    for (;;) {
        auto [ec, socket] = co_await control_.async_accept(kTuple);
        if (ec)
            co_return;
        asio::co_spawn(io_, serve_control(std::move(socket)), asio::detached);
    }
}

// Answers one line at a time and reads the next after the answer is written, so replies come in
// the order of the commands. Lines that arrived early wait in buffer.
awaitable<void> Hub::serve_control(tcp::socket socket) {
    std::string buffer;
    for (;;) {
        auto [ec, n] =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', kTuple);
        if (ec)
            co_return;
        // n counts the newline, which is left out; a "\r" before it is removed below, so
        // "ping\r\n" gives n = 6 and the line "ping".
        std::string line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string answer = execute(line) + "\n";
        error_code write_ec;
        asio::write(socket, asio::buffer(answer), write_ec);
        if (write_ec)
            co_return;
    }
}

}  // namespace velnor::test_hub
