/*
 * Speaks HTTP/1.1 over a blocking socket and splits the answers by hand. Bytes from the socket
 * collect in one buffer, from which line() and read_exactly() take what they need; the head, chunk
 * and whole-answer readers are built on those two. Reads must therefore follow the order on the
 * wire: the head first, then chunks or body. Writes go out on the caller's thread or on background
 * threads that close() joins.
 */
#include "head_test_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace velnor::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Strips the optional blanks around a header value: " text/html " becomes "text/html", and a value
// of blanks alone becomes empty.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

// `name` must be in lower case, as read_head() stores names that way. The first of several equal
// headers wins.
std::optional<std::string> AnswerHead::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (n == name)
            return v;
    return std::nullopt;
}

// Target "/v1" with body "abc" gives "POST /v1 HTTP/1.1", the host, "content-length: 3", the extra
// lines, a blank line and "abc". Extra lines come without a line end, and one that names
// content-length would stand beside the computed one.
std::string post_request(std::string_view target, std::string_view body,
                         const std::vector<std::string>& header_lines) {
    std::string r = fmt::format("POST {} HTTP/1.1\r\nhost: head\r\ncontent-length: {}\r\n", target,
                                body.size());
    for (const std::string& line : header_lines)
        r += line + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

struct TestClient::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    // One read can bring the head and the first chunks together; what a reader does not take stays
    // here for the next.
    std::string buffered;  // read and not yet taken
    bool ended = false;
    std::vector<std::thread> writers;

    // Reads more; false once the connection has ended (or a read failed).
    bool fill() {
        // Once the end or an error was seen, later calls fail at once without touching the socket.
        if (ended)
            return false;
        char piece[16 * 1024];
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(piece), ec);
        if (ec || n == 0) {
            ended = true;
            return false;
        }
        buffered.append(piece, n);
        return true;
    }

    // Takes one line and drops its line end. With "a\r\nb" buffered it returns "a" and leaves "b".
    // A blank line gives an empty string, which callers tell from nullopt, the end of the
    // connection; an unfinished line stays in the buffer.
    std::optional<std::string> line() {
        for (;;) {
            const auto at = buffered.find("\r\n");
            if (at != std::string::npos) {
                std::string l = buffered.substr(0, at);
                buffered.erase(0, at + 2);
                return l;
            }
            if (!fill())
                return std::nullopt;
        }
    }
};

