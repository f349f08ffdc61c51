// A test coordinator for the websocket worker: the websocket endpoint "/ws"
// on a loopback port, driven from the test's thread. It keeps every frame a
// node sends (text or binary, with the connection it came on) and sends what
// the test asks to the connection that is open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ws_test_server.hpp"

namespace velnor::testing {

struct CoordinatorFrame {
    int connection = 0;  // 1 for the first connection, and so on
    bool binary = false;
    std::string data;
};

class TestCoordinator {
  public:
    TestCoordinator()
        : state_(std::make_shared<State>()), server_(script(state_), nullptr, "/ws") {}

    // The coordinator's base address, as coordinator mode is given it.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    ws_server::Log& log() { return server_.log(); }

    std::vector<CoordinatorFrame> frames() const {
        std::lock_guard lock(state_->mutex);
        return state_->frames;
    }

    // Waits for a frame at index `from` or later that `match` accepts;
    // its index, or none when `limit` passed first.
    std::optional<std::size_t> wait_frame(
        const std::function<bool(const CoordinatorFrame&)>& match, std::size_t from = 0,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(state_->mutex);
        std::optional<std::size_t> found;
        state_->changed.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < state_->frames.size(); ++i) {
                if (match(state_->frames[i])) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The first text frame at `from` or later that holds `text` exactly.
    std::optional<std::size_t> wait_text(
        const std::string& text, std::size_t from = 0,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait_frame([&](const CoordinatorFrame& f) { return !f.binary && f.data == text; },
                          from, limit);
    }

    // Waits until `n` connections have been open.
    bool wait_connections(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [&] { return state_->connection >= n; });
    }

    void send_text(std::string text) { post({Out::text, std::move(text)}); }
    void send_binary(std::string bytes) { post({Out::binary, std::move(bytes)}); }
    void ping(std::string payload) { post({Out::ping, std::move(payload)}); }
    void close() { post({Out::close, {}}); }

  private:
    struct Out {
        enum Kind { text, binary, ping, close } kind;
        std::string data;
    };
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<CoordinatorFrame> frames;
        int connection = 0;
        std::optional<boost::asio::any_io_executor> executor;
        // The server's thread only:
        std::deque<Out> outbox;
        boost::asio::steady_timer* wake = nullptr;
    };

    // Posted to the server's thread, which writes it on the open connection.
    void post(Out out) {
        std::optional<boost::asio::any_io_executor> ex;
        {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return state_->executor.has_value(); });
            ex = state_->executor;
        }
        if (!ex)
            return;
        boost::asio::post(*ex, [s = state_, out = std::move(out)]() mutable {
            s->outbox.push_back(std::move(out));
            if (s->wake != nullptr)
                s->wake->cancel();
        });
    }

    static boost::asio::awaitable<void> reader(ws_server::Side& side, std::shared_ptr<State> s,
                                               int connection, bool& done,
                                               boost::asio::steady_timer& wake) {
        while (auto message = co_await side.read()) {
            {
                std::lock_guard lock(s->mutex);
                s->frames.push_back({connection, side.binary, std::move(*message)});
            }
            s->changed.notify_all();
        }
        done = true;
        wake.cancel();
    }

    static ws_server::Script script(std::shared_ptr<State> s) {
        return [s](ws_server::Side& side) -> boost::asio::awaitable<void> {
            namespace asio = boost::asio;
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer wake(ex, std::chrono::steady_clock::time_point::max());
            int connection = 0;
            {
                std::lock_guard lock(s->mutex);
                connection = ++s->connection;
                s->executor = ex;
            }
            s->changed.notify_all();
            s->wake = &wake;
            bool done = false;
            asio::co_spawn(ex, reader(side, s, connection, done, wake), asio::detached);
            while (!done) {
                while (!s->outbox.empty() && !done) {
                    Out out = std::move(s->outbox.front());
                    s->outbox.pop_front();
                    switch (out.kind) {
                        case Out::text:
                            co_await side.write_text(std::move(out.data));
                            break;
                        case Out::binary:
                            co_await side.write_binary(std::move(out.data));
                            break;
                        case Out::ping:
                            co_await side.ping(std::move(out.data));
                            break;
                        case Out::close:
                            co_await side.close(1000, "bye");
                            break;
                    }
                }
                if (done)
                    break;
                co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
                wake.expires_at(std::chrono::steady_clock::time_point::max());
            }
            s->wake = nullptr;
        };
    }

    std::shared_ptr<State> state_;
    ws_server::Server server_;
};

}  // namespace velnor::testing
