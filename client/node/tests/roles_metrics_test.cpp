#include "pool/session/metrics.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "co_require.hpp"
#include "head_standin_engine.hpp"
#include "loopback_test_support.hpp"
#include "pool/stream/link_stats.hpp"
#include "protocol/to_hub.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velnor::node::pool;
using velnor::node::pool::EngineMetrics;
using velnor::node::pool::MetricsPollTimes;
using velnor::node::pool::parse_engine_metrics;
using velnor::node::pool::poll_engine_metrics;
using velnor::protocol::ToHub;
using velnor::testing::closed_port;
using velnor::testing::EngineScript;
using velnor::testing::EngineStep;
using velnor::testing::StandInEngine;
using Stats = RoleEvent::Stats;

// Counters too large for 64 bits, infinity included, are held at this value.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kKey =
    "5f2c0e9d1a7b4c3e8f6a2d1b0c9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e";

// ---- Parsing ------------------------------------------------------------------------------

TEST(EngineMetricsParse, Table) {
    // The expected values stand in the order prompt tokens, predicted tokens, speed. A line counts
    // only if the text before its first space is exactly a known name and the rest, trimmed of
    // blanks, is one decimal number. Counters are read as floating point and then cut to whole
    // numbers: 1.5e3 gives 1500, 9.99 gives 9, and a negative value or NaN gives 0. The speed
    // keeps its fraction and its sign but must be finite, so 1e400 is ignored there while a
    // counter is capped.
    const struct {
        const char* what;
        std::string text;
        EngineMetrics want;
    } cases[] = {
        {"empty", "", {}},
        {"none of ours", "llamacpp:requests_processing 2\nprocess_cpu_seconds_total 7\n", {}},
        {"all three, with help and type lines",
         "# HELP llamacpp:prompt_tokens_total Number of prompt tokens processed.\n"
         "# TYPE llamacpp:prompt_tokens_total counter\n"
         "llamacpp:prompt_tokens_total 120\n"
         "llamacpp:tokens_predicted_total 48\n"
         "llamacpp:predicted_tokens_seconds 23.5\n",
         {120, 48, 23.5}},
        {"carriage returns, no final line feed",
         "llamacpp:prompt_tokens_total 7\r\nllamacpp:predicted_tokens_seconds 1.25\r",
         {7, 0, 1.25}},
        {"exponent", "llamacpp:prompt_tokens_total 1.5e3\n", {1500, 0, 0}},
        {"fraction cut off", "llamacpp:tokens_predicted_total 9.99\n", {0, 9, 0}},
        {"negative counter", "llamacpp:prompt_tokens_total -5\n", {}},
        {"positive infinity", "llamacpp:prompt_tokens_total +Inf\n", {kMax, 0, 0}},
        {"infinity spelt out", "llamacpp:tokens_predicted_total infinity\n", {0, kMax, 0}},
        {"above u64", "llamacpp:prompt_tokens_total 1e30\n", {kMax, 0, 0}},
        {"beyond a double", "llamacpp:prompt_tokens_total 1e400\n", {kMax, 0, 0}},
        {"speed beyond a double", "llamacpp:predicted_tokens_seconds 1e400\n", {}},
        {"tiny",
         "llamacpp:prompt_tokens_total 1e-400\nllamacpp:predicted_tokens_seconds 1e-400\n",
         {}},
        {"plus then minus", "llamacpp:prompt_tokens_total +-3\n", {}},
        {"counter NaN", "llamacpp:prompt_tokens_total NaN\n", {}},
        {"speed NaN", "llamacpp:predicted_tokens_seconds NaN\n", {}},
        {"speed infinite", "llamacpp:predicted_tokens_seconds -inf\n", {}},
        {"speed negative kept", "llamacpp:predicted_tokens_seconds -2\n", {0, 0, -2}},
        {"later line wins",
         "llamacpp:prompt_tokens_total 5\nllamacpp:prompt_tokens_total 6\n",
         {6, 0, 0}},
        {"value that does not read keeps the earlier",
         "llamacpp:prompt_tokens_total 5\nllamacpp:prompt_tokens_total many\n",
         {5, 0, 0}},
        {"timestamp after the value skips the line",
         "llamacpp:prompt_tokens_total 5 1700000000000\n",
         {}},
        {"labels are another name", "llamacpp:prompt_tokens_total{slot=\"0\"} 5\n", {}},
        {"blanks around the value", "llamacpp:prompt_tokens_total   \t 12 \t\n", {12, 0, 0}},
        {"name must match whole",
         "llamacpp:prompt_tokens_total_x 3\nLLAMACPP:prompt_tokens_total 4\n",
         {}},
        {"comment only at the first character",
         " # llamacpp:prompt_tokens_total 3\n#llamacpp:prompt_tokens_total 4\n",
         {}},
        {"no blank", "llamacpp:prompt_tokens_total\n", {}},
        {"empty value", "llamacpp:prompt_tokens_total \n", {}},
        {"tab is no separator", "llamacpp:prompt_tokens_total\t3\n", {}},
        {"plus sign once",
         "llamacpp:prompt_tokens_total +3\nllamacpp:tokens_predicted_total ++4\n",
         {3, 0, 0}},
        {"hexadecimal is no number", "llamacpp:prompt_tokens_total 0x10\n", {}},
    };
    for (const auto& c : cases) {
        const EngineMetrics got = parse_engine_metrics(c.text);
        EXPECT_EQ(got.prompt_tokens_total, c.want.prompt_tokens_total) << c.what;
        EXPECT_EQ(got.predicted_tokens_total, c.want.predicted_tokens_total) << c.what;
        // Exact comparison works for the speed because 23.5, 1.25 and -2 have exact binary forms.
        EXPECT_EQ(got.predicted_tps, c.want.predicted_tps) << c.what;
    }
}

