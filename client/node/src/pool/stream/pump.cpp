#include "pool/stream/pump.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/debug_text.hpp"

namespace velnor::node::pool::stream {

namespace asio = boost::asio;

namespace {

// Chunks until the reader ends (success) or something fails.
asio::awaitable<net::IoStatus> copy_chunks(net::ByteReader& reader, net::ByteWriter& writer,
                                           LinkStats* meter, PumpSide side, PumpWriter writer_kind,
                                           std::span<char> buffer, std::uint64_t& total) {
    for (;;) {
        const net::IoCount n = co_await reader.read_some(buffer);
        if (!n)
            co_return Err(n.error());
        if (*n == 0)
            co_return Ok{};
        const net::IoStatus written = co_await net::write_all(writer, buffer.first(*n));
        if (!written)
            co_return written;
        if (writer_kind == PumpWriter::hub_link) {
            const net::IoStatus flushed = co_await writer.flush();
            if (!flushed)
                co_return flushed;
        }
        // Only once the chunk is written whole: the wait is the peer's.
        if (meter != nullptr) {
            if (side == PumpSide::request)
                link_wait_started(*meter);
            else
                link_wait_ended(*meter);
        }
        total += *n;
    }
}

}  // namespace

asio::awaitable<PumpResult> copy_pump(net::ByteReader& reader, net::ByteWriter& writer,
                                      std::shared_ptr<LinkStats> meter, PumpSide side,
                                      PumpWriter writer_kind) {
    std::vector<char> buffer(kPumpBufferBytes);  // zeroed, once for the pump's life
    std::uint64_t total = 0;
    net::IoStatus ended =
        co_await copy_chunks(reader, writer, meter.get(), side, writer_kind, buffer, total);
    if (ended && writer_kind == PumpWriter::hub_link)
        ended = co_await writer.flush();
    // The peer must see the end after an error as well; whether that worked
    // changes nothing for this side.
    (void)co_await writer.shutdown();
    if (!ended)
        co_return Err(std::move(ended).error());
    co_return total;
}

std::string count_text(const PumpResult& carried) {
    std::optional<std::uint64_t> count;
    if (carried)
        count = *carried;
    return protocol::debug::of(count);
}

}  // namespace velnor::node::pool::stream
