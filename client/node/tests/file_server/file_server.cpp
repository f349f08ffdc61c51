// A loopback HTTP(S) file server for the model download tests: serves the
// files of one folder with Range support, and injects the faults a real
// download meets.
//
//   models_file_server --root DIR --port-file FILE --log-file FILE [--tls]
//                      [--host ADDR]
//
// It listens on ADDR (127.0.0.1 unless given; ::1 for IPv6) with a port
// chosen by the system, writes the port to --port-file once it accepts
// connections, and appends one line per request to --log-file before it
// answers:
//   GET /f/drop=100/a.gguf range=bytes=100-
// ("range=-" when the request carries no Range header).
//
// Ranges: "bytes=A-" and "bytes=A-B" (B past the end is cut at the end) are
// answered 206 with Content-Range; A at or past the end gets 416.
//
// Requests in flight are those read and not yet answered (a delay holds
// them there); the most at once so far is kept in the file "peak_in_flight"
// beside the log.
//
// A request in absolute form, as clients send it to a forward proxy
// ("GET http://host:port/a.gguf"), is logged as it came and served by its
// path: the server stands in for the proxy and the source behind it.
//
// Paths: "/NAME" serves ROOT/NAME. "/f/FAULTS/NAME" serves it with faults,
// FAULTS being a comma-separated list of:
//   drop=N      announce the whole body, send N bytes of it, close
//   hang=N      send N bytes of the body, then send nothing until the client goes
//   slow=N      send the body at about N bytes a second
//   status=C    answer status C with a short body instead of the file
//   norange     ignore a Range header (answer 200 with the whole file)
//   html        "text/html; charset=utf-8" and an HTML page as the body
//   server=S    send the header "Server: S"
//   extra=N     append N bytes beyond the file (the length announced with them)
//   delay=MS    hold the answer MS milliseconds before sending it
//   times=K     faults apply to the first K requests of this path only;
//               later ones are served plainly (default: every request)
// With --tls it speaks HTTPS with a self-signed certificate made at start, so
// clients that check certificates against the system's store refuse it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

struct Faults {
    std::optional<std::uint64_t> drop;
    std::optional<std::uint64_t> hang;
    std::optional<std::uint64_t> slow;
    std::optional<unsigned> status;
    bool norange = false;
    bool html = false;
    std::optional<std::string> server;
    std::uint64_t extra = 0;
    std::optional<std::uint64_t> times;
    std::uint64_t delay_ms = 0;
};

struct Server {
    fs::path root;
    fs::path log_file;
    std::mutex mutex;  // the log file and the request counts
    std::map<std::string, std::uint64_t> seen;
    std::uint64_t in_flight = 0;
    std::uint64_t peak_in_flight = 0;
};

