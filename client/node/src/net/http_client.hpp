// The node's outgoing HTTP, on libcurl: whole requests with their answer
// held in memory (ctl, the hub, engines' endpoints), streamed GETs whose
// body goes to a handler piece by piece (model downloads, tensor ranges), and relayed
// requests on kept connections whose answer head and body pieces go to a
// handler as they arrive (the head proxy's engine requests).
//
// A call holds its thread for the whole transfer, so callers on the event
// threads run it on the blocking pool:
//
//   auto job = [request] { return net::http_send(request); };
//   auto answer = co_await runtime::run_blocking(job);
//
// Calls are independent of one another and safe from any number of threads.
// Proxies come from the environment (http_proxy, HTTPS_PROXY, NO_PROXY, ...)
// except for a loopback host (is_loopback_host), which is always reached
// directly whatever those variables say: the proxy's loopback is not ours.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velnor::net {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // http or https only
    std::vector<HttpHeader> headers;
    std::string body;  // sent when not empty, or whenever the method is POST
    // Limit on the whole request: connecting, sending and reading the entire
    // answer. Zero: no limit.
    std::chrono::milliseconds timeout{0};
    // Limit on connecting alone. Zero: the library's own (300 s), and never
    // more than `timeout`.
    std::chrono::milliseconds connect_timeout{0};
    // Answers with a larger body are refused (HttpErrorKind::too_large)
    // instead of being held in memory.
    std::size_t max_body_bytes = 16 * 1024 * 1024;
};

struct HttpResponse {
    int status = 0;
    // The headers of the final answer, in the order received.
    std::vector<HttpHeader> headers;
    std::string body;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind : std::uint8_t {
    connect,    // no connection: refused, unreachable, name not resolved
    timeout,    // a time limit passed
    transport,  // anything else on the way: broken connection or handshake, bad URL
    too_large,  // the answer's body is larger than max_body_bytes
    // TLS refused on a certificate: the server's was not trusted (unknown
    // issuer, wrong name, pinned key, revoked), or one that TLS needs here
    // could not be used. A handshake broken off on the way is `transport`.
    tls,
};

// The kind of a failed transfer by the library's result code (a CURLcode).
HttpErrorKind http_error_kind(int library_code);

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::transport;
    std::string url;
    std::string detail;  // the transfer library's own account, for logs
    // The status of the answer whose head had arrived when the request
    // failed (it was its body that could not be read); 0 when none had.
    int status = 0;

    // What users see: "error sending request for url ({url})" when no
    // complete answer arrived, or the too-large text.
    std::string text() const;
};

// Sets the transfer library up for the whole process; later calls only
// report the first outcome. http_send calls it itself: call it early only to
// fail before the first request.
Status<std::string> http_global_init();

// Sends one request and reads the whole answer, whatever its status.
// Redirects are not followed: a 3xx comes back as the answer.
Result<HttpResponse, HttpError> http_send(const HttpRequest& request);

// ---- Streamed GET ----------------------------------------------------------

