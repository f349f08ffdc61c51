#include "pool/stream/ws_byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace velnor::node::pool::stream {

namespace asio = boost::asio;

namespace {

platform::IoError broken_pipe(const net::WsError& error) {
    return platform::io_error(platform::IoErrorKind::BrokenPipe, error.text);
}

class WsReader final : public net::ByteReader {
  public:
    explicit WsReader(net::WebSocket ws) : ws_(std::move(ws)) {}

    asio::awaitable<net::IoCount> read_some(std::span<char> into) override {
        if (into.empty())
            co_return std::size_t{0};
        for (;;) {
            // What is left of the last message goes first: nothing new is
            // taken from the websocket until it is all handed out.
            if (pos_ < pending_.size()) {
                const std::size_t n = std::min(into.size(), pending_.size() - pos_);
                std::memcpy(into.data(), pending_.data() + pos_, n);
                pos_ += n;
                co_return n;
            }
            auto frame = co_await ws_.receive();
            if (!frame) {
                if (frame.error().kind == net::WsErrorKind::closed)
                    co_return std::size_t{0};
                co_return Err(broken_pipe(frame.error()));
            }
            switch (frame->kind) {
                case net::WsFrameKind::binary:
                    // An empty message leads straight to the next one: a read
                    // of 0 bytes would be taken for the end of the stream.
                    pending_ = std::move(frame->data);
                    pos_ = 0;
                    break;
                case net::WsFrameKind::close:
                    co_return std::size_t{0};
                case net::WsFrameKind::text:
                case net::WsFrameKind::ping:
                case net::WsFrameKind::pong:
                    break;
            }
        }
    }

  private:
    net::WebSocket ws_;
    std::string pending_;  // the payload of the last Binary message
    std::size_t pos_ = 0;  // the first byte of `pending_` not handed out yet
};

class WsWriter final : public net::ByteWriter {
  public:
    explicit WsWriter(net::WebSocket ws) : ws_(std::move(ws)) {}

    // Nothing given sends an empty message all the same (net::write_all never
    // asks for that).
    asio::awaitable<net::IoCount> write_some(std::span<const char> bytes) override {
        const std::size_t n = std::min(bytes.size(), kWsMaxWriteBytes);
        // The caller's bytes stay put until the send completes: no copy.
        auto sent = co_await ws_.send_binary_view(bytes.first(n));
        if (!sent)
            co_return Err(broken_pipe(sent.error()));
        co_return n;
    }

    // A send completes only once its message has been written to the
    // connection, so everything taken has gone by now.
    asio::awaitable<net::IoStatus> flush() override { co_return Ok{}; }

    // The other direction goes on until the peer's own Close: what it still
    // sends reaches the read half. The half close reports nothing.
    asio::awaitable<net::IoStatus> shutdown() override {
        co_await ws_.half_close();
        co_return Ok{};
    }

  private:
    net::WebSocket ws_;
};

}  // namespace

net::ByteStreamHalves ws_byte_stream(net::WebSocket ws) {
    auto reader = std::make_unique<WsReader>(ws);
    return net::ByteStreamHalves{std::move(reader), std::make_unique<WsWriter>(std::move(ws))};
}

}  // namespace velnor::node::pool::stream
