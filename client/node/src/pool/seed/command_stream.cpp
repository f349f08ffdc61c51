#include "pool/seed/command_stream.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <optional>
#include <span>
#include <system_error>

#include "base/log.hpp"
#include "pool/seed/tensor_hash.hpp"

namespace velnor::node::pool::seed {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using net::IoStatus;
using platform::IoError;
using platform::IoErrorKind;

constexpr std::size_t kHeaderSize = 9;  // command, then the size as u64
constexpr std::size_t kCopyChunk = 8192;

std::uint64_t read_u64_le(std::span<const char, 8> bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    return v;
}

bool is_announcement(std::uint8_t command, std::uint64_t size) {
    return command == kSetTensorHash && size >= kMinAnnouncementSize &&
           size <= kMaxAnnouncementSize;
}

IoError link_ended_inside_command() {
    // The text net::read_exact gives the same situation.
    return platform::io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

// The state of one command stream; nothing of it is shared.
struct CommandStream {
    net::ByteReader& link;
    net::ByteWriter& engine;
    std::shared_ptr<const SeedContext> ctx;
    std::uint64_t hits = 0;
    std::uint64_t seeded = 0;
    // The cache file seeding created for the latest announcement, until the
    // engine has had its chance to load it.
    std::optional<fs::path> last_seeded;
    // The header of the command being carried, followed by an announcement's
    // payload or one chunk of another payload. A header goes to the engine in
    // one write with the first payload bytes: one write for a small command,
    // and a link cut before the payload leaves no lone header at the engine.
    std::array<char, kHeaderSize + std::max<std::size_t>(kMaxAnnouncementSize, kCopyChunk)> buf{};

    std::uint8_t command() const { return static_cast<std::uint8_t>(buf[0]); }
    std::uint64_t size() const { return read_u64_le(std::span<const char, 8>(buf.data() + 1, 8)); }
    std::span<char> payload_room(std::size_t n) { return std::span(buf).subspan(kHeaderSize, n); }

    void delete_last_seeded() {
        if (!last_seeded)
            return;
        std::error_code ignored;  // a file that stays does no harm
        fs::remove(*last_seeded, ignored);
        last_seeded.reset();
    }
};

awaitable<void> seed_announced_tensor(CommandStream& s, std::span<const char> payload) {
    const std::uint64_t hash = read_u64_le(payload.last<8>());
    const SeedOutcome outcome = co_await seed_tensor_to_cache(s.ctx, hash);
    if (!outcome) {
        // The engine does not find the tensor and asks the head for its bytes.
        LOG_WARN(kSeedLogTarget, "Seeding a tensor failed; it comes over the link",
                 log::kv("error", platform::display(outcome.error())));
        co_return;
    }
    if (!*outcome)
        co_return;
    s.hits += 1;
    s.seeded += seeded_tensor_len(*s.ctx, hash);
    s.last_seeded = **outcome;
}

// Reads the announcement whole (at most 4,096 bytes), seeds its tensor and
// then lets the command through.
awaitable<net::IoStatus> carry_announcement(CommandStream& s, std::size_t size) {
    const std::span<char> payload = s.payload_room(size);
    if (net::IoStatus read = co_await net::read_exact(s.link, payload); !read)
        co_return read;
    co_await seed_announced_tensor(s, payload);
    co_return co_await net::write_all(s.engine, std::span(s.buf).first(kHeaderSize + size));
}

// Streams the header and exactly `size` payload bytes as they arrive, never
// holding more than one chunk, whatever the size says.
awaitable<net::IoStatus> carry_command(CommandStream& s, std::uint64_t size) {
    std::size_t header = kHeaderSize;
    std::uint64_t left = size;
    do {
        std::size_t got = 0;
        if (left > 0) {
            const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk));
            const net::IoCount n = co_await s.link.read_some(s.payload_room(room));
            if (!n)
                co_return Err(n.error());
            if (*n == 0)
                co_return Err(link_ended_inside_command());
            got = *n;
            left -= got;
        }
        const auto out = std::span(s.buf).subspan(kHeaderSize - header, header + got);
        if (net::IoStatus written = co_await net::write_all(s.engine, out); !written)
            co_return written;
        header = 0;
    } while (left > 0);
    co_return Ok{};
}

