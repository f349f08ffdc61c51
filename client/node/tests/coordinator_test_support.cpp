/*
 * Runs a small HTTP server on the loopback address and collects log lines, so that tests can wait
 * for what the node sends and says. An accept thread gives each connection a thread of its own,
 * which records every request, looks up the handler for its path and writes the reply. Recorded
 * requests and log lines sit behind a mutex, and a condition variable wakes waiting tests when one
 * is added. The server's destructor stops the threads in a fixed order. A few file and text
 * helpers complete it.
 */
#include "coordinator_test_support.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace velnor::node::coordinator::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// The mutex guards handlers, seen, sockets and connections; stopping is atomic because the loops
// read it without the lock. The io_context is not run: all socket calls here are blocking ones. It
// is declared before the acceptor, which is built from it.
struct TestHttpServer::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread accept_thread;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Handler> handlers;
    std::vector<Seen> seen;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> connections;
    std::atomic<bool> stopping{false};

    Reply answer(const http::request<http::string_body>& req) {
        // The query is cut off just for finding the handler. The record keeps the full target, so
        // "/a?x=1" reaches the handler of "/a" but does not count as a request for "/a".
        std::string path(req.target());
        if (const auto q = path.find('?'); q != std::string::npos)
            path.resize(q);
        Seen s{std::string(req.method_string()), std::string(req.target()),
               std::string(req[http::field::content_type]), req.body()};
        // The handler is copied out and called after the lock is released. A handler may block for
        // long, and with the lock held it would stop other connections and the tests' own lookups.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            // Recorded before the handler runs, so a test can wait for a request whose answer is
            // still held back. Requests without a handler are recorded too.
            seen.push_back(s);
            changed.notify_all();
            if (auto it = handlers.find(path); it != handlers.end())
                handler = it->second;
        }
        if (!handler)
            return Reply{404, R"({"error":"not found"})"};
        return handler(s);
    }

    void serve(std::shared_ptr<tcp::socket> socket) {
        // Kept across requests, because one read can already take in bytes of the next request on
        // the same connection.
        boost::beast::flat_buffer buffer;
        while (!stopping) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(*socket, buffer, req, ec);
            if (ec)
                return;
            const Reply reply = answer(req);
            // Leaving without an answer does not close the connection: the sockets list still owns
            // it, so the client goes on waiting until the server is destroyed.
            if (reply.hang || stopping)
                return;
            http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                                  req.version()};
            res.set(http::field::content_type, "application/json");
            // Set after the content type, so a reply can replace that as well.
            for (const auto& [name, value] : reply.headers)
                res.set(name, value);
            res.body() = reply.body;
            // Works out the content length from the body, so the body must be in place first.
            res.prepare_payload();
            res.keep_alive(req.keep_alive());
            http::write(*socket, res, ec);
            if (ec || !res.keep_alive())
                return;
        }
    }

    void accept_loop() {
        while (!stopping) {
            auto socket = std::make_shared<tcp::socket>(ioc);
            boost::system::error_code ec;
            acceptor.accept(*socket, ec);
            if (ec || stopping)
                return;
            // Socket and thread are added under one lock, so the destructor finds both or neither.
            std::lock_guard lock(mutex);
            sockets.push_back(socket);
            connections.emplace_back([this, socket] { serve(socket); });
        }
    }
};

// Port 0 lets the system pick a free one, which port() then reports. Listening starts before the
// constructor returns, so a client can connect even if the accept thread is not running yet.
TestHttpServer::TestHttpServer(std::uint16_t port) : impl_(std::make_shared<Impl>()) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    // The thread holds a plain pointer, which stays valid because the destructor joins it before
    // impl_ goes.
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// The accept thread is joined first, so no connection can be added while the rest are shut down.
// Shutting a socket down wakes a blocked read but not a handler, so a running handler has to
// return before its thread can be joined.
TestHttpServer::~TestHttpServer() {
    impl_->stopping = true;
    boost::system::error_code ec;
    // Wakes the blocked accept and reads.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    impl_->acceptor.close(ec);
    impl_->accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& s : impl_->sockets)
            ::shutdown(s->native_handle(), SHUT_RDWR);
        // The threads are moved out so that they are joined without the lock; a connection still
        // in answer() needs it to finish.
        threads = std::move(impl_->connections);
    }
    for (auto& t : threads)
        t.join();
}

std::uint16_t TestHttpServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::string TestHttpServer::base() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

// The handler is looked up for each request, so a change made while the server runs holds from the
// next request on.
void TestHttpServer::on(const std::string& path, Handler h) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[path] = std::move(h);
}

void TestHttpServer::on(const std::string& path, Reply r) {
    on(path, Handler([r](const Seen&) { return r; }));
}

std::vector<Seen> TestHttpServer::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::vector<Seen> TestHttpServer::seen(const std::string& path) const {
    std::vector<Seen> out;
    for (const Seen& s : seen())
        if (s.path == path)
            out.push_back(s);
    return out;
}

// Counts all requests since the server started, not since this call, so it returns at once if
// there are already n. It gives false when the limit passes first.
bool TestHttpServer::wait_count(const std::string& path, std::size_t n,
                                std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] {
        std::size_t c = 0;
        for (const Seen& s : impl_->seen)
            c += s.path == path ? 1 : 0;
        return c >= n;
    });
}

// ---- Logs ----------------------------------------------------------------------

struct LogCapture::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    // VELNOR_TEST_LOG=1 also prints every line, for a look at a failing test.
    const bool echo = std::getenv("VELNOR_TEST_LOG") != nullptr;
    // The sink holds its own share of the state, so a line logged late still has somewhere to go.
    log::init(
        log::Config{"velnor_node=debug", false, [state = state_, echo](std::string_view line) {
                        std::lock_guard lock(state->mutex);
                        state->lines.emplace_back(line);
                        state->changed.notify_all();
                        if (echo)
                            std::fwrite(line.data(), 1, line.size(), stderr);
                    }});
}

// Puts the default setup back, so later lines no longer land in this capture.
LogCapture::~LogCapture() {
    log::init(log::Config{});
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::vector<std::string> LogCapture::with(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.find(text) != std::string::npos)
            out.push_back(l);
    return out;
}

// Like wait_count, it also counts lines from before the call, and matches text anywhere in a line.
bool LogCapture::wait_for(const std::string& text, std::size_t n,
                          std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] {
        std::size_t c = 0;
        for (const auto& l : state_->lines)
            c += l.find(text) != std::string::npos ? 1 : 0;
        return c >= n;
    });
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string field_of(const std::string& line, const std::string& name) {
    // The space in front keeps a short name from matching the end of a longer one: "id" does not
    // match in " node_id=n1". A value ends at the first space or newline, so from " attempt=3
    // delay_secs=8" the name "attempt" gives "3".
    const std::string key = " " + name + "=";
    const auto at = line.find(key);
    if (at == std::string::npos)
        return {};
    const auto from = at + key.size();
    const auto end = line.find_first_of(" \n", from);
    return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace velnor::node::coordinator::testing
