// `velnor-node ctl` against a small HTTP server on the loopback interface
// that stands in for the node's local API.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "base/text.hpp"
#include "child_process.hpp"
#include "ctl.hpp"
#include "loopback_http_server.hpp"
#include "loopback_test_support.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;
using velnor::testing::ChildOptions;
using velnor::testing::ChildResult;
using velnor::testing::closed_port;
using velnor::testing::hanging;
using velnor::testing::LoopbackServer;
using velnor::testing::Reply;
using velnor::testing::Seen;

namespace {

// Builds the expected stderr of a failed run. The text goes through the project's own debug_quote,
// so tables can state a message with inner quotes or newlines plainly, such as the JSON refusal or
// the usage tail.
std::string quoted_error(const std::string& text) {
    return "Error: " + velnor::text::debug_quote(text) + "\n";
}

// The URL appears twice, once in front and once inside the request error. A refused connection and
// a request that runs out of time are both compared with this text, so ctl gives the same message
// for the two.
std::string unreachable(const std::string& url) {
    return url + ": error sending request for url (" + url +
           ") (is the node running? see `velnor-node ctl --help`)";
}

// A status document with its members out of order, nested and empty
// containers, and numbers of each kind.
const std::string kStatus =
    R"({"update":{"state":"idle"},"engine":{"state":"ready","connected":false},)"
    R"("lending":true,"memory_fraction":0.30000001192092896,"logs":"/var/log/velnor",)"
    R"("pool":["a",1.5],"wallet":null,"n":-3,"empty":{},"none":[],"text":"q\"\n"})";

// What kStatus becomes on stdout: members sorted by name at each level, arrays in their own order,
// two-space indents, and empty containers kept on one line. The number 0.30000001192092896 must
// keep its digits. The raw string ends after a line break, so the output ends with exactly one
// newline.
const std::string kStatusPretty = R"({
  "empty": {},
  "engine": {
    "connected": false,
    "state": "ready"
  },
  "lending": true,
  "logs": "/var/log/velnor",
  "memory_fraction": 0.30000001192092896,
  "n": -3,
  "none": [],
  "pool": [
    "a",
    1.5
  ],
  "text": "q\"\n",
  "update": {
    "state": "idle"
  },
  "wallet": null
}
)";

// The answer that ends `wait`, because engine.connected is true. The lending member shows that ctl
// then prints the whole document and not only the engine part.
const std::string kConnected = R"({"engine":{"connected":true,"state":"ready"},"lending":true})";
const std::string kConnectedPretty = R"({
  "engine": {
    "connected": true,
    "state": "ready"
  },
  "lending": true
}
)";

// What the settings route answers: members out of order.
const std::string kSaved = R"({"saved":true,"lending":false})";
// lending comes before saved here although the server sends them the other way round, so echoing
// the body as received would fail the comparison.
const std::string kSavedPretty = "{\n  \"lending\": false,\n  \"saved\": true\n}\n";

// The environment and time limit shared by the child runs. It keeps settings from the developer's
// shell out of the exact comparisons of stdout and stderr.
ChildOptions ctl_env() {
    ChildOptions o;
    o.env = {{"VELNOR_LOG", std::nullopt},
             {"NO_COLOR", "1"},
             // The local API is never reached through a proxy: these point at
             // a closed port, so a request that used them would fail.
             {"http_proxy", "http://127.0.0.1:9"},
             {"all_proxy", "http://127.0.0.1:9"},
             {"ALL_PROXY", "http://127.0.0.1:9"},
             {"no_proxy", std::nullopt},
             {"NO_PROXY", std::nullopt}};
    // Bounds one child run, so that a stuck program ends as a failure. A table case with a very
    // long `wait` therefore needs a server answer that counts as connected at once.
    o.timeout = std::chrono::seconds(30);
    return o;
}