// ---- The poller against a stand-in engine ---------------------------------------------------

std::string metrics_body(std::string_view prompt, std::string_view predicted,
                         std::string_view tps) {
    // The values are passed as text so that a test can serve spellings such as "NaN" or "1.5e3"
    // that a number type would not keep.
    return "# TYPE llamacpp:prompt_tokens_total counter\n"
           "llamacpp:prompt_tokens_total " +
           std::string(prompt) + "\nllamacpp:tokens_predicted_total " + std::string(predicted) +
           "\nllamacpp:predicted_tokens_seconds " + std::string(tps) + "\n";
}

EngineScript metrics_page(std::string body, unsigned status = 200) {
    return EngineScript::json(status, std::move(body), {}, "text/plain; version=0.0.4");
}

std::shared_ptr<HeadEngine> make_head(std::string base_url) {
    auto head = std::make_shared<HeadEngine>();
    head->base_url = std::move(base_url);
    head->engine_key = std::string(kKey);
    // A value other than zero, so the first poller test can tell that the generation reached the
    // report.
    head->generation = 12;
    return head;
}

// The next event, none when the channel ended or none came within the limit.
asio::awaitable<std::optional<Stats>> next_stats(EventReceiver& rx,
                                                 std::chrono::milliseconds limit = 10s) {
    using namespace asio::experimental::awaitable_operators;
    // The limit turns a report that never comes into a failed check instead of a test that hangs.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The operator waits for whichever side finishes first and cancels the other. Index 0 means
    // the receive finished, which also happens when the channel has ended; the event is then
    // empty.
    auto first = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    if (first.index() != 0)
        co_return std::nullopt;
    std::optional<RoleEvent> event = std::get<0>(std::move(first));
    // An event of another kind is treated like no event, so a caller sees a failure rather than a
    // skipped message.
    if (!event || !std::holds_alternative<Stats>(event->value))
        co_return std::nullopt;
    co_return std::get<Stats>(std::move(event->value));
}

// A failed ASSERT returns from this helper only: the body is then never run, and the caller goes
// on to its own checks. Tests pass locals into the body by reference and read them afterwards, so
// the body must have finished when run_main returns.
void run_async(asio::awaitable<void> body) {
    auto runtime = velnor::runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 4});
    ASSERT_TRUE(runtime) << runtime.error();
    runtime->run_main(std::move(body));
}

