/*
 * Talks HTTP/1.1 to the node's local API over a bare loopback socket and runs the node itself as a
 * child process, so that tests see the exact bytes of an answer. A request is turned into bytes,
 * sent from a thread of its own while the caller's thread reads, and the received text is then
 * split into status, headers and body. The node fixture starts the program on a temporary folder
 * and a test hub and finds lines in its output. A test has to wait for the listening line first,
 * since that is where the port for its requests comes from.
 */
#include "local_api_test_client.hpp"
#include "base/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>

namespace velnor::testing {

namespace {

std::string lower(std::string_view s) {
    return velnor::text::to_lower_ascii(s);
}

// send may take just part of the bytes, hence the loop. Without MSG_NOSIGNAL, a server that closes
// early would raise SIGPIPE and end the whole test program.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;  // the server closed: what it answered is still read
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// parse_raw_answer stores names in lower case, so just the wanted name is converted here. If a
// header occurs twice, the first one is given.
std::optional<std::string> RawAnswer::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [n, v] : headers) {
        if (n == wanted)
            return v;
    }
    return std::nullopt;
}

std::string RawRequest::bytes() const {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [n, v] : headers)
        out += n + ": " + v + "\r\n";
    // exchange reads until the connection closes, so without this header a server that keeps
    // connections open would hold it until the time limit.
    out += "connection: close\r\n";
    if (chunked) {
        out += "transfer-encoding: chunked\r\n\r\n";
        constexpr std::size_t kPiece = 64 * 1024;
        char size[32];
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
            const std::size_t n = std::min(kPiece, body.size() - at);
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            out += size;
            out.append(body, at, n);
            out += "\r\n";
        }
        out += "0\r\n\r\n";
        return out;
    }
    // A POST states its length even when it is 0; other methods without a body send no length at
    // all.
    if (!body.empty() || method == "POST")
        out += "content-length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// Text without a full head, or that is not HTTP/1, comes back with raw alone filled in. complete
// is set once the end of the answer has been recognised, so a chunked answer that was cut short
// can be told from a whole one.
RawAnswer parse_raw_answer(std::string raw, bool head_request) {
    RawAnswer a;
    a.raw = std::move(raw);
    const std::size_t head_end = a.raw.find("\r\n\r\n");
    if (head_end == std::string::npos || !a.raw.starts_with("HTTP/1."))
        return a;
    // head, and rest further down, are views into a.raw, which must not change while they are in
    // use.
    const std::string_view head(a.raw.data(), head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code takes up characters 9 to 11, so the line needs at least 12.
    if (status_line.size() >= 12)
        a.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos)
            end = head.size();
        const std::string_view line = head.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            a.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
        }
        at = end + 2;
    }
    std::string_view rest(a.raw.data() + head_end + 4, a.raw.size() - head_end - 4);
    // An answer to HEAD ends with its headers, even if they announce a length or chunks, so no
    // body is looked for.
    if (head_request) {
        a.complete = true;
        return a;
    }
    const auto te = a.header("transfer-encoding");
    a.chunked = te && lower(*te) == "chunked";
    if (!a.chunked) {
        a.body = std::string(rest);
        a.complete = true;
        return a;
    }
    // For "5", "hello", "0" and an empty line, the first round needs 5 + 2 bytes, takes hello and
    // drops its line end; the zero size then ends the loop. If the text stops early, body keeps
    // the chunks that came whole.
    for (;;) {
        const std::size_t size_end = rest.find("\r\n");
        if (size_end == std::string_view::npos)
            return a;
        const std::size_t n = std::stoul(std::string(rest.substr(0, size_end)), nullptr, 16);
        rest.remove_prefix(size_end + 2);
        if (n == 0) {
            a.complete = rest.starts_with("\r\n");
            return a;
        }
        if (rest.size() < n + 2)
            return a;
        a.body.append(rest.substr(0, n));
        rest.remove_prefix(n + 2);
    }
}