// Runs `velnor-node ctl` with `args`, "PORT" in each replaced by `port`.
ChildResult run_ctl_child(std::vector<std::string> args, std::uint16_t port) {
    // The words are changed in this function's own copy, so the Case keeps "PORT" and the failure
    // trace shows the arguments as the table has them.
    for (std::string& a : args) {
        // Only the first "PORT" in a word is replaced. The search is case-sensitive, so the option
        // `--api-port` stays as it is, while "+PORT" with port 41003 becomes "+41003".
        if (const auto at = a.find("PORT"); at != std::string::npos)
            a.replace(at, 4, std::to_string(port));
    }
    // The subcommand goes in front of the case's words, so a table row lists just what follows
    // `velnor-node ctl`.
    args.insert(args.begin(), "ctl");
    return velnor::testing::run_child(velnor::testing::bin_dir() / "velnor-node", args, ctl_env());
}

// The last two fields are the content type and the body. Both are empty, so comparing with this
// also checks that a read sends neither.
Seen get_status() {
    return Seen{"GET", "/status", "", ""};
}
// The body is compared as text, not as parsed JSON, so spacing and the way numbers are written
// count as well as the values.
Seen post(const std::string& path, const std::string& body) {
    return Seen{"POST", path, "application/json", body};
}

// One answer that a case sets for itself. run_case registers it after the defaults.
struct Route {
    std::string path;
    Reply reply;
};

// One row of a table, filled by position, so the order of the fields matters. An empty requests
// list is a check too: it demands that the program sent nothing. routes has a default and may be
// left out of a row.
struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    std::vector<Seen> requests;      // exactly these, in order
    std::vector<Route> routes = {};  // replace the default answers
};

// What one case's program did, and what its server saw.
struct CaseRun {
    ChildResult result;
    // Held here by value because the server is a local of run_case and is gone by the time the
    // requests are checked.
    std::vector<Seen> seen;
};

// Runs on a std::async thread and asserts nothing itself. SCOPED_TRACE reaches only failures on
// the thread that set it, so the outcome goes back to run_cases, where a failure is reported with
// the case's arguments.
CaseRun run_case(const Case& c) {
    LoopbackServer server;
    server.on("/status", Reply{200, kStatus});
    server.on("/control/settings", Reply{200, kSaved});
    server.on("/control/update", Reply{200, R"({"checking":true})"});
    server.on("/control/wallet", Reply{200, R"({"wallet":"as sent"})"});
    // This has to follow the defaults, since a later answer for the same path takes over from the
    // earlier one. Paths the case doesn't name keep their default, so a request to the wrong route
    // is still answered and then shows up in seen.
    for (const Route& r : c.routes)
        server.on(r.path, r.reply);
    CaseRun run;
    run.result = run_ctl_child(c.args, server.port());
    // Read once the child has ended, when no further request can come from it. Reading earlier
    // could miss one and let a case with an unwanted request pass.
    run.seen = server.seen();
    return run;
}

// A few cases at a time, each with a server of its own: the start of the
// sanitized program is most of a case's time, and one after another a
// table ran past a test's time limit on a loaded machine.
void run_cases(const std::vector<Case>& cases) {
    constexpr std::size_t kSideBySide = 4;
    // Works in batches, and the next one starts when the whole current one is done. With 11 cases
    // and a width of 4 the batches are 0 to 3, 4 to 7 and 8 to 10; the min keeps the last one
    // inside the table.
    for (std::size_t from = 0; from < cases.size(); from += kSideBySide) {
        const std::size_t to = std::min(cases.size(), from + kSideBySide);
        // Declared inside the loop so the batch can't outlive its round: the destructor of a
        // std::async future waits for its thread, even if a get() below throws.
        std::vector<std::future<CaseRun>> running;
        // std::launch::async is needed, because a deferred task would run only at get() and the
        // cases would go one after another again. std::cref avoids copying the case and is valid
        // because cases outlives the futures.
        for (std::size_t i = from; i < to; ++i)
            running.push_back(std::async(std::launch::async, run_case, std::cref(cases[i])));
        // Results are collected in table order whichever child ends first, so failures are listed
        // in that order. running counts from the start of the batch, hence the index i - from.
        for (std::size_t i = from; i < to; ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(::testing::PrintToString(c.args));
            const CaseRun run = running[i - from].get();
            // The child's stderr is added to the message because a wrong exit code alone says
            // nothing about the cause.
            EXPECT_EQ(run.result.exit_code, c.code) << run.result.err;
            EXPECT_EQ(run.result.out, c.out);
            EXPECT_EQ(run.result.err, c.err);
            EXPECT_EQ(run.seen, c.requests);
        }
    }
}

