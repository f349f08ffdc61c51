#include "net/http_client.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.hpp"

namespace velnor::net {

namespace {

// ---- The handle and what every transfer sets on it --------------------------

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool is_ipv4_loopback(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view part = host.substr(start, dot - start);
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        if (std::stoi(std::string(part)) > 255)
            return false;
        if (parts == 0 && part != "127")
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts == 4;
}

// The URL's host as the library reads it (IPv6 in brackets, IPv4 in its
// usual form), or empty when the URL does not parse (the transfer then
// reports the fault itself).
std::string host_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {};
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr)
        return {};
    std::string out(host);
    curl_free(host);
    return out;
}

// The options every request of the node has, whatever it fetches.
struct CommonOptions {
    const std::string& url;
    // Zero: the library's own (300 s).
    std::chrono::milliseconds connect_timeout{0};
    char* error_buffer = nullptr;  // CURL_ERROR_SIZE bytes
};

void set_common_options(CURL* h, const CommonOptions& o) {
    curl_easy_setopt(h, CURLOPT_URL, o.url.c_str());
    // Transfers run on pool threads; signals would hit arbitrary threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, o.error_buffer);
    if (o.connect_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(o.connect_timeout.count()));
    if (is_loopback_host(host_of(o.url)))
        curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" turns proxies off, environment included
}

// The library's account of a failure: its error buffer, else the code's text.
std::string failure_detail(const char* error_buffer, CURLcode code) {
    return error_buffer[0] != '\0' ? std::string(error_buffer)
                                   : std::string(curl_easy_strerror(code));
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

// ---- Whole requests ---------------------------------------------------------

// What the callbacks fill while the transfer runs.
struct Collected {
    HttpResponse response;
    std::size_t max_body_bytes = 0;
    bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Collected*>(user);
    const std::size_t n = size * count;
    if (n > t->max_body_bytes - t->response.body.size()) {
        t->too_large = true;
        return 0;  // anything but n aborts the transfer
    }
    t->response.body.append(data, n);
    return n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Collected*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // Each status line starts a new answer (an interim 100, a redirect):
    // only the final answer's headers are kept.
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return n;  // the blank line that ends the headers
    t->response.headers.push_back(HttpHeader{
        std::string(text::trim_ascii(line.substr(0, colon))),
        std::string(text::trim_ascii(line.substr(colon + 1))),
    });
    return n;
}

bool has_line_break(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The request's header lines for the library. A line break in a name or a
// value would smuggle a header (or a request) of its own, so such a header
// is refused; the error names the header, never its value.
Result<HeaderList, std::string> header_lines(const std::vector<HttpHeader>& request_headers,
                                             bool sends_body) {
    HeaderList headers;
    auto append = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr)
            return false;
        headers.release();
        headers.reset(grown);
        return true;
    };
    bool has_content_type = false;
    for (const HttpHeader& header : request_headers) {
        if (header.name.empty() || has_line_break(header.name) || has_line_break(header.value) ||
            header.name.find(':') != std::string::npos)
            return Err(fmt::format("invalid header {}", text::debug_quote(header.name)));
        if (iequals(header.name, "content-type"))
            has_content_type = true;
        const std::string line = header.value.empty() ? header.name + ";"  // curl's form for empty
                                                      : header.name + ": " + header.value;
        if (!append(line))
            return Err(std::string("out of memory"));
    }
    // curl would otherwise wait for a "100 Continue" before large bodies, and
    // label a body without a type as a form.
    if (!append("Expect:") || (sends_body && !has_content_type && !append("Content-Type:")))
        return Err(std::string("out of memory"));
    return headers;
}

// The method, and the body when one is sent (`body` must outlive the
// transfer: the library reads it in place).
void set_method_and_body(CURL* h, const std::string& method, const std::string& body) {
    const bool sends_body = !body.empty() || method == "POST";
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        if (method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

Unexpected<HttpError> fail(HttpErrorKind kind, const HttpRequest& request, std::string detail) {
    return Err(HttpError{kind, request.url, std::move(detail)});
}

// ---- Streamed GET -----------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct StreamState {
    CURL* easy = nullptr;
    HttpStreamHandler* handler = nullptr;
    const std::atomic<bool>* stop = nullptr;
    std::chrono::milliseconds read_timeout{0};

    // Headers of the answer being received; reset at each status line, so
    // after redirects only the final answer's remain.
    std::string content_type;
    std::string server;
    bool header_block_done = false;

    bool answered = false;
    bool refused = false;
    bool stopped = false;
    bool stalled = false;

    curl_off_t last_seen = -1;
    Clock::time_point last_data = Clock::now();
};

bool header_is(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           text::to_lower_ascii(line.substr(0, name.size())) == name;
}

std::size_t stream_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<StreamState*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        s->content_type.clear();
        s->server.clear();
        s->header_block_done = false;
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        s->header_block_done = true;
        return n;
    }
    auto value = [&](std::size_t name_len) {
        return std::string(text::trim_ascii(line.substr(name_len + 1)));
    };
    if (header_is(line, "content-type"))
        s->content_type = value(12);
    else if (header_is(line, "server"))
        s->server = value(6);
    return n;
}

