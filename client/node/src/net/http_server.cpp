#include "net/http_server.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/text.hpp"
#include "net/http_text.hpp"

namespace velnor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using platform::IoError;
using platform::IoErrorKind;

namespace {

using Parser = http::request_parser<http::string_body>;
using IoStatus = Status<IoError>;

// The most a request's line and headers may take.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;
// After an answer given without reading the request's whole body, the
// rest of it is read and dropped for at most this long before the
// connection closes: closing with unread bytes would reset the connection,
// and a client still sending could lose the answer.
constexpr std::chrono::seconds kLingerLimit{2};
constexpr std::string_view kHeadTooSlow = "request head not received in time";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

using Clock = std::chrono::steady_clock;

// How a wait for the peer's next bytes ended.
enum class WaitEnd { data, timed_out, stopped };

struct Filled {
    WaitEnd end = WaitEnd::data;
    net::IoCount count = std::size_t{0};  // with WaitEnd::data
};

class Connection {
  public:
    Connection(net::ByteStreamHalves link, const asio::any_io_executor& executor,
               ReadDeadlines deadlines)
        : link_(std::move(link)), timer_(executor), deadlines_(deadlines) {}

    const ReadDeadlines& deadlines() const { return deadlines_; }

    net::ByteReader& reader() { return *link_.reader; }
    net::ByteWriter& writer() { return *link_.writer; }
    beast::flat_buffer& buffer() { return buffer_; }

    // Reads more into the buffer; 0 once the peer has ended its side.
    asio::awaitable<net::IoCount> fill() {
        const auto space = buffer_.prepare(kReadPiece);
        const net::IoCount n = co_await link_.reader->read_some(
            std::span<char>(static_cast<char*>(space.data()), space.size()));
        if (n)
            buffer_.commit(*n);
        co_return n;
    }

    // The same, unless `deadline` passes first or, when given, `stop` is
    // cancelled first; the read is then cancelled and the connection is not
    // to be read again.
    asio::awaitable<Filled> fill_before(Clock::time_point deadline,
                                        const runtime::CancellationToken* stop) {
        using namespace asio::experimental::awaitable_operators;
        if (stop && stop->is_cancelled())
            co_return Filled{WaitEnd::stopped};
        timer_.expires_at(deadline);
        if (stop) {
            auto first =
                co_await (fill() || timer_.async_wait(asio::use_awaitable) || stop->wait());
            if (first.index() == 0)
                co_return Filled{WaitEnd::data, std::get<0>(std::move(first))};
            co_return Filled{first.index() == 1 ? WaitEnd::timed_out : WaitEnd::stopped};
        }
        auto first = co_await (fill() || timer_.async_wait(asio::use_awaitable));
        if (first.index() == 0)
            co_return Filled{WaitEnd::data, std::get<0>(std::move(first))};
        co_return Filled{WaitEnd::timed_out};
    }

    // Gives the parser what the buffer holds of a request's head, within
    // `limit` bytes for the whole head; `taken` counts what it took so far.
    beast::error_code feed_head(Parser& parser, std::size_t limit, std::size_t& taken) {
        beast::error_code ec;
        while (buffer_.size() > 0 && !parser.is_header_done()) {
            if (taken >= limit)
                return http::error::header_limit;
            parser.header_limit(static_cast<std::uint32_t>(limit - taken));
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            taken += used;
            // Waiting for more is pointless once the unfinished head holds
            // the limit: the parser, given a smaller limit than before, would
            // wait for ever instead of saying so.
            if (ec == http::error::need_more)
                return taken + buffer_.size() >= limit ? http::error::header_limit
                                                       : beast::error_code{};
            if (ec || used == 0)
                break;
        }
        return ec;
    }

    // Gives the parser what the buffer holds of a body.
    beast::error_code feed(Parser& parser) {
        beast::error_code ec;
        while (buffer_.size() > 0) {
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec || used == 0 || parser.is_done())
                break;
        }
        return ec;
    }

    asio::awaitable<IoStatus> send(std::string_view bytes) {
        if (auto sent = co_await net::write_all(*link_.writer, bytes); !sent)
            co_return sent;
        co_return co_await link_.writer->flush();
    }

  private:
    net::ByteStreamHalves link_;
    beast::flat_buffer buffer_;
    asio::steady_timer timer_;
    ReadDeadlines deadlines_;
};

class BodyReader final : public RequestBody {
  public:
    BodyReader(Connection& conn, Parser& parser, const ServerRequest& request)
        : conn_(conn), parser_(parser), request_(request) {}

