/*
 * Carries bytes over TCP sockets behind the reader and writer halves, with failures returned as
 * I/O errors. The two halves made from one socket share ownership of it, and a read count of 0
 * stands for the peer's end of stream. The whole-buffer helpers loop over either half's partial
 * operations. A connection can also be handed to another event loop, which has to happen before it
 * is split into halves, since that step takes the socket itself.
 */
#include "net/byte_stream.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/platform_net.hpp"

namespace velnor::net {

namespace asio = boost::asio;
using asio::ip::tcp;

platform::IoError io_error_from(const boost::system::error_code& ec) {
    // Values in these two categories are treated as errno numbers. Asio's end-of-file code has a
    // category of its own, so it falls through to the check below.
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return platform::io_error_from_errno(ec.value());
    if (ec == asio::error::eof)
        return platform::io_error(platform::IoErrorKind::UnexpectedEof, ec.message());
    return platform::io_error(platform::IoErrorKind::Other, ec.message());
}

asio::awaitable<IoStatus> write_all(ByteWriter& writer, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const IoCount n = co_await writer.write_some(bytes);
        if (!n)
            co_return Err(n.error());
        // Without this check a writer that takes nothing would keep the loop spinning forever.
        if (*n == 0)
            co_return Err(platform::io_error(platform::IoErrorKind::WriteZero,
                                             "failed to write whole buffer"));
        // Drops what was taken: of 10 bytes with 4 written, the next round offers the last 6.
        bytes = bytes.subspan(*n);
    }
    co_return Ok{};
}

asio::awaitable<IoStatus> read_exact(ByteReader& reader, std::span<char> into) {
    while (!into.empty()) {
        const IoCount n = co_await reader.read_some(into);
        if (!n)
            co_return Err(n.error());
        // Bytes read before the early end stay in the caller's buffer, but the error does not tell
        // how many.
        if (*n == 0)
            co_return Err(platform::io_error(platform::IoErrorKind::UnexpectedEof,
                                             "failed to fill whole buffer"));
        into = into.subspan(*n);
    }
    co_return Ok{};
}

namespace {

class TcpReader final : public ByteReader {
  public:
    explicit TcpReader(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}

    asio::awaitable<IoCount> read_some(std::span<char> into) override {
        // Here 0 means only that nothing was asked for, not that the peer has ended.
        if (into.empty())
            co_return std::size_t{0};
        boost::system::error_code ec;
        const std::size_t n = co_await socket_->async_read_some(
            asio::buffer(into.data(), into.size()), asio::redirect_error(asio::use_awaitable, ec));
        // Asio reports the peer's end as an error; it becomes the plain count 0 that read_exact
        // checks for.
        if (ec == asio::error::eof)
            co_return std::size_t{0};
        if (ec)
            co_return Err(io_error_from(ec));
        co_return n;
    }

  private:
    std::shared_ptr<tcp::socket> socket_;
};

class TcpWriter final : public ByteWriter {
  public:
    explicit TcpWriter(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}

    asio::awaitable<IoCount> write_some(std::span<const char> bytes) override {
        if (bytes.empty())
            co_return std::size_t{0};
        boost::system::error_code ec;
        const std::size_t n =
            co_await socket_->async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                               asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return Err(io_error_from(ec));
        co_return n;
    }

    // The socket sends what it was given at once.
    asio::awaitable<IoStatus> flush() override { co_return Ok{}; }

    asio::awaitable<IoStatus> shutdown() override {
        boost::system::error_code ec;
        // Only the sending direction ends, because the reader half may still be receiving on the
        // same socket.
        socket_->shutdown(tcp::socket::shutdown_send, ec);
        if (ec)
            co_return Err(io_error_from(ec));
        co_return Ok{};
    }

  private:
    std::shared_ptr<tcp::socket> socket_;
};

}  // namespace

ByteStreamHalves tcp_byte_stream(tcp::socket socket) {
    // Requests, answers and RPC messages are small and each waits for the
    // one before: Nagle's algorithm would hold a second small write until
    // the peer's delayed acknowledgement, some 40 ms later.
    boost::system::error_code ignored;
    // A failure here costs only speed, so the connection is used anyway.
    socket.set_option(tcp::no_delay(true), ignored);
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    return ByteStreamHalves{std::make_unique<TcpReader>(shared),
                            std::make_unique<TcpWriter>(shared)};
}

boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, platform::IoError>> connect_loopback(
    std::uint16_t port) {
    namespace asio = boost::asio;
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return Err(io_error_from(ec));
    co_return std::move(socket);
}

Result<boost::asio::ip::tcp::socket, platform::IoError> move_to_loop(
    boost::asio::ip::tcp::socket socket, const boost::asio::any_io_executor& executor) {
    namespace asio = boost::asio;
    asio::execution_context& to = asio::query(executor, asio::execution::context);
    // Contexts are compared by address, so a different executor on the same loop still counts as
    // already there, and the socket keeps its own.
    if (&asio::query(socket.get_executor(), asio::execution::context) == &to)
        return socket;
    boost::system::error_code ec;
    // Asked before the release, while the socket still has its descriptor; the protocol (IPv4 or
    // IPv6) is needed to assign it again.
    const asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
    if (ec)
        return Err(io_error_from(ec));
    // After this succeeds no object owns the descriptor until assign takes it over.
    const int fd = socket.release(ec);
    if (ec)
        return Err(io_error_from(ec));
    asio::ip::tcp::socket moved(executor);
    moved.assign(local.protocol(), fd, ec);
    if (ec) {
        // The failed assign left the descriptor unowned, so it must be closed by hand or it would
        // leak.
        platform::close_socket(fd);
        return Err(io_error_from(ec));
    }
    return moved;
}

}  // namespace velnor::net
