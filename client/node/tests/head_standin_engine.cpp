/*
 * Runs a scripted HTTP/1.1 server on one background thread. The accept loop starts a coroutine per
 * connection; that coroutine reads a request, records it, takes the next script from a queue
 * shared by all connections and plays its steps into the socket. The test's thread reaches the
 * queue, the recorded requests and the counters under a mutex, while go() posts its work to the
 * server's thread instead. Scripts go to requests in order of arrival, so they must be queued
 * before the request they are meant for.
 */
#include "head_standin_engine.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velnor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Makes each await give its error code as a value instead of throwing, since a peer that goes away
// is an ordinary outcome here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

// A set `fixed_body` makes head_text() join head and body, so a head step in `before` sends the
// body too. Steps that delay, such as pause or wait_go, hold back the whole answer.
EngineScript EngineScript::json(unsigned status, std::string body, std::vector<EngineStep> before,
                                std::string content_type) {
    EngineScript s;
    s.status = status;
    s.headers = {"content-type: " + content_type};
    s.fixed_body = std::move(body);
    s.steps = std::move(before);
    return s;
}

// Leaves `fixed_body` empty, which selects chunked framing in head_text() and the closing zero
// chunk in run_script().
EngineScript EngineScript::sse(std::vector<EngineStep> steps) {
    EngineScript s;
    s.headers = {"content-type: text/event-stream", "cache-control: no-cache"};
    s.steps = std::move(steps);
    return s;
}

// The comparison is exact and record() stores names in lower case, so asking for "Content-Type"
// finds nothing. Repeated headers keep the order in which they came.
std::vector<std::string> SeenRequest::all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (n == name)
            out.push_back(v);
    return out;
}

// Gives the first value when a header is repeated. An absent header gives nullopt, one sent
// without a value an empty string.
std::optional<std::string> SeenRequest::header(const std::string& name) const {
    auto values = all(name);
    if (values.empty())
        return std::nullopt;
    return values.front();
}

// `io` comes first so that it is destroyed last, after the acceptor and the timer that depend on
// it.
struct StandInEngine::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Serves as a condition variable for coroutines: wait_go sleeps on it and go() wakes the
    // sleeper by cancelling.
    asio::steady_timer go_signal{io};
    std::size_t go_permits = 0;  // on the engine's thread only

    // Guards the members from `scripts` to `body_bytes`, which both threads use. `port` needs no
    // lock, being set before the thread starts.
    mutable std::mutex mutex;
    std::deque<EngineScript> scripts;
    std::vector<SeenRequest> seen;
    std::size_t connections = 0;
    std::size_t peer_gone = 0;
    std::size_t scripts_done = 0;
    std::size_t body_bytes = 0;

    std::uint16_t port = 0;
    std::thread thread;

    // `counter` must be one of the members guarded by `mutex`; the reference is used only once the
    // lock is held.
    void count(std::size_t& counter, std::size_t n = 1) {
        std::lock_guard lock(mutex);
        counter += n;
    }

    void count_peer_gone() {
        std::lock_guard lock(mutex);
        ++peer_gone;
    }

    // The script is moved out before pop_front() destroys its slot. With an empty queue the
    // request still gets a valid answer, so tests that don't care about it need no script.
    EngineScript next_script() {
        std::lock_guard lock(mutex);
        if (scripts.empty())
            return EngineScript::json(200, R"({"choices":[{"text":"ok"}]})");
        EngineScript s = std::move(scripts.front());
        scripts.pop_front();
        return s;
    }

    // Copies the request before locking, so the lock covers just the push. This runs before the
    // script starts, so a client that has seen a byte of the answer will find its request in
    // requests().
    void record(const http::request<http::string_body>& req) {
        SeenRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto& f : req)
            r.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
        r.body = req.body();
        std::lock_guard lock(mutex);
        seen.push_back(std::move(r));
    }
};