// Taken from the program, so the cases check when the usage is printed and with what exit code,
// not its wording.
const std::string kUsage = velnor::node::ctl_usage() + "\n";

// Without a command ctl behaves as `status`, and extra words after the command are ignored. `logs`
// makes the same GET and prints just the logs member; if that is missing, or the document is an
// array, it prints null and still exits with 0. A body that isn't JSON, the empty one included,
// gives exit code 1 and nothing on stdout.
TEST(Ctl, ReadsStatus) {
    run_cases({
        {{"--api-port", "PORT"}, 0, kStatusPretty, "", {get_status()}},
        {{"status", "--api-port", "PORT"}, 0, kStatusPretty, "", {get_status()}},
        {{"--api-port", "+PORT", "status", "ignored"}, 0, kStatusPretty, "", {get_status()}},
        // A later port replaces an earlier one.
        {{"--api-port", "1", "status", "--api-port", "PORT"}, 0, kStatusPretty, "", {get_status()}},
        {{"logs", "--api-port", "PORT"}, 0, "\"/var/log/velnor\"\n", "", {get_status()}},
        {{"logs", "--api-port", "PORT"},
         0,
         "null\n",
         "",
         {get_status()},
         {{"/status", Reply{200, R"({"engine":{}})"}}}},
        {{"logs", "--api-port", "PORT"},
         0,
         "null\n",
         "",
         {get_status()},
         {{"/status", Reply{200, R"([{"logs":"x"}])"}}}},
        // Of repeated members the last one counts, in printing and in picking.
        {{"logs", "--api-port", "PORT"},
         0,
         "2\n",
         "",
         {get_status()},
         {{"/status", Reply{200, R"({"logs":1,"logs":2})"}}}},
        // A GET answer is printed whatever its status.
        {{"status", "--api-port", "PORT"},
         0,
         "{\n  \"error\": \"second\"\n}\n",
         "",
         {get_status()},
         {{"/status", Reply{500, R"({"error":"first","error":"second"})"}}}},
        {{"status", "--api-port", "PORT"},
         1,
         "",
         quoted_error("error decoding response body"),
         {get_status()},
         {{"/status", Reply{200, "oops"}}}},
        {{"status", "--api-port", "PORT"},
         1,
         "",
         quoted_error("error decoding response body"),
         {get_status()},
         {{"/status", Reply{200, ""}}}},
    });
}