namespace {

// Sends the request and reads the answer until the server closes the
// connection, `limit` passes, or what came satisfies `enough`; in that last
// case the connection is reset (no FIN: a client that gave up at once).
RawAnswer exchange(std::uint16_t port, const RawRequest& request, std::chrono::milliseconds limit,
                   const std::function<bool(const std::string&)>& enough) {
    // SOCK_CLOEXEC keeps the socket out of node processes started meanwhile, which would otherwise
    // hold the connection open after the close here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return {};
    }
    // Sending and reading run side by side: with a large request, a server that answers before it
    // has read everything could otherwise leave both ends waiting on full buffers. The thread owns
    // its copy of the bytes.
    std::thread sender([fd, bytes = request.bytes()] { send_all(fd, bytes); });
    std::string raw;
    bool reset = false;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        // Worked out anew in each round, so the limit covers the whole exchange and not each read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        raw.append(buf, static_cast<std::size_t>(n));
        // Looks at everything received so far, not just the new piece, because a match may be
        // split over two reads. An empty function means no early end.
        if (enough && enough(raw)) {
            reset = true;
            break;
        }
    }
    if (reset) {
        // The server answered, so it has read the whole request: the
        // sender is done, and the close below sends a reset alone.
        sender.join();
        // Linger switched on with a time of zero makes close drop the connection with a reset.
        const linger at_once{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
        ::close(fd);
        return parse_raw_answer(std::move(raw), request.method == "HEAD");
    }
    ::shutdown(fd, SHUT_RDWR);  // ends a send still blocked on a server that stopped reading
    // Joined before the close, so that the thread cannot send on a descriptor number that has
    // meanwhile been given to another socket.
    sender.join();
    ::close(fd);
    return parse_raw_answer(std::move(raw), request.method == "HEAD");
}

// Counts matches that do not overlap. what must not be empty, since the search moves on by its
// length.
std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

}  // namespace

RawAnswer raw_exchange(std::uint16_t port, const RawRequest& request,
                       std::chrono::milliseconds limit) {
    return exchange(port, request, limit, {});
}

RawAnswer raw_exchange_reset_after_events(std::uint16_t port, const RawRequest& request,
                                          std::size_t events, std::chrono::milliseconds limit) {
    // Counts in the raw text, before chunks are decoded. One read may bring several events, so the
    // answer can hold more than were asked for.
    return exchange(port, request, limit,
                    [events](const std::string& raw) { return count_of(raw, "data: ") >= events; });
}

LocalApiNode::LocalApiNode(const LocalApiNodeOptions& options) {
    ChildOptions o;
    o.cwd = dir.path;
    o.env = {{"HOME", (dir.path / "home").string()},
             {"VELNOR_CONFIG", std::nullopt},
             {"VELNOR_HUB", hub.hub_url()},
             {"VELNOR_STATE_DIR", std::nullopt},
             {"VELNOR_LOG", std::nullopt},
             {"VELNOR_CATALOG", std::nullopt},
             {"VELNOR_POOL_PONG_SECS", std::nullopt},
             {"VELNOR_RESTARTED", std::nullopt},
             {"VELNOR_WALLET", std::nullopt},
             {"NO_COLOR", "1"}};
    // Applied after the defaults, so a test can replace any of them, such as the hub's address.
    for (const auto& [name, value] : options.env)
        o.env[name] = value;
    // Longer than a test with thirty commands takes on a loaded machine,
    // shorter than the test's own limit (120 s), which still ends a hang.
    o.timeout = std::chrono::seconds(110);
    args = {"pool", "--state-dir", state_dir().string(), "--api-port",
            std::to_string(options.api_port)};
    // The test's arguments come last, so a repeated option such as --state-dir follows the
    // fixture's own.
    args.insert(args.end(), options.args.begin(), options.args.end());
    child_options = o;
    node = std::make_unique<Child>(bin_dir() / "velnor-node", args, o);
}

// Ends the node with SIGINT, keeps how it ended in ended, and starts it again with the same
// arguments and environment. With port 0 the new process may get another port, so wait_listening
// has to be called again.
void LocalApiNode::restart() {
    (void)node->wait_signal_caught(SIGINT, std::chrono::seconds(10));
    node->signal(SIGINT);
    ended = node->wait();
    node = std::make_unique<Child>(bin_dir() / "velnor-node", args, child_options);
}

// Gives the whole line that holds the text, or an empty string once the limit has passed. A line
// counts after its newline has come; otherwise a port of 54321 could be read as 543.
std::string LocalApiNode::wait_line(std::string_view text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string& out = node->output();
        const std::size_t at = out.find(text);
        if (at != std::string::npos) {
            const std::size_t start = out.rfind('\n', at);
            const std::size_t stop = out.find('\n', at);
            if (stop != std::string::npos) {
                const std::size_t from = start == std::string::npos ? 0 : start + 1;
                return out.substr(from, stop - from);
            }
        }
        // Checked after the search, so the output is looked at once even with a limit of zero.
        if (std::chrono::steady_clock::now() >= end)
            return {};
        // Pumps the child's output for a moment (returns at once once it ended).
        if (!node->wait_for_output("\x01never\x01", std::chrono::milliseconds(20)))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::uint16_t LocalApiNode::wait_listening(std::chrono::milliseconds limit) {
    constexpr std::string_view kListening = "Local API listening addr=127.0.0.1:";
    const std::string line = wait_line(kListening, limit);
    const std::size_t at = line.find(kListening);
    if (at == std::string::npos)
        return 0;
    return static_cast<std::uint16_t>(std::atoi(line.c_str() + at + kListening.size()));
}

}  // namespace velnor::testing
