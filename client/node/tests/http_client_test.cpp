// The node's HTTP client (libcurl) against a small HTTP server on the
// loopback interface.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "loopback_http_server.hpp"
#include "loopback_test_support.hpp"
#include "net/http_client.hpp"

namespace {

using velnor::testing::closed_port;
using velnor::testing::hanging;
using velnor::testing::LoopbackServer;
using velnor::testing::Reply;
using velnor::testing::Seen;

// The port comes from the running server, so no test relies on a fixed one. The path is appended
// straight after the port and must therefore begin with a slash.
std::string url_of(const LoopbackServer& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

TEST(HttpClient, SendsTheRequestAsGiven) {
    LoopbackServer server;
    Reply created{201, R"({"x":1})"};
    created.headers = {{"X-Thing", "v"}, {"Retry-After", "30"}};
    server.on("/p", created);
    velnor::net::HttpRequest req;
    req.method = "POST";
    req.url = url_of(server, "/p");
    req.headers = {{"Content-Type", "text/plain"}};
    req.body = "hello";
    auto r = velnor::net::http_send(req);
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"x":1})");
    // The server sent "Retry-After" and "X-Thing", so these lower-case lookups show that header()
    // ignores case. A header that did not come gives nullopt, not an empty string.
    EXPECT_EQ(r->header("retry-after"), "30");
    EXPECT_EQ(r->header("x-thing"), "v");
    EXPECT_EQ(r->header("missing"), std::nullopt);

    // A body without a type goes out without one (not as a form), and other
    // methods carry their body too.
    req.headers.clear();
    req.method = "PUT";
    req.body = "raw";
    ASSERT_TRUE(velnor::net::http_send(req));
    req.method = "POST";
    // An empty body is the edge case: the request must still go out as a POST, and still without a
    // content type.
    req.body = "";
    ASSERT_TRUE(velnor::net::http_send(req));
    // The whole list is compared in order of arrival as method, path, content type and body, so a
    // repeated or extra request would fail here too.
    EXPECT_EQ(server.seen(), (std::vector<Seen>{{"POST", "/p", "text/plain", "hello"},
                                                {"PUT", "/p", "", "raw"},
                                                {"POST", "/p", "", ""}}));
}