// The poller runs beside the test's coroutine, which sees it only through the reports. A test that
// also wants its verdict on a silent engine passes a token and keeps a copy; otherwise the default
// token is one nobody watches.
void start_poller(asio::any_io_executor ex, std::shared_ptr<HeadEngine> head, EventSender tx,
                  MetricsPollTimes times, velnor::runtime::CancellationToken not_answering = {}) {
    asio::co_spawn(ex, poll_engine_metrics(std::move(head), std::move(tx), times, not_answering),
                   asio::detached);
}

// With a period of an hour, a report that arrives at all was sent at once.
TEST(EngineMetricsPoller, FirstReportAtOnceWithKeyCountersAndLinks) {
    StandInEngine engine;
    engine.then(metrics_page(metrics_body("1.5e3", "64", "23.5")));
    auto head = make_head(engine.base_url());
    // Both counts are set on the head and not served by the engine, so they show which part of the
    // report comes from where.
    head->requests_total = 9;
    head->requests_in_flight = 2;
    auto a = stream::new_link_stats();
    auto b = stream::new_link_stats();
    stream::set_link_path(*a, "direct");
    stream::set_link_net(*a, "lan");
    a->rtt_ms = 3;
    stream::set_link_path(*b, "hub");
    // Listed as b before a, so the report shows that the links keep the head's order and are not
    // sorted by node.
    head->links = {{"node-b", b}, {"node-a", a}};

    run_async([](std::shared_ptr<HeadEngine> head) -> asio::awaitable<void> {
        auto [tx, rx] = velnor::runtime::make_channel<RoleEvent>();
        start_poller(co_await asio::this_coro::executor, head, tx, {.period = 1h});
        const std::optional<Stats> report = co_await next_stats(rx);
        // The ASSERT macros of gtest contain a plain return, which a coroutine may not have, so
        // the checks that must stop the body go through CO_REQUIRE.
        CO_REQUIRE(report, "no report");
        EXPECT_EQ(report->generation, 12U);
        EXPECT_EQ(report->requests_total, 9U);
        EXPECT_EQ(report->requests_active, 2U);
        EXPECT_EQ(report->prompt_tokens_total, 1500U);
        EXPECT_EQ(report->predicted_tokens_total, 64U);
        EXPECT_EQ(report->predicted_tps, 23.5);
        CO_REQUIRE(report->links.size() == 2, report->links.size());
        EXPECT_EQ(report->links[0].node_id, "node-b");
        EXPECT_EQ(report->links[0].path, "hub");
        EXPECT_EQ(report->links[1].node_id, "node-a");
        EXPECT_EQ(report->links[1].path, "direct");
        EXPECT_EQ(report->links[1].net, "lan");
        EXPECT_EQ(report->links[1].rtt_ms, 3U);
        // The poller also writes the speed back to the head, where later polls find it when an
        // answer has none.
        EXPECT_EQ(head_last_tps(*head), 23.5);
    }(head));

    const auto seen = engine.requests();
    // Exactly one request, as the next poll would be an hour away.
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/metrics");
    EXPECT_EQ(seen[0].all("authorization"),
              std::vector<std::string>{"Bearer " + std::string(kKey)});
}

