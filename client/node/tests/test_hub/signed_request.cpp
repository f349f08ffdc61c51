/*
 * Turns the raw text of an HTTP head into a method, a target and an ordered header list, and
 * checks the request's signature over them. parse_request() comes first, read_body() then
 * completes the bytes that arrived with the head, and signature_ok() needs both results. Nothing
 * is normalised on the way except blanks around header names and values, because the signed text
 * is rebuilt from the method and target as sent.
 */
#include "test_hub/signed_request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "protocol/identity.hpp"
#include "protocol/key_text.hpp"

namespace velnor::test_hub {

Request parse_request(std::string_view head) {
    Request out;
    bool first = true;
    for (std::size_t at = 0; at < head.size();) {
        auto end = head.find("\r\n", at);
        if (end == std::string_view::npos)
            end = head.size();
        const std::string_view line = head.substr(at, end - at);
        // Steps over the line end. After a last line without one this passes the head's size,
        // which ends the loop.
        at = end + 2;
        if (first) {
            first = false;
            const auto a = line.find(' ');
            const auto b = line.find(' ', a + 1);
            // In "POST /pool/v1/route HTTP/1.1" the spaces are at 4 and 19, so the target is the
            // 14 characters from 5. A line with fewer than two spaces leaves both members empty.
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

std::optional<std::string> header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        // Just the stored name is lowered, so callers must pass `name` in lower case.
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
    // Text that does not decode to a key, a signature or a number makes the request unsigned, the
    // same as a missing header.
    const auto key = protocol::public_key_from_hex(*node);
    const auto signature = protocol::signature_from_hex(*sig);
    const auto secs = text::parse_u64(*ts);
    if (!key || !signature || !secs)
        return false;
    return protocol::verify(
        *key, protocol::request_signing_text(request.method, request.target, *secs, *nonce, body),
        *signature);
}

void write_headers(json::Writer& w, const Headers& headers) {
    w.key("headers");
    w.begin_array();
    // Pairs in an array keep the order and any repeated names, which an object's members would
    // not.
    for (const auto& [name, value] : headers) {
        w.begin_array();
        w.string_value(name);
        w.string_value(value);
        w.end_array();
    }
    w.end_array();
}

boost::asio::awaitable<boost::system::error_code> read_body(boost::asio::ip::tcp::socket& socket,
                                                            std::string& body,
                                                            std::uint64_t length) {
    // Returns without reading when the head brought enough bytes. A read may also go past
    // `length`, so the caller cuts the body.
    while (body.size() < length) {
        char chunk[16 * 1024];
        auto [ec, n] = co_await socket.async_read_some(
            boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec)
            co_return ec;
        body.append(chunk, n);
    }
    co_return boost::system::error_code{};
}

}  // namespace velnor::test_hub
