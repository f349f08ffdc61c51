/*
 * Runs an HTTP server whose io_context is driven by one background thread. Each accepted socket
 * gets its own coroutine, which reads a request, looks up its reply and writes it, again and again
 * until an error or the end of keep-alive closes the connection. The test's thread registers
 * handlers and copies the record while the server's thread uses both, so those containers sit
 * behind one mutex.
 */
#include "loopback_http_server.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace velnor::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of being thrown, so the coroutines below end
// with a plain co_return when a peer goes away.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct LoopbackServer::Impl {
    asio::io_context ioc;
    // Needs `ioc` declared before it. Port 0 lets the system choose; the socket listens from
    // construction, so a client may connect before the accept loop runs.
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, Handler> handlers;
    std::map<std::string, int> counts;
    std::vector<Seen> seen;

    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec)
                co_return;
            asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
        }
    }

    // The request is recorded before the lookup, so a 404 leaves a trace too. The handler runs
    // with the mutex held and must not call on() or seen() on this server. The key is the whole
    // target: "/a?x=1" does not match a handler for "/a".
    Reply answer(const http::request<http::string_body>& req) {
        std::lock_guard lock(mutex);
        const std::string path(req.target());
        seen.push_back(Seen{std::string(req.method_string()), path,
                            std::string(req[http::field::content_type]), req.body()});
        const auto it = handlers.find(path);
        if (it == handlers.end())
            return Reply{404, R"({"error":"not found"})"};
        return it->second(++counts[path]);
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        // Lives as long as the connection, because a read may take in bytes of the next request,
        // which the next turn needs.
        boost::beast::flat_buffer buffer;
        while (true) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(socket, buffer, req, kTuple);
            if (ec)
                co_return;
            const Reply reply = answer(req);
            if (reply.hang) {
                // The suspended coroutine keeps the socket open, so the client sees silence and
                // not a close. The destructor stops the io_context and does not wait for this
                // timer.
                asio::steady_timer forever(ioc, std::chrono::hours(1));
                co_await forever.async_wait(kTuple);
                co_return;
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                                  req.version()};
            // Set before the reply's own headers, so that a content-type among them replaces this
            // one.
            res.set(http::field::content_type, "application/json");
            for (const auto& [name, value] : reply.headers)
                res.set(name, value);
            res.body() = reply.body;
            if (reply.chunked)
                res.chunked(true);
            else
                res.prepare_payload();
            res.keep_alive(req.keep_alive());
            auto [wec, written] = co_await http::async_write(socket, res, kTuple);
            if (wec || !res.keep_alive())
                co_return;
        }
    }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
    // Spawned before the thread starts: run() returns at once when it finds no work.
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

LoopbackServer::~LoopbackServer() {
    // stop() makes run() return even with connections open or hanging; the join must come before
    // `impl_` is freed, as the thread uses it.
    impl_->ioc.stop();
    impl_->thread.join();
}

std::uint16_t LoopbackServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

// Replacing a handler keeps the path's count: after two answered requests the new handler is first
// called with 3.
void LoopbackServer::on(const std::string& path, Handler h) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[path] = std::move(h);
}

void LoopbackServer::on(const std::string& path, Reply r) {
    on(path, Handler([r](int) { return r; }));
}

std::vector<Seen> LoopbackServer::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

}  // namespace velnor::testing
