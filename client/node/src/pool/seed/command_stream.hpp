// The worker's side of an engine RPC link, from the head towards the local
// engine: every command is carried to the engine unchanged and in order, and
// a tensor announcement (SET_TENSOR_HASH) is held back until its tensor has
// been seeded into the engine's cache folder, so that the engine loads it from
// disk instead of asking the head for its bytes.
//
// The stream is read as commands: 1 byte command, 8 bytes size (little
// endian), `size` bytes payload. Only announcements are buffered (at most
// 4,096 bytes); every other payload streams through an 8 KiB buffer, whatever
// size the peer claims.
//
// When the link ends or fails, nothing more is written: the engine's side is
// shut down, so the engine sees the end of the stream right after the last
// byte that came over the link.
//
//   auto counts = co_await rpc_command_stream_server(std::move(link.reader),
//                                                    std::move(engine.writer), ctx);
//   // counts->first: tensors seeded, counts->second: their bytes
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "net/byte_stream.hpp"
#include "pool/seed/seeding.hpp"

namespace velnor::node::pool::seed {

// The command number of a tensor announcement.
inline constexpr std::uint8_t kSetTensorHash = 7;
// Announcement payload sizes; the hash is the payload's last 8 bytes.
inline constexpr std::uint64_t kMinAnnouncementSize = 16;
inline constexpr std::uint64_t kMaxAnnouncementSize = 4096;

// (hits, seeded): the announcements for which seeding created a cache file,
// and the sum of those tensors' lengths in bytes.
using SeedCounts = std::pair<std::uint64_t, std::uint64_t>;

// Carries the link to the engine, seeding every announced tensor with `ctx`
// (not null), until the link ends between two commands (the counts) or
// inside one, or a read or write fails (the error: unexpected end of file,
// the link's or the engine's error, "write zero"). Logs "RPC command stream
// ended" with `hits` and `seeded` either way.
boost::asio::awaitable<Result<SeedCounts, platform::IoError>> rpc_command_stream_server(
    std::unique_ptr<net::ByteReader> link, std::unique_ptr<net::ByteWriter> engine,
    std::shared_ptr<const SeedContext> ctx);

// The same for a direct link, which may come without a seeding context: then
// the link's bytes are copied to the engine unchanged, without reading
// commands or logging, and the count is 0. Returns the hits.
boost::asio::awaitable<Result<std::uint64_t, platform::IoError>> direct_rpc_command_stream_server(
    std::unique_ptr<net::ByteReader> link, std::unique_ptr<net::ByteWriter> engine,
    std::shared_ptr<const SeedContext> ctx);

}  // namespace velnor::node::pool::seed
