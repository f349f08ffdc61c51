// A hub-relayed link's websocket as a byte stream: the bytes of its Binary
// messages in order, whatever their sizes, and each write as one Binary
// message.
//
//   net::ByteStreamHalves link = ws_byte_stream(std::move(ws));
//   auto n = co_await link.reader->read_some(buf);   // 0: Close, or the stream ended
//   co_await net::write_all(*link.writer, bytes);         // Binary messages of at most 256 KiB
//   co_await link.writer->shutdown();                // a Close (1000) goes out
//
// Each half keeps its own handle of the websocket, and the websocket client
// serves one receive and one send at once, so the reader never waits for a
// write, nor a write for the reader. Text, Ping and Pong messages carry no
// link bytes and are dropped (the client answers pings itself).
//
// Errors: the end of the websocket, after a Close or when this side closed
// it, is the end of the stream; any other websocket error is
// IoErrorKind::BrokenPipe with the websocket error's text.
//
// Shutting the writer down is a half close: the Close goes out, and the
// messages that the peer sends before its own Close still reach the read
// half, which then ends.
#pragma once

#include <cstddef>

#include "net/byte_stream.hpp"
#include "net/websocket.hpp"

namespace velnor::node::pool::stream {

// The most one write sends, as one Binary message: a pump's whole buffer,
// and far below the 4 MiB that either side of a link accepts per message.
inline constexpr std::size_t kWsMaxWriteBytes = 262144;

net::ByteStreamHalves ws_byte_stream(net::WebSocket ws);

}  // namespace velnor::node::pool::stream
