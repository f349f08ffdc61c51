/*
 * Polls the head engine over HTTP and turns each poll into one stats event for the session. A
 * blocking job fetches the text, the parser picks three samples out of it, and the report joins
 * them with counters kept on the shared head handle. A failed fetch still yields a report; it also
 * feeds the silence run, which ends the poller once it is long enough. The parser passes over
 * lines it cannot use, so one bad sample does not spoil the others.
 */
#include "pool/session/metrics.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "net/http_client.hpp"
#include "net/http_text.hpp"
#include "pool/head/engine_client.hpp"
#include "pool/stream/link_stats.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::pool {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPromptTokens = "llamacpp:prompt_tokens_total";
constexpr std::string_view kPredictedTokens = "llamacpp:tokens_predicted_total";
constexpr std::string_view kPredictedSpeed = "llamacpp:predicted_tokens_seconds";

// A decimal number as the exposition format writes one: sign, fraction,
// exponent, "inf"/"infinity" and "nan" in any case. The whole text must be
// the number. Beyond the range of a double it is infinite (or 0 when tiny),
// as a counter that large still saturates.
std::optional<double> read_number(std::string_view text) {
    // std::from_chars takes no leading plus, so one is removed here. A minus right behind it is
    // refused, or "+-5" would read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-'))
            return std::nullopt;
    }
    // A second plus is refused here, and so is a bracket, because from_chars would accept the
    // "nan(...)" form.
    if (text.empty() || text.front() == '+' || text.find('(') != std::string_view::npos)
        return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The end is compared before the range error is looked at: from_chars moves ptr past the whole
    // number even when it is out of range. For "12abc" ptr stops at the "a" and the text is
    // refused.
    if (ptr != end)
        return std::nullopt;
    // from_chars leaves value untouched when out of range, so strtod supplies the limit: "1e999"
    // gives infinity, which a counter then turns into the largest u64.
    if (ec == std::errc::result_out_of_range)
        return std::strtod(std::string(text).c_str(), nullptr);  // the C locale: '.' is the point
    if (ec != std::errc())
        return std::nullopt;
    return value;
}

std::uint64_t saturating_count(double value) {
    if (!(value > 0))  // NaN as well
        return 0;
    // The constant is 2^64, the first double too large for the cast, whose result would be
    // undefined from there on. Below it the cast cuts the fraction off: 12.9 gives 12.
    if (value >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Collects the whole answer, whatever its status.
class WholeAnswer final : public net::HttpRelayHandler {
  public:
    bool on_head(unsigned status, std::vector<net::HttpHeader> headers) override {
        response.status = static_cast<int>(status);
        response.headers = std::move(headers);
        return true;
    }
    bool on_body(std::string_view piece) override {
        response.body.append(piece);
        return true;
    }

    net::HttpResponse response;
};

// The engine's metrics text, none when the request or the reading of its
// answer failed.
std::optional<std::string> fetch_metrics_text(net::HttpClient& client,
                                              const net::HttpRelayRequest& request,
                                              std::stop_token stopping) {
    std::atomic<bool> stop{false};
    // Carries the stop token over to the atomic flag that http_relay takes. If the stop was
    // requested already, the callback runs during construction. Declared after the flag, it is
    // destroyed first and cannot touch a dead one.
    std::stop_callback raise(stopping, [&stop] { stop.store(true); });
    WholeAnswer answer;
    const net::HttpRelayEnd end = net::http_relay(client, request, answer, stop);
    // Only how the exchange ended is checked here, not the HTTP status.
    if (end.kind != net::HttpRelayEnd::Kind::Completed)
        return std::nullopt;
    return net::http_body_text(answer.response);
}

protocol::ToHub::Stats build_report(HeadEngine& head, const std::optional<std::string>& text) {
    protocol::ToHub::Stats report;
    report.generation = head.generation;
    report.requests_total = head.requests_total.load();
    report.requests_active = head_requests_in_flight(head);
    if (text) {
        const EngineMetrics metrics = parse_engine_metrics(*text);
        report.prompt_tokens_total = metrics.prompt_tokens_total;
        report.predicted_tokens_total = metrics.predicted_tokens_total;
        // A zero speed is not stored, so the value read back below stays the last positive one.
        // Polls that read 42.5, then 0, then fail all report 42.5.
        if (metrics.predicted_tps > 0)
            set_head_last_tps(head, metrics.predicted_tps);
    }
    report.predicted_tps = head_last_tps(head);
    for (const stream::LinkStatsEntry& entry : stream::link_stats_list(head.links))
        report.links.push_back(stream::link_report(entry));
    return report;
}

}  // namespace

EngineMetrics parse_engine_metrics(std::string_view text) {
    EngineMetrics metrics;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        // A last line without a newline leaves the text empty, which ends the loop after that
        // line.
        text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        // Splits at the first blank. In "name 5 1700" the value part is "5 1700", which is not one
        // number, so a sample with a timestamp is skipped.
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, blank);
        const std::optional<double> value = read_number(text::trim(line.substr(blank + 1)));
        if (!value)
            continue;
        if (name == kPromptTokens)
            metrics.prompt_tokens_total = saturating_count(*value);
        else if (name == kPredictedTokens)
            metrics.predicted_tokens_total = saturating_count(*value);
        else if (name == kPredictedSpeed)
            metrics.predicted_tps = std::isfinite(*value) ? *value : 0.0;
    }
    return metrics;
}