    asio::awaitable<Result<std::string, BodyFailure>> read_whole(std::size_t limit) override {
        if (parser_.is_done())
            co_return std::move(parser_.get().body());
        if (const auto length = parser_.content_length(); length && *length > limit)
            co_return Err(BodyFailure::too_large);
        parser_.body_limit(limit);
        parser_.eager(true);
        if (!continue_sent_ && request_.header("expect") &&
            iequals(*request_.header("expect"), "100-continue") && parser_.get().version() >= 11) {
            continue_sent_ = true;
            if (!co_await conn_.send("HTTP/1.1 100 Continue\r\n\r\n"))
                co_return Err(BodyFailure::unreadable);
        }
        for (;;) {
            const beast::error_code ec = conn_.feed(parser_);
            if (ec == http::error::body_limit)
                co_return Err(BodyFailure::too_large);
            if (ec)
                co_return Err(BodyFailure::unreadable);
            if (parser_.is_done())
                co_return std::move(parser_.get().body());
            const Filled filled =
                co_await conn_.fill_before(Clock::now() + conn_.deadlines().body_gap, nullptr);
            if (filled.end != WaitEnd::data || !filled.count || *filled.count == 0)
                co_return Err(BodyFailure::unreadable);
        }
    }

  private:
    Connection& conn_;
    Parser& parser_;
    const ServerRequest& request_;
    bool continue_sent_ = false;
};

ServerRequest request_of(const Parser& parser) {
    const auto& message = parser.get();
    ServerRequest r;
    r.method = std::string(message.method_string());
    r.target = std::string(message.target());
    for (const auto& field : message)
        r.headers.push_back(
            net::HttpHeader{std::string(field.name_string()), std::string(field.value())});
    return r;
}

std::string status_line(unsigned status) {
    const std::string_view phrase = net::http_reason_phrase(status);
    return fmt::format("HTTP/1.1 {} {}\r\n", status, phrase.starts_with("<") ? "" : phrase);
}

// How the answer's body goes on the wire.
enum class Framing { none, length, chunked, until_close };

std::string answer_head(const ServerAnswer& answer, Framing framing, std::size_t length,
                        bool closing) {
    std::string head = status_line(answer.status);
    for (const net::HttpHeader& h : answer.headers)
        head += fmt::format("{}: {}\r\n", h.name, h.value);
    if (framing == Framing::length)
        head += fmt::format("content-length: {}\r\n", length);
    else if (framing == Framing::chunked)
        head += "transfer-encoding: chunked\r\n";
    if (closing)
        head += "connection: close\r\n";
    head += "\r\n";
    return head;
}

// The protocol's own refusals, before any handler sees the request.
std::string bare_answer(unsigned status) {
    return status_line(status) + "content-length: 0\r\nconnection: close\r\n\r\n";
}

asio::awaitable<IoStatus> send_stream(Connection& conn, ChunkStream& body, Framing framing) {
    for (;;) {
        ChunkItem item = co_await body.next();
        if (!item)
            co_return Err(std::move(item.error()));
        if (!item->has_value())
            break;
        const std::string& piece = **item;
        if (piece.empty())
            continue;  // an empty chunk would end the body
        if (framing == Framing::chunked) {
            std::string framed = fmt::format("{:x}\r\n", piece.size());
            framed.reserve(framed.size() + piece.size() + 2);
            framed += piece;
            framed += "\r\n";
            if (auto sent = co_await conn.send(framed); !sent)
                co_return sent;
        } else if (framing == Framing::until_close) {
            if (auto sent = co_await conn.send(piece); !sent)
                co_return sent;
        }
    }
    if (framing == Framing::chunked)
        co_return co_await conn.send("0\r\n\r\n");
    co_return Ok{};
}

// Writes the answer; a failure of the stream or of the body's stream ends
// the connection.
asio::awaitable<IoStatus> send_answer(Connection& conn, ServerAnswer answer, bool head_request,
                                      bool http10, bool closing) {
    const bool body_allowed = answer.status >= 200 && answer.status != 204 && answer.status != 304;
    if (auto* whole = std::get_if<std::string>(&answer.body)) {
        std::string bytes = answer_head(answer, body_allowed ? Framing::length : Framing::none,
                                        whole->size(), closing);
        if (body_allowed && !head_request)
            bytes += *whole;
        co_return co_await conn.send(bytes);
    }
    auto& stream = std::get<std::unique_ptr<ChunkStream>>(answer.body);
    Framing framing = Framing::none;
    if (body_allowed && !head_request)
        framing = http10 ? Framing::until_close : Framing::chunked;
    if (auto sent = co_await conn.send(answer_head(answer, framing, 0, closing)); !sent)
        co_return sent;
    if (framing == Framing::none) {
        stream.reset();
        co_return Ok{};
    }
    co_return co_await send_stream(conn, *stream, framing);
}

