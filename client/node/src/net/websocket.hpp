// The node's websocket client: one connection to a ws:// or wss:// address.
//
//   const net::WsOptions options{.connect_timeout = 30s};  // named: see race.hpp
//   auto ws = co_await net::ws_connect(url, shutdown, options);
//   if (!ws) return fmt::format("connect {}: {}", url, ws.error().text);
//   auto sent = co_await ws->send_text(hello_json);
//   auto next = co_await ws->receive(shutdown, 10s);  // a frame, or an error value
//
// Frames are read by a task of the connection itself, which queues them, and
// `receive()` takes the next one from that queue. A `receive()` that loses a
// race (`shutdown.wait() || ws.receive() || timer`) therefore leaves both the
// frame and the stream intact; racing the websocket read itself would close
// the stream, since Beast closes a websocket whose read is cancelled.
//
// wss:// verifies the server against the system's certificate store
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), sends
// the host name for SNI and checks that the certificate names the host.
//
// A WebSocket is a handle: copies share one connection, and the connection
// is dropped (without a close handshake) when the last copy goes; the last
// copy must go before the runtime it was opened on. Every operation may be
// called from any task; they run on the connection's own strand. One task
// may receive while another sends. Sends, pings and the close go out one at
// a time in the order they reach it; a send completes once its frame has
// been written to the connection, and each one either completes or fails
// within `WsOptions::write_timeout`: they are not cut short by the caller's
// cancellation (a half-written frame would leave the stream unusable), so a
// send that loses a race still finishes.
//
// Every failure is a value (WsError) with a display text; nothing here
// throws, except operation_aborted out of `receive()` when that wait itself
// is cancelled (the losing branch of `||`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::net {

enum class WsErrorKind : std::uint8_t {
    address,    // not a ws:// or wss:// address this client can use
    connect,    // name resolution or the TCP connection failed
    tls,        // the TLS handshake failed, the certificate among other causes
    handshake,  // the HTTP upgrade to a websocket failed or was refused
    timeout,    // a time limit passed
    cancelled,  // the cancellation token was cancelled
    closed,     // the stream ended after a close handshake, or this side dropped it
    io,         // the connection broke: reset, cut off without a close frame, a bad frame
};

struct WsError {
    WsErrorKind kind = WsErrorKind::io;
    std::string text;  // what to show, e.g. "timed out after 30 s"

    bool operator==(const WsError&) const = default;
};

enum class WsFrameKind : std::uint8_t { text, binary, ping, pong, close };

// One message from the server. Ping and pong frames are reported as they
// arrive (pings are answered by the client on its own); a close frame is
// followed by the end of the stream (WsErrorKind::closed).
struct WsFrame {
    WsFrameKind kind = WsFrameKind::text;
    std::string data;  // the message; for ping and pong the payload; for close the reason
    std::uint16_t close_code = 0;  // close frames: the code sent, 0 when none was

    bool operator==(const WsFrame&) const = default;
};

struct WsOptions {
    // Name resolution, TCP connect, TLS handshake and HTTP upgrade together.
    std::chrono::milliseconds connect_timeout{30000};
    // Each send, ping and close handshake. When one runs out the connection is
    // dropped: a stream whose write stalled halfway cannot be used again.
    std::chrono::milliseconds write_timeout{30000};
    // The close handshake: a peer that no longer answers is dropped after
    // this, so ending a session never waits long on a silent peer.
    std::chrono::milliseconds close_timeout{2000};
    // A larger incoming message ends the stream with an io error.
    std::size_t max_message_bytes = 16 * 1024 * 1024;
    // Frames read ahead and not yet taken by receive(); the reader waits
    // while this many are queued, or while the queued messages hold
    // `queue_bytes` or more between them. The byte bound is what keeps a
    // slow consumer of large messages from piling up memory: the reader
    // stops, and the peer is held back by TCP. At most one message more
    // than the bound is ever queued.
    std::size_t queue_frames = 64;
    std::size_t queue_bytes = 16 * 1024 * 1024;
    // How much of an outgoing message is masked and written at once: a
    // longer message goes out as several frames of this size, one write
    // each. The buffer is kept for the connection's life.
    std::size_t write_buffer_bytes = 4096;
    // More headers of the upgrade request (name, value), sent in this order
    // after the client's own; a signed request carries its signature here.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// A ws:// or wss:// address taken apart.
struct WsUrl {
    bool secure = false;
    std::string host;  // a name, or an IP address (IPv6 without its brackets)
    std::uint16_t port = 0;
    std::string target;  // path and query, "/" when the address has none

    bool operator==(const WsUrl&) const = default;
};

// Scheme (either case) "ws" or "wss", a host, an optional port (default 80
// or 443), then path and query. User information and fragments are refused.
Result<WsUrl, WsError> parse_ws_url(std::string_view url);

namespace detail {
class WsConnection;
struct WsOwner;
}  // namespace detail

class WebSocket {
  public:
    // Sends one text frame.
    boost::asio::awaitable<Status<WsError>> send_text(std::string text) const;

    // Sends one binary frame (it may be empty).
    boost::asio::awaitable<Status<WsError>> send_binary(std::string bytes) const;

    // The same without a copy of the bytes: they must stay as they are until
    // the send completes, which it does also when the caller's wait is
    // cancelled (the wait lasts until then).
    boost::asio::awaitable<Status<WsError>> send_binary_view(std::span<const char> bytes) const;

    // Sends a ping with an empty payload. The pong shows up in receive().
    boost::asio::awaitable<Status<WsError>> ping() const;

    // The next frame, or the error that ended the stream (given again on every
    // later call). Safe to race: a receive() that loses keeps its frame queued.
    boost::asio::awaitable<Result<WsFrame, WsError>> receive() const;

    // The same, giving up with WsErrorKind::cancelled when `token` is
    // cancelled and with WsErrorKind::timeout when `limit` passes first.
    boost::asio::awaitable<Result<WsFrame, WsError>> receive(runtime::CancellationToken token,
                                                             std::chrono::milliseconds limit) const;

    // Sends a close frame (code 1000) and waits for the server's, within
    // write_timeout, then drops the connection. Frames that arrived before the
    // server's close frame can still be received, then the end of the stream.
    boost::asio::awaitable<void> close() const;

    // Ends this side only: sends a close frame (code 1000) and waits for
    // nothing more. The server's messages still arrive until its own close
    // frame, then the end of the stream (WsErrorKind::closed), however the
    // server then drops the connection. Nothing more can be sent; a later
    // close() drops the connection at once. A relayed link ends its
    // direction so, while the other direction still carries bytes.
    boost::asio::awaitable<void> half_close() const;

    // The strand every operation of the connection runs on. A task that
    // carries its messages runs best there: its sends and receives then
    // complete in the same turn, without waking another thread for each.
    boost::asio::any_io_executor executor() const;

  private:
    friend boost::asio::awaitable<Result<WebSocket, WsError>> ws_connect(
        std::string url, runtime::CancellationToken token, WsOptions options);
    explicit WebSocket(std::shared_ptr<detail::WsOwner> owner);

    std::shared_ptr<detail::WsOwner> owner_;
};

// Connects to `url` and completes the websocket upgrade. Gives up with
// WsErrorKind::cancelled as soon as `token` is cancelled and with
// WsErrorKind::timeout after options.connect_timeout. Not to be raced: a
// connect whose wait loses a race still runs to its end, as every operation
// here does (see above); use the token to abandon a connect.
boost::asio::awaitable<Result<WebSocket, WsError>> ws_connect(std::string url,
                                                              runtime::CancellationToken token,
                                                              WsOptions options = {});

}  // namespace velnor::net