// Counts one request as in flight from its reading until its answer starts.
class InFlight {
  public:
    explicit InFlight(Server& server) : server_(server) {
        std::lock_guard lock(server_.mutex);
        if (++server_.in_flight > server_.peak_in_flight) {
            server_.peak_in_flight = server_.in_flight;
            const fs::path peak = server_.log_file.parent_path() / "peak_in_flight";
            const fs::path tmp = peak.string() + ".tmp";
            std::ofstream(tmp) << server_.peak_in_flight << "\n";
            fs::rename(tmp, peak);
        }
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { end(); }
    void end() {
        if (ended_)
            return;
        ended_ = true;
        std::lock_guard lock(server_.mutex);
        --server_.in_flight;
    }

  private:
    Server& server_;
    bool ended_ = false;
};

const std::string kHtmlPage =
    "<!DOCTYPE html><html><head><title>Sign in</title></head>"
    "<body><p>Please sign in to use this network.</p></body></html>";

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

Faults parse_faults(const std::string& spec) {
    Faults f;
    for (const std::string& item : split(spec, ',')) {
        const std::size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (key == "drop")
            f.drop = std::stoull(value);
        else if (key == "hang")
            f.hang = std::stoull(value);
        else if (key == "slow")
            f.slow = std::max<std::uint64_t>(std::stoull(value), 10);
        else if (key == "status")
            f.status = static_cast<unsigned>(std::stoul(value));
        else if (key == "norange")
            f.norange = true;
        else if (key == "html")
            f.html = true;
        else if (key == "server")
            f.server = value;
        else if (key == "extra")
            f.extra = std::stoull(value);
        else if (key == "times")
            f.times = std::stoull(value);
        else if (key == "delay")
            f.delay_ms = std::stoull(value);
    }
    return f;
}

std::string reason(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

template <typename Stream>
void close_stream(Stream& s) {
    boost::system::error_code ec;
    auto& sock = s.lowest_layer();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

// Sends the status line, headers and body, honouring drop and hang.
template <typename Stream>
void send_answer(Stream& s, unsigned status, const std::vector<std::string>& headers,
                 std::uint64_t length,
                 const std::function<std::size_t(char*, std::size_t)>& read_body,
                 const Faults& faults) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& h : headers)
        head += h + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(s, asio::buffer(head), ec);
    if (ec)
        return;
    std::uint64_t limit = length;
    if (faults.drop)
        limit = std::min(limit, *faults.drop);
    if (faults.hang)
        limit = std::min(limit, *faults.hang);
    std::vector<char> buf(64 * 1024);
    // Slow: a tenth of the rate every tenth of a second.
    const std::uint64_t piece = faults.slow ? *faults.slow / 10 : buf.size();
    std::uint64_t sent = 0;
    while (sent < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), piece, limit - sent}));
        const std::size_t got = read_body(buf.data(), want);
        if (got == 0)
            break;
        asio::write(s, asio::buffer(buf.data(), got), ec);
        if (ec)
            return;
        sent += got;
        if (faults.slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (faults.hang && sent < length) {
        // Silent until the client gives up and closes.
        char c;
        s.read_some(asio::buffer(&c, 1), ec);
    }
}

template <typename Stream>
void serve(Server& server, Stream& s) {
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    http::read(s, buffer, req, ec);
    if (ec)
        return;
    const std::string requested(req.target());
    // Absolute form (a proxy's request): the path is what follows the
    // authority.
    std::string target = requested;
    if (const std::size_t scheme = target.find("://"); scheme != std::string::npos) {
        const std::size_t path = target.find('/', scheme + 3);
        target = path == std::string::npos ? std::string("/") : target.substr(path);
    }
    const auto range_it = req.find(http::field::range);
    const std::string range =
        range_it == req.end() ? std::string("-") : std::string(range_it->value());

    Faults faults;
    std::string name = target.substr(1);
    if (target.starts_with("/f/")) {
        const std::size_t slash = target.find('/', 3);
        faults = parse_faults(
            target.substr(3, slash == std::string::npos ? std::string::npos : slash - 3));
        name = slash == std::string::npos ? std::string() : target.substr(slash + 1);
    }
    {
        std::lock_guard lock(server.mutex);
        const std::uint64_t n = ++server.seen[target];
        if (faults.times && n > *faults.times)
            faults = Faults{};
        std::ofstream log(server.log_file, std::ios::app);
        log << req.method_string() << " " << requested << " range=" << range << "\n";
    }
    InFlight in_flight(server);
    if (faults.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
    in_flight.end();

    std::vector<std::string> headers;
    if (faults.server)
        headers.push_back("Server: " + *faults.server);
    const std::string content_type =
        faults.html ? "text/html; charset=utf-8" : "application/octet-stream";

    auto send_text = [&](unsigned status, const std::string& body) {
        headers.push_back("Content-Type: " +
                          (faults.html ? content_type : std::string("text/plain")));
        std::size_t at = 0;
        send_answer(
            s, status, headers, body.size(),
            [&](char* out, std::size_t n) {
                const std::size_t k = std::min(n, body.size() - at);
                std::copy_n(body.data() + at, k, out);
                at += k;
                return k;
            },
            faults);
    };

    if (faults.status) {
        send_text(*faults.status,
                  faults.html ? kHtmlPage : "error " + std::to_string(*faults.status));
        close_stream(s);
        return;
    }
    if (faults.html) {
        send_text(200, kHtmlPage);
        close_stream(s);
        return;
    }
    const fs::path path = server.root / name;
    std::error_code fec;
    if (name.empty() || name.find("..") != std::string::npos || !fs::is_regular_file(path, fec)) {
        send_text(404, "not found");
        close_stream(s);
        return;
    }
    const std::uint64_t size = fs::file_size(path, fec);
    std::uint64_t from = 0;
    std::uint64_t to = size == 0 ? 0 : size - 1;  // inclusive
    unsigned status = 200;
    const std::size_t dash = range.find('-');
    if (range != "-" && !faults.norange && range.starts_with("bytes=") &&
        dash != std::string::npos) {
        from = std::stoull(range.substr(6, dash - 6));
        if (dash + 1 < range.size())
            to = std::min<std::uint64_t>(to, std::stoull(range.substr(dash + 1)));
        if (from >= size || to < from) {
            headers.push_back("Content-Range: bytes */" + std::to_string(size));
            send_text(416, "range not satisfiable");
            close_stream(s);
            return;
        }
        status = 206;
        headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" +
                          std::to_string(to) + "/" + std::to_string(size));
    }
    const std::uint64_t file_bytes = size == 0 ? 0 : to - from + 1;
    headers.push_back("Content-Type: " + content_type);
    headers.push_back("Accept-Ranges: bytes");
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::uint64_t file_left = file_bytes;
    std::uint64_t extra_left = faults.extra;
    send_answer(
        s, status, headers, file_bytes + faults.extra,
        [&](char* out, std::size_t n) -> std::size_t {
            std::size_t got = 0;
            if (file_left > 0) {
                in.read(out, static_cast<std::streamsize>(std::min<std::uint64_t>(n, file_left)));
                got = static_cast<std::size_t>(in.gcount());
                file_left -= got;
            }
            if (got == 0 && extra_left > 0) {
                got = static_cast<std::size_t>(std::min<std::uint64_t>(n, extra_left));
                std::fill_n(out, got, 'x');
                extra_left -= got;
            }
            return got;
        },
        faults);
    close_stream(s);
}