// Calls on_answer once; false when the handler refuses the answer.
bool announce(StreamState* s) {
    if (s->answered)
        return !s->refused;
    s->answered = true;
    long status = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool go =
        s->handler->on_answer(static_cast<unsigned>(status), s->content_type, s->server);
    // The handler may have spent a while (hashing what the part holds):
    // that is not the server's silence.
    s->last_data = Clock::now();
    if (!go)
        s->refused = true;
    return go;
}

std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<StreamState*>(user);
    const std::size_t n = size * count;
    if (s->stop->load(std::memory_order_relaxed)) {
        s->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!announce(s))
        return CURL_WRITEFUNC_ERROR;
    if (!s->handler->on_body(std::string_view(data, n))) {
        s->refused = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Called about once a second even while nothing arrives: the place to
// notice the stop flag and a silent server.
int stream_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* s = static_cast<StreamState*>(user);
    if (s->stop->load(std::memory_order_relaxed)) {
        s->stopped = true;
        return 1;
    }
    const Clock::time_point now = Clock::now();
    if (dlnow != s->last_seen) {
        s->last_seen = dlnow;
        s->last_data = now;
        return 0;
    }
    if (now - s->last_data >= s->read_timeout) {
        s->stalled = true;
        return 1;
    }
    return 0;
}

// ---- Relayed requests -------------------------------------------------------

struct RelayState {
    CURL* easy = nullptr;
    HttpRelayHandler* handler = nullptr;
    const std::atomic<bool>* stop = nullptr;

    std::vector<HttpHeader> headers;  // of the answer being received
    bool head_given = false;          // on_head was called (later lines are trailers)
    bool connected = false;           // a connection was made or found for the request
    bool refused = false;
    bool stopped = false;
};

bool relay_should_stop(RelayState* s) {
    if (s->stop->load(std::memory_order_relaxed))
        s->stopped = true;
    return s->stopped;
}

// Hands the final answer's head over once; false when the handler refuses it.
bool give_head(RelayState* s) {
    s->head_given = true;
    long status = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!s->handler->on_head(static_cast<unsigned>(status), std::move(s->headers))) {
        s->refused = true;
        return false;
    }
    return true;
}

std::size_t relay_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<RelayState*>(user);
    const std::size_t n = size * count;
    if (relay_should_stop(s))
        return 0;  // anything but n aborts the transfer
    if (s->head_given)
        return n;  // trailers of a chunked body
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        s->headers.clear();
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
        // An interim answer (100 Continue) is followed by the real one.
        if (status >= 100 && status < 200 && status != 101) {
            s->headers.clear();
            return n;
        }
        return give_head(s) ? n : 0;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return n;
    s->headers.push_back(HttpHeader{
        std::string(text::trim_ascii(line.substr(0, colon))),
        std::string(text::trim_ascii(line.substr(colon + 1))),
    });
    return n;
}

std::size_t relay_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<RelayState*>(user);
    const std::size_t n = size * count;
    if (relay_should_stop(s))
        return CURL_WRITEFUNC_ERROR;
    if (!s->head_given && !give_head(s))
        return CURL_WRITEFUNC_ERROR;
    if (!s->handler->on_body(std::string_view(data, n))) {
        s->refused = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Called about once a second even while nothing arrives.
int relay_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return relay_should_stop(static_cast<RelayState*>(user)) ? 1 : 0;
}

// Called once a connection for the request is there, new or kept.
int relay_connected(void* user, char*, char*, int, int) {
    static_cast<RelayState*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

// The library's own life of an unused connection.
constexpr std::chrono::seconds kLibraryIdleLife{118};

}  // namespace

struct HttpClient::Kept {
    struct Idle {
        Easy easy;
        Clock::time_point since;
    };
    std::mutex mutex;
    std::vector<Idle> idle;  // the most recently used last
};

