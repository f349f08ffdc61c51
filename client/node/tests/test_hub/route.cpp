#include "test_hub/route.hpp"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "protocol/key_text.hpp"
#include "test_hub/command_words.hpp"

namespace velnor::test_hub {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr std::string_view kDefaultStatus =
    R"({"state":"idle","generation":null,"model_id":null,"model_name":null,"members":0,)"
    R"("nodes_online":1,"nodes_lending":0,"lent_bytes":0,"clusters":0})";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;
    Headers headers;  // as sent, in order
};

Request parse_request(std::string_view head) {
    Request out;
    bool first = true;
    for (std::size_t at = 0; at < head.size();) {
        auto end = head.find("\r\n", at);
        if (end == std::string_view::npos)
            end = head.size();
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        if (first) {
            first = false;
            const auto a = line.find(' ');
            const auto b = line.find(' ', a + 1);
            if (a != std::string_view::npos && b != std::string_view::npos) {
                out.method = std::string(line.substr(0, a));
                out.target = std::string(line.substr(a + 1, b - a - 1));
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        out.headers.emplace_back(text::trim_ascii(line.substr(0, colon)),
                                 text::trim_ascii(line.substr(colon + 1)));
    }
    return out;
}

// The value of the first header of that name (ASCII case-insensitive).
std::optional<std::string> header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (text::to_lower_ascii(n) == name)
            return v;
    }
    return std::nullopt;
}

bool signature_ok(const Request& request, std::string_view body) {
    const auto node = header(request.headers, "x-velnor-node");
    const auto ts = header(request.headers, "x-velnor-ts");
    const auto nonce = header(request.headers, "x-velnor-nonce");
    const auto sig = header(request.headers, "x-velnor-sig");
    if (!node || !ts || !nonce || !sig)
        return false;
    const auto key = protocol::public_key_from_hex(*node);
    const auto signature = protocol::signature_from_hex(*sig);
    const auto secs = text::parse_u64(*ts);
    if (!key || !signature || !secs)
        return false;
    return protocol::verify(
        *key, protocol::request_signing_text(request.method, request.target, *secs, *nonce, body),
        *signature);
}

// The node takes reason phrases from its own table, never from the wire:
// this one shows that.
std::string answer_text(std::uint16_t status, const std::optional<std::string>& content_type,
                        std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    if (content_type)
        out += "Content-Type: " + *content_type + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

}  // namespace

RouteEndpoint::Script RouteEndpoint::default_script() {
    return Script{503, "application/json", std::string(kDefaultStatus)};
}

asio::awaitable<void> RouteEndpoint::serve(std::uint64_t conn, tcp::socket& socket,
                                           std::string head, std::string rest) {
    const Request request = parse_request(head);
    const auto length = text::parse_u64(header(request.headers, "content-length").value_or("0"));
    std::optional<std::uint16_t> refusal;
    if (request.method != "POST")
        refusal = 405;
    else if (!length || *length > kMaxBody)
        refusal = 413;
    while (!refusal && rest.size() < *length) {
        char chunk[16 * 1024];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        if (ec) {
            record_.write(conn, "ended", [&](json::Writer& w) {
                w.member("reason", "route body cut: " + ec.message());
            });
            co_return;
        }
        rest.append(chunk, n);
    }
    const std::string body = refusal ? std::string() : rest.substr(0, *length);
    const bool sig_ok = !refusal && signature_ok(request, body);
    if (!refusal && !sig_ok)
        refusal = 401;
    const Script answer =
        refusal ? Script{*refusal, "text/plain", "refused by the test hub"} : script_;
    record_.write(conn, "route", [&](json::Writer& w) {
        w.member("method", request.method);
        w.member("path", request.target);
        w.key("headers");
        w.begin_array();
        for (const auto& [name, value] : request.headers) {
            w.begin_array();
            w.string_value(name);
            w.string_value(value);
            w.end_array();
        }
        w.end_array();
        if (text::is_valid_utf8(body))
            w.member("body", body);
        else
            w.member("body_hex", crypto::hex_encode(body));
        w.member("sig_ok", sig_ok);
        w.member("status", answer.status);
    });
    error_code ignored;
    asio::write(socket, asio::buffer(answer_text(answer.status, answer.content_type, answer.body)),
                ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

std::string RouteEndpoint::command(std::string_view word, std::string_view args) {
    if (args.empty()) {
        script_ = default_script();
        return "ok";
    }
    auto [status_text, rest] = split_word(args);
    auto [type, body] = split_word(rest);
    const auto status = text::parse_u16(status_text);
    if (!status || *status < 100 || *status > 999)
        return "error " + std::string(word) + " needs a status from 100 to 999";
    if (type.empty())
        return "error " + std::string(word) + " needs a content type (- for none)";
    Script script{*status, std::nullopt, std::string(body)};
    if (type != "-")
        script.content_type = std::string(type);
    if (word == "route-hex") {
        auto bytes = crypto::hex_decode(body);
        if (!bytes)
            return "error route-hex needs the body in hexadecimal digits";
        script.body = std::move(*bytes);
    }
    script_ = std::move(script);
    return "ok";
}

}  // namespace velnor::test_hub