struct TlsMaterial {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

// A fresh P-256 key and a self-signed certificate for 127.0.0.1, valid a day.
TlsMaterial make_self_signed() {
    TlsMaterial m;
    m.key = EVP_EC_gen("P-256");
    m.cert = X509_new();
    X509_set_version(m.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(m.cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(m.cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(m.cert), 86400);
    X509_set_pubkey(m.cert, m.key);
    X509_NAME* name = X509_get_subject_name(m.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(m.cert, name);
    X509_sign(m.cert, m.key, EVP_sha256());
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    Server server;
    fs::path port_file;
    bool tls = false;
    std::string host = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--root" && i + 1 < argc)
            server.root = argv[++i];
        else if (a == "--port-file" && i + 1 < argc)
            port_file = argv[++i];
        else if (a == "--log-file" && i + 1 < argc)
            server.log_file = argv[++i];
        else if (a == "--tls")
            tls = true;
        else if (a == "--host" && i + 1 < argc)
            host = argv[++i];
    }
    if (server.root.empty() || port_file.empty() || server.log_file.empty()) {
        std::cerr
            << "usage: models_file_server --root DIR --port-file FILE --log-file FILE [--tls] "
               "[--host ADDR]\n";
        return 2;
    }

    asio::io_context ioc;
    ssl::context tls_context(ssl::context::tls_server);
    if (tls) {
        TlsMaterial m = make_self_signed();
        if (SSL_CTX_use_certificate(tls_context.native_handle(), m.cert) != 1 ||
            SSL_CTX_use_PrivateKey(tls_context.native_handle(), m.key) != 1) {
            std::cerr << "cannot set up TLS\n";
            return 1;
        }
    }
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address(host), 0));
    {
        const fs::path tmp = port_file.string() + ".tmp";
        std::ofstream(tmp) << acceptor.local_endpoint().port() << "\n";
        fs::rename(tmp, port_file);
    }
    for (;;) {
        tcp::socket socket(ioc);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        if (ec)
            continue;
        std::thread([&server, &tls_context, tls, socket = std::move(socket)]() mutable {
            if (tls) {
                ssl::stream<tcp::socket> stream(std::move(socket), tls_context);
                boost::system::error_code hec;
                stream.handshake(ssl::stream_base::server, hec);
                if (!hec)
                    serve(server, stream);
                else
                    close_stream(stream);
            } else {
                serve(server, socket);
            }
        }).detach();
    }
}
