/*
 * Answers a small set of HTTP routes from scripts that commands can change while the hub runs. A
 * request passes through route lookup, method and size checks, body reading and a signature check;
 * it is then recorded, and the scripted or refusing answer goes out before the socket closes. The
 * scripts are the state shared between command and serve, so a change affects requests that have
 * not yet picked up their script.
 */
#include "test_hub/pool_api.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "test_hub/command_words.hpp"
#include "test_hub/signed_request.hpp"

namespace velnor::test_hub {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Awaits with this token hand back the error as a value instead of throwing, so a cancelled timer
// in wait_ms simply ends the wait.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A node passes on bodies of up to 8 MiB.
constexpr std::size_t kMaxBody = 9 * 1024 * 1024;
constexpr std::string_view kBalancePrefix = "/pool/v1/balance/";
// Indexed by Route, as is the bodies array in default_script: the order here must match the enum,
// because route_named turns a position straight into a Route.
constexpr std::array<std::string_view, 4> kNames = {"status", "credits", "balance", "ask"};

constexpr std::string_view kDefaultStatus =
    R"({"state":"serving","generation":3,"model_id":"m","model_name":"M","members":2,)"
    R"("nodes_online":3,"nodes_lending":2,"lent_bytes":8589934592,"clusters":1})";
constexpr std::string_view kDefaultCredits = R"({"credits":{"balance":1234567}})";
constexpr std::string_view kDefaultBalance =
    R"({"credits":{"balance":1234567},"totals":{"earned_today":89}})";
constexpr std::string_view kDefaultAsk = R"({"answer":"the test hub heard you"})";

// The length is passed in separately from the body because a cut answer still announces the full
// size. Without a content type the header is left out entirely.
std::string answer_head(std::uint16_t status, const std::optional<std::string>& content_type,
                        std::size_t length) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    if (content_type)
        out += "Content-Type: " + *content_type + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    return out;
}

// The key a loomvale-sig header names and whether it signs the request:
// "v1 {public key, base64} {ts} {nonce} {signature, base64}".
struct SigCheck {
    std::optional<std::string> node;  // the key in hexadecimal
    bool ok = false;
};

// Fills the result in stages, so a failure leaves what was learned before it: a readable key with
// a wrong signature gives a node and ok false, while a header of the wrong shape gives neither.
SigCheck check_sig_v1(const Request& request, std::string_view body) {
    SigCheck out;
    const auto value = header(request.headers, "loomvale-sig");
    if (!value)
        return out;
    std::vector<std::string_view> parts;
    std::string_view rest = *value;
    // Each space ends one part and the remainder is pushed after the loop, so "v1 K 17 n S" gives
    // five parts. A doubled space adds an empty part and fails the count below.
    for (std::size_t space; (space = rest.find(' ')) != std::string_view::npos;) {
        parts.push_back(rest.substr(0, space));
        rest.remove_prefix(space + 1);
    }
    parts.push_back(rest);
    if (parts.size() != 5 || parts[0] != "v1")
        return out;
    const auto key_bytes = crypto::base64_decode(parts[1]);
    const auto sig_bytes = crypto::base64_decode(parts[4]);
    const auto ts = text::parse_u64(parts[2]);
    protocol::PublicKey key{};
    protocol::Signature sig{};
    // The size must match exactly before the copy, since key is a fixed-size array that the
    // decoded bytes would otherwise overrun or only partly fill. The signature gets the same test
    // below.
    if (!key_bytes || key_bytes->size() != key.size())
        return out;
    std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
    // Set before the signature is examined, so the record can name the claimed key even when
    // verification fails.
    out.node = crypto::hex_encode(key);
    if (!sig_bytes || sig_bytes->size() != sig.size() || !ts)
        return out;
    std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
    out.ok = protocol::verify(
        key, protocol::sig_v1_text(request.method, request.target, body, *ts, parts[3]), sig);
    return out;
}

asio::awaitable<void> wait_ms(std::uint64_t ms) {
    if (ms == 0)
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(kTuple);
}

}  // namespace

bool PoolApi::serves(std::string_view target) {
    return route_of(target).has_value();
}

bool PoolApi::handles(std::string_view word) {
    return word == "api" || word == "api-hold" || word == "api-cut";
}

// Three routes match the whole target, so "/pool/v1/status?x=1" is no route. Balance matches by
// prefix and needs at least one character after it; whatever follows, a query included, is
// accepted.
std::optional<PoolApi::Route> PoolApi::route_of(std::string_view target) {
    if (target == "/pool/v1/status")
        return status;
    if (target == "/pool/v1/credits")
        return credits;
    if (target.starts_with(kBalancePrefix) && target.size() > kBalancePrefix.size())
        return balance;
    if (target == "/v1/ask")
        return ask;
    return std::nullopt;
}

std::optional<PoolApi::Route> PoolApi::route_named(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name)
            return static_cast<Route>(i);
    }
    return std::nullopt;
}