namespace {

std::chrono::seconds idle_life(const HttpClient& client) {
    const auto life = client.settings().idle_connection_life;
    return life.count() > 0 ? life : kLibraryIdleLife;
}

// A handle with live connections when one was given back within `life`,
// else a new one. Handles kept longer are dropped with their connections.
Easy take_handle(HttpClient::Kept& kept, std::chrono::seconds life) {
    std::vector<HttpClient::Kept::Idle> expired;  // closed outside the lock
    {
        std::lock_guard lock(kept.mutex);
        const Clock::time_point oldest = Clock::now() - life;
        auto stale = std::partition(kept.idle.begin(), kept.idle.end(),
                                    [oldest](const auto& i) { return i.since < oldest; });
        std::move(kept.idle.begin(), stale, std::back_inserter(expired));
        kept.idle.erase(kept.idle.begin(), stale);
        if (!kept.idle.empty()) {
            Easy easy = std::move(kept.idle.back().easy);
            kept.idle.pop_back();
            return easy;
        }
    }
    return Easy(curl_easy_init());
}

// Each kept transfer handle holds its own connections, so the handles kept
// are the connections kept.
void give_back(HttpClient::Kept& kept, Easy easy, std::size_t most) {
    // Forgets the options and keeps the connections.
    curl_easy_reset(easy.get());
    std::lock_guard lock(kept.mutex);
    if (kept.idle.size() < most)
        kept.idle.push_back(HttpClient::Kept::Idle{std::move(easy), Clock::now()});
}

// The library keeps a limit in 32 bits of milliseconds.
constexpr std::chrono::milliseconds kLongestLibraryLimit{std::numeric_limits<std::int32_t>::max()};
}  // namespace

// ---- Whole requests ---------------------------------------------------------

HttpErrorKind http_error_kind(int library_code) {
    switch (static_cast<CURLcode>(library_code)) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpErrorKind::connect;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpErrorKind::too_large;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CLIENTCERT:
            return HttpErrorKind::tls;
        default:
            return HttpErrorKind::transport;
    }
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const HttpHeader& h : headers) {
        if (iequals(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

std::string HttpError::text() const {
    if (kind == HttpErrorKind::too_large)
        return fmt::format("response body too large for url ({})", url);
    return fmt::format("error sending request for url ({})", url);
}

Status<std::string> http_global_init() {
    // A function-local static is initialised once even when several threads
    // arrive together, which curl_global_init itself does not promise on
    // every platform.
    static const Status<std::string> outcome = []() -> Status<std::string> {
        const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (code != CURLE_OK)
            return Err(fmt::format("error building HTTP client: {}", curl_easy_strerror(code)));
        return Ok{};
    }();
    return outcome;
}

Result<HttpResponse, HttpError> http_send(const HttpRequest& request) {
    if (auto init = http_global_init(); !init)
        return fail(HttpErrorKind::transport, request, init.error());

    Easy easy(curl_easy_init());
    if (!easy)
        return fail(HttpErrorKind::transport, request, "cannot create a transfer handle");
    CURL* h = easy.get();

    const bool sends_body = !request.body.empty() || request.method == "POST";
    auto headers = header_lines(request.headers, sends_body);
    if (!headers)
        return fail(HttpErrorKind::transport, request, std::move(headers.error()));

    Collected collected;
    collected.max_body_bytes = request.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};

    set_common_options(h, CommonOptions{request.url, request.connect_timeout, error_buffer});
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::size_t>(
                         request.max_body_bytes,
                         static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max()))));
    if (request.timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

    set_method_and_body(h, request.method, request.body);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        const HttpErrorKind kind =
            collected.too_large ? HttpErrorKind::too_large : http_error_kind(code);
        std::string detail = failure_detail(error_buffer, code);
        if (kind == HttpErrorKind::too_large)
            detail = fmt::format("answer larger than {} bytes", request.max_body_bytes);
        HttpError error{kind, request.url, std::move(detail)};
        // An interim answer (1xx) is no answer of the request's own.
        long answered = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answered);
        if (answered >= 200)
            error.status = static_cast<int>(answered);
        return Err(std::move(error));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    collected.response.status = static_cast<int>(status);
    return std::move(collected.response);
}

// ---- Streamed GET -----------------------------------------------------------