// Each answer in turn, one report each: the token totals come from that
// answer alone, the speed is the last positive one read.
TEST(EngineMetricsPoller, ReportsFollowTheAnswers) {
    // The speed 23.5 survives NaN, 0 and the 401 page. The 404 page then replaces it with 9,
    // because the body is parsed whatever the status is. In the page that names the speed twice
    // 7.25 beats 5, and the empty page leaves 7.25 standing while both totals drop to 0.
    const struct {
        const char* what;
        EngineScript answer;
        std::uint64_t prompt, predicted;
        double tps;
    } steps[] = {
        {"good", metrics_page(metrics_body("100", "10", "23.5")), 100, 10, 23.5},
        {"speed NaN keeps the last", metrics_page(metrics_body("110", "11", "NaN")), 110, 11, 23.5},
        {"speed 0 keeps the last", metrics_page(metrics_body("120", "12", "0")), 120, 12, 23.5},
        {"401 page", metrics_page("Unauthorized", 401), 0, 0, 23.5},
        {"404 page with metric-like text", metrics_page(metrics_body("9", "9", "9"), 404), 9, 9, 9},
        {"same metric twice",
         metrics_page(metrics_body("1", "2", "5") + "llamacpp:predicted_tokens_seconds 7.25\n"), 1,
         2, 7.25},
        {"no metrics at all", metrics_page(""), 0, 0, 7.25},
    };
    StandInEngine engine;
    for (const auto& s : steps)
        engine.then(s.answer);
    auto head = make_head(engine.base_url());

    std::vector<Stats> reports;
    // The vector belongs to the test and is passed by reference, so the reports can still be
    // compared after the runtime has ended.
    run_async([](std::shared_ptr<HeadEngine> head, std::vector<Stats>& reports,
                 std::size_t count) -> asio::awaitable<void> {
        auto [tx, rx] = velnor::runtime::make_channel<RoleEvent>();
        start_poller(co_await asio::this_coro::executor, head, tx, {.period = 20ms});
        while (reports.size() < count) {
            std::optional<Stats> report = co_await next_stats(rx);
            CO_REQUIRE(report, reports.size());
            reports.push_back(std::move(*report));
        }
    }(head, reports, std::size(steps)));

    // A missing report ends the coroutine early, so the sizes must agree before the loop pairs
    // each report with its step.
    ASSERT_EQ(reports.size(), std::size(steps));
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].prompt_tokens_total, steps[i].prompt) << steps[i].what;
        EXPECT_EQ(reports[i].predicted_tokens_total, steps[i].predicted) << steps[i].what;
        EXPECT_EQ(reports[i].predicted_tps, steps[i].tps) << steps[i].what;
        // No links: the hub's message leaves the list out.
        EXPECT_EQ(velnor::protocol::write_to_hub(ToHub{reports[i]}).find("links"),
                  std::string::npos);
    }
}

// Each poll closes its connection: one kept between polls would keep the
// engine's connection thread waking while the engine idles.
TEST(EngineMetricsPoller, EachPollClosesItsConnection) {
    // A constexpr local can be read for its value inside the lambda below without being captured.
    constexpr std::size_t kPolls = 3;
    StandInEngine engine;
    for (std::size_t i = 0; i < kPolls; ++i)
        engine.then(metrics_page(metrics_body("1", "1", "1")));
    auto head = make_head(engine.base_url());
    run_async([](std::shared_ptr<HeadEngine> head) -> asio::awaitable<void> {
        auto [tx, rx] = velnor::runtime::make_channel<RoleEvent>();
        start_poller(co_await asio::this_coro::executor, head, tx, {.period = 20ms});
        for (std::size_t i = 0; i < kPolls; ++i) {
            const std::optional<Stats> report = co_await next_stats(rx);
            CO_REQUIRE(report, i);
            EXPECT_EQ(report->prompt_tokens_total, 1U) << i;
        }
    }(head));
    // A kept connection would have carried them all; a fourth poll may
    // have begun by now.
    EXPECT_GE(engine.connections(), kPolls);
}