// Each command makes one POST with one member. The words on, 1 and yes give true, off and no give
// false. Numbers pass through a 32-bit float: 0.3 becomes 0.30000001192092896, and 1e39 is above
// the largest float of about 3.4e38, so it turns into infinity. JSON has no infinity or NaN, so
// those are sent as null.
TEST(Ctl, SendsSettings) {
    const std::string settings = "/control/settings";
    // Unlike a GET, a POST heeds the HTTP status. With 400 the body goes to stderr and the exit
    // code is 1, while 202 counts as success. A body that isn't JSON gives the decoding error even
    // with status 500, so its own text isn't shown.
    run_cases({
        {{"lend", "on", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"lending":true})")}},
        {{"lend", "off", "extra", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"lending":false})")}},
        {{"lend", "1", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"lending":true})")}},
        {{"battery", "no", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"pause_on_battery":false})")}},
        {{"battery", "yes", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"pause_on_battery":true})")}},
        // The f32 goes out widened to f64.
        {{"share", "0.3", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"memory_fraction":0.30000001192092896})")}},
        {{"share", "0.5", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"memory_fraction":0.5})")}},
        // No range check: the node decides.
        {{"share", "5", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"memory_fraction":5.0})")}},
        {{"share", "nan", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"memory_fraction":null})")}},
        {{"share", "-Infinity", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"memory_fraction":null})")}},
        {{"share", "1e39", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"memory_fraction":null})")}},
        {{"ram", "0", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"ram_fraction":0.0})")}},
        {{"ram", ".1e0", "--api-port", "PORT"},
         0,
         kSavedPretty,
         "",
         {post(settings, R"({"ram_fraction":0.10000000149011612})")}},
        {{"update", "--api-port", "PORT"},
         0,
         "{\n  \"checking\": true\n}\n",
         "",
         {post("/control/update", "{}")}},
        // The wallet goes out as given: the node checks it.
        {{"wallet", "xyz", "--api-port", "PORT"},
         0,
         "{\n  \"wallet\": \"as sent\"\n}\n",
         "",
         {post("/control/wallet", R"({"wallet":"xyz"})")}},
        {{"wallet", "a\"b", "--api-port", "PORT"},
         0,
         "{\n  \"wallet\": \"as sent\"\n}\n",
         "",
         {post("/control/wallet", R"({"wallet":"a\"b"})")}},
        // A refusal comes back as the answer's compact JSON, members sorted.
        {{"wallet", "xyz", "--api-port", "PORT"},
         1,
         "",
         quoted_error(R"({"error":{"message":"bad wallet","type":"invalid"},"ok":false})"),
         {post("/control/wallet", R"({"wallet":"xyz"})")},
         {{"/control/wallet",
           Reply{400, R"({"ok":false,"error":{"type":"invalid","message":"bad wallet"}})"}}}},
        {{"lend", "on", "--api-port", "PORT"},
         1,
         "",
         quoted_error("error decoding response body"),
         {post(settings, R"({"lending":true})")},
         {{settings, Reply{500, "Internal Server Error"}}}},
        // 2xx other than 200 is success.
        {{"update", "--api-port", "PORT"},
         0,
         "{}\n",
         "",
         {post("/control/update", "{}")},
         {{"/control/update", Reply{202, "{}"}}}},
    });
}

// The server is running and would answer the default routes, so the empty request lists prove that
// ctl checks its arguments before it connects. A command word is matched exactly: STATUS and the
// empty word are both unknown commands.
TEST(Ctl, RefusesBadArgumentsWithoutSending) {
    // No newline follows the usage here, since quoted_error adds the only real line end after the
    // closing quote.
    const std::string unknown_tail = "\n\n" + velnor::node::ctl_usage();
    // The words are read from left to right. `--api-port bogus -h` fails at the port before help
    // is seen, whereas `-h --api-port bogus` prints the usage. `lend maybe -h` prints it too,
    // because a command's own word is checked only after the reading. A port must fit 16 bits, so
    // 70000 is refused.
    run_cases({
        {{"lend", "--api-port", "PORT"}, 1, "", quoted_error("expected on or off"), {}},
        {{"lend", "maybe", "--api-port", "PORT"}, 1, "", quoted_error("expected on or off"), {}},
        {{"lend", "ON", "--api-port", "PORT"}, 1, "", quoted_error("expected on or off"), {}},
        {{"battery", "", "--api-port", "PORT"}, 1, "", quoted_error("expected on or off"), {}},
        {{"share", "half", "--api-port", "PORT"},
         1,
         "",
         quoted_error("expected a number such as 0.5"),
         {}},
        {{"ram", "--api-port", "PORT"}, 1, "", quoted_error("expected a number such as 0.5"), {}},
        {{"wallet", "--api-port", "PORT"},
         1,
         "",
         quoted_error("wallet needs an id: lvw_ and 64 hex"),
         {}},
        {{"STATUS", "--api-port", "PORT"},
         1,
         "",
         quoted_error("unknown command STATUS" + unknown_tail),
         {}},
        {{"", "--api-port", "PORT"}, 1, "", quoted_error("unknown command " + unknown_tail), {}},
        // The joined form is a command word, not an option.
        {{"--api-port=18080", "status"},
         1,
         "",
         quoted_error("unknown command --api-port=18080" + unknown_tail),
         {}},
        {{"--api-port", "70000", "status"}, 1, "", quoted_error("--api-port needs a port"), {}},
        {{"status", "--api-port"}, 1, "", quoted_error("--api-port needs a port"), {}},
        {{"--api-port", "", "status"}, 1, "", quoted_error("--api-port needs a port"), {}},
        {{"--api-port", "+", "status"}, 1, "", quoted_error("--api-port needs a port"), {}},
        {{"--api-port", "-1", "status"}, 1, "", quoted_error("--api-port needs a port"), {}},
        {{"--api-port", " 80", "status"}, 1, "", quoted_error("--api-port needs a port"), {}},
        {{"--api-port", "bogus", "-h"}, 1, "", quoted_error("--api-port needs a port"), {}},
        // Help wins wherever it stands, and stops the reading.
        {{"-h", "--api-port", "bogus"}, 0, kUsage, "", {}},
        {{"wallet", "--help", "--api-port", "PORT"}, 0, kUsage, "", {}},
        {{"lend", "maybe", "-h"}, 0, kUsage, "", {}},
    });
}

// Even with 0 seconds the status is asked for once before the deadline is looked at, so each case
// expects exactly one GET. A missing or unreadable number of seconds is no error.
// 18446744073709551615 is the largest 64-bit unsigned value; added to the current time without a
// limit it would land in the past and end the wait early.
TEST(Ctl, WaitAsksAtLeastOnce) {
    const std::string not_connected = R"({"engine":{"connected":false}})";
    run_cases({
        {{"wait", "0", "--api-port", "PORT"},
         1,
         "",
         quoted_error("the node did not reach the hub in 0 s"),
         {get_status()},
         {{"/status", Reply{200, not_connected}}}},
        // Only the JSON value true counts.
        {{"wait", "0", "--api-port", "PORT"},
         1,
         "",
         quoted_error("the node did not reach the hub in 0 s"),
         {get_status()},
         {{"/status", Reply{200, R"({"engine":{"connected":"true"}})"}}}},
        {{"wait", "0", "--api-port", "PORT"},
         0,
         kConnectedPretty,
         "",
         {get_status()},
         {{"/status", Reply{200, kConnected}}}},
        {{"wait", "--api-port", "PORT"},
         0,
         kConnectedPretty,
         "",
         {get_status()},
         {{"/status", Reply{200, kConnected}}}},
        {{"wait", "abc", "--api-port", "PORT"},
         0,
         kConnectedPretty,
         "",
         {get_status()},
         {{"/status", Reply{200, kConnected}}}},
        // A deadline past the clock's end must not wrap around.
        {{"wait", "18446744073709551615", "--api-port", "PORT"},
         0,
         kConnectedPretty,
         "",
         {get_status()},
         {{"/status", Reply{200, kConnected}}}},
    });
}

// Calls run_ctl_child directly, as run_case would start a server. Each command must name the URL
// it tried, with the path of its own route.
TEST(Ctl, NoNodeListening) {
    const std::uint16_t port = closed_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const struct {
        std::vector<std::string> args;
        std::string url;
    } cases[] = {
        {{"--api-port", "PORT"}, base + "/status"},
        {{"lend", "on", "--api-port", "PORT"}, base + "/control/settings"},
        {{"wallet", "xyz", "--api-port", "PORT"}, base + "/control/wallet"},
    };
    // Three different routes are tried so that both the GET and the POST path are seen to report a
    // failed connection alike, with nothing on stdout.
    for (const auto& c : cases) {
        const ChildResult r = run_ctl_child(c.args, port);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, quoted_error(unreachable(c.url)));
    }
    // wait passes failed requests over and ends with its own text.
    const ChildResult r = run_ctl_child({"wait", "0", "--api-port", "PORT"}, port);
    // The text has no URL in it: the connection error of the single attempt is dropped, and only
    // the passed deadline is reported.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, quoted_error("the node did not reach the hub in 0 s"));
}

