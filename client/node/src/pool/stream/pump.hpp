// One direction of one forwarded connection: copies from a reader to a
// writer through a buffer of 256 KiB until the reader ends, counts the
// bytes, drives the link's meter and ends the writer's side.
//
// A link task runs two at once per connection and waits for both:
//
//   auto [up, down] = co_await (
//       copy_pump(*engine.reader, *link.writer, meter, PumpSide::request, PumpWriter::hub_link) &&
//       copy_pump(*link.reader, *engine.writer, meter, PumpSide::reply));
//
// The four shapes a link task uses:
//   direct, request: engine TCP -> QUIC stream          meter optional
//   direct, reply:   QUIC stream -> engine TCP          meter optional
//   hub, request:    engine TCP -> WsByteStream writer  PumpWriter::hub_link
//   hub, reply:      WsByteStream reader -> engine TCP
// The writer's shutdown() ends its side as its carrier does it (the TCP
// socket's sending direction, the QUIC send stream, the websocket's Close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/byte_stream.hpp"
#include "pool/stream/link_stats.hpp"

namespace velnor::node::pool::stream {

inline constexpr std::size_t kPumpBufferBytes = 262144;

enum class PumpSide : std::uint8_t {
    request,  // towards the peer: each chunk starts a wait, unless one runs
    reply,    // from the peer: each chunk ends the running wait
};

enum class PumpWriter : std::uint8_t {
    stream,  // TCP, QUIC: shutdown() alone ends the side
    // A hub link's websocket: each chunk is flushed before the next read, and
    // the end is flushed (when the reader ended normally) before the Close.
    hub_link,
};

using PumpResult = Result<std::uint64_t, platform::IoError>;

// The byte count of one side of a carried connection as link events show
// it: "Some(<n>)" when the side ended normally, "None" when it failed.
std::string count_text(const PumpResult& carried);

// The bytes copied, or the first error of a read, a write or a flush. The
// writer is shut down after an error as well; that shutdown's own failure is
// not reported. `meter` may be null.
boost::asio::awaitable<PumpResult> copy_pump(net::ByteReader& reader, net::ByteWriter& writer,
                                             std::shared_ptr<LinkStats> meter, PumpSide side,
                                             PumpWriter writer_kind = PumpWriter::stream);

// Runs `carrying` (a link's pumps) on `strand`, the strand of the link's
// carrier (its websocket, its QUIC connection), and waits for it: a piece
// read on one side is then written to the other in the carrier's own turn,
// without waking another thread for each piece. As with the carrier's own
// operations, the caller's cancellation does not cross over: the pumps end
// with their streams.
template <typename T>
boost::asio::awaitable<T> on_carrier_strand(boost::asio::any_io_executor strand,
                                            boost::asio::awaitable<T> carrying) {
    return boost::asio::co_spawn(std::move(strand), std::move(carrying),
                                 boost::asio::bind_cancellation_slot(
                                     boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace velnor::node::pool::stream