PoolApi::Script PoolApi::default_script(Route route) {
    constexpr std::array<std::string_view, 4> bodies = {kDefaultStatus, kDefaultCredits,
                                                        kDefaultBalance, kDefaultAsk};
    return Script{200, "application/json", std::string(bodies[route]), 0, std::nullopt};
}

// The target must already have passed serves(), because the route is dereferenced unchecked.
asio::awaitable<void> PoolApi::serve(std::uint64_t conn, tcp::socket& socket, std::string head,
                                     std::string rest) {
    const Request request = parse_request(head);
    const Route route = *route_of(request.target);
    // A missing header counts as length 0, while one that is present but unreadable leaves length
    // empty and leads to the 413 below.
    const auto length = text::parse_u64(header(request.headers, "content-length").value_or("0"));
    std::optional<std::uint16_t> refusal;
    if (request.method != (route == ask ? "POST" : "GET"))
        refusal = 405;
    else if (!length || *length > kMaxBody)
        refusal = 413;
    // A request refused by now has its body left unread, so length is dereferenced only where it
    // is known to be valid and within the limit.
    if (!refusal) {
        if (const auto ec = co_await read_body(socket, rest, *length)) {
            record_.write(conn, "ended", [&](json::Writer& w) {
                w.member("reason", "api body cut: " + ec.message());
            });
            co_return;
        }
    }
    // Anything after the announced length is dropped, so neither the signature check nor the
    // record sees it.
    const std::string body = refusal ? std::string() : rest.substr(0, *length);
    const SigCheck sig = check_sig_v1(request, body);
    if (!refusal && route != status && !sig.ok)
        refusal = 401;
    // A copy, because commands may change scripts_ while this coroutine waits below; the status
    // recorded and the answer sent stay in agreement. A refusal has no hold and no cut.
    const Script script =
        refusal ? Script{*refusal, "text/plain", "refused by the test hub", 0, std::nullopt}
                : scripts_[route];
    // Written before the hold, so the request shows up in the record while its answer is still
    // pending.
    record_.write(conn, "api", [&](json::Writer& w) {
        w.member("name", kNames[route]);
        w.member("method", request.method);
        w.member("path", request.target);
        write_headers(w, request.headers);
        if (text::is_valid_utf8(body))
            w.member("body", body);
        else
            w.member("body_hex", crypto::hex_encode(body));
        if (route == status) {
            w.member("signed", header(request.headers, "loomvale-sig").has_value() ||
                                   header(request.headers, "x-velnor-sig").has_value());
        } else {
            w.member("sig_ok", sig.ok);
            w.member_if("sig_node", sig.node);
        }
        w.member("status", script.status);
    });

    co_await wait_ms(script.hold_ms);
    std::string answer = answer_head(script.status, script.content_type, script.body.size());
    error_code ignored;
    if (script.cut) {
        // A count beyond the body's size sends all of it. With the default credits body, 31 bytes
        // long, a cut at 10 announces 31 and sends 10.
        answer += script.body.substr(0, script.cut->bytes);
        asio::write(socket, asio::buffer(answer), ignored);
        co_await wait_ms(script.cut->wait_ms);
    } else {
        answer += script.body;
        asio::write(socket, asio::buffer(answer), ignored);
    }
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Arguments are checked before the script is touched, so a command answered with an error leaves
// the route as it was.
std::string PoolApi::command(std::string_view word, std::string_view args) {
    auto [name, rest] = split_word(args);
    const auto route = route_named(name);
    if (!route)
        return "error " + std::string(word) + " needs a route: status, credits, balance or ask";
    Script& script = scripts_[*route];
    if (word == "api-hold") {
        const auto ms = text::parse_u64(rest);
        if (!ms)
            return "error api-hold needs milliseconds";
        script.hold_ms = *ms;
        return "ok";
    }
    if (word == "api-cut") {
        if (rest == "off") {
            script.cut.reset();
            return "ok";
        }
        auto [bytes_text, ms_text] = split_word(rest);
        const auto bytes = text::parse_u64(bytes_text);
        const auto ms =
            ms_text.empty() ? std::optional<std::uint64_t>(0) : text::parse_u64(ms_text);
        if (!bytes || !ms)
            return "error api-cut needs a byte count (or off) and optional milliseconds";
        script.cut = Cut{static_cast<std::size_t>(*bytes), *ms};
        return "ok";
    }
    if (rest.empty()) {
        // Replaces the whole script, which also clears any hold and cut. Setting a status and body
        // further down keeps both.
        script = default_script(*route);
        return "ok";
    }
    auto [status_text, after_status] = split_word(rest);
    auto [type, body] = split_word(after_status);
    const auto code = text::parse_u16(status_text);
    if (!code || *code < 100 || *code > 999)
        return "error api needs a status from 100 to 999";
    if (type.empty())
        return "error api needs a content type (- for none)";
    script.status = *code;
    script.content_type =
        type == "-" ? std::nullopt : std::optional<std::string>(std::string(type));
    script.body = std::string(body);
    return "ok";
}

}  // namespace velnor::test_hub