// No engine to answer, then one that never answers within the limit: the
// reports still come, with the totals 0 and the speed read before; once the
// engine answers again its totals are back.
TEST(EngineMetricsPoller, UnreachableOrSilentEngineDoesNotStopIt) {
    StandInEngine engine;
    // This script is not used until the second half of the test, when a head points at this
    // engine. The first request is then held open and the second gets the page queued next.
    engine.then(EngineScript{
        .status = 200, .headers = {}, .fixed_body = {}, .steps = {EngineStep::hang()}});
    engine.then(metrics_page(metrics_body("5", "6", "0")));
    // Nothing listens on this port, so these polls fail without any engine seeing a request.
    auto head = make_head("http://127.0.0.1:" + std::to_string(closed_port()));
    // Set by hand, as no poll in this half ever reads a speed; the reports can have 4.5 only from
    // the head.
    set_head_last_tps(*head, 4.5);

    run_async([](std::shared_ptr<HeadEngine> head) -> asio::awaitable<void> {
        auto [tx, rx] = velnor::runtime::make_channel<RoleEvent>();
        start_poller(co_await asio::this_coro::executor, head, tx,
                     {.period = 20ms, .request_limit = 300ms});
        for (int i = 0; i < 3; ++i) {
            const std::optional<Stats> report = co_await next_stats(rx);
            CO_REQUIRE(report, i);
            EXPECT_EQ(report->prompt_tokens_total, 0U);
            EXPECT_EQ(report->predicted_tokens_total, 0U);
            EXPECT_EQ(report->predicted_tps, 4.5);
        }
    }(head));
    // The scripted engine has not been contacted yet, so its hanging answer is still the first one
    // for the next half.
    EXPECT_TRUE(engine.requests().empty());

    // The stand-in holds its first request unanswered.
    auto silent_first = make_head(engine.base_url());
    set_head_last_tps(*silent_first, 4.5);
    run_async([](std::shared_ptr<HeadEngine> head) -> asio::awaitable<void> {
        auto [tx, rx] = velnor::runtime::make_channel<RoleEvent>();
        start_poller(co_await asio::this_coro::executor, head, tx,
                     {.period = 20ms, .request_limit = 300ms});
        // This report can only come once the 300 ms request limit has cut the hanging poll short.
        const std::optional<Stats> timed_out = co_await next_stats(rx);
        CO_REQUIRE(timed_out, "no report after the time limit");
        EXPECT_EQ(timed_out->prompt_tokens_total, 0U);
        EXPECT_EQ(timed_out->predicted_tps, 4.5);
        const std::optional<Stats> answered = co_await next_stats(rx);
        CO_REQUIRE(answered, "no report after the silent one");
        EXPECT_EQ(answered->prompt_tokens_total, 5U);
        EXPECT_EQ(answered->predicted_tokens_total, 6U);
        // The page gives a speed of 0, which is not positive, so the earlier 4.5 stays even though
        // both totals are fresh.
        EXPECT_EQ(answered->predicted_tps, 4.5);
    }(silent_first));
}

// ---- When the engine counts as not answering -----------------------------------------------