// One GET whose body is handed over chunk by chunk and never collected, so
// nothing is allocated after a size the server announces: an optional
// range, redirects followed, a connect limit and an inactivity limit but no
// limit on the whole transfer (a model file takes hours on a slow line).
struct HttpStreamRequest {
    std::string url;               // http or https only
    std::uint64_t range_from = 0;  // above 0: "Range: bytes={range_from}-"
    // The last byte wanted, inclusive: "Range: bytes={range_from}-{range_to}"
    // (also when range_from is 0).
    std::optional<std::uint64_t> range_to;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds read_timeout{60'000};  // no data for this long fails
};

// What the transfer tells its caller, on the transfer's own thread.
class HttpStreamHandler {
  public:
    virtual ~HttpStreamHandler() = default;
    // Once, when the final answer's status and headers are in (before any
    // of its body). The header values are raw, empty when absent. False
    // ends the transfer without reading the body.
    virtual bool on_answer(unsigned status, std::string_view content_type,
                           std::string_view server) = 0;
    // Each piece of the body in order. False ends the transfer.
    virtual bool on_body(std::string_view chunk) = 0;
};

struct HttpStreamEnd {
    enum class Kind {
        Completed,  // the whole body was read
        Refused,    // the handler ended it
        Stopped,    // the stop flag ended it
        Failed,     // the network or the library failed
    };
    Kind kind = Kind::Failed;
    bool answered = false;  // on_answer was called
    // For Failed: the error and its causes, outermost first, e.g.
    // "error sending request for url (https://…)", "SSL certificate problem: …".
    std::vector<std::string> error_chain;
    HttpErrorKind error_kind = HttpErrorKind::transport;  // for Failed
};

// Runs the GET to its end. Raising `stop` ends it within about a second,
// also while the server sends nothing: the library checks it between pieces
// of the body and at least once a second while it waits.
HttpStreamEnd http_stream_get(const HttpStreamRequest& request, HttpStreamHandler& handler,
                              const std::atomic<bool>& stop);

// ---- Relayed requests on kept connections ------------------------------------

struct HttpClientSettings {
    std::chrono::milliseconds connect_timeout{0};  // zero: the library's own (300 s)
    // How long an unused connection is kept for the next request; zero: the
    // library's own (118 s).
    std::chrono::seconds idle_connection_life{0};
    bool tcp_nodelay = true;
    // Idle time after which TCP keep-alive probes start on the client's
    // connections; zero: no probes.
    std::chrono::seconds tcp_keepalive_idle{0};
    // Unused connections kept at most (for a client that reaches one host:
    // per host); more are closed as their requests end.
    std::size_t max_idle_connections = 16;
};

// A request whose answer is handed on as it arrives: no redirects, no limit
// on the answer's size (nothing is held), the client's connect limit.
struct HttpRelayRequest {
    std::string method = "POST";
    std::string url;  // http or https only
    // Header values never appear in any text of this module (errors, logs),
    // so a header may carry a secret such as a bearer key.
    std::vector<HttpHeader> headers;
    std::string body;  // sent when not empty, or whenever the method is POST
    // Limit on the whole request, answer included. Zero: none. The library
    // keeps limits in 32 bits of milliseconds: a longer one (about 24 days
    // and more) is none in effect and is set as none.
    std::chrono::milliseconds timeout{0};
};

// What the transfer tells its caller, on the transfer's own thread.
class HttpRelayHandler {
  public:
    virtual ~HttpRelayHandler() = default;
    // Once, when the final answer's status line and headers are in (before
    // any of its body): every header in the order received. False ends the
    // transfer without reading the body.
    virtual bool on_head(unsigned status, std::vector<HttpHeader> headers) = 0;
    // Each piece of the body in order, as the library reads it. It may block
    // to hold the sender back. False ends the transfer.
    virtual bool on_body(std::string_view piece) = 0;
};

struct HttpRelayEnd {
    enum class Kind {
        Completed,  // the whole answer was read
        Refused,    // the handler ended it
        Stopped,    // the stop flag ended it
        Failed,     // the network or the library failed
    };
    Kind kind = Kind::Failed;
    bool answered = false;  // on_head was called
    // For Failed. Its kind is `connect` whenever no connection to the server
    // was made or found (refused, unreachable, not resolved, or the connect
    // limit passed), so a caller may try elsewhere knowing that the server
    // never saw the request.
    HttpError error;
};

// A client whose connections stay open between its requests, for a peer
// that is asked again and again (a local engine): connecting again for
// every request would cost a handshake each time. Safe from any number of
// threads.
class HttpClient {
  public:
    explicit HttpClient(HttpClientSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientSettings& settings() const { return settings_; }

    // Transfer handles with their connections: one request uses one at a
    // time and gives it back.
    struct Kept;

  private:
    // Takes and gives back the kept handles.
    friend HttpRelayEnd http_relay(HttpClient& client, const HttpRelayRequest& request,
                                   HttpRelayHandler& handler, const std::atomic<bool>& stop);
    HttpClientSettings settings_;
    std::unique_ptr<Kept> kept_;
};

// Runs the request to its end on the calling thread, with one of the
// client's kept connections when one is free. Raising `stop` ends it within
// about a second, also while the server sends nothing.
HttpRelayEnd http_relay(HttpClient& client, const HttpRelayRequest& request,
                        HttpRelayHandler& handler, const std::atomic<bool>& stop);

// ---- Hosts -------------------------------------------------------------------

// True for a host that names this machine: "localhost", an IPv4 address in
// 127.0.0.0/8 written as four decimal numbers, and ::1 with or without
// brackets. Names compare ASCII case-insensitively. A name that merely
// starts like one ("127.example.com", "localhost.example.com") is not one.
bool is_loopback_host(std::string_view host);

}  // namespace velnor::net