bool engine_not_answering(EngineSilence& silence, bool answered,
                          std::chrono::steady_clock::time_point sent,
                          std::chrono::nanoseconds limit) {
    if (answered) {
        silence.since.reset();
        return false;
    }
    // The run is dated from the sending of its first failed request. With a limit of 60 s and
    // failures sent at 100 s, 105 s and so on, the one sent at 160 s is the first to return true;
    // an answer in between starts the count anew.
    if (!silence.since)
        silence.since = sent;
    return sent - *silence.since >= limit;
}

asio::awaitable<void> poll_engine_metrics(std::shared_ptr<HeadEngine> head, EventSender events,
                                          MetricsPollTimes times,
                                          runtime::CancellationToken not_answering) {
    // The request and the client are shared with the blocking job, whose copies keep both alive
    // should the job outlast this coroutine.
    auto request = std::make_shared<net::HttpRelayRequest>();
    request->method = "GET";
    request->url = head->base_url + "/metrics";
    // The relay client keeps header values out of every text it makes, so
    // the key stays out of logs.
    request->headers.push_back({"authorization", "Bearer " + head->engine_key});
    request->timeout = times.request_limit;
    // Polls come seconds apart: a connection kept between them would keep
    // the engine's connection thread waking all the while it idles. Their
    // own client keeps none, so each poll's connection closes after it.
    net::HttpClientSettings settings = head->client->settings();
    settings.max_idle_connections = 0;
    auto client = std::make_shared<net::HttpClient>(settings);

    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_tick = std::chrono::steady_clock::now();
    EngineSilence silence;
    for (;;) {
        timer.expires_at(next_tick);
        co_await timer.async_wait(asio::use_awaitable);
        // The next deadline counts from the last one, not from now, so slow polls do not shift the
        // schedule. With deadlines at 0, 5 and 10 s, a report done at 7 s is followed at once by
        // the 5 s tick, then by the one at 10 s.
        next_tick += times.period;

        const auto sent = std::chrono::steady_clock::now();
        auto job = [client, request](std::stop_token stopping) {
            return fetch_metrics_text(*client, *request, std::move(stopping));
        };
        const std::optional<std::string> text = co_await runtime::run_blocking(job);
        if (!events.send(RoleEvent{build_report(*head, text)}))
            co_return;
        if (engine_not_answering(silence, text.has_value(), sent, times.silence_limit)) {
            not_answering.cancel();
            co_return;
        }
    }
}

}  // namespace velnor::node::pool