namespace {

using Impl = StandInEngine::Impl;

// Takes `bytes` by value so that the coroutine's frame owns the buffer until the write completes.
// `socket` belongs to serve_connection(), which is suspended meanwhile.
asio::awaitable<bool> write_out(Impl* impl, tcp::socket& socket, std::string bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
    if (ec) {
        impl->count_peer_gone();
        co_return false;
    }
    co_return true;
}

// Status 503 gives "HTTP/1.1 503 Scripted". A fixed body "{}" adds "content-length: 2", the blank
// line and the two bytes. Script header lines must come without a line end, as it is added here.
std::string head_text(const EngineScript& script) {
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\n", script.status, script.status == 200 ? "OK" : "Scripted");
    for (const std::string& line : script.headers)
        head += line + "\r\n";
    if (script.fixed_body)
        head += fmt::format("content-length: {}\r\n\r\n{}", script.fixed_body->size(),
                            *script.fixed_body);
    else
        head += "transfer-encoding: chunked\r\n\r\n";
    return head;
}

// Runs one script; true when the connection may serve another request.
asio::awaitable<bool> run_script(Impl* impl, tcp::socket& socket, EngineScript script) {
    // Keeps the head from going out twice: the first head or chunk step sends it, and a later head
    // step does nothing.
    bool head_sent = false;
    for (const EngineStep& step : script.steps) {
        switch (step.kind) {
            case EngineStep::Kind::head:
            case EngineStep::Kind::chunk:
                if (!head_sent) {
                    head_sent = true;
                    if (!co_await write_out(impl, socket, head_text(script)))
                        co_return false;
                }
                if (step.kind == EngineStep::Kind::chunk) {
                    // The size is in hexadecimal: "data: 1\n\n" has 9 bytes and starts with "9", a
                    // text of 16 bytes with "10". The text must not be empty, because a chunk of
                    // size 0 marks the end of the body.
                    if (!co_await write_out(
                            impl, socket,
                            fmt::format("{:x}\r\n{}\r\n", step.text.size(), step.text)))
                        co_return false;
                    // Counted after the write succeeded, so this is what the socket took, not what
                    // the peer has read.
                    impl->count(impl->body_bytes, step.text.size());
                }
                break;
            case EngineStep::Kind::pause: {
                // Suspends just this coroutine; the thread goes on serving other connections.
                asio::steady_timer timer(socket.get_executor(), step.pause);
                co_await timer.async_wait(kTuple);
                break;
            }
            case EngineStep::Kind::wait_go:
                // The permit, not the wakeup, lets the script continue, so the count is checked
                // again after each wait. The timer is set to the far end of time and ends by
                // cancellation, not by expiring.
                while (impl->go_permits == 0) {
                    impl->go_signal.expires_at(asio::steady_timer::time_point::max());
                    co_await impl->go_signal.async_wait(kTuple);
                }
                // Uses up the permit: two wait_go steps need two calls of go().
                --impl->go_permits;
                break;
            case EngineStep::Kind::hang: {
                char sink[256];
                // Reading is how the peer's close gets noticed; bytes that arrive are dropped. The
                // loop is left only by returning, so control does not run on into `cut`.
                for (;;) {
                    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
                    if (ec) {
                        impl->count_peer_gone();
                        co_return false;
                    }
                }
            }
            case EngineStep::Kind::cut: {
                // Without the closing chunk a client sees a chunked body break off. Errors are
                // ignored because the peer may already be gone, and neither `scripts_done` nor
                // `peer_gone` changes.
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return false;
            }
        }
    }
    // Reached with no head sent when the script had no head or chunk step, as with json() given no
    // steps; the whole answer then goes out here.
    if (!head_sent && !co_await write_out(impl, socket, head_text(script)))
        co_return false;
    // The zero chunk and an empty trailer end a chunked body, so the connection can carry another
    // answer.
    if (!script.fixed_body && !co_await write_out(impl, socket, "0\r\n\r\n"))
        co_return false;
    impl->count(impl->scripts_done);
    co_return true;
}

asio::awaitable<void> serve_connection(Impl* impl, tcp::socket socket) {
    // Outlives the loop's rounds because a read may take in bytes of the following request, which
    // the next round needs. The parser is made anew, as it handles one message.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // Beast's default limit would refuse large request bodies.
        parser.body_limit(boost::none);
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
        // A peer that closes between requests ends up here and is not counted in `peer_gone`.
        if (ec)
            co_return;
        impl->record(parser.get());
        const bool keep_alive = parser.get().keep_alive();
        // The script runs even when the request asked to close; `keep_alive` matters afterwards.
        // Returning destroys the socket and so closes the connection.
        if (!co_await run_script(impl, socket, impl->next_script()) || !keep_alive)
            co_return;
    }
}

asio::awaitable<void> accept_loop(Impl* impl) {
    for (;;) {
        auto [ec, socket] = co_await impl->acceptor.async_accept(kTuple);
        if (ec)
            co_return;
        {
            std::lock_guard lock(impl->mutex);
            ++impl->connections;
        }
        // Little waits in the socket when the other side stops reading.
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::send_buffer_size(64 * 1024), ignored);
        // The new coroutine owns the socket, so this loop can accept the next connection at once.
        asio::co_spawn(impl->io, serve_connection(impl, std::move(socket)), asio::detached);
    }
}

}  // namespace

// Port 0 lets the system choose, and the choice is read back after bind. Listening starts before
// the constructor returns, so a client can connect right away. The accept loop is spawned before
// the thread starts because run() returns at once when it has no work.
StandInEngine::StandInEngine() : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

// stop() abandons scripts that still wait or hang. The join must come before `impl_` is freed,
// since the thread runs on its `io`.
StandInEngine::~StandInEngine() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t StandInEngine::port() const {
    return impl_->port;
}

std::string StandInEngine::base_url() const {
    return fmt::format("http://127.0.0.1:{}", impl_->port);
}

void StandInEngine::then(EngineScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.push_back(std::move(script));
}

// Posting keeps `go_permits` on the server's thread, so it needs no lock. A call made before the
// script reaches wait_go is not lost: the permit stays until that step takes it.
void StandInEngine::go() {
    asio::post(impl_->io, [impl = impl_.get()] {
        ++impl->go_permits;
        impl->go_signal.cancel();
    });
}

// Returns a copy, so the caller can look through it while new requests are recorded.
std::vector<SeenRequest> StandInEngine::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t StandInEngine::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::size_t StandInEngine::scripts_done() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->scripts_done;
}

std::size_t StandInEngine::body_bytes_sent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->body_bytes;
}

std::size_t StandInEngine::peer_gone() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peer_gone;
}

// Polls on the caller's thread without holding the mutex, so `condition` may call requests() or
// the counters, which lock it. It is checked before the deadline, so a limit of 0 still tests it
// once.
bool StandInEngine::wait_until(const std::function<bool()>& condition,
                               std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace velnor::testing
