// Inside the websocket client: what its common part (websocket.cpp) shares
// with the two stream-specific parts (websocket_plain.cpp, websocket_tls.cpp).
// Beast and OpenSSL stay out of this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/websocket.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/notify.hpp"

namespace velnor::net::detail {

// Frames between the connection's reader task and receive(). The reader
// pushes on the connection's strand; any task takes.
class FrameQueue {
  public:
    // Room for `capacity` frames holding fewer than `capacity_bytes` bytes
    // between them.
    FrameQueue(std::size_t capacity, std::size_t capacity_bytes)
        : capacity_(capacity == 0 ? 1 : capacity),
          capacity_bytes_(capacity_bytes == 0 ? 1 : capacity_bytes) {}

    // Reader side. Data frames wait for room first (wait_for_room); control
    // frames are pushed from Beast's callback, which cannot wait, and may run
    // over the capacity by the few that arrive between two data frames.
    void push(WsFrame frame);
    // The stream ended: once the queued frames are taken, every take gives
    // this error. Only the first end counts.
    void finish(WsError error);
    // Completes when there is room (fewer than `capacity` frames, holding
    // fewer than `capacity_bytes`) or stop() was called.
    boost::asio::awaitable<void> wait_for_room();
    // Wakes a reader waiting for room for good (the connection is dropped).
    void stop();

    // Consumer side: the next frame, or the end. A take that is cancelled
    // (the losing branch of `||`) takes nothing and throws operation_aborted.
    boost::asio::awaitable<Result<WsFrame, WsError>> take();

  private:
    bool has_room_locked() const {
        return stopped_ || (frames_.size() < capacity_ && bytes_ < capacity_bytes_);
    }

    std::mutex mutex_;
    std::deque<WsFrame> frames_;
    std::size_t bytes_ = 0;  // of the queued frames' data
    std::optional<WsError> end_;
    bool stopped_ = false;
    const std::size_t capacity_;
    const std::size_t capacity_bytes_;
    runtime::Notify arrived_;  // a frame or the end was queued
    runtime::Notify room_;     // a frame was taken
};

// One connection, whatever its stream. The stream-specific part runs every
// operation on the connection's strand.
class WsConnection {
  public:
    explicit WsConnection(const WsOptions& options)
        : options_(options), frames_(options.queue_frames, options.queue_bytes) {}
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;
    virtual ~WsConnection() = default;

    // Resolve, connect, handshakes; then starts the reader task.
    virtual boost::asio::awaitable<Status<WsError>> open(WsUrl url,
                                                         runtime::CancellationToken token) = 0;
    virtual boost::asio::awaitable<Status<WsError>> send_text(std::string text) = 0;
    virtual boost::asio::awaitable<Status<WsError>> send_binary(std::string bytes) = 0;
    virtual boost::asio::awaitable<Status<WsError>> send_binary_view(
        std::span<const char> bytes) = 0;
    virtual boost::asio::awaitable<Status<WsError>> ping() = 0;
    virtual boost::asio::awaitable<void> close() = 0;
    virtual boost::asio::awaitable<void> half_close() = 0;
    // Drops the connection without a close handshake. Safe from any thread.
    virtual void abandon() = 0;
    // The connection's own strand.
    virtual boost::asio::any_io_executor strand() const = 0;

    FrameQueue& frames() { return frames_; }
    const WsOptions& options() const { return options_; }

  private:
    WsOptions options_;
    FrameQueue frames_;
};

// The last WebSocket handle of a connection drops it.
struct WsOwner {
    explicit WsOwner(std::shared_ptr<WsConnection> c) : connection(std::move(c)) {}
    WsOwner(const WsOwner&) = delete;
    WsOwner& operator=(const WsOwner&) = delete;
    ~WsOwner() { connection->abandon(); }

    std::shared_ptr<WsConnection> connection;
};

// The two kinds of stream, each in its own translation unit. `strand` is the
// connection's own strand.
std::shared_ptr<WsConnection> make_plain_connection(boost::asio::any_io_executor strand,
                                                    const WsOptions& options);
std::shared_ptr<WsConnection> make_tls_connection(boost::asio::any_io_executor strand,
                                                  const WsOptions& options);

// "30 s", "1.5 s", "0.25 s": a time limit as error texts show it.
std::string seconds_text(std::chrono::milliseconds limit);

// "host:port", with brackets around an IPv6 host.
std::string host_port(const WsUrl& url);
// The Host header of the upgrade: the port only when it is not the scheme's own.
std::string host_header(const WsUrl& url);

}  // namespace velnor::net::detail
