// Shared by the coordinator-mode tests: a test HTTP server that stands in
// for the coordinator and the local inference service, a log capture that
// can wait for a line, a runtime to run a task on, and small file helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "loopback_http_server.hpp"
#include "runtime/runtime.hpp"

namespace velnor::node::coordinator::testing {

using namespace std::chrono_literals;
using velnor::testing::Reply;
using velnor::testing::Seen;

// A small HTTP/1.1 server on 127.0.0.1. Each connection has a thread of its
// own, so a handler may block (to hold an answer back until the test lets
// it go) without stalling the other connections. Paths are matched without
// their query; unknown paths get 404.
class TestHttpServer {
  public:
    using Handler = std::function<Reply(const Seen&)>;

    // Port 0: any free port.
    explicit TestHttpServer(std::uint16_t port = 0);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const;
    std::string base() const;  // "http://127.0.0.1:{port}"
    void on(const std::string& path, Handler h);
    void on(const std::string& path, Reply r);

    std::vector<Seen> seen() const;
    std::vector<Seen> seen(const std::string& path) const;
    // Waits until `path` has been asked `n` times (true) or the limit passed.
    bool wait_count(const std::string& path, std::size_t n,
                    std::chrono::milliseconds limit = 20s) const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A gate a handler waits at until the test opens it (or the destructor does).
class Gate {
  public:
    ~Gate() { open(); }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // True when opened within the limit.
    bool wait(std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Every log line while alive, from any thread.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    std::vector<std::string> with(const std::string& text) const;
    std::size_t count(const std::string& text) const { return with(text).size(); }
    // Waits until `n` lines contain `text`.
    bool wait_for(const std::string& text, std::size_t n = 1,
                  std::chrono::milliseconds limit = 20s) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs `main` on a fresh runtime; returns once the runtime has shut down.
template <typename T>
T run_async(boost::asio::awaitable<T> main) {
    auto built = runtime::Runtime::build({.worker_threads = 4, .blocking_threads = 16});
    if (!built) {
        ADD_FAILURE() << "Failed building the Runtime: " << built.error();
        std::abort();
    }
    return built->run_main(std::move(main));
}

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// The value of `name=` in a log line, up to the next blank (or the end).
std::string field_of(const std::string& line, const std::string& name);

}  // namespace velnor::node::coordinator::testing
