// The websocket client over TLS against a Beast server in the test, with
// certificates made for the test: the client trusts what the system store
// (here SSL_CERT_FILE) trusts, sends SNI, and checks that the certificate
// names the host it dialled.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

#include "child_process.hpp"
#include "co_require.hpp"
#include "net/websocket.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "ws_test_server.hpp"

namespace velnor::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using namespace std::chrono_literals;
using runtime::CancellationToken;
using ::testing::HasSubstr;
using testing::ws_server::Log;
using testing::ws_server::Server;

struct TestCert {
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed certificate (P-256, SHA-256, valid for a day) whose subject
// alternative names are `san`, e.g. "DNS:localhost,IP:127.0.0.1".
TestCert make_certificate(const std::string& common_name, const std::string& san) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert)
        throw std::runtime_error("cannot make a test key");
    X509_set_version(cert.get(), 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    if (ext == nullptr)
        throw std::runtime_error("bad subject alternative names: " + san);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign the test certificate");

    const auto to_text = [](auto write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        write(bio.get());
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    };
    TestCert out;
    out.cert_pem = to_text([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
    out.key_pem = to_text([&](BIO* b) {
        PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

std::shared_ptr<ssl::context> server_context(const TestCert& cert) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(cert.cert_pem));
    context->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    return context;
}

class Tls : public ::testing::Test {
  protected:
    // Made once: key generation is the slow part.
    static void SetUpTestSuite() {
        dir_ = new velnor::testing::TempDir();
        localhost_ =
            new TestCert(make_certificate("velnor test localhost", "DNS:localhost,IP:127.0.0.1"));
        name_only_ = new TestCert(make_certificate("velnor test name only", "DNS:localhost"));
        other_ = new TestCert(make_certificate("velnor test other", "DNS:other.invalid"));
        untrusted_ =
            new TestCert(make_certificate("velnor test untrusted", "DNS:localhost,IP:127.0.0.1"));
        // The client's trust store: OpenSSL's default paths read SSL_CERT_FILE.
        const auto store = dir_->path / "trusted.pem";
        std::ofstream(store) << localhost_->cert_pem << name_only_->cert_pem << other_->cert_pem;
        ::setenv("SSL_CERT_FILE", store.c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete localhost_;
        delete name_only_;
        delete other_;
        delete untrusted_;
        delete dir_;
    }

    static inline velnor::testing::TempDir* dir_ = nullptr;
    static inline TestCert* localhost_ = nullptr;
    static inline TestCert* name_only_ = nullptr;
    static inline TestCert* other_ = nullptr;
    static inline TestCert* untrusted_ = nullptr;
};

template <typename T>
T run(awaitable<T> main) {
    auto built = runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 1});
    if (!built) {
        ADD_FAILURE() << built.error();
        std::abort();
    }
    return built->run_main(std::move(main));
}

awaitable<Result<WebSocket, WsError>> connect(std::string url) {
    const WsOptions options{.connect_timeout = 10s};
    co_return co_await ws_connect(std::move(url), CancellationToken{}, options);
}

// The error of a connect that must fail (a connection must not outlive its
// runtime, so none is handed out).
awaitable<std::optional<WsError>> connect_error(std::string url) {
    auto ws = co_await connect(std::move(url));
    if (ws)
        co_return std::nullopt;
    co_return ws.error();
}

TEST_F(Tls, TalksToATrustedServerByNameAndByAddress) {
    Server server(testing::ws_server::echo, server_context(*localhost_));
    const std::string port = std::to_string(server.port());
    run([&]() -> awaitable<void> {
        std::string big(1024 * 1024 + 3, 'q');
        const std::string hosts[] = {"localhost", "127.0.0.1"};
        for (const std::string& host : hosts) {
            auto ws = co_await connect("wss://" + host + ":" + port + "/pool/v1/ws");
            CO_REQUIRE(ws, host + ": " + ws.error().text);
            CO_REQUIRE(co_await ws->send_text(big), host);
            auto back = co_await ws->receive(CancellationToken{}, 10s);
            CO_REQUIRE(back, back.error().text);
            EXPECT_TRUE(back->data == big) << host;
            co_await ws->close();
            auto end = co_await ws->receive(CancellationToken{}, 5s);
            if (end && end->kind == WsFrameKind::close)
                end = co_await ws->receive(CancellationToken{}, 5s);
            CO_REQUIRE(!end, host);
            EXPECT_EQ(end.error(), (WsError{WsErrorKind::closed, "the websocket is closed"}));
        }
    }());
    server.log().with([&](Log& l) {
        // SNI carries host names, never addresses.
        EXPECT_EQ(l.server_names, (std::vector<std::string>{"localhost", ""}));
        EXPECT_EQ(l.hosts, (std::vector<std::string>{"localhost:" + port, "127.0.0.1:" + port}));
        EXPECT_EQ(l.ends, (std::vector<std::string>{"closed", "closed"}));
    });
}

// A half close over TLS: the close frame goes out through the TLS stream,
// and what the server sent before its own close frame still arrives.
TEST_F(Tls, AHalfCloseStillReceivesUntilTheServersClose) {
    Server server(
        [](testing::ws_server::Side& side) -> awaitable<void> {
            // Answers each message twice, the second time after a pause in
            // which the client's close frame arrives.
            while (auto message = co_await side.read()) {
                co_await side.write_binary(*message);
                co_await side.write_binary(*message + "!");
            }
        },
        server_context(*localhost_));
    const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/pool/v1/ws";
    run([&]() -> awaitable<void> {
        auto ws = co_await connect(url);
        CO_REQUIRE(ws, ws.error().text);
        CO_REQUIRE(co_await ws->send_binary("last words"), "send");
        co_await ws->half_close();
        EXPECT_FALSE(co_await ws->send_binary("more")) << "a send after the half close went out";
        std::vector<std::string> got;
        for (;;) {
            auto frame = co_await ws->receive(CancellationToken{}, 5s);
            if (!frame) {
                EXPECT_EQ(frame.error(), (WsError{WsErrorKind::closed, "the websocket is closed"}));
                break;
            }
            got.push_back(frame->kind == WsFrameKind::close ? "close" : frame->data);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"last words", "last words!", "close"}));
    }());
    // One close frame each way. The client drops the connection once the
    // server's has come, without TLS's own close (the server's teardown sees
    // a truncated stream), rather than answer it with a second close frame.
    server.log().with([&](Log& l) {
        EXPECT_EQ(l.controls, std::vector<std::string>{"close:1000"});
        EXPECT_EQ(l.ends, std::vector<std::string>{"stream truncated"});
    });
}