HttpStreamEnd http_stream_get(const HttpStreamRequest& request, HttpStreamHandler& handler,
                              const std::atomic<bool>& stop) {
    HttpStreamEnd end;
    const std::string sending = fmt::format("error sending request for url ({})", request.url);
    if (auto ready = http_global_init(); !ready) {
        end.error_chain = {sending, ready.error()};
        return end;
    }
    Easy easy(curl_easy_init());
    if (!easy) {
        end.error_chain = {sending, "cannot start a transfer"};
        return end;
    }
    StreamState s;
    s.easy = easy.get();
    s.handler = &handler;
    s.stop = &stop;
    s.read_timeout = request.read_timeout;

    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    set_common_options(h, CommonOptions{request.url, request.connect_timeout, errbuf});
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, stream_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stream_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // Large buffers: fewer callbacks per gigabyte.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    std::string range;
    if (request.range_to) {
        range = fmt::format("{}-{}", request.range_from, *request.range_to);
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    } else if (request.range_from > 0) {
        range = fmt::format("{}-", request.range_from);
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);

    if (s.stopped || stop.load()) {
        end.kind = HttpStreamEnd::Kind::Stopped;
        end.answered = s.answered;
        return end;
    }
    if (s.refused) {
        end.kind = HttpStreamEnd::Kind::Refused;
        end.answered = true;
        return end;
    }
    if (rc == CURLE_OK) {
        // An answer without a body never reached stream_body.
        if (!announce(&s)) {
            end.kind = HttpStreamEnd::Kind::Refused;
            end.answered = true;
            return end;
        }
        end.kind = HttpStreamEnd::Kind::Completed;
        end.answered = true;
        return end;
    }
    // Headers in but the body broke: still an answer, and the handler
    // must see it before the failure is reported.
    if (!s.answered && s.header_block_done) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // A 3xx here is a redirect whose next request failed, not an answer.
        if (status >= 200 && (status < 300 || status >= 400)) {
            if (!announce(&s)) {
                end.kind = HttpStreamEnd::Kind::Refused;
                end.answered = true;
                return end;
            }
        }
    }
    end.kind = HttpStreamEnd::Kind::Failed;
    end.answered = s.answered;
    end.error_kind = s.stalled ? HttpErrorKind::timeout : http_error_kind(rc);
    std::string detail = s.stalled ? fmt::format("operation timed out: no data for {} ms",
                                                 request.read_timeout.count())
                                   : failure_detail(errbuf, rc);
    if (s.answered)
        end.error_chain = {"error reading the response body", std::move(detail)};
    else
        end.error_chain = {sending, std::move(detail)};
    return end;
}

// ---- Relayed requests on kept connections ------------------------------------

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(settings), kept_(std::make_unique<Kept>()) {}

HttpClient::~HttpClient() = default;

HttpRelayEnd http_relay(HttpClient& client, const HttpRelayRequest& request,
                        HttpRelayHandler& handler, const std::atomic<bool>& stop) {
    HttpRelayEnd end;
    end.error.url = request.url;
    auto failed = [&end](HttpErrorKind kind, std::string detail) {
        end.kind = HttpRelayEnd::Kind::Failed;
        end.error.kind = kind;
        end.error.detail = std::move(detail);
        return end;
    };
    if (auto ready = http_global_init(); !ready)
        return failed(HttpErrorKind::transport, ready.error());
    const bool sends_body = !request.body.empty() || request.method == "POST";
    auto headers = header_lines(request.headers, sends_body);
    if (!headers)
        return failed(HttpErrorKind::transport, std::move(headers.error()));
    Easy easy = take_handle(*client.kept_, idle_life(client));
    if (!easy)
        return failed(HttpErrorKind::transport, "cannot create a transfer handle");
    CURL* h = easy.get();

    RelayState s;
    s.easy = h;
    s.handler = &handler;
    s.stop = &stop;
    char errbuf[CURL_ERROR_SIZE] = {};
    set_common_options(h, CommonOptions{request.url, client.settings().connect_timeout, errbuf});
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    set_method_and_body(h, request.method, request.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, relay_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, relay_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, relay_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, relay_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &s);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, client.settings().tcp_nodelay ? 1L : 0L);
    if (const auto idle = client.settings().tcp_keepalive_idle; idle.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(idle.count()));
    }
    // A bulk answer in fewer pieces; a small event still comes as soon as it is read.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(idle_life(client).count()));
    if (request.timeout.count() > 0 && request.timeout <= kLongestLibraryLimit)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

    const CURLcode rc = curl_easy_perform(h);
    // An answer that never reached the blank line after its headers (a
    // server that speaks no HTTP/1) still has a status to hand over.
    if (rc == CURLE_OK && !s.head_given && !s.stopped && !s.refused)
        give_head(&s);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The options point into this frame: the handle forgets them here.
    give_back(*client.kept_, std::move(easy), client.settings().max_idle_connections);
    s.easy = nullptr;

    end.answered = s.head_given;
    if (s.stopped || stop.load()) {
        end.kind = HttpRelayEnd::Kind::Stopped;
        return end;
    }
    if (s.refused) {
        end.kind = HttpRelayEnd::Kind::Refused;
        return end;
    }
    if (rc == CURLE_OK) {
        end.kind = HttpRelayEnd::Kind::Completed;
        return end;
    }
    if (s.head_given)
        end.error.status = static_cast<int>(status);
    // A refused connection counts whatever came before it: a kept
    // connection found dead and replaced by one that could not be made.
    const HttpErrorKind kind = s.connected ? http_error_kind(rc) : HttpErrorKind::connect;
    return failed(kind, failure_detail(errbuf, rc));
}

// ---- Hosts -------------------------------------------------------------------

bool is_loopback_host(std::string_view host) {
    const std::string lower = text::to_lower_ascii(host);
    return lower == "localhost" || lower == "[::1]" || lower == "::1" || is_ipv4_loopback(lower);
}

}  // namespace velnor::net