// The same ctl in this process, with short times.
struct InProcess {
    std::string out;
    // Starts as success, so the early return in run_in_process hands back an Ok result. The test
    // is marked as failed by then, through ADD_FAILURE.
    velnor::Result<velnor::Ok, std::string> result = velnor::Ok{};
};

// args is taken by value so that it lives in the coroutine frame. timings is only a reference, so
// the caller must keep it alive until the coroutine has finished; run_in_process does, because it
// stays in run_main until then.
asio::awaitable<velnor::Result<velnor::Ok, std::string>> ctl_with(
    std::vector<std::string> args, const velnor::node::CtlTimings& timings) {
    co_return co_await velnor::node::run_ctl(std::move(args), timings);
}

// Calls run_ctl without a child process, which lets a test choose the timings. The port goes at
// the end, so {"wait", "30"} becomes `wait 30 --api-port 41003` for a server on port 41003.
InProcess run_in_process(std::vector<std::string> args, std::uint16_t port,
                         const velnor::node::CtlTimings& timings) {
    args.push_back("--api-port");
    args.push_back(std::to_string(port));
    auto rt = velnor::runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 2});
    // ADD_FAILURE is used because the fatal ASSERT macros work only in functions that return void.
    if (!rt) {
        ADD_FAILURE() << rt.error();
        return {};
    }
    // The capture begins after the early return above. Only one stdout capture may be open at a
    // time, so leaving without GetCapturedStdout would break the next one.
    InProcess r;
    ::testing::internal::CaptureStdout();
    // Blocks until ctl has finished, so the text taken on the next line is complete.
    r.result = rt->run_main(ctl_with(std::move(args), timings));
    r.out = ::testing::internal::GetCapturedStdout();
    return r;
}