TEST_F(Tls, RefusesCertificatesThatDoNotProveTheHost) {
    struct Case {
        const char* name;
        const TestCert* cert;
        const char* host;
        const char* why;  // OpenSSL's account of the verification failure
    };
    const Case cases[] = {
        {"not in the store", untrusted_, "localhost", "self-signed certificate"},
        {"names another host", other_, "localhost", "hostname mismatch"},
        {"has no IP address", name_only_, "127.0.0.1", "IP address mismatch"},
    };
    for (const auto& c : cases) {
        Server server(testing::ws_server::echo, server_context(*c.cert));
        const std::string url =
            std::string("wss://") + c.host + ":" + std::to_string(server.port()) + "/pool/v1/ws";
        const auto error = run(connect_error(url));
        ASSERT_TRUE(error) << c.name << ": the connect succeeded";
        EXPECT_EQ(error->kind, WsErrorKind::tls) << c.name;
        EXPECT_THAT(error->text, HasSubstr(std::string("TLS handshake with ") + c.host +
                                           ": certificate verify failed: "))
            << c.name;
        EXPECT_THAT(error->text, HasSubstr(c.why)) << c.name;
        // Nothing of the websocket was reached.
        server.log().with([&](Log& l) { EXPECT_TRUE(l.targets.empty()) << c.name; });
    }
}

TEST_F(Tls, APlainServerIsNoTlsServer) {
    Server server(testing::ws_server::echo);
    const auto error =
        run(connect_error("wss://127.0.0.1:" + std::to_string(server.port()) + "/pool/v1/ws"));
    ASSERT_TRUE(error) << "the connect succeeded";
    EXPECT_EQ(error->kind, WsErrorKind::tls) << error->text;
}

}  // namespace
}  // namespace velnor::net