// Each row sends one request that either succeeds or fails with a given kind. The server's answers
// are registered first, and the loop then treats all rows alike.
TEST(HttpClient, ErrorKinds) {
    using velnor::net::HttpErrorKind;
    LoopbackServer server;
    const std::string big(5000, 'x');
    server.on("/hang", hanging());
    server.on("/big", Reply{200, big});
    // A chunked answer announces no total length, so the limit can only be applied to the bytes as
    // they arrive. The plain "/big" answer covers a body sent without chunking.
    Reply chunked{200, big};
    chunked.chunked = true;
    server.on("/big-chunked", chunked);
    server.on("/fits", Reply{200, big});
    // Nothing listens on this port, so the connection itself fails, and that must be told apart
    // from a server that accepts and stays silent.
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";

    const struct {
        std::string url;
        std::optional<HttpErrorKind> kind;  // nullopt: succeeds
        int status = 0;                     // of an answer whose body failed
        std::vector<velnor::net::HttpHeader> headers = {};
        // The default is below the 5000-byte body, so both "/big" rows overrun it. The "/fits" row
        // raises it to exactly 5000, which shows that a body as large as the limit is still
        // accepted.
        std::size_t limit = 1000;
    } cases[] = {
        {dead, HttpErrorKind::connect},
        {url_of(server, "/hang"), HttpErrorKind::timeout},
        {url_of(server, "/big"), HttpErrorKind::too_large, 200},
        {url_of(server, "/big-chunked"), HttpErrorKind::too_large, 200},
        {url_of(server, "/fits"), std::nullopt, 0, {}, 5000},
        {"ftp://127.0.0.1/x", HttpErrorKind::transport},
        // A header that would smuggle another one is refused before sending.
        {url_of(server, "/smuggle"), HttpErrorKind::transport, 0, {{"x-a", "1\r\nx-b: 2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        velnor::net::HttpRequest req;
        req.url = c.url;
        req.headers = c.headers;
        // The short timeout is what ends the "/hang" row, and it bounds how long that row holds up
        // the test.
        req.timeout = std::chrono::milliseconds(300);
        req.max_body_bytes = c.limit;
        auto r = velnor::net::http_send(req);
        if (!c.kind) {
            ASSERT_TRUE(r) << r.error().detail;
            EXPECT_EQ(r->body.size(), big.size());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.kind) << r.error().detail;
        // An oversized body still reports 200, because the status line came before the body
        // failed. The rows that got no answer report 0.
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().url, c.url);
        EXPECT_FALSE(r.error().detail.empty());
    }
    // The refused header never reached the server.
    for (const Seen& s : server.seen())
        EXPECT_NE(s.path, "/smuggle");
}

// These codes are hard to provoke over loopback, so the mapping function is called directly with
// each one.
TEST(HttpClient, ErrorKindOfEachLibraryCode) {
    using velnor::net::HttpErrorKind;
    const struct {
        CURLcode code;
        HttpErrorKind kind;
    } cases[] = {
        {CURLE_OPERATION_TIMEDOUT, HttpErrorKind::timeout},
        {CURLE_COULDNT_CONNECT, HttpErrorKind::connect},
        {CURLE_COULDNT_RESOLVE_HOST, HttpErrorKind::connect},
        {CURLE_COULDNT_RESOLVE_PROXY, HttpErrorKind::connect},
        {CURLE_FILESIZE_EXCEEDED, HttpErrorKind::too_large},
        // The certificate refusals: an untrusted or mismatched server
        // certificate, and certificates this side cannot use.
        {CURLE_PEER_FAILED_VERIFICATION, HttpErrorKind::tls},
        {CURLE_SSL_ISSUER_ERROR, HttpErrorKind::tls},
        {CURLE_SSL_PINNEDPUBKEYNOTMATCH, HttpErrorKind::tls},
        {CURLE_SSL_INVALIDCERTSTATUS, HttpErrorKind::tls},
        {CURLE_SSL_CACERT_BADFILE, HttpErrorKind::tls},
        {CURLE_SSL_CRL_BADFILE, HttpErrorKind::tls},
        {CURLE_SSL_CERTPROBLEM, HttpErrorKind::tls},
        {CURLE_SSL_CLIENTCERT, HttpErrorKind::tls},
        // A handshake or a connection broken off on the way is no refusal.
        {CURLE_SSL_CONNECT_ERROR, HttpErrorKind::transport},
        {CURLE_SSL_SHUTDOWN_FAILED, HttpErrorKind::transport},
        {CURLE_RECV_ERROR, HttpErrorKind::transport},
        {CURLE_GOT_NOTHING, HttpErrorKind::transport},
        {CURLE_UNSUPPORTED_PROTOCOL, HttpErrorKind::transport},
        {CURLE_URL_MALFORMAT, HttpErrorKind::transport},
    };
    // The libcurl text for the code is printed on a mismatch, since the table rows carry no name
    // of their own.
    for (const auto& c : cases)
        EXPECT_EQ(velnor::net::http_error_kind(c.code), c.kind) << curl_easy_strerror(c.code);
}

TEST(HttpClient, LoopbackHosts) {
    // Reached directly, never through a proxy.
    for (const char* host : {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1", "127.1.2.3",
                             "127.255.255.255", "[::1]", "::1"}) {
        EXPECT_TRUE(velnor::net::is_loopback_host(host)) << host;
    }
    // Names that only start like one, other addresses, and forms this
    // client does not count as loopback.
    for (const char* host :
         {"127.example.com", "127.0.0.1.example.com", "localhost.example.com", "localhost.",
          "127.0.0", "127.0.0.256", "127.0.0.1.5", "1127.0.0.1", "128.0.0.1", "0.0.0.0",
          "127.0.0.1:80", "[::2]", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]", ""}) {
        // An address must be complete and in range: "127.0.0" has three parts, "127.0.0.1.5" has
        // five, and 256 does not fit an octet. A host with a port attached is refused as well.
        EXPECT_FALSE(velnor::net::is_loopback_host(host)) << host;
    }
}

}  // namespace