// Four requests are expected: a body that isn't JSON, an engine member of the wrong type, a 503
// that says false, and then the connected answer. None of the first three may end the wait or
// leave anything on stdout.
TEST(CtlWait, PollsUntilConnected) {
    LoopbackServer server;
    // Failed and unconnected answers are passed over alike.
    server.on("/status", [](int nth) {
        // nth counts the requests from 1, so the fourth and any later one get the connected
        // answer.
        switch (nth) {
            case 1:
                return Reply{200, "not json"};
            case 2:
                return Reply{200, R"({"engine":[]})"};
            case 3:
                return Reply{503, R"({"engine":{"connected":false}})"};
            default:
                return Reply{200, kConnected};
        }
    });
    // First the limit for one request, then the pause between two polls. Three pauses of 20 ms add
    // up to about 60 ms, far below the 30 seconds given to `wait`.
    const velnor::node::CtlTimings timings{std::chrono::seconds(5), std::chrono::milliseconds(20)};
    const InProcess r = run_in_process({"wait", "30"}, server.port(), timings);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out, kConnectedPretty);
    EXPECT_EQ(server.seen(), std::vector<Seen>(4, get_status()));
}

// The answer stays unconnected, so only the deadline of 1 second can end the run. The error is
// then the sole output.
TEST(CtlWait, GivesUpAtTheDeadline) {
    LoopbackServer server;
    server.on("/status", Reply{200, R"({"engine":{"connected":false}})"});
    const velnor::node::CtlTimings timings{std::chrono::seconds(5), std::chrono::milliseconds(100)};
    // Started before the runtime is built, so the measured time includes the full wait and can't
    // come out shorter than it. A steady clock isn't moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    const InProcess r = run_in_process({"wait", "1"}, server.port(), timings);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), "the node did not reach the hub in 1 s");
    EXPECT_EQ(r.out, "");
    EXPECT_GE(took, std::chrono::seconds(1));
    // Asked again and again, with a pause between requests.
    EXPECT_GE(server.seen().size(), 3u);
    // With pauses of 100 ms, requests at 0, 100 and so on up to 1000 ms make 11, and one more is
    // allowed. The lower bound of 3 leaves room for a slow machine; without the pause the count
    // would go far past 12.
    EXPECT_LE(server.seen().size(), 12u);
}

