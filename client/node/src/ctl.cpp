#include "ctl.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/http_client.hpp"
#include "protocol/json.hpp"
#include "runtime/blocking.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/race.hpp"

namespace velnor::node {

namespace {

constexpr std::uint16_t kDefaultApiPort = 17080;
constexpr std::uint64_t kDefaultWaitSecs = 120;
// A status document is a few kilobytes; anything near this is not our node.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

constexpr std::string_view kPortError = "--api-port needs a port";
constexpr std::string_view kOnOffError = "expected on or off";
constexpr std::string_view kNumberError = "expected a number such as 0.5";
constexpr std::string_view kWalletError = "wallet needs an id: lvw_ and 64 hex";
constexpr std::string_view kDecodeError = "error decoding response body";

using CtlResult = Result<json::Value, std::string>;

std::string ctl_url(std::string_view base, std::string_view path) {
    return fmt::format("{}{}", base, path);
}

// Used for failures where no answer was obtained, hence the hint that the node may not be running.
std::string ctl_request_error(std::string_view address, const net::HttpError& error) {
    return fmt::format("{}: {} (is the node running? see `velnor-node ctl --help`)", address,
                       error.text());
}

// Sends one request and reads the answer as JSON, whatever its status.
// Gives the status next to the value.
//
// Coroutine parameters here are references: every caller awaits at once
// with named objects that outlive the call, and g++ 12 mishandles aggregate
// arguments copied into a frame in the same statement as the co_await.
boost::asio::awaitable<Result<std::pair<int, json::Value>, std::string>> exchange(
    const net::HttpRequest& request) {
    // The job holds its own copy of the request, so the blocking work does not depend on the
    // caller's object.
    auto job = [request] { return net::http_send(request); };
    auto answer = co_await runtime::run_blocking(job);
    if (!answer) {
        // An answer too large to hold did arrive: the hint about a stopped
        // node would mislead.
        if (answer.error().kind == net::HttpErrorKind::too_large)
            co_return Err(answer.error().text());
        co_return Err(ctl_request_error(request.url, answer.error()));
    }
    // The body must be JSON whatever the status. A plain-text error page ends here as
    // kDecodeError, before a caller gets to look at the status.
    auto parsed = json::parse(answer->body);
    if (!parsed)
        co_return Err(std::string(kDecodeError));
    co_return std::pair<int, json::Value>(answer->status, std::move(*parsed));
}

// Drops the status: an error answer that is valid JSON comes back as a value like any other.
// ctl_post_json is the one that tells them apart.
boost::asio::awaitable<CtlResult> ctl_get(const CtlTimings& timings, const std::string& address) {
    net::HttpRequest request;
    request.method = "GET";
    request.url = address;
    request.timeout = timings.request_timeout;
    request.max_body_bytes = kMaxAnswerBytes;
    auto answer = co_await exchange(request);
    if (!answer)
        co_return Err(std::move(answer).error());
    co_return std::move(answer->second);
}

boost::asio::awaitable<CtlResult> ctl_post_json(const CtlTimings& timings,
                                                const std::string& address,
                                                const json::Value& body) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = address;
    request.headers.push_back({"content-type", "application/json"});
    request.body = json::to_text(body);
    request.timeout = timings.request_timeout;
    request.max_body_bytes = kMaxAnswerBytes;
    auto answer = co_await exchange(request);
    if (!answer)
        co_return Err(std::move(answer).error());
    auto& [status, value] = *answer;
    // Outside 200 to 299 the node's own JSON becomes the error text, on one line with sorted keys.
    // A 400 with the body {"error": "x"} thus gives the error {"error":"x"}.
    if (status < 200 || status > 299)
        co_return Err(json::to_text(value, {json::Style::compact, /*sort_keys=*/true}));
    co_return std::move(value);
}

void print_json(const json::Value& v) {
    std::string out = json::to_text(v, {json::Style::pretty, /*sort_keys=*/true});
    out += '\n';
    // Written by length in one call, and flushed so that the output is out before the command
    // returns.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// The member as the printed form shows it: of repeated names the last.
const json::Value* member(const json::Value& v, std::string_view key) {
    // Null for anything but an object, so lookups can be chained without checking the kind of
    // value first.
    if (!v.is_object())
        return nullptr;
    const json::Value* found = nullptr;
    for (const json::Member& m : v.as_object()) {
        if (m.key == key)
            found = &m.value;
    }
    return found;
}

// Only a JSON true at engine.connected counts. A missing member, an engine that is no object, or a
// value such as 1 or "true" reads as not connected.
bool shows_connected(const json::Value& status) {
    const json::Value* engine = member(status, "engine");
    const json::Value* connected = engine ? member(*engine, "connected") : nullptr;
    return connected && connected->is_bool() && connected->as_bool();
}

json::Value one_member(std::string_view key, json::Value value) {
    json::Value body = json::Value::object();
    body.set(key, std::move(value));
    return body;
}

// SECS from now on the monotonic clock; the far end of the clock when that
// lies beyond it, so a huge SECS waits "forever" instead of wrapping.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t secs) {
    using clock = std::chrono::steady_clock;
    const clock::time_point now = clock::now();
    // Cast down to whole seconds, so any SECS below `room` can be added to `now` without passing
    // the clock's end.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now);
    // Compared before SECS is converted to a signed duration, where a huge value would turn
    // negative. On a clock that counts nanoseconds in 64 bits the whole range is about 9.2 billion
    // seconds, so 10000000000 gives the far end.
    if (secs >= static_cast<std::uint64_t>(room.count()))
        return clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Asks at least once, even with 0 seconds. A failed request is not an error here but one more
// reason to try again, so `wait` can be started before the node is up.
boost::asio::awaitable<Result<Ok, std::string>> ctl_wait(const CtlTimings& timings,
                                                         const std::string& address,
                                                         std::uint64_t secs) {
    const auto deadline = deadline_after(secs);
    // ctl runs without the stop-signal task, so nothing cancels this.
    const runtime::CancellationToken never;
    while (true) {
        auto answer = co_await ctl_get(timings, address);
        if (answer && shows_connected(*answer)) {
            print_json(*answer);
            co_return Ok{};
        }
        // Checked after the request and before the pause, so a last attempt is made once the
        // deadline has passed. With 5 seconds, a poll interval of 2 and instant answers, requests
        // go out at 0, 2, 4 and 6 seconds, and the one at 6 ends the wait.
        if (std::chrono::steady_clock::now() >= deadline)
            co_return Err(fmt::format("the node did not reach the hub in {} s", secs));
        co_await runtime::sleep_for(timings.wait_poll_interval, never);
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

const std::string& ctl_usage() {
    static const std::string text = R"(Usage: velnor-node ctl [--api-port PORT] COMMAND

Drive the running node through its local API (127.0.0.1:17080).

Commands:
  status             The node's state as JSON: lending, engine role and state,
                     pool, update, logs
  lend on|off        Lend or stop lending (saved)
  share F            Share of GPU memory to lend, 0.1 to 0.9 (saved)
  ram F              Share of free RAM to lend next to the GPU, 0 to 0.9
  battery on|off     Pause lending on battery (saved)
  update             Check for an update now (headless installs)
  wallet ID          Earn into this wallet from now on (lvw_…, saved)
  logs               Where the logs are
  wait [SECS]        Wait until the node is connected to the hub (default 120))";
    return text;
}

// A missing word and an unknown one fall through to the same error. Case matters: "ON" is refused.
Result<bool, std::string> parse_on_off(const std::optional<std::string>& word) {
    if (word) {
        if (*word == "on" || *word == "yes" || *word == "true" || *word == "1")
            return true;
        if (*word == "off" || *word == "no" || *word == "false" || *word == "0")
            return false;
    }
    return Err(std::string(kOnOffError));
}

Result<float, std::string> parse_fraction(const std::optional<std::string>& word) {
    const auto bad = [] { return Err(std::string(kNumberError)); };
    if (!word)
        return bad();
    std::string_view s = *word;
    bool negative = false;
    // The sign is taken off here and applied at the very end. Only one is removed, so "+-1" leaves
    // "-1", which has no leading digit and is refused below.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const std::string lower = text::to_lower_ascii(s);
    if (lower == "inf" || lower == "infinity")
        return negative ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
    // The sign is dropped for nan, so "-nan" gives the same value as "nan".
    if (lower == "nan")
        return std::numeric_limits<float>::quiet_NaN();

    // Digits with an optional point (at least one digit on either side), then
    // an optional exponent. std::from_chars takes more than this (nan(...),
    // hexadecimal with its own format flag) and less (no plus sign), so the
    // shape is checked here and the conversion left to it.
    std::size_t i = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i;
    const std::size_t int_digits = i;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++frac_digits;
        }
    }
    // Refuses the empty word, "." and "e5", while "5." and ".5" pass with one digit on one side.
    if (int_digits + frac_digits == 0)
        return bad();
    const std::size_t mantissa_end = i;
    // 64 bits are needed: the last step that the saturation check allows can reach 9'999'999'999.
    // Further digits are read but no longer change the value.
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            exp_negative = s[i] == '-';
            ++i;
        }
        const std::size_t exp_start = i;
        while (i < s.size() && is_digit(s[i])) {
            // Saturates: any exponent this large already means 0 or infinity.
            if (exponent < 1'000'000'000)
                exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        // "1e" and "1e+" announce an exponent without giving one.
        if (i == exp_start)
            return bad();
        if (exp_negative)
            exponent = -exponent;
    }
    // The whole word must be used up, so "0.5x" and "0.5 " are refused rather than read as 0.5.
    if (i != s.size())
        return bad();

    float value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // std::from_chars leaves `value` untouched in this case and does not say in which direction
    // the number went out of range.
    if (ec == std::errc::result_out_of_range) {
        // Too large reads as infinity and too small as zero. Which one it is
        // follows from the place of the first significant digit.
        const std::string_view digits = s.substr(0, mantissa_end);
        std::int64_t order = exponent;
        std::int64_t place = static_cast<std::int64_t>(int_digits);
        // Finds the power of ten for the number written as 0.d… with a nonzero first digit.
        // `place` starts at the count of integer digits and drops by one for each leading zero.
        // "1e39" has place 1 and order 40, so it is infinity; "0.0004e-50" goes from 1 down to -3,
        // giving order -53 and zero. The exponent alone would ignore the zeros and digits of the
        // mantissa.
        for (char c : digits) {
            if (c == '.')
                continue;
            if (c != '0')
                break;
            --place;
        }
        order += place;
        value = order > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (ec != std::errc() || end != s.data() + s.size()) {
        return bad();
    }
    // Also gives the sign to results replaced above: "-1e39" becomes negative infinity and
    // "-1e-60" negative zero.
    return negative ? -value : value;
}

boost::asio::awaitable<Result<Ok, std::string>> run_ctl(std::vector<std::string> args) {
    // Lives in this coroutine's frame until the awaited call ends, as the overload that takes a
    // reference requires.
    const CtlTimings timings;
    co_return co_await run_ctl(std::move(args), timings);
}

boost::asio::awaitable<Result<Ok, std::string>> run_ctl(std::vector<std::string> args,
                                                        const CtlTimings& timings) {
    std::uint16_t port = kDefaultApiPort;
    std::vector<std::string> words;
    // Options may stand before, between or behind the words, so "lend on --api-port 17081" works.
    // When the port is given twice, the last one counts.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--api-port") {
            if (i + 1 >= args.size())
                co_return Err(std::string(kPortError));
            // The increment consumes the port, which keeps it out of `words`. A value that is not
            // a 16-bit number gets the same error as a missing one.
            auto p = text::parse_u16(args[++i]);
            if (!p)
                co_return Err(std::string(kPortError));
            port = *p;
        } else if (a == "-h" || a == "--help") {
            const std::string usage = ctl_usage() + "\n";
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            std::fflush(stdout);
            // Returns as soon as the option is met: no request is made and the words are not
            // looked at. A bad port earlier on the line is still reported first.
            co_return Ok{};
        } else {
            // "--api-port=N" lands here too: only the separate form is an option.
            words.push_back(a);
        }
    }

    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    // Comes before the first request, and after the argument loop, so the help text and port
    // errors do not depend on the HTTP client.
    if (auto client = net::http_global_init(); !client)
        co_return Err(std::move(client).error());

