// Links as byte streams: a relayed link's websocket against the test
// websocket server, the copy pump over loopback TCP, over a hub link and
// against scripted halves that fail on purpose, and the link meter with
// times given by the test.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "co_require.hpp"
#include "loopback_test_support.hpp"
#include "net/byte_stream.hpp"
#include "net/websocket.hpp"
#include "pool/stream/link_stats.hpp"
#include "pool/stream/pump.hpp"
#include "pool/stream/ws_byte_stream.hpp"
#include "protocol/json_write.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "websocket_test_support.hpp"
#include "ws_test_server.hpp"

namespace velnor::node::pool::link {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using net::ws_test::run;
using net::ws_test::url_of;
using platform::IoErrorKind;
using velnor::testing::read_to_end;
using velnor::testing::tcp_pair;
using velnor::testing::TcpPair;
using velnor::testing::ws_server::Log;
using velnor::testing::ws_server::Server;
using velnor::testing::ws_server::Side;

// Folding kind and text into one string lets the case tables state an expected error as a single
// literal, such as "BrokenPipe: gone".
std::string describe(const platform::IoError& e) {
    return fmt::format("{}: {}", platform::io_error_kind_name(e.kind), platform::display(e));
}

// A pump's result as one text: the byte count, or "Kind: text".
std::string describe(const stream::PumpResult& r) {
    // A success is digits alone, so it cannot be confused with an error, which has a kind and a
    // colon in front.
    return r ? std::to_string(*r) : describe(r.error());
}

// The same size and seed give the same bytes on each run, because the standard fixes the output of
// mt19937_64. Blocks that were lost, swapped or repeated in transit show up as a mismatch, which a
// constant fill would hide.
std::string pattern(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 rng(seed);
    for (auto& c : bytes)
        c = static_cast<char>(rng());
    return bytes;
}

// ---- The websocket as a byte stream -----------------------------------------------

// What the test server sends, in order.
struct Send {
    // read_to_end: reads until the client ends the connection.
    enum Kind { binary, text, ping, close, drop, read_to_end } kind;
    // Payload of the binary, text and ping steps. The other kinds ignore it.
    std::string data;
};

// The steps are captured by value, so the script does not depend on the caller's vector. The
// running coroutine reads them through the lambda object, which must therefore outlive it.
velnor::testing::ws_server::Script sending(std::vector<Send> steps) {
    return [steps](Side& side) -> awaitable<void> {
        for (const Send& step : steps) {
            switch (step.kind) {
                case Send::binary:
                    co_await side.write_binary(step.data);
                    break;
                case Send::text:
                    co_await side.write_text(step.data);
                    break;
                case Send::ping:
                    co_await side.ping(step.data);
                    break;
                case Send::close:
                    // Close and drop both return at once, so steps listed after them are not
                    // played. They differ in what the client sees: a close frame with code 1000,
                    // or a connection cut without one.
                    co_await side.close(1000, "");
                    co_return;
                case Send::drop:
                    side.drop();
                    co_return;
                case Send::read_to_end:
                    // The messages are thrown away. Reading on keeps the server's side open, so
                    // that the client's own refusal is what ends the connection.
                    while (co_await side.read()) {
                    }
                    co_return;
            }
        }
    };
}

// For each case the server plays a script and the client reads with a buffer of fixed size,
// collecting the result of each call until the end.
TEST(LinkWsByteStream, ReadsTheBytesOfBinaryMessagesInOrder) {
    struct Case {
        const char* name;
        std::vector<Send> sent;  // then a Close
        std::size_t room;        // of each read
        // One entry for each read_some call, so the test pins where the reads split as well as the
        // bytes they carry.
        std::vector<std::string> reads;
    };
    const std::vector<Case> cases = {
        {"an empty message does not end the stream",
         {{Send::binary, "ab"}, {Send::binary, ""}, {Send::binary, "cd"}},
         16,
         {"ab", "cd"}},
        {"a small destination gets what fits, the rest before the next message",
         {{Send::binary, "abcdefghij"}, {Send::binary, "XY"}},
         4,
         {"abcd", "efgh", "ij", "XY"}},
        {"text and ping messages are dropped, the bytes around them keep their order",
         {{Send::binary, "ab"},
          {Send::text, "not link bytes"},
          {Send::ping, "p"},
          {Send::binary, "cd"}},
         16,
         {"ab", "cd"}},
        {"a Close at once is the end", {}, 16, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Send> sent = c.sent;
        // The added Close gives each case a clean end, which the read loop below meets as a count
        // of zero.
        sent.push_back({Send::close, ""});
        Server server(sending(sent));
        const std::string url = url_of(server);
        // The lambda captures by reference. That holds because run() returns only when the
        // coroutine has finished, while the lambda and the locals around it still exist.
        run([&]() -> awaitable<void> {
            auto ws = co_await net::ws_connect(url, runtime::CancellationToken{});
            CO_REQUIRE(ws, ws.error().text);
            net::ByteStreamHalves link = stream::ws_byte_stream(*ws);
            std::vector<std::string> reads;
            // With room for 4, the ten-byte message arrives as "abcd", "efgh" and "ij". The last
            // read stays short instead of being filled up from "XY".
            std::vector<char> buffer(c.room);
            for (;;) {
                auto n = co_await link.reader->read_some(buffer);
                CO_REQUIRE(n, describe(n.error()));
                // Zero means the end of the stream, so an empty message must not surface as a zero
                // count. Otherwise the first case would stop after "ab" and lose "cd".
                if (*n == 0)
                    break;
                // Just the first n bytes belong to this read; the buffer may still hold bytes of
                // an earlier one behind them.
                reads.emplace_back(buffer.data(), *n);
            }
            EXPECT_EQ(reads, c.reads);
            // The end stays the end.
            auto again = co_await link.reader->read_some(buffer);
            EXPECT_TRUE(again && *again == 0);
        }());
    }
}

// The client writes pieces of several sizes, and the server records what arrives as messages. Both
// the counts returned to the writer and the message boundaries on the wire are compared.
TEST(LinkWsByteStream, EachWriteIsOneBinaryMessageOfAtMost256KiB) {
    struct Received {
        // Guards the list between the server's script, which appends to it, and the checks after
        // the run.
        std::mutex mutex;
        std::vector<std::pair<bool, std::string>> messages;  // binary?, payload
    };
    // Shared ownership keeps the list alive for the server's script and for the checks, whichever
    // is done with it last.
    auto received = std::make_shared<Received>();
    Server server([received](Side& side) -> awaitable<void> {
        while (auto message = co_await side.read()) {
            // The lock is taken after the read has completed and dropped at the end of the loop
            // body, so it is not held while the coroutine is suspended.
            std::lock_guard lock(received->mutex);
            received->messages.emplace_back(side.binary, std::move(*message));
        }
    });
    const std::string url = url_of(server);
    const std::string big = pattern(300000, 1);
    const std::string bigger = pattern(600000, 2);
    run([&]() -> awaitable<void> {
        auto ws = co_await net::ws_connect(url, runtime::CancellationToken{});
        CO_REQUIRE(ws, ws.error().text);
        net::ByteStreamHalves link = stream::ws_byte_stream(*ws);
        struct Write {
            std::string bytes;
            std::size_t taken;
        };
        // Of 300000 bytes, one call takes 262144, which is 256 KiB, and leaves the other 37856
        // unsent for the caller. An empty write still sends an empty message.
        for (const Write& w : {Write{big, 262144}, Write{"", 0}, Write{"hello", 5}}) {
            auto n = co_await link.writer->write_some(w.bytes);
            CO_REQUIRE(n, describe(n.error()));
            EXPECT_EQ(*n, w.taken);
        }
        // write_all repeats the partial writes until nothing is left: 600000 bytes become messages
        // of 262144, 262144 and 75712 bytes.
        auto all = co_await net::write_all(*link.writer, bigger);
        EXPECT_TRUE(all) << describe(all.error());
        EXPECT_TRUE(co_await link.writer->flush());
        EXPECT_TRUE(co_await link.writer->shutdown());
        // A half close: the server's own Close ends the read half, and only
        // then has the server read everything.
        auto rest = co_await read_to_end(*link.reader);
        EXPECT_TRUE(rest && rest->empty());
    }());
    const std::vector<std::pair<bool, std::string>> expected = {
        {true, big.substr(0, 262144)},
        {true, ""},
        {true, "hello"},
        {true, bigger.substr(0, 262144)},
        {true, bigger.substr(262144, 262144)},
        {true, bigger.substr(524288)},
    };
    std::lock_guard lock(received->mutex);
    // A fatal check, because the loop below indexes the received list by the expected size.
    ASSERT_EQ(received->messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(received->messages[i].first, expected[i].first) << "message " << i;
        EXPECT_EQ(received->messages[i].second.size(), expected[i].second.size())
            << "message " << i;
        // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes of
        // random bytes. The size check before it already gives the more useful hint.
        EXPECT_TRUE(received->messages[i].second == expected[i].second) << "message " << i;
    }
    // The shutdown was a close handshake with the normal code. The server
    // notes how its connection ended just after it has answered the Close.
    for (int i = 0; i < 500 && server.log().with([](Log& l) { return l.ends.empty(); }); ++i) {
        // At most 500 rounds of 10 ms, so about five seconds. If the end is never noted, the
        // checks below fail instead of the test hanging.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.log().with([](Log& l) {
        EXPECT_EQ(l.controls, std::vector<std::string>{"close:1000"});
        EXPECT_EQ(l.ends, std::vector<std::string>{"closed"});
    });
}

// In each case "ab" is sent ahead of the failure, so the error comes in the middle of a working
// stream and not on connecting.
TEST(LinkWsByteStream, WebsocketErrorsAreBrokenPipesWithTheWebsocketsText) {
    struct Case {
        const char* name;
        std::vector<Send> sent;
        std::size_t max_message_bytes;
        std::string read_error;
    };
    // The limit is 4 * 1024 * 1024 = 4194304 bytes, the figure in the expected text. The 5 MiB
    // message exceeds it, while the cut connection never comes near it.
    const std::vector<Case> cases = {
        {"the connection is cut without a Close",
         {{Send::binary, "ab"}, {Send::drop, ""}},
         4 * 1024 * 1024,
         "BrokenPipe: the connection was cut without a close frame"},
        {"a message over the link's limit of 4 MiB",
         {{Send::binary, "ab"},
          {Send::binary, std::string(5 * 1024 * 1024, 'x')},
          {Send::read_to_end, ""}},
         4 * 1024 * 1024,
         "BrokenPipe: a message was larger than 4194304 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(sending(c.sent));
        const std::string url = url_of(server);
        run([&]() -> awaitable<void> {
            // The message limit belongs to the websocket and is set on connecting; the byte stream
            // built on top merely passes on the resulting error.
            const net::WsOptions options{.max_message_bytes = c.max_message_bytes};
            auto ws = co_await net::ws_connect(url, runtime::CancellationToken{}, options);
            CO_REQUIRE(ws, ws.error().text);
            net::ByteStreamHalves link = stream::ws_byte_stream(*ws);
            auto got = co_await read_to_end(*link.reader);
            CO_REQUIRE(!got, "the stream ended without an error");
            EXPECT_EQ(describe(got.error()), c.read_error);
            // Writing meets the same end.
            auto wrote = co_await link.writer->write_some(std::string_view("late"));
            CO_REQUIRE(!wrote, "a write after the error went through");
            // Just the kind is compared here, with the text printed on a mismatch. The exact
            // wording is pinned for the read half above.
            EXPECT_EQ(wrote.error().kind, IoErrorKind::BrokenPipe) << describe(wrote.error());
        }());
    }
}

// The server echoes each message, so the client's two halves are busy at the same time on one
// websocket.
TEST(LinkWsByteStream, OneTaskReadsWhileAnotherWrites) {
    Server server([](Side& side) -> awaitable<void> {
        while (auto message = co_await side.read()) {
            if (!co_await side.write_binary(std::move(*message)))
                break;
        }
    });
    const std::string url = url_of(server);
    // 4 MiB and 3 bytes make 16 full messages of 256 KiB and a last one of 3 bytes, so the short
    // tail is covered too.
    const std::string data = pattern(4 * 1024 * 1024 + 3, 3);
    run([&]() -> awaitable<void> {
        auto ws = co_await net::ws_connect(url, runtime::CancellationToken{});
        CO_REQUIRE(ws, ws.error().text);
        net::ByteStreamHalves link = stream::ws_byte_stream(*ws);
        // The reader starts first and waits for the echo while the writer
        // sends; a stream that kept its websocket to one call at a time
        // would hang here.
        auto reading = [&]() -> awaitable<std::string> {
            std::string got;
            // Smaller than a full message on purpose: 262144 bytes need at least three reads, so
            // leftovers are handed out while writes are still going on.
            std::vector<char> buffer(100000);
            // Stops by count, because the server sends no Close until the writer shuts down
            // further below. An error or an early end leaves the result short, and the size check
            // then reports it.
            while (got.size() < data.size()) {
                auto n = co_await link.reader->read_some(buffer);
                if (!n || *n == 0)
                    break;
                got.append(buffer.data(), *n);
            }
            co_return got;
        };
        // The && operator runs both coroutines together and waits for both. A failure returned as
        // a value does not cancel the other side; only an exception does.
        auto [echoed, written] = co_await (reading() && net::write_all(*link.writer, data));
        EXPECT_TRUE(written);
        EXPECT_EQ(echoed.size(), data.size());
        EXPECT_TRUE(echoed == data);
        EXPECT_TRUE(co_await link.writer->shutdown());
        // All of the echo has been read already, so after the shutdown the stream must hold
        // nothing but its end.
        auto end = co_await read_to_end(*link.reader);
        EXPECT_TRUE(end && end->empty());
    }());
}

// ---- The pump against scripted halves ------------------------------------------

// Hands out `chunks` (each cut to the room given), then the end or `error`.
class ScriptedReader final : public net::ByteReader {
  public:
    // The chunks are taken by value because reading uses them up: each read erases what it handed
    // out.
    ScriptedReader(std::vector<std::string> chunks, std::optional<platform::IoError> error)
        : chunks_(std::move(chunks)), error_(std::move(error)) {}

    // One call serves bytes from one chunk at most, so chunk borders stay visible to the pump. A
    // chunk of 300000 bytes read with room for 262144 gives 262144 and then 37856.
    awaitable<net::IoCount> read_some(std::span<char> into) override {
        rooms.push_back(into.size());
        // Checked on the first read alone, since a reused buffer rightly holds old bytes on later
        // ones.
        if (rooms.size() == 1)
            first_room_zeroed =
                std::all_of(into.begin(), into.end(), [](char c) { return c == 0; });
        // True at once for an empty list. From here on each further call gives the same answer,
        // the end or the error.
        if (next_ == chunks_.size()) {
            if (error_)
                co_return Err(*error_);
            co_return std::size_t{0};
        }
        std::string& chunk = chunks_[next_];
        const std::size_t n = std::min(into.size(), chunk.size());
        std::copy_n(chunk.data(), n, into.data());
        // The index moves on only when the chunk is used up. An empty chunk in a script would
        // return zero and look like the end, so the cases contain none.
        chunk.erase(0, n);
        if (chunk.empty())
            ++next_;
        co_return n;
    }

    std::vector<std::size_t> rooms;  // the room of each read
    bool first_room_zeroed = false;

  private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    std::optional<platform::IoError> error_;
};

// The defaults describe a writer without faults, so a row names just the one fault it is about.
struct WriterFaults {
    // Caps how much a single write accepts. With 0 a write succeeds but takes nothing, which
    // differs from fail_writes, where it returns an error.
    std::size_t max_take = std::numeric_limits<std::size_t>::max();
    bool fail_writes = false;
    bool fail_flush = false;
    bool fail_shutdown = false;
};

// Logs each call: "write N" (N taken), "flush", "shutdown", or "... failed".
class RecordingWriter final : public net::ByteWriter {
  public:
    explicit RecordingWriter(WriterFaults faults) : faults_(faults) {}

    awaitable<net::IoCount> write_some(std::span<const char> bytes) override {
        // A failing write is logged but adds nothing to the written bytes, and this check comes
        // before the cap on size.
        if (faults_.fail_writes) {
            calls.emplace_back("write failed");
            co_return Err(platform::io_error(IoErrorKind::BrokenPipe, "gone"));
        }
        const std::size_t n = std::min(bytes.size(), faults_.max_take);
        // Logs what was taken, not what was offered: five bytes against a cap of 2 read as "write
        // 2", "write 2", "write 1".
        calls.push_back(fmt::format("write {}", n));
        written.append(bytes.data(), n);
        co_return n;
    }
    awaitable<net::IoStatus> flush() override {
        if (faults_.fail_flush) {
            calls.emplace_back("flush failed");
            co_return Err(platform::io_error(IoErrorKind::BrokenPipe, "flush"));
        }
        calls.emplace_back("flush");
        co_return Ok{};
    }
    awaitable<net::IoStatus> shutdown() override {
        // The attempt is logged even when it fails, so a test can tell a failed shutdown from one
        // that was never called.
        if (faults_.fail_shutdown) {
            calls.emplace_back("shutdown failed");
            co_return Err(platform::io_error(IoErrorKind::BrokenPipe, "shutdown"));
        }
        calls.emplace_back("shutdown");
        co_return Ok{};
    }

    // All three operations share one log, which is how the tests see their order relative to each
    // other.
    std::vector<std::string> calls;
    std::string written;

  private:
    WriterFaults faults_;
};

// Each row gives the reader's script, the writer's shape and faults, and then the exact calls and
// result expected. In the rows where the copy fails, the log still ends with a shutdown.
TEST(LinkPump, CopiesChunksFlushesAndEndsTheWriterAsItsShapeSays) {
    const auto reset = platform::io_error(IoErrorKind::ConnectionReset, "reset");
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<platform::IoError> read_error;  // after the chunks
        // The shape decides about flushing: a hub link is flushed after each chunk and once more
        // at the end, a stream writer not at all.
        stream::PumpWriter writer;
        WriterFaults faults;
        std::vector<std::string> calls;
        std::string result;
    };
    // In the hub link row for "abc" and "de", the first two flushes follow the two chunks, and the
    // third belongs to the end of the input, ahead of the shutdown. After a read error that last
    // flush is left out.
    const std::vector<Case> cases = {
        {"a stream writer: the chunks, then the shutdown",
         {"abc", "de"},
         std::nullopt,
         stream::PumpWriter::stream,
         {},
         {"write 3", "write 2", "shutdown"},
         "5"},
        {"a hub link: each chunk flushed, the end flushed before the Close",
         {"abc", "de"},
         std::nullopt,
         stream::PumpWriter::hub_link,
         {},
         {"write 3", "flush", "write 2", "flush", "flush", "shutdown"},
         "5"},
        {"nothing to copy still ends the writer's side",
         {},
         std::nullopt,
         stream::PumpWriter::hub_link,
         {},
         {"flush", "shutdown"},
         "0"},
        {"more than the buffer comes in reads of 256 KiB",
         {std::string(300000, 'x')},
         std::nullopt,
         stream::PumpWriter::stream,
         {},
         {"write 262144", "write 37856", "shutdown"},
         "300000"},
        {"a writer that takes a little at a time gets each chunk whole",
         {"abcde"},
         std::nullopt,
         stream::PumpWriter::stream,
         {.max_take = 2},
         {"write 2", "write 2", "write 1", "shutdown"},
         "5"},
        {"a read error: no flush of the end, the writer is still shut down",
         {"abc"},
         reset,
         stream::PumpWriter::hub_link,
         {},
         {"write 3", "flush", "shutdown"},
         "ConnectionReset: reset"},
        {"a write that takes nothing is write zero",
         {"abc"},
         std::nullopt,
         stream::PumpWriter::stream,
         {.max_take = 0},
         {"write 0", "shutdown"},
         "WriteZero: failed to write whole buffer"},
        {"a write error",
         {"abc"},
         std::nullopt,
         stream::PumpWriter::stream,
         {.fail_writes = true},
         {"write failed", "shutdown"},
         "BrokenPipe: gone"},
        {"a flush error ends the pump before the next read",
         {"abc", "de"},
         std::nullopt,
         stream::PumpWriter::hub_link,
         {.fail_flush = true},
         {"write 3", "flush failed", "shutdown"},
         "BrokenPipe: flush"},
        {"a failed shutdown is not reported",
         {"abc"},
         std::nullopt,
         stream::PumpWriter::stream,
         {.fail_shutdown = true},
         {"write 3", "shutdown failed"},
         "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The side matters to the meter alone, so calls and result must be the same for both
        // directions.
        for (const stream::PumpSide side : {stream::PumpSide::request, stream::PumpSide::reply}) {
            // Reader and writer are built anew for each side, because the reader consumes its
            // chunks and the writer keeps its log.
            ScriptedReader reader(c.chunks, c.read_error);
            RecordingWriter writer(c.faults);
            const stream::PumpResult result =
                run(stream::copy_pump(reader, writer, stream::new_link_stats(), side, c.writer));
            EXPECT_EQ(describe(result), c.result);
            EXPECT_EQ(writer.calls, c.calls);
            // Every read offers the whole buffer, zeroed when it is new.
            for (const std::size_t room : reader.rooms)
                EXPECT_EQ(room, stream::kPumpBufferBytes);
            EXPECT_TRUE(reader.first_room_zeroed);
        }
    }
}

// The pumps run one after another against one meter, so what each leaves behind is the starting
// point of the next.
TEST(LinkPump, RequestChunksStartWaitsAndReplyChunksEndThem) {
    auto meter = stream::new_link_stats();
    // Copies a script to its end in the given direction and returns the result as text. Reader and
    // writer are new on each call; the meter is the shared one.
    const auto pump = [&](std::vector<std::string> chunks, stream::PumpSide side) {
        ScriptedReader reader(std::move(chunks), std::nullopt);
        RecordingWriter writer({});
        return describe(run(stream::copy_pump(reader, writer, meter, side)));
    };
    // A reply without a request before it counts nothing.
    EXPECT_EQ(pump({"early"}, stream::PumpSide::reply), "5");
    EXPECT_EQ(meter->waits.load(), 0u);

    EXPECT_EQ(pump({"a", "b", "c"}, stream::PumpSide::request), "3");
    EXPECT_EQ(meter->waits.load(), 0u);
    // The wait is open but not yet counted: waits goes up when a wait ends, not when it starts.
    EXPECT_TRUE(meter->wait_start.has_value());

    EXPECT_EQ(pump({"reply"}, stream::PumpSide::reply), "5");
    // The reply closed the one open wait. Three request chunks before it still make a single wait,
    // and the cleared start lets the next request open a new one.
    EXPECT_EQ(meter->waits.load(), 1u);
    EXPECT_FALSE(meter->wait_start.has_value());

    // A pump without a meter copies all the same.
    ScriptedReader reader({"abc"}, std::nullopt);
    RecordingWriter writer({});
    // A null meter is a valid argument: the pump then measures nothing and copies as usual.
    EXPECT_EQ(describe(run(stream::copy_pump(reader, writer, nullptr, stream::PumpSide::request))),
              "3");
    EXPECT_EQ(writer.written, "abc");
}

// ---- The pump over loopback TCP and over a hub link ----------------------------------

TEST(LinkPump, CarriesEightMiBOverTcpAndEndsTheWritersSendingSide) {
    // 8 MiB is 32 times the pump's buffer of 256 KiB, so the copy needs many rounds of reading and
    // writing.
    const std::string data = pattern(8 * 1024 * 1024, 4);
    run([&]() -> awaitable<void> {
        TcpPair source = co_await tcp_pair();  // engine -> pump
        TcpPair sink = co_await tcp_pair();    // pump -> peer
        net::ByteStreamHalves engine = net::tcp_byte_stream(std::move(source.near));
        net::ByteStreamHalves from = net::tcp_byte_stream(std::move(source.far));
        net::ByteStreamHalves to = net::tcp_byte_stream(std::move(sink.near));
        net::ByteStreamHalves peer = net::tcp_byte_stream(std::move(sink.far));

        auto engine_sends = [&]() -> awaitable<net::IoStatus> {
            // The sending side is shut down below whether or not the write succeeded. Without that
            // end the pump would keep waiting for bytes, and the joint wait would not return.
            auto sent = co_await net::write_all(*engine.writer, data);
            (void)co_await engine.writer->shutdown();
            co_return sent;
        };
        auto meter = stream::new_link_stats();
        // Sender, pump and receiver have to run together. Done one after another, the sender could
        // fill the socket buffers with nobody draining them and block for good.
        auto [sent, copied, received] = co_await (
            engine_sends() &&
            stream::copy_pump(*from.reader, *to.writer, meter, stream::PumpSide::request) &&
            read_to_end(*peer.reader));
        EXPECT_TRUE(sent);
        EXPECT_EQ(describe(copied), std::to_string(data.size()));
        // The peer read the end: the pump shut its sending side down.
        CO_REQUIRE(received, describe(received.error()));
        EXPECT_EQ(received->size(), data.size());
        EXPECT_TRUE(*received == data);
        // No reply yet: the wait is still running.
        EXPECT_TRUE(meter->wait_start.has_value());
        EXPECT_EQ(meter->waits.load(), 0u);
    }());
}

// A link moves the engine's connection to its carrier's loop: the same
// connection (what was sent before the move is still there), its events
// now served by that loop; a socket already there stays as it is.
TEST(LinkPump, AConnectionMovedToAnotherLoopKeepsItsBytesAndServesThere) {
    run([&]() -> awaitable<void> {
        const auto here = co_await asio::this_coro::executor;
        // The address of the execution context identifies the loop, and it is compared with that
        // of each strand picked below.
        asio::execution_context* own = &asio::query(here, asio::execution::context);
        asio::any_io_executor other = runtime::spread_strand(here);
        // Strands are drawn until one belongs to a different context. This needs a runtime with at
        // least two loops, since with a single one the search would not end.
        while (&asio::query(other, asio::execution::context) == own)
            other = runtime::spread_strand(here);

        TcpPair pair = co_await tcp_pair();
        net::ByteStreamHalves far = net::tcp_byte_stream(std::move(pair.far));
        // Written before the move, so these bytes already belong to the connection when it changes
        // loops, and a new connection would not have them.
        CO_REQUIRE(co_await net::write_all(*far.writer, std::string("before")), "write");
        // The descriptor number is noted to show later that the same socket was handed over, not a
        // duplicate of it.
        const int fd = pair.near.native_handle();
        auto moved = net::move_to_loop(std::move(pair.near), other);
        CO_REQUIRE(moved, describe(moved.error()));
        EXPECT_EQ(moved->native_handle(), fd);
        // The contexts are compared because they say which loop serves the socket's events.
        EXPECT_EQ(&asio::query(moved->get_executor(), asio::execution::context),
                  &asio::query(other, asio::execution::context));
        // A second move to the loop the socket is already on must succeed and keep the descriptor.
        auto again = net::move_to_loop(std::move(*moved), other);
        CO_REQUIRE(again, describe(again.error()));
        EXPECT_EQ(again->native_handle(), fd);

        // Read and answered by a task on the other loop.
        auto echo = [](tcp::socket socket) -> awaitable<std::string> {
            // The socket came in as a parameter and so lives in the coroutine's own frame. The
            // lambda captures nothing that the other loop could find gone.
            net::ByteStreamHalves near = net::tcp_byte_stream(std::move(socket));
            // Twelve bytes are "before" and "after!" together, six each, so the read completes
            // only if the part sent ahead of the move survived.
            std::string got(12, '\0');
            if (!co_await net::read_exact(*near.reader, got))
                co_return "read failed";
            // The shutdown gives the far end its end of stream; read_to_end below would otherwise
            // keep waiting.
            if (!co_await net::write_all(*near.writer, got) || !co_await near.writer->shutdown())
                co_return "write failed";
            co_return got;
        };
        // With use_awaitable the task starts when it is awaited, which happens after the next
        // write. Until then "after!" waits in the socket's buffer.
        auto echoing = asio::co_spawn(other, echo(std::move(*again)), asio::use_awaitable);
        CO_REQUIRE(co_await net::write_all(*far.writer, std::string("after!")), "write");
        EXPECT_EQ(co_await std::move(echoing), "beforeafter!");
        auto back = co_await read_to_end(*far.reader);
        CO_REQUIRE(back, describe(back.error()));
        EXPECT_EQ(*back, "beforeafter!");
    }());
}

// Two TCP pairs form a chain of engine, local, link and peer, with one pump between local and link
// for each direction. The request direction closes long before the reply has passed.
TEST(LinkPump, TheRequestPumpEndsFirstWhileTheReplyPumpGoesOn) {
    run([&]() -> awaitable<void> {
        TcpPair engine_side = co_await tcp_pair();
        TcpPair link_side = co_await tcp_pair();
        net::ByteStreamHalves engine = net::tcp_byte_stream(std::move(engine_side.near));
        net::ByteStreamHalves local = net::tcp_byte_stream(std::move(engine_side.far));
        net::ByteStreamHalves link = net::tcp_byte_stream(std::move(link_side.near));
        net::ByteStreamHalves peer = net::tcp_byte_stream(std::move(link_side.far));

        // The engine sends its request and closes its side at once; the
        // peer answers only after it has read the request's end.
        auto engine_talks = [&]() -> awaitable<std::string> {
            (void)co_await net::write_all(*engine.writer, std::string_view("request"));
            (void)co_await engine.writer->shutdown();
            // Ends when the reply pump shuts down the local writer, so an end that was not passed
            // on would leave this read waiting.
            auto reply = co_await read_to_end(*engine.reader);
            co_return reply ? *reply : describe(reply.error());
        };
        auto peer_answers = [&]() -> awaitable<std::string> {
            // The peer holds its reply until the request's end has reached it, which takes the
            // request pump's shutdown of the link. The reply can then only pass if that shutdown
            // closed one direction and not the whole connection.
            auto request = co_await read_to_end(*peer.reader);
            (void)co_await net::write_all(*peer.writer, std::string_view("a longer reply"));
            (void)co_await peer.writer->shutdown();
            co_return request ? *request : describe(request.error());
        };
        auto meter = stream::new_link_stats();
        auto [heard, request, up, down] = co_await (
            engine_talks() && peer_answers() &&
            stream::copy_pump(*local.reader, *link.writer, meter, stream::PumpSide::request) &&
            stream::copy_pump(*link.reader, *local.writer, meter, stream::PumpSide::reply));
        EXPECT_EQ(request, "request");
        EXPECT_EQ(heard, "a longer reply");
        // "request" has 7 bytes and "a longer reply" has 14, so the counts also show that neither
        // direction leaked into the other.
        EXPECT_EQ(describe(up), "7");
        EXPECT_EQ(describe(down), "14");
        // Exactly one, however TCP splits the data: the reply starts after the whole request has
        // passed, so request and reply chunks do not alternate.
        EXPECT_EQ(meter->waits.load(), 1u);
    }());
}

// The server echoes each message, so the engine's bytes travel out through the request pump and
// come back through the reply pump over one websocket.
TEST(LinkPump, CarriesAnEngineConnectionOverAHubLinkBothWays) {
    Server server([](Side& side) -> awaitable<void> {
        while (auto message = co_await side.read()) {
            if (!co_await side.write_binary(std::move(*message)))
                break;
        }
    });
    const std::string url = url_of(server);
    const std::string data = pattern(1024 * 1024 + 5, 5);
    run([&]() -> awaitable<void> {
        auto ws = co_await net::ws_connect(url, runtime::CancellationToken{});
        CO_REQUIRE(ws, ws.error().text);
        TcpPair engine_side = co_await tcp_pair();
        net::ByteStreamHalves engine = net::tcp_byte_stream(std::move(engine_side.near));
        net::ByteStreamHalves local = net::tcp_byte_stream(std::move(engine_side.far));
        net::ByteStreamHalves link = stream::ws_byte_stream(*ws);

        // The engine gets all of its echo back before it ends its side.
        auto engine_talks = [&]() -> awaitable<std::string> {
            auto echo = [&]() -> awaitable<std::string> {
                // The size is fixed in advance because the connection stays open after the echo,
                // and reading to the end would not finish here.
                std::string got(data.size(), '\0');
                auto read = co_await net::read_exact(*engine.reader, got);
                co_return read ? got : describe(read.error());
            };
            // Sending and receiving overlap on purpose. If the engine wrote everything first, the
            // echo could fill the buffers along the way and stall the pumps and the server.
            auto [sent, echoed] = co_await (net::write_all(*engine.writer, data) && echo());
            EXPECT_TRUE(sent);
            (void)co_await engine.writer->shutdown();
            // The end travels the whole loop: the request pump sees the engine's shutdown and
            // closes the websocket, the server's Close ends the reply pump, and that one shuts
            // down the local writer.
            auto rest = co_await read_to_end(*engine.reader);
            EXPECT_TRUE(rest && rest->empty());
            co_return echoed;
        };
        auto meter = stream::new_link_stats();
        auto [echoed, up, down] = co_await (
            engine_talks() &&
            stream::copy_pump(*local.reader, *link.writer, meter, stream::PumpSide::request,
                              stream::PumpWriter::hub_link) &&
            stream::copy_pump(*link.reader, *local.writer, meter, stream::PumpSide::reply));
        EXPECT_EQ(echoed.size(), data.size());
        EXPECT_TRUE(echoed == data);
        EXPECT_EQ(describe(up), std::to_string(data.size()));
        EXPECT_EQ(describe(down), std::to_string(data.size()));
        // A lower bound only, because echo chunks come back while request chunks still go out. How
        // many waits that makes depends on timing.
        EXPECT_GE(meter->waits.load(), 1u);
    }());
    // A single Close with the normal code: the request pump's shutdown ends the link, and the
    // reply pump adds none of its own.
    server.log().with(
        [](Log& l) { EXPECT_EQ(l.controls, std::vector<std::string>{"close:1000"}); });
}

// ---- The meter -------------------------------------------------------------------

TEST(LinkStats, ANewMeterReadsNoneAndZeros) {
    // A meter nobody has touched must already give a complete entry, with the path reading "none"
    // and all numbers zero.
    auto meter = stream::new_link_stats();
    const stream::LinkStatsEntry entry = stream::link_stats_snapshot(*meter, "aa");
    EXPECT_EQ(entry, (stream::LinkStatsEntry{"aa", "none", "", 0, 0, 0}));
    // Without waits there is nothing to divide by, so the average is defined as 0.
    EXPECT_EQ(stream::ms_per_wait(entry), 0.0);
    // In the hub's message the empty net is left out.
    json::Writer w;
    protocol::to_json(w, stream::link_report(entry));
    EXPECT_EQ(w.text(), R"({"node_id":"aa","path":"none","rtt_ms":0,"waits":0,"wait_ms":0})");
}

TEST(LinkStats, WaitsRunFromTheFirstRequestChunkToTheNextReplyChunk) {
    enum Op { starts, ends };
    struct Case {
        const char* name;
        std::vector<std::pair<Op, int>> steps;  // at microseconds after t0
        std::uint64_t waits;
        // The meter sums microseconds, and the snapshot turns the sum into whole milliseconds,
        // rounding down: 100 becomes 0 and 5000 becomes 5.
        std::uint64_t wait_us;
        std::uint64_t wait_ms;
    };
    // In the case with two waits, 600 + 600 = 1200 us gives 1 ms. Rounding each wait down first
    // would give 0 and lose short waits altogether.
    const std::vector<Case> cases = {
        {"three request chunks, one reply: one wait from the first",
         {{starts, 0}, {starts, 1000}, {starts, 2000}, {ends, 5000}},
         1,
         5000,
         5},
        {"a reply without a request counts nothing", {{ends, 1000}}, 0, 0, 0},
        {"a second reply after the wait ended counts nothing",
         {{starts, 0}, {ends, 100}, {ends, 900}},
         1,
         100,
         0},
        {"two waits of 600 us: the division applies to the sum",
         {{starts, 0}, {ends, 600}, {starts, 1000}, {ends, 1600}},
         2,
         1200,
         1},
        {"a clock reading earlier than the start counts as no time",
         {{starts, 500}, {ends, 100}},
         1,
         0,
         0},
    };
    // All times are offsets from this one reading and are passed in, so the results are exact and
    // the test need not sleep.
    const auto t0 = stream::LinkClock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto meter = stream::new_link_stats();
        for (const auto& [op, us] : c.steps) {
            const auto at = t0 + std::chrono::microseconds(us);
            // The last case ends 400 us before its start. The wait still counts, but with a length
            // of 0, where an unsigned difference would wrap around to a huge value.
            if (op == starts)
                stream::link_wait_started(*meter, at);
            else
                stream::link_wait_ended(*meter, at);
        }
        EXPECT_EQ(meter->waits.load(), c.waits);
        EXPECT_EQ(meter->wait_us.load(), c.wait_us);
        EXPECT_EQ(stream::link_stats_snapshot(*meter, "aa").wait_ms, c.wait_ms);
    }
}

TEST(LinkStats, TheListSnapshotsEachLinkInOrder) {
    EXPECT_TRUE(stream::link_stats_list({}).empty());

    // The ids are deliberately out of alphabetical order, so a list that sorted its entries would
    // fail the comparison.
    stream::LinkList links = {{"cc", stream::new_link_stats()},
                              {"aa", stream::new_link_stats()},
                              {"bb", stream::new_link_stats()}};
    stream::set_link_path(*links[0].second, "hub");
    stream::set_link_path(*links[1].second, "direct");
    stream::set_link_net(*links[1].second, "lan");
    links[1].second->rtt_ms = 12;
    const auto t0 = stream::LinkClock::now();
    // Two waits of 2500 and 1000 us add up to 3500 us, which the entry shows as 2 waits and 3 ms.
    stream::link_wait_started(*links[2].second, t0);
    stream::link_wait_ended(*links[2].second, t0 + 2500us);
    stream::link_wait_started(*links[2].second, t0 + 3000us);
    stream::link_wait_ended(*links[2].second, t0 + 4000us);

    const std::vector<stream::LinkStatsEntry> entries = stream::link_stats_list(links);
    // Each link was changed in a different way, so a value that ended up on its neighbour would be
    // noticed.
    EXPECT_EQ(entries, (std::vector<stream::LinkStatsEntry>{{"cc", "hub", "", 0, 0, 0},
                                                            {"aa", "direct", "lan", 12, 0, 0},
                                                            {"bb", "none", "", 0, 2, 3}}));
    json::Writer w;
    // This entry has a net, so the message contains the field, unlike that of the untouched meter
    // above.
    protocol::to_json(w, stream::link_report(entries[1]));
    EXPECT_EQ(w.text(),
              R"({"node_id":"aa","path":"direct","net":"lan","rtt_ms":12,"waits":0,"wait_ms":0})");
}

TEST(LinkStats, MsPerWaitIsTheAverageOrZero) {
    struct Case {
        std::uint64_t waits;
        std::uint64_t wait_ms;
        double expected;
    };
    // The pair of 0 waits and 7 ms must give 0 and not divide by zero. 1 ms over 2 waits gives
    // 0.5, which whole-number division would turn into 0, and 10 over 4 gives 2.5.
    for (const Case& c : {Case{0, 0, 0.0}, Case{0, 7, 0.0}, Case{2, 1, 0.5}, Case{4, 10, 2.5}}) {
        stream::LinkStatsEntry entry;
        entry.waits = c.waits;
        entry.wait_ms = c.wait_ms;
        EXPECT_DOUBLE_EQ(stream::ms_per_wait(entry), c.expected)
            << c.waits << " waits, " << c.wait_ms;
    }
}

}  // namespace
}  // namespace velnor::node::pool::link