// The server takes the connection but its answer doesn't complete, so the limit must cover more
// than connecting. After 300 ms the run ends with the same text as a refused connection.
TEST(Ctl, RequestTimeLimitCoversTheWholeAnswer) {
    LoopbackServer server;
    server.on("/status", hanging());
    const velnor::node::CtlTimings timings{std::chrono::milliseconds(300),
                                           std::chrono::milliseconds(20)};
    const InProcess r = run_in_process({"status"}, server.port(), timings);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(),
              unreachable("http://127.0.0.1:" + std::to_string(server.port()) + "/status"));
}

// Values are compared exactly, so parsing must round to the same float as the compiler's literal.
// Too large gives infinity and too small gives zero, not an error: 0.01e41 is 1e39 and overflows,
// 123e-50 is far below the smallest float. A zero stays zero whatever its exponent.
TEST(Ctl, ParseFraction) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::string word;
        float value;
    } good[] = {
        {"0.5", 0.5f},
        {"0.3", 0.3f},
        {"+0.3", 0.3f},
        {"-2", -2.0f},
        {"5.", 5.0f},
        {".5", 0.5f},
        {"1e-1", 0.1f},
        {"1E+2", 100.0f},
        {"007", 7.0f},
        {"inf", inf},
        {"-INF", -inf},
        {"Infinity", inf},
        {"1e39", inf},
        {"-1e39", -inf},
        {"1e-60", 0.0f},
        {"0.000e99999999999", 0.0f},
        {"0.01e41", inf},
        {"123e-50", 0.0f},
        {"3.4028235e38", 3.4028235e38f},
    };
    for (const auto& c : good) {
        auto r = velnor::node::parse_fraction(c.word);
        ASSERT_TRUE(r) << c.word;
        EXPECT_EQ(*r, c.value) << c.word;
    }
    // NaN is unequal to itself, so these words need isnan and can't stand in the table above.
    for (const char* word : {"nan", "NaN", "-nan", "+nAn"}) {
        auto r = velnor::node::parse_fraction(std::string(word));
        ASSERT_TRUE(r) << word;
        EXPECT_TRUE(std::isnan(*r)) << word;
    }
    // The whole word must be a decimal number. Several of these, such as 0x10, nan(1) and the one
    // with a leading space, would be accepted by strtof, and 0.5f would be read up to the f.
    for (const char* word : {"", ".", "half", "0.5 ", " 0.5", "1e", "1e+", "0x10", "nan(1)", "++1",
                             "1.2.3", "e5", "1,5", "infinit", "0.5f"}) {
        auto r = velnor::node::parse_fraction(std::string(word));
        ASSERT_FALSE(r) << word;
        EXPECT_EQ(r.error(), "expected a number such as 0.5");
    }
    // nullopt stands for a word that isn't there, as in `ram` without a number; it is an error and
    // not a default.
    EXPECT_FALSE(velnor::node::parse_fraction(std::nullopt));
}

}  // namespace