TEST(EngineSilence, OnlyAMinuteOfUnansweredPollsInARow) {
    using Clock = std::chrono::steady_clock;
    // One poll of a made-up timeline: its offset from the start, whether it was answered, and the
    // verdict expected right after it.
    struct Step {
        std::chrono::milliseconds at;  // when the poll was sent
        bool answered;
        bool not_answering;
    };
    // The silence is measured from the first unanswered poll of the current run to the present
    // one, and reaching the limit is enough. With unanswered polls from 5 s on, the one at 60 s
    // spans 55 s and passes, and the one at 65 s spans 60 s and gives the verdict. A single
    // unanswered poll spans nothing, however long ago the last answer was, so the case at 300 s
    // and 305 s has only 5 s behind it.
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"answered throughout", {{0s, true, false}, {5s, true, false}, {120s, true, false}}},
        {"one unanswered poll is nothing", {{0s, false, false}}},
        {"silent from the first poll for the limit",
         {{0s, false, false}, {30s, false, false}, {59'999ms, false, false}, {60s, false, true}}},
        {"the run starts at its first unanswered poll",
         {{0s, true, false}, {5s, false, false}, {60s, false, false}, {65s, false, true}}},
        {"an answer starts the count again",
         {{0s, false, false},
          {55s, false, false},
          {60s, true, false},
          {65s, false, false},
          {120s, false, false},
          {125s, false, true}}},
        {"a late poll after a long gap still needs the run to span the limit",
         {{0s, true, false}, {300s, false, false}, {305s, false, false}}},
        {"an answer after the verdict clears it",
         {{0s, false, false}, {60s, false, true}, {65s, true, false}}},
    };
    // Only a base for the offsets: the times are passed in, so a case covering minutes runs
    // without waiting.
    const Clock::time_point start = Clock::now();
    for (const auto& c : cases) {
        // The state carries the run from one poll to the next, so each case needs a fresh one and
        // its steps must go in time order.
        velnor::node::pool::EngineSilence silence;
        for (const Step& step : c.steps)
            EXPECT_EQ(velnor::node::pool::engine_not_answering(silence, step.answered,
                                                               start + step.at, 60s),
                      step.not_answering)
                << c.what << " at " << step.at.count() << " ms";
    }
}

// An engine that takes every request and never answers: the reports go on
// until the polls have gone unanswered for the limit, then the poller
// raises its signal and ends.
TEST(EngineMetricsPoller, AnEngineThatNeverAnswersIsGivenUpAfterTheSilenceLimit) {
    StandInEngine engine;
    // Far more hanging answers than the poller can use up: at 100 ms each it reaches the 300 ms
    // limit after a few, so the script does not run out first.
    for (int i = 0; i < 100; ++i)
        engine.then(EngineScript{
            .status = 200, .headers = {}, .fixed_body = {}, .steps = {EngineStep::hang()}});
    auto head = make_head(engine.base_url());
    velnor::runtime::CancellationToken not_answering;
    std::size_t reports = 0;
    run_async([](std::shared_ptr<HeadEngine> head, velnor::runtime::CancellationToken signal,
                 std::size_t& reports) -> asio::awaitable<void> {
        auto [tx, rx] = velnor::runtime::make_channel<RoleEvent>();
        // Awaited here rather than started beside the test, because its return is part of what is
        // checked. The reports wait in the channel meanwhile.
        co_await poll_engine_metrics(
            head, tx, {.period = 20ms, .request_limit = 100ms, .silence_limit = 300ms}, signal);
        // The poller has ended, so nothing more arrives and taking what is there without waiting
        // gives the full count.
        while (rx.try_recv())
            ++reports;
    }(head, not_answering, reports));
    EXPECT_TRUE(not_answering.is_cancelled());
    // The first poll, and enough after it to span the limit.
    EXPECT_GE(reports, 3U);
    // Each silent poll lasts its 100 ms limit, so it takes about three gaps between polls to span
    // 300 ms; asking for three requests leaves some slack for timing.
    EXPECT_GE(engine.requests().size(), 3U);
}

// A poll answered now and then, even with an error page, keeps the engine
// counted as answering.
TEST(EngineMetricsPoller, AnErrorPageIsAnAnswer) {
    StandInEngine engine;
    // Even polls hang and odd ones get the 401 page, so no unanswered run is longer than one poll.
    // The four hanging polls take 400 ms together, well past the 150 ms limit, so the verdict
    // would fall if an error page did not start the count again.
    for (int i = 0; i < 8; ++i)
        engine.then(i % 2 == 0 ? EngineScript{.status = 200,
                                              .headers = {},
                                              .fixed_body = {},
                                              .steps = {EngineStep::hang()}}
                               : metrics_page("Unauthorized", 401));
    auto head = make_head(engine.base_url());
    velnor::runtime::CancellationToken not_answering;
    run_async([](std::shared_ptr<HeadEngine> head,
                 velnor::runtime::CancellationToken signal) -> asio::awaitable<void> {
        auto [tx, rx] = velnor::runtime::make_channel<RoleEvent>();
        start_poller(co_await asio::this_coro::executor, head, tx,
                     {.period = 20ms, .request_limit = 100ms, .silence_limit = 150ms}, signal);
        // Eight reports match the eight scripted answers, so the signal is checked after the whole
        // alternation has been played.
        for (int i = 0; i < 8; ++i) {
            const std::optional<Stats> report = co_await next_stats(rx);
            CO_REQUIRE(report, i);
        }
    }(head, not_answering));
    EXPECT_FALSE(not_answering.is_cancelled());
}

// The poller returns once a send finds the session's end gone.
TEST(EngineMetricsPoller, EndsWhenTheReceiverIsGone) {
    StandInEngine engine;
    engine.then(metrics_page(metrics_body("1", "1", "2")));
    auto head = make_head(engine.base_url());
    bool ended = false;
    run_async([](std::shared_ptr<HeadEngine> head, bool& ended) -> asio::awaitable<void> {
        auto [tx, rx] = velnor::runtime::make_channel<RoleEvent>();
        { auto gone = std::move(rx); }
        // The receiver is already destroyed, so the first send fails. With an hour between polls,
        // returning at all shows that the failed send ended the poller and not a later round.
        co_await poll_engine_metrics(head, tx, {.period = 1h});
        ended = true;
    }(head, ended));
    EXPECT_TRUE(ended);
    // The engine is polled before the send is tried, so one request is made even with nobody
    // listening.
    EXPECT_EQ(engine.requests().size(), 1U);
    // The speed reaches the head before the report is sent, so it is kept although the report is
    // lost.
    EXPECT_EQ(head_last_tps(*head), 2.0);
}

}  // namespace