// Reads and drops what the peer still sends, until it ends its side or the
// linger limit passes.
asio::awaitable<void> linger(Connection& conn) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kLingerLimit);
    for (;;) {
        conn.buffer().clear();
        auto first = co_await (conn.fill() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1)
            co_return;
        const net::IoCount& n = std::get<0>(first);
        if (!n || *n == 0)
            co_return;
    }
}

IoError protocol_error(const beast::error_code& ec) {
    return platform::io_error(IoErrorKind::InvalidData, ec.message());
}

// One request and its answer. Ok(true): the connection goes on.
asio::awaitable<Result<bool, IoError>> serve_one(
    Connection& conn, HttpRequestHandler& handler,
    const std::optional<runtime::CancellationToken>& stop) {
    Parser parser;
    // No limit while the head is read: a body's length decides nothing
    // before the handler has looked at the request.
    parser.body_limit(boost::none);
    const ReadDeadlines& deadlines = conn.deadlines();
    bool started = conn.buffer().size() > 0;
    auto deadline = Clock::now() + (started ? deadlines.head : deadlines.idle);
    // The head's limit counts every byte of the head, however many reads
    // brought it: the parser alone only sees what one call gives it.
    std::size_t head_taken = 0;
    while (!parser.is_header_done()) {
        if (const beast::error_code ec = conn.feed_head(parser, kHeaderLimit, head_taken); ec) {
            const unsigned status = ec == http::error::header_limit ? 431 : 400;
            (void)co_await conn.send(bare_answer(status));
            co_return Err(protocol_error(ec));
        }
        if (parser.is_header_done())
            break;
        // Only a connection between requests ends at once on `stop`.
        const runtime::CancellationToken* stopping = started || !stop ? nullptr : &*stop;
        const Filled filled = co_await conn.fill_before(deadline, stopping);
        if (filled.end == WaitEnd::stopped)
            co_return false;
        if (filled.end == WaitEnd::timed_out) {
            if (!started)
                co_return false;  // idle too long between requests
            (void)co_await conn.send(bare_answer(408));
            co_return Err(platform::io_error(IoErrorKind::TimedOut, std::string(kHeadTooSlow)));
        }
        const net::IoCount& n = filled.count;
        if (!n)
            co_return Err(n.error());
        if (*n == 0) {
            if (!started)
                co_return false;  // the peer ended the connection between requests
            co_return Err(platform::io_error(IoErrorKind::UnexpectedEof,
                                             "connection closed before message completed"));
        }
        if (!started)
            deadline = Clock::now() + deadlines.head;
        started = true;
    }

    const ServerRequest request = request_of(parser);
    BodyReader body(conn, parser, request);
    ServerAnswer answer = co_await handler.answer(request, body);

    const auto& message = parser.get();
    // Bytes of an unread body would be taken for the next request.
    const bool body_left = !parser.is_done();
    const bool closing = body_left || !message.keep_alive() || (stop && stop->is_cancelled());
    const bool http10 = message.version() < 11;
    // Built apart from the co_await: g++ 12 destroys an argument of a
    // coroutine built in the statement that awaits it twice.
    auto sending =
        send_answer(conn, std::move(answer), request.method == "HEAD", http10, closing || http10);
    if (auto sent = co_await std::move(sending); !sent)
        co_return Err(std::move(sent.error()));
    if (body_left) {
        (void)co_await conn.writer().shutdown();
        co_await linger(conn);
    }
    co_return !(closing || http10);
}

}  // namespace

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
    for (const net::HttpHeader& h : headers) {
        if (iequals(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

namespace {

asio::awaitable<Status<IoError>> serve_connection(net::ByteStreamHalves link,
                                                  HttpRequestHandler& handler,
                                                  std::optional<runtime::CancellationToken> stop,
                                                  ReadDeadlines deadlines) {
    Connection conn(std::move(link), co_await asio::this_coro::executor, deadlines);
    IoStatus ended = Ok{};
    for (;;) {
        Result<bool, IoError> served = co_await serve_one(conn, handler, stop);
        if (!served) {
            ended = Err(std::move(served.error()));
            break;
        }
        if (!*served)
            break;
    }
    (void)co_await conn.writer().shutdown();
    co_return ended;
}

}  // namespace

asio::awaitable<Status<IoError>> serve_http(net::ByteStreamHalves link, HttpRequestHandler& handler,
                                            ReadDeadlines deadlines) {
    // Built apart from the co_await (see serve_one).
    auto serving = serve_connection(std::move(link), handler, std::nullopt, deadlines);
    co_return co_await std::move(serving);
}

asio::awaitable<Status<IoError>> serve_http(net::ByteStreamHalves link, HttpRequestHandler& handler,
                                            runtime::CancellationToken stop,
                                            ReadDeadlines deadlines) {
    auto serving = serve_connection(std::move(link), handler, std::move(stop), deadlines);
    co_return co_await std::move(serving);
}

}  // namespace velnor::net