// Carries commands until the link ends between two of them (Ok) or an error
// ends the stream.
awaitable<net::IoStatus> carry_commands(CommandStream& s) {
    for (;;) {
        const std::span<char> header = std::span(s.buf).first(kHeaderSize);
        if (net::IoStatus first = co_await net::read_exact(s.link, header.first(1)); !first) {
            if (first.error().kind == IoErrorKind::UnexpectedEof)
                co_return Ok{};  // the head closed between two commands
            co_return first;
        }
        if (net::IoStatus rest = co_await net::read_exact(s.link, header.subspan(1)); !rest)
            co_return rest;

        // The head sends nothing more before the engine has answered an
        // announcement, so by now the engine has loaded the seeded tensor.
        s.delete_last_seeded();

        // Not one conditional expression with two co_awaits: g++ 12 destroys
        // the result of such an expression twice.
        const std::uint64_t size = s.size();
        net::IoStatus carried = Ok{};
        if (is_announcement(s.command(), size))
            carried = co_await carry_announcement(s, static_cast<std::size_t>(size));
        else
            carried = co_await carry_command(s, size);
        if (!carried)
            co_return carried;
    }
}

// Without seeding there is no reason to read commands.
awaitable<net::IoStatus> copy_to_end(net::ByteReader& reader, net::ByteWriter& writer) {
    std::array<char, kCopyChunk> buf;
    for (;;) {
        const net::IoCount n = co_await reader.read_some(buf);
        if (!n)
            co_return Err(n.error());
        if (*n == 0)
            co_return Ok{};
        if (net::IoStatus written = co_await net::write_all(writer, std::span(buf).first(*n));
            !written)
            co_return written;
    }
}

awaitable<Result<SeedCounts, IoError>> run_command_stream(std::unique_ptr<net::ByteReader> link,
                                                          std::unique_ptr<net::ByteWriter> engine,
                                                          std::shared_ptr<const SeedContext> ctx) {
    if (!ctx) {
        net::IoStatus copied = co_await copy_to_end(*link, *engine);
        (void)co_await engine->shutdown();
        if (!copied)
            co_return Err(std::move(copied).error());
        co_return SeedCounts{0, 0};
    }

    auto s = std::make_unique<CommandStream>(*link, *engine, std::move(ctx));
    net::IoStatus carried = co_await carry_commands(*s);
    s->delete_last_seeded();
    // Whatever ended the stream, nothing more goes to the engine: a command
    // cut short is followed by the end of the stream, never by other bytes.
    (void)co_await engine->shutdown();
    LOG_DEBUG(kSeedLogTarget, "RPC command stream ended", log::kv("hits", s->hits),
              log::kv("seeded", s->seeded));
    if (!carried)
        co_return Err(std::move(carried).error());
    co_return SeedCounts{s->hits, s->seeded};
}

}  // namespace

awaitable<Result<SeedCounts, IoError>> rpc_command_stream_server(
    std::unique_ptr<net::ByteReader> link, std::unique_ptr<net::ByteWriter> engine,
    std::shared_ptr<const SeedContext> ctx) {
    assert(ctx);
    co_return co_await run_command_stream(std::move(link), std::move(engine), std::move(ctx));
}

awaitable<Result<std::uint64_t, IoError>> direct_rpc_command_stream_server(
    std::unique_ptr<net::ByteReader> link, std::unique_ptr<net::ByteWriter> engine,
    std::shared_ptr<const SeedContext> ctx) {
    Result<SeedCounts, IoError> counts =
        co_await run_command_stream(std::move(link), std::move(engine), std::move(ctx));
    if (!counts)
        co_return Err(std::move(counts).error());
    co_return counts->first;
}

}  // namespace velnor::node::pool::seed
