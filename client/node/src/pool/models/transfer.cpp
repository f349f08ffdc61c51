/*
 * Runs one blocking GET through libcurl's easy interface and turns its callbacks into calls on a
 * TransferHandler. run_transfer keeps one State on its stack and gives it to the header, body and
 * progress callbacks, which curl_easy_perform runs on the calling thread, so State needs no lock.
 * Headers are gathered first, announce shows the final answer to the handler once, then the body
 * pieces follow. A callback that ends the transfer leaves a flag in State; run_transfer reads
 * these flags before curl's result code, which alone could not tell a stop from a refusal or a
 * stall.
 */
#include "pool/models/transfer.hpp"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "net/http_client.hpp"

namespace velnor::node::pool::models {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the callbacks and run_transfer share for one transfer. The pointers are borrowed: the easy
// handle, the handler and the stop flag must all outlive curl_easy_perform.
struct State {
    CURL* easy = nullptr;
    TransferHandler* handler = nullptr;
    const std::atomic<bool>* stop = nullptr;
    std::chrono::milliseconds read_timeout{0};

    // Headers of the answer being received; reset at each status line, so
    // after redirects only the final answer's remain.
    std::string content_type;
    std::string server;
    bool header_block_done = false;

    // How far the transfer came and why a callback ended it. refused covers a false from either
    // on_answer or on_body.
    bool answered = false;
    bool refused = false;
    bool stopped = false;
    bool stalled = false;

    // Starts below any real byte count, so the first progress call, even with 0 bytes received,
    // differs from it and restarts the silence clock.
    curl_off_t last_seen = -1;
    Clock::time_point last_data = Clock::now();
};

// Matches a header name without regard to case; name itself must be lower case. The size test
// comes first so that reading the colon's place stays inside the line.
bool header_is(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           text::to_lower_ascii(line.substr(0, name.size())) == name;
}

// curl passes one whole header line per call, without a closing zero byte. Returning anything but
// n would make curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // Interim 1xx answers and a proxy's CONNECT answer begin with a status line too, so their
    // headers are dropped like those of a redirect.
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
        // The extra 1 skips the colon, and trimming removes the space and the line end: "Server:
        // abc\r\n" with length 6 gives "abc".
        return std::string(text::trim_ascii(line.substr(name_len + 1)));
    };
    if (header_is(line, "content-type"))
        s->content_type = value(12);
    else if (header_is(line, "server"))
        s->server = value(6);
    return n;
}

// Calls on_answer once; false when the handler refuses the answer.
bool announce(State* s) {
    // Later body pieces get the first verdict back without asking the handler again.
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

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    const std::size_t n = size * count;
    // Checked before the handler sees the piece, so once the raised flag is seen here no more data
    // is handed on.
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
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    // A return value other than 0 makes curl abort, which is how both the stop flag and the stall
    // end a transfer that brings no body data.
    auto* s = static_cast<State*>(user);
    if (s->stop->load(std::memory_order_relaxed)) {
        s->stopped = true;
        return 1;
    }
    const Clock::time_point now = Clock::now();
    // Any change counts as activity, also a counter that falls back, not just growth.
    if (dlnow != s->last_seen) {
        s->last_seen = dlnow;
        s->last_data = now;
        return 0;
    }
    // With a limit of 60000 ms and the last data at second 10, the first call at or after second
    // 70 ends the transfer.
    if (now - s->last_data >= s->read_timeout) {
        s->stalled = true;
        return 1;
    }
    return 0;
}

// Uses curl's own URL parser, which keeps the brackets around an IPv6 host, hence "[::1]". A URL
// that cannot be parsed gives false and leaves the proxy settings alone.
bool is_loopback_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr)
        return false;
    const std::string h = text::to_lower_ascii(host);
    curl_free(host);
    return h == "localhost" || h == "[::1]" || h.starts_with("127.");
}

}  // namespace

TransferEnd run_transfer(const TransferRequest& request, TransferHandler& handler,
                         const std::atomic<bool>& stop) {
    // The kind starts as Failed, so the early returns below need to fill in only the error chain.
    TransferEnd end;
    const std::string sending = fmt::format("error sending request for url ({})", request.url);
    if (auto ready = net::http_global_init(); !ready) {
        end.error_chain = {sending, ready.error()};
        return end;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        end.error_chain = {sending, "cannot start a transfer"};
        return end;
    }
    State s;
    s.easy = easy.get();
    s.handler = &handler;
    s.stop = &stop;
    s.read_timeout = request.read_timeout;

    // Starts empty so that the failure path can tell whether curl wrote a detail; if it did not,
    // the general text for the result code is used.
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same schemes, so an answer that points to a file or ftp address
    // fails instead of being followed.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Without this curl may use signals for timeouts in name lookups, which does not work reliably
    // in a program with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
    // Progress calls are off by default. Without them a raised stop flag or a silent server would
    // go unnoticed between body pieces.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // Large buffers: fewer callbacks per gigabyte.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
#ifdef _WIN32
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // The proxy's loopback is not ours.
    if (is_loopback_url(request.url))
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    std::string range;
    // At 0 no range is sent and the whole file is asked for. A server may ignore a range and
    // answer 200 with the full body; that is not checked here, and the handler can tell by the
    // status it is given.
    if (request.range_from > 0) {
        range = fmt::format("{}-", request.range_from);
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);

    // A stop wins over every other outcome. The second test catches a flag raised after the last
    // callback, so even a body that was read in full is then reported as Stopped.
    if (s.stopped || stop.load()) {
        end.kind = TransferEnd::Kind::Stopped;
        end.answered = s.answered;
        return end;
    }
    if (s.refused) {
        end.kind = TransferEnd::Kind::Refused;
        end.answered = true;
        return end;
    }
    // HTTP error statuses arrive here too, because curl is not told to fail on them: a 404 read to
    // its end is Completed, and the handler judges the status.
    if (rc == CURLE_OK) {
        // An answer without a body never reached on_body.
        if (!announce(&s)) {
            end.kind = TransferEnd::Kind::Refused;
            end.answered = true;
            return end;
        }
        end.kind = TransferEnd::Kind::Completed;
        end.answered = true;
        return end;
    }
    // Headers in but the body broke: still an answer, and the handler
    // must see it before the failure is reported.
    if (!s.answered && s.header_block_done) {
        // For example, a broken 206 or 503 is announced to the handler, while a 302 leaves
        // answered false and is reported as a failed request.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // A 3xx here is a redirect whose next request failed, not an answer.
        if (status >= 200 && (status < 300 || status >= 400)) {
            if (!announce(&s)) {
                end.kind = TransferEnd::Kind::Refused;
                end.answered = true;
                return end;
            }
        }
    }
    end.kind = TransferEnd::Kind::Failed;
    end.answered = s.answered;
    // A stall is named first, since curl itself would only report that a callback aborted the
    // transfer.
    std::string detail =
        s.stalled
            ? fmt::format("operation timed out: no data for {} ms", request.read_timeout.count())
            : (errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    if (s.answered)
        end.error_chain = {"error reading the response body", std::move(detail)};
    else
        end.error_chain = {sending, std::move(detail)};
    return end;
}

}  // namespace velnor::node::pool::models