    // No words means `status`. Words behind the second are ignored.
    const std::string command = words.empty() ? std::string("status") : words[0];
    const std::optional<std::string> value =
        words.size() > 1 ? std::optional<std::string>(words[1]) : std::nullopt;

    if (command == "status" || command == "logs") {
        const std::string address = ctl_url(base, "/status");
        auto answer = co_await ctl_get(timings, address);
        if (!answer)
            co_return Err(std::move(answer).error());
        if (command == "status") {
            print_json(*answer);
        } else {
            // The log locations are one member of the status document, so both commands ask the
            // same question and differ only in what they print.
            const json::Value* logs = member(*answer, "logs");
            print_json(logs ? *logs : json::Value());
        }
        co_return Ok{};
    }

    if (command == "wait") {
        // A SECS that does not parse counts as not given: "wait abc" waits the default 120
        // seconds.
        const std::uint64_t secs =
            value ? text::parse_u64(*value).value_or(kDefaultWaitSecs) : kDefaultWaitSecs;
        const std::string address = ctl_url(base, "/status");
        co_return co_await ctl_wait(timings, address, secs);
    }

    // Each branch below fills both path and body or returns, so the request at the end is shared
    // by all commands that change something.
    std::string path;
    json::Value body;
    if (command == "lend" || command == "battery") {
        auto on = parse_on_off(value);
        if (!on)
            co_return Err(std::move(on).error());
        path = "/control/settings";
        // Sends only the one setting that the command names: "lend off" posts {"lending":false}.
        body = one_member(command == "lend" ? "lending" : "pause_on_battery", *on);
    } else if (command == "share" || command == "ram") {
        auto fraction = parse_fraction(value);
        if (!fraction)
            co_return Err(std::move(fraction).error());
        // The number goes out as parsed, without a range check here: "share 0.5" posts
        // memory_fraction 0.5 and "ram 0.5" posts ram_fraction 0.5.
        path = "/control/settings";
        body = one_member(command == "share" ? "memory_fraction" : "ram_fraction",
                          json::Value::from_f32(*fraction));
    } else if (command == "update") {
        path = "/control/update";
        // The command has nothing to pass on, but the request still carries a JSON object.
        body = json::Value::object();
    } else if (command == "wallet") {
        if (!value)
            co_return Err(std::string(kWalletError));
        // Unchecked on purpose: the node checks it and its answer says why.
        path = "/control/wallet";
        body = one_member("wallet", *value);
    } else {
        // A misspelt option also ends here when it is the first word, since the loop above keeps
        // everything it does not know as a word.
        co_return Err(fmt::format("unknown command {}\n\n{}", command, ctl_usage()));
    }

    const std::string address = ctl_url(base, path);
    auto answer = co_await ctl_post_json(timings, address, body);
    if (!answer)
        co_return Err(std::move(answer).error());
    print_json(*answer);
    co_return Ok{};
}

}  // namespace velnor::node
