// The TLS stream under a wss:// websocket, with its asynchronous reads and
// writes behind a type-erased interface. Over ssl::stream itself, every one
// of Beast's websocket operations would be compiled over again for TLS's own
// layer of templates, which made the file that held them the slowest of the
// build; over this stream they compile as over a plain socket, and TLS's
// templates are compiled once, in websocket_tls_stream.cpp. Each read and
// write reaches TLS with the same buffers (as a list) in the same order, so
// what goes over the wire does not change.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>

namespace velnor::net::detail {

// A completion handler behind a virtual call, so that TLS's operations are
// compiled for this one handler type. It keeps what Asio asks of the handler
// it holds: where it completes (its executor) and its cancellation slot.
// (Asio's any_completion_handler cannot serve: Beast's socket teardown posts
// to the handler's executor, which its executor type does not allow.)
template <class... Args>
class ErasedHandler {
  public:
    using executor_type = boost::asio::any_io_executor;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    template <class Handler>
    ErasedHandler(Handler handler, const executor_type& fallback)
        : executor_(boost::asio::get_associated_executor(handler, fallback)),
          slot_(boost::asio::get_associated_cancellation_slot(handler)),
          call_(std::make_unique<Call<Handler>>(std::move(handler))) {}

    executor_type get_executor() const noexcept { return executor_; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

    void operator()(Args... args) { call_->invoke(call_, std::move(args)...); }

  private:
    struct Base {
        virtual ~Base() = default;
        // Frees the handler's memory before calling it, as Asio does.
        virtual void invoke(std::unique_ptr<Base>& self, Args... args) = 0;
    };
    template <class Handler>
    struct Call final : Base {
        explicit Call(Handler h) : handler(std::move(h)) {}
        void invoke(std::unique_ptr<Base>& self, Args... args) override {
            Handler h(std::move(handler));
            self.reset();
            std::move(h)(std::move(args)...);
        }
        Handler handler;
    };

    executor_type executor_;
    cancellation_slot_type slot_;
    std::unique_ptr<Base> call_;
};

class TlsStream {
  public:
    using executor_type = boost::asio::any_io_executor;
    using Ssl = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    using IoHandler = ErasedHandler<boost::system::error_code, std::size_t>;
    using DoneHandler = ErasedHandler<boost::system::error_code>;

    // `next` makes the TCP socket: an executor, or an accepted socket.
    template <class Next>
    TlsStream(Next&& next, boost::asio::ssl::context& context)
        : ssl_(std::forward<Next>(next), context) {}

    executor_type get_executor() { return ssl_.get_executor(); }
    // The TCP socket: Beast's get_lowest_layer() reaches it through this.
    boost::asio::ip::tcp::socket& next_layer() { return ssl_.next_layer(); }
    Ssl& ssl() { return ssl_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::mutable_buffer> list) {
                read_some(std::move(list), IoHandler(std::move(handler), get_executor()));
            },
            token, list_of<boost::asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::const_buffer> list) {
                write_some(std::move(list), IoHandler(std::move(handler), get_executor()));
            },
            token, list_of<boost::asio::const_buffer>(buffers));
    }

    // The websocket's closing of the stream: TLS shutdown, then the socket's
    // (Beast's teardown for ssl::stream).
    void teardown(boost::beast::role_type role, boost::system::error_code& ec);
    void async_teardown(boost::beast::role_type role, DoneHandler handler);

  private:
    template <class Buffer, class Buffers>
    static std::vector<Buffer> list_of(const Buffers& buffers) {
        std::vector<Buffer> list;
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it)
            list.emplace_back(*it);
        return list;
    }

    void read_some(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler);
    void write_some(std::vector<boost::asio::const_buffer> buffers, IoHandler handler);

    Ssl ssl_;
};

// Found by Beast's websocket stream (argument-dependent lookup) when it closes.
inline void teardown(boost::beast::role_type role, TlsStream& stream,
                     boost::system::error_code& ec) {
    stream.teardown(role, ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
    stream.async_teardown(
        role, TlsStream::DoneHandler(std::forward<Handler>(handler), stream.get_executor()));
}

}  // namespace velnor::net::detail