TestClient::TestClient(std::uint16_t port, std::optional<int> receive_buffer)
    : impl_(std::make_unique<Impl>()) {
    // Opened explicitly because the buffer size can be set only on an open socket and has to be in
    // place before connect(). These calls throw on failure, so a server must already be listening.
    impl_->socket.open(tcp::v4());
    if (receive_buffer)
        impl_->socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    impl_->socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    // Reads give up after a while rather than hang the test.
    timeval limit{10, 0};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

TestClient::~TestClient() {
    close();
}

// In the background the result is true at once and a write error is dropped; it shows only in what
// the answer looks like. Don't send again while such a write is going, or the bytes of the two may
// mix.
bool TestClient::send(std::string bytes, bool in_background) {
    if (in_background) {
        // The thread owns the bytes but borrows the socket, which is why close() joins it before
        // closing the socket.
        impl_->writers.emplace_back([socket = &impl_->socket, bytes = std::move(bytes)] {
            boost::system::error_code ec;
            asio::write(*socket, asio::buffer(bytes), ec);
        });
        return true;
    }
    boost::system::error_code ec;
    asio::write(impl_->socket, asio::buffer(bytes), ec);
    return !ec;
}

bool TestClient::post(std::string_view target, std::string_view body,
                      const std::vector<std::string>& header_lines, bool in_background) {
    return send(post_request(target, body, header_lines), in_background);
}

// Status 0 stands for no usable status line. If the connection ends among the headers, the status
// and the headers read so far are still returned.
AnswerHead TestClient::read_head() {
    AnswerHead head;
    auto status_line = impl_->line();
    if (!status_line)
        return head;
    // "HTTP/1.1 200 OK"
    const auto space = status_line->find(' ');
    if (space == std::string::npos)
        return head;
    // In "HTTP/1.1 200 OK" the first blank is at 8, so the three characters from 9 give 200.
    // std::stoul throws if no number stands there.
    head.status = static_cast<unsigned>(std::stoul(status_line->substr(space + 1, 3)));
    for (;;) {
        auto l = impl_->line();
        if (!l || l->empty())
            break;
        const auto colon = l->find(':');
        if (colon == std::string::npos)
            continue;
        // Splits at the first colon, so "host: a:80" gives the value "a:80".
        head.headers.emplace_back(lower(l->substr(0, colon)), trim(l->substr(colon + 1)));
    }
    return head;
}

std::string TestClient::read_exactly(std::size_t n) {
    // A read may bring more than `n` bytes; the surplus stays buffered.
    while (impl_->buffered.size() < n && impl_->fill()) {
    }
    const std::size_t take = std::min(n, impl_->buffered.size());
    std::string out = impl_->buffered.substr(0, take);
    impl_->buffered.erase(0, take);
    return out;
}

ChunkRead TestClient::read_chunk() {
    auto size_line = impl_->line();
    if (!size_line)
        return {ChunkRead::Kind::cut, {}};
    // The size is hexadecimal, so "1a" means 26 bytes. std::stoul stops at the first other
    // character, which skips a chunk extension after ";".
    const std::size_t size = std::stoul(*size_line, nullptr, 16);
    if (size == 0) {
        // Takes the blank line that closes the body; without it the answer counts as cut.
        auto trailer_end = impl_->line();
        return {trailer_end ? ChunkRead::Kind::end : ChunkRead::Kind::cut, {}};
    }
    std::string data = read_exactly(size);
    // The line end after the data is read only when the data is complete. A partial chunk keeps
    // its bytes, so a test can see what arrived before the cut.
    if (data.size() < size || read_exactly(2) != "\r\n")
        return {ChunkRead::Kind::cut, std::move(data)};
    return {ChunkRead::Kind::chunk, std::move(data)};
}

// Picks the framing from the head: a content-length first, then chunked, otherwise everything up
// to the end of the connection.
WholeAnswer TestClient::read_answer() {
    WholeAnswer answer;
    answer.head = read_head();
    if (answer.head.status == 0) {
        answer.cut = true;
        return answer;
    }
    if (auto length = answer.head.header("content-length")) {
        const std::size_t n = std::stoul(*length);
        answer.body = read_exactly(n);
        answer.cut = answer.body.size() < n;
        return answer;
    }
    if (answer.head.header("transfer-encoding") == "chunked") {
        for (;;) {
            ChunkRead c = read_chunk();
            // Appended before the kind is checked, so the bytes of a chunk broken off midway are
            // part of the body too.
            answer.body += c.data;
            if (c.kind == ChunkRead::Kind::end)
                return answer;
            if (c.kind == ChunkRead::Kind::cut) {
                answer.cut = true;
                return answer;
            }
        }
    }
    // With neither header the end of the connection is the end of the body, so `cut` stays false.
    while (impl_->fill()) {
    }
    answer.body = std::move(impl_->buffered);
    // A moved-from string has unspecified content, and at_end() relies on this one being empty.
    impl_->buffered.clear();
    return answer;
}

// Unread bytes mean the answer goes on, so the socket is asked only when the buffer is empty. That
// read can block, and data it brings stays available to the other readers.
bool TestClient::at_end() {
    return impl_->buffered.empty() && !impl_->fill();
}

// Can be called by the test and again by the destructor: the second time there are no writers left
// and socket errors are ignored.
void TestClient::close() {
    boost::system::error_code ignored;
    // Shutting down ends a background write still going; the socket is
    // closed once no writer uses it any more.
    impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
    for (std::thread& t : impl_->writers)
        t.join();
    impl_->writers.clear();
    impl_->socket.close(ignored);
}

}  // namespace velnor::testing
