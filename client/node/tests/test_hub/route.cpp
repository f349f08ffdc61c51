/*
 * Handles one signed POST on a socket and answers it from a stored script that control commands
 * replace. serve() takes the request through fixed steps: parse the head, refuse a wrong method or
 * length, read the body, check the signature, record the request, answer, close. The first refusal
 * found wins over the script. command() and serve() share just script_, so a new script counts for
 * requests whose body has not been read through yet.
 */
#include "test_hub/route.hpp"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "protocol/crypto.hpp"
#include "test_hub/command_words.hpp"
#include "test_hub/signed_request.hpp"

namespace velnor::test_hub {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Exactly 1048576 bytes still pass, since serve() refuses what is greater.
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr std::string_view kDefaultStatus =
    R"({"state":"idle","generation":null,"model_id":null,"model_name":null,"members":0,)"
    R"("nodes_online":1,"nodes_lending":0,"lent_bytes":0,"clusters":0})";

// The node takes reason phrases from its own table, never from the wire:
// this one shows that.
std::string answer_text(std::uint16_t status, const std::optional<std::string>& content_type,
                        std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    if (content_type)
        out += "Content-Type: " + *content_type + "\r\n";
    // The length counts bytes, not characters: a body of "{}" gives 2. "Connection: close" matches
    // serve(), which closes the socket after one answer.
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
    // A missing header counts as a body of 0 bytes, while a value that is no number gives nullopt
    // and ends as 413.
    const auto length = text::parse_u64(header(request.headers, "content-length").value_or("0"));
    std::optional<std::uint16_t> refusal;
    if (request.method != "POST")
        refusal = 405;
    else if (!length || *length > kMaxBody)
        refusal = 413;
    if (!refusal) {
        // A refused request skips this, so a body over the limit is never waited for.
        if (const auto ec = co_await read_body(socket, rest, *length)) {
            record_.write(conn, "ended", [&](json::Writer& w) {
                w.member("reason", "route body cut: " + ec.message());
            });
            co_return;
        }
    }
    // The socket may have delivered more than the announced length. The signature covers the exact
    // body, so surplus bytes have to be cut off before the check.
    const std::string body = refusal ? std::string() : rest.substr(0, *length);
    const bool sig_ok = !refusal && signature_ok(request, body);
    if (!refusal && !sig_ok)
        refusal = 401;
    // A copy, taken after the last co_await, so what is recorded and what is sent are the same.
    const Script answer =
        refusal ? Script{*refusal, "text/plain", "refused by the test hub"} : script_;
    // Recorded before the answer goes out, so a client that holds its answer can count on the line
    // being there.
    record_.write(conn, "route", [&](json::Writer& w) {
        w.member("method", request.method);
        w.member("path", request.target);
        write_headers(w, request.headers);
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
    // "404 text/plain not here" gives status 404, type "text/plain" and the body "not here",
    // spaces included.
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
    // Replaced as the last step: a command that fails a check above leaves the former script in
    // force.
    script_ = std::move(script);
    return "ok";
}

}  // namespace velnor::test_hub
