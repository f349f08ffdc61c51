// A link as a plain two-way byte stream, whatever carries it: a TCP
// connection, a relayed link's websocket (pool/stream/ws_byte_stream.hpp), a QUIC
// stream. Code that carries engine RPC traffic or forwarded HTTP requests
// works on these two halves and never on the carrier's own types.
//
// The halves of one stream may be used at the same time by two tasks, one
// reading and one writing; each half serves one caller at a time.
//
//   ByteStreamHalves link = tcp_byte_stream(std::move(socket));
//   std::array<char, 8192> buf;
//   auto n = co_await link.reader->read_some(buf);   // 0: the peer ended its side
//   co_await write_all(*link.writer, some_bytes);
//   co_await link.writer->shutdown();                 // ends our side
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace velnor::net {

using IoStatus = Status<platform::IoError>;
using IoCount = Result<std::size_t, platform::IoError>;

class ByteReader {
  public:
    virtual ~ByteReader() = default;
    // Waits for bytes and puts at least one into `into` (when it is not
    // empty); 0 once the peer has ended its side.
    virtual boost::asio::awaitable<IoCount> read_some(std::span<char> into) = 0;
};

class ByteWriter {
  public:
    virtual ~ByteWriter() = default;
    // Takes some of `bytes` and reports how many.
    virtual boost::asio::awaitable<IoCount> write_some(std::span<const char> bytes) = 0;
    // Waits until everything taken has gone to the carrier.
    virtual boost::asio::awaitable<IoStatus> flush() = 0;
    // Ends this side: the peer reads the end of the stream. Reading goes on.
    virtual boost::asio::awaitable<IoStatus> shutdown() = 0;
};

struct ByteStreamHalves {
    std::unique_ptr<ByteReader> reader;
    std::unique_ptr<ByteWriter> writer;
};

// Writes all of `bytes`; a write that takes nothing is the error "write zero"
// (IoErrorKind::WriteZero).
boost::asio::awaitable<IoStatus> write_all(ByteWriter& writer, std::span<const char> bytes);

// Fills `into` whole; the stream ending first is IoErrorKind::UnexpectedEof
// ("failed to fill whole buffer").
boost::asio::awaitable<IoStatus> read_exact(ByteReader& reader, std::span<char> into);

// The halves of a connected TCP socket. Shutting the writer down shuts down
// the socket's sending direction; the socket closes when both halves are gone.
ByteStreamHalves tcp_byte_stream(boost::asio::ip::tcp::socket socket);

// A TCP connection to 127.0.0.1:`port` on the calling task's executor (a
// local engine, the local API).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, platform::IoError>> connect_loopback(
    std::uint16_t port);

// The same connection with its events served by the event loop of
// `executor` (a link's carrier), so that copying between it and the link
// stays on one thread; the socket itself when it is there already. Call it
// with no operation pending on the socket. On failure the connection is
// closed.
Result<boost::asio::ip::tcp::socket, platform::IoError> move_to_loop(
    boost::asio::ip::tcp::socket socket, const boost::asio::any_io_executor& executor);

// An error of the system's sockets as an I/O error.
platform::IoError io_error_from(const boost::system::error_code& ec);

}  // namespace velnor::net
