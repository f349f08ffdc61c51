// Coordinator mode's run in-process against a test coordinator and a test
// local inference service: the requests byte for byte, the back-off, the
// heartbeat's re-registration, chat tasks and the shutdown.
#include <atomic>
#include <functional>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "child_process.hpp"
#include "coordinator/chat_task.hpp"
#include "coordinator/run.hpp"
#include "coordinator_test_support.hpp"
#include "loopback_test_support.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace velnor::node::coordinator {
namespace {

namespace asio = boost::asio;
using namespace testing;

// The paths serve both to set replies and to look up recorded requests. The lookup compares the
// whole request target, so a query string would make it miss.
constexpr const char* kRegister = "/api/v1/node/register";
constexpr const char* kHeartbeat = "/api/v1/node/heartbeat";
constexpr const char* kPoll = "/api/v1/node/poll";
constexpr const char* kSubmit = "/api/v1/node/submit";
constexpr const char* kDeregister = "/api/v1/node/deregister";

const std::string kNoTask = R"({"has_task":false})";

// Both values are pasted into the JSON unescaped, so they must hold no quotes or backslashes. The
// task names no temperature or token limit, which leaves those to the defaults.
std::string task_answer(const std::string& id, const std::string& prompt) {
    return R"({"has_task":true,"task":{"task_id":")" + id + R"(","model":"m","prompt":")" + prompt +
           R"("}})";
}

// A coordinator that registers every node as "n1" and has no task.
struct Coordinator {
    TestHttpServer server;
    // These replies are enough for a run without tasks. A test changes one by calling on() again
    // for the same path, which replaces the earlier handler. The interval of 1 second lets a test
    // see a heartbeat soon.
    Coordinator() {
        server.on(kRegister, Reply{200, R"({"node_id":"n1","heartbeat_interval_secs":1})"});
        server.on(kHeartbeat, Reply{200, "{}"});
        server.on(kPoll, Reply{200, kNoTask});
        server.on(kSubmit, Reply{200, "{}"});
        server.on(kDeregister, Reply{200, "{}"});
    }
};

struct Fixture {
    velnor::testing::TempDir tmp;
    config::NodeConfig cfg;
    CoordinatorRunOptions options;

    // The address is copied from the server here, so the server has to be up before the fixture is
    // made. A test may still change cfg and options afterwards, up to its run_with call.
    explicit Fixture(const TestHttpServer& coordinator) {
        cfg.name = "node-a";
        cfg.coordinator_url = coordinator.base();
        cfg.poll_interval_ms = 10;
        cfg.max_concurrent_tasks = 2;
        // Short units keep the retries quick: the delays 2, 4, 8, 16, 32 and 32 add up to 94
        // units, which is 470 ms at 5 ms each.
        options.backoff_unit = std::chrono::milliseconds(5);
        options.poll_failure_pause = std::chrono::milliseconds(10);
        options.task_wait_limit = std::chrono::milliseconds(20'000);
        options.model_folder = (tmp.path / "model").string();  // no weights: no training
        options.training.temp_root = tmp.path;
        // Nothing listens on this port, so a test that needs a chat answer must put in the address
        // of its own local server.
        options.chat.generate_url =
            "http://127.0.0.1:" + std::to_string(velnor::testing::closed_port()) + "/generate";
    }
};

// Runs coordinator mode while `script` runs on a thread of its own; the
// script gets the shutdown token and waits for what it needs.
Status<AppError> run_with(const config::NodeConfig& cfg, const CoordinatorRunOptions& options,
                          std::function<void(runtime::CancellationToken)> script) {
    // The coroutine takes its inputs as parameters by value, so they live in its frame across
    // every suspension. Captures would live in the lambda object instead.
    return run_async([](config::NodeConfig cfg, CoordinatorRunOptions options,
                        std::function<void(runtime::CancellationToken)> script)
                         -> asio::awaitable<Status<AppError>> {
        runtime::CancellationToken shutdown;
        auto ex = co_await asio::this_coro::executor;
        // The script gets a copy of the token, and cancelling that copy must reach the run, so all
        // copies stand for one shared state.
        auto job = [script, shutdown] { script(shutdown); };
        auto driver = [](decltype(job) job) -> asio::awaitable<void> {
            co_await runtime::run_blocking(job);
        };
        // The script blocks in its waits, so it goes to a blocking thread; on the executor it
        // would stall the run it waits for. It has to be started before the run is awaited,
        // because the run goes on until the script cancels the token.
        runtime::spawn(ex, driver(job));
        co_return co_await run_coordinator_node(cfg, shutdown, options);
    }(cfg, options, std::move(script)));
}

// A path that was not seen gives seen.size(), so a loop starting one past the result simply finds
// nothing.
std::size_t index_of(const std::vector<Seen>& seen, const std::string& path) {
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i].path == path)
            return i;
    return seen.size();
}

TEST(CoordinatorRun, RegistersRunsAChatTaskAndDeregisters) {
    LogCapture logs;
    Coordinator coord;
    // The server copies the handler for each request, so the counter sits behind a shared pointer
    // to keep its value from one request to the next. It is atomic because each connection is
    // served on its own thread. The first poll gets the task, later ones get none.
    coord.server.on(
        kPoll, TestHttpServer::Handler([n = std::make_shared<std::atomic<int>>(0)](const Seen&) {
            return ++*n == 1 ? Reply{200, task_answer("t1", "Hi")} : Reply{200, kNoTask};
        }));
    TestHttpServer local;
    local.on("/generate", Reply{200, R"({"text":"Hello","tokens":5,"cluster":{"n":2}})"});
    Fixture f(coord.server);
    f.cfg.hardware_info = "NVIDIA RTX";
    f.options.chat.generate_url = local.base() + "/generate";
    // Stays empty unless the run calls the hook, which the check after the run relies on.
    std::optional<WsWorkerInputs> ws;
    // A worker that holds on until shutdown: the run waits for it to end.
    f.options.start_ws_worker = [&ws](const asio::any_io_executor& ex, WsWorkerInputs in,
                                      runtime::CancellationToken shutdown) {
        ws = std::move(in);
        auto hold = [](runtime::CancellationToken t) -> asio::awaitable<void> {
            co_await t.wait();
        };
        return runtime::spawn_task(ex, hold(std::move(shutdown)), "websocket worker");
    };

    auto result = run_with(f.cfg, f.options, [&](runtime::CancellationToken stop) {
        // These are EXPECT and not ASSERT because a failed ASSERT would leave the script before
        // stop.cancel() and the run would go on. Waiting for both requests also means the lookups
        // of the first submit and heartbeat below have something to find.
        EXPECT_TRUE(coord.server.wait_count(kSubmit, 1));
        EXPECT_TRUE(coord.server.wait_count(kHeartbeat, 1));
        stop.cancel();
    });
    ASSERT_TRUE(result);

    const auto seen = coord.server.seen();
    ASSERT_FALSE(seen.empty());
    // Registration must come before any other request. The body is compared as text, so the
    // alphabetical order of its keys counts too. The model list depends on the hardware text: with
    // an empty one, as in the re-registration test, it is "[]".
    EXPECT_EQ(seen.front(), (Seen{"POST", kRegister, "application/json",
                                  R"({"hardware_info":"NVIDIA RTX","max_concurrent_tasks":2,)"
                                  R"("models":["qwen2.5-7b"],"node_name":"node-a"})"}));
    EXPECT_EQ(coord.server.seen(kPoll).front().body, R"({"node_id":"n1"})");
    // The first heartbeat may fall while the chat task is running or after it has ended, so both
    // counts are right.
    const std::string heartbeat = coord.server.seen(kHeartbeat).front().body;
    EXPECT_TRUE(heartbeat == R"({"active_tasks":0,"node_id":"n1"})" ||
                heartbeat == R"({"active_tasks":1,"node_id":"n1"})")
        << heartbeat;
    ASSERT_EQ(local.seen().size(), 1u);
    // The poll answer gave neither of the last two values; 0.7 and 256 are what the task gets
    // without them.
    EXPECT_EQ(local.seen()[0].body,
              local_inference_body(CoordinatorTask{"t1", "m", "Hi", 0.7, 256}));

    // The duration differs from run to run, so just the text around it is compared. The answer's
    // "cluster" object is expected at the end of the response text, inside an HTML comment.
    const std::string submitted = coord.server.seen(kSubmit).at(0).body;
    const std::string tail =
        R"(,"error_message":"","response_text":"Hello\n\n<!-- CLUSTER_META: {\"n\":2} -->",)"
        R"("success":true,"task_id":"t1"})";
    ASSERT_TRUE(submitted.starts_with(R"({"duration_ms":)")) << submitted;
    EXPECT_TRUE(submitted.ends_with(tail)) << submitted;

    // The task was submitted before the stop, so nothing may follow the deregistration, not even a
    // poll or a heartbeat that was due.
    EXPECT_EQ(seen.back(), (Seen{"POST", kDeregister, "application/json", R"({"node_id":"n1"})"}));
    EXPECT_EQ(logs.count("Registered with coordinator node_id=n1 heartbeat_interval=1"), 1u);
    EXPECT_EQ(logs.count("Distributed inference complete task_id=t1 tokens=5"), 1u);
    for (const char* line :
         {"Node running. Polling for tasks...", "Node shutting down, deregistering...",
          "Deregistered from coordinator", "Node stopped."})
        EXPECT_EQ(logs.count(line), 1u) << line;

    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->base_address, coord.server.base());
    EXPECT_EQ(ws->node_name, "node-a");
    EXPECT_EQ(ws->hardware_info, "NVIDIA RTX");
    EXPECT_EQ(ws->model_folder, (f.tmp.path / "model").string());
    EXPECT_TRUE(ws->has_gpu);
    // Without the weights the training worker only says so.
    EXPECT_EQ(logs.count("No model weights found at " + (f.tmp.path / "model").string() +
                         " — this node will do synthesis only, not training"),
              1u);
}

TEST(CoordinatorRun, FailedRegistrationsBackOffUntilOneSucceeds) {
    LogCapture logs;
    Coordinator coord;
    // Six answers with a good status but an unreadable body fail; the seventh has a bad status but
    // a node id and succeeds. What counts is the body, not the status.
    coord.server.on(
        kRegister,
        TestHttpServer::Handler([n = std::make_shared<std::atomic<int>>(0)](const Seen&) {
            return ++*n <= 6 ? Reply{200, "not json"} : Reply{500, R"({"node_id":"n9"})"};
        }));
    Fixture f(coord.server);
    auto result = run_with(f.cfg, f.options, [&](runtime::CancellationToken stop) {
        EXPECT_TRUE(logs.wait_for("Node running. Polling for tasks..."));
        stop.cancel();
    });
    ASSERT_TRUE(result);
    const auto failed = logs.with("Connection failed: ");
    ASSERT_EQ(failed.size(), 6u);
    // The delay doubles from 2 and stops growing at 32: the sixth failure would give 64 but stays
    // at 32.
    const char* delays[] = {"2", "4", "8", "16", "32", "32"};
    for (std::size_t i = 0; i < failed.size(); ++i) {
        // The "n" of "not json" looks like the start of null, so the parser gives up at the second
        // character, hence column 2.
        EXPECT_NE(failed[i].find("ERROR velnor_node: Connection failed: Transport error: Register "
                                 "parse error: expected ident at line 1 column 2, retrying..."),
                  std::string::npos)
            << failed[i];
        EXPECT_EQ(field_of(failed[i], "attempt"), std::to_string(i + 1));
        EXPECT_EQ(field_of(failed[i], "delay_secs"), delays[i]);
    }
    // An error status with a node id registers all the same; no interval: 20 s.
    EXPECT_EQ(logs.count("Registered with coordinator node_id=n9 heartbeat_interval=20"), 1u);
    // The id from the successful attempt is the one used later on.
    EXPECT_EQ(coord.server.seen(kDeregister).at(0).body, R"({"node_id":"n9"})");
}

TEST(CoordinatorRun, StopDuringTheBackoffGivesTheLastRegisterError) {
    LogCapture logs;
    Coordinator coord;
    Fixture f(coord.server);
    f.cfg.coordinator_url = "http://127.0.0.1:" + std::to_string(velnor::testing::closed_port());
    // The first delay is 2 units, here two minutes, so the test ends in good time only if the
    // shutdown breaks into the wait.
    f.options.backoff_unit = std::chrono::seconds(60);
    auto result = run_with(f.cfg, f.options, [&](runtime::CancellationToken stop) {
        EXPECT_TRUE(logs.wait_for("Connection failed: "));
        stop.cancel();
    });
    // A stop before the first registration is not a normal end: the run gives back the error of
    // its last attempt, and the log must not say that the node is running.
    ASSERT_FALSE(result);
    const std::string shown = diagnostic(result.error());
    EXPECT_TRUE(shown.starts_with("Transport(\"Register failed: error sending request for url (" +
                                  f.cfg.coordinator_url + "/api/v1/node/register)"))
        << shown;
    EXPECT_EQ(logs.count("Node running"), 0u);
}

TEST(CoordinatorRun, LostRegistrationRegistersAgainAndUsesTheNewId) {
    LogCapture logs;
    Coordinator coord;
    coord.server.on(
        kRegister,
        TestHttpServer::Handler([n = std::make_shared<std::atomic<int>>(0)](const Seen&) {
            // Interval 0 is taken as the shortest one, 1 s.
            return ++*n == 1 ? Reply{200, R"({"node_id":"n1","heartbeat_interval_secs":0})"}
                             : Reply{200, R"({"node_id":"n2"})"};
        }));
    coord.server.on(
        kHeartbeat,
        TestHttpServer::Handler([n = std::make_shared<std::atomic<int>>(0)](const Seen&) {
            // The first answer has the exact text that means a lost registration. The second
            // differs only in its small "n" and must not count as one, which the total of two
            // registrations below checks. It is an ordinary answer whose signal gets logged.
            switch (++*n) {
                case 1:
                    return Reply{
                        200,
                        R"({"error":"Node not registered","signal":{"signal":"x","role":"y"}})"};
                case 2:
                    return Reply{200, R"({"error":"node not registered","signal":{"signal":"go",)"
                                      R"("role":"head"}})"};
                default:
                    return Reply{200, "{}"};
            }
        }));
    // One unreadable poll answer must cost a single warning and leave the polling going.
    coord.server.on(
        kPoll, TestHttpServer::Handler([n = std::make_shared<std::atomic<int>>(0)](const Seen&) {
            return ++*n == 1 ? Reply{200, "<html>"} : Reply{200, kNoTask};
        }));
    Fixture f(coord.server);
    // Set apart from the 2 expected in the second registration below, which is not the configured
    // number. With the fixture's own value of 2 the two could not be told apart.
    f.cfg.max_concurrent_tasks = 8;
    auto result = run_with(f.cfg, f.options, [&](runtime::CancellationToken stop) {
        // The second heartbeat is the first that can carry the new id, so stopping earlier would
        // leave nothing to check.
        EXPECT_TRUE(coord.server.wait_count(kHeartbeat, 2));
        stop.cancel();
    });
    ASSERT_TRUE(result);
    const auto registers = coord.server.seen(kRegister);
    ASSERT_EQ(registers.size(), 2u);
    EXPECT_EQ(registers[1].body,
              R"({"hardware_info":"","max_concurrent_tasks":2,"models":[],"node_name":"node-a"})");
    const auto beats = coord.server.seen(kHeartbeat);
    // The new id has to reach all users of the old one: the heartbeat, the polls and the final
    // deregistration are each checked for it.
    EXPECT_EQ(beats[0].body, R"({"active_tasks":0,"node_id":"n1"})");
    EXPECT_EQ(beats[1].body, R"({"active_tasks":0,"node_id":"n2"})");
    EXPECT_EQ(coord.server.seen(kPoll).back().body, R"({"node_id":"n2"})");
    EXPECT_EQ(coord.server.seen(kDeregister).at(0).body, R"({"node_id":"n2"})");
    EXPECT_EQ(logs.count("WARN velnor_node::coordinator_client: Coordinator lost our registration "
                         "— re-registering..."),
              1u);
    EXPECT_EQ(logs.count("Re-registered with coordinator node_id=n2"), 1u);
    // The lost registration's signal is not handled; the other answer's is.
    EXPECT_EQ(logs.count("Received signal from coordinator"), 1u);
    EXPECT_EQ(logs.count("Received signal from coordinator signal=go role=head"), 1u);
    EXPECT_EQ(logs.count("WARN velnor_node: Poll failed: Transport error: Poll parse: "), 1u);
}

TEST(CoordinatorRun, FullSlotsSendNoPollAndTheHeartbeatCountsRunningTasks) {
    Coordinator coord;
    // Each poll would hand out another task, so a second poll sent too early would show up in the
    // count.
    coord.server.on(kPoll, Reply{200, task_answer("t", "p")});
    TestHttpServer local;
    Gate gate;
    local.on("/generate", TestHttpServer::Handler([&gate](const Seen&) {
                 gate.wait();
                 return Reply{200, R"({"text":"ok"})"};
             }));
    Fixture f(coord.server);
    f.cfg.max_concurrent_tasks = 1;
    f.options.chat.generate_url = local.base() + "/generate";
    auto result = run_with(f.cfg, f.options, [&](runtime::CancellationToken stop) {
        // The server records a request before it calls the handler, so this wait ends while the
        // gate still holds the answer back and the only slot is taken.
        EXPECT_TRUE(local.wait_count("/generate", 1));
        // A heartbeat a second later: dozens of poll intervals have passed.
        EXPECT_TRUE(coord.server.wait_count(kHeartbeat, 1));
        EXPECT_EQ(coord.server.seen(kPoll).size(), 1u);
        EXPECT_EQ(coord.server.seen(kHeartbeat)[0].body, R"({"active_tasks":1,"node_id":"n1"})");
        // The answer ends the task and frees its slot, and that alone lets the second poll
        // through.
        gate.open();
        EXPECT_TRUE(coord.server.wait_count(kPoll, 2));
        stop.cancel();
    });
    ASSERT_TRUE(result);
}

TEST(CoordinatorRun, NoSlotsMeansNoPollsButHeartbeats) {
    LogCapture logs;
    Coordinator coord;
    // The body is no JSON, so the heartbeat fails with a log line the script can wait for. No JSON
    // value starts with "o", hence column 1. The run must live through it and still end without an
    // error.
    coord.server.on(kHeartbeat, Reply{200, "ok"});
    Fixture f(coord.server);
    // With no slot there is never a free one, so no poll goes out, yet the node registers and
    // reports the 0 as it is.
    f.cfg.max_concurrent_tasks = 0;
    auto result = run_with(f.cfg, f.options, [&](runtime::CancellationToken stop) {
        EXPECT_TRUE(logs.wait_for("Heartbeat failed: "));
        stop.cancel();
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(logs.count("WARN velnor_node: Heartbeat failed: Transport error: Heartbeat parse: "
                         "expected value at line 1 column 1"),
              1u);
    EXPECT_EQ(coord.server.seen(kPoll).size(), 0u);
    EXPECT_EQ(coord.server.seen(kRegister).at(0).body.find(R"("max_concurrent_tasks":0,)") !=
                  std::string::npos,
              true);
}

// The order checked here is stop, deregister, let the running tasks finish and submit, and only
// then report the node as stopped.
TEST(CoordinatorRun, ShutdownDeregistersThenWaitsForRunningTasks) {
    LogCapture logs;
    Coordinator coord;
    coord.server.on(
        kPoll, TestHttpServer::Handler([n = std::make_shared<std::atomic<int>>(0)](const Seen&) {
            // The count is kept in k because it is used twice; raising it again for the id would
            // skip numbers.
            const int k = ++*n;
            return k <= 2 ? Reply{200, task_answer("t" + std::to_string(k), "p")}
                          : Reply{200, kNoTask};
        }));
    TestHttpServer local;
    Gate gate;
    local.on("/generate", TestHttpServer::Handler([&gate](const Seen&) {
                 gate.wait();
                 return Reply{200, R"({"text":"late"})"};
             }));
    Fixture f(coord.server);
    f.options.chat.generate_url = local.base() + "/generate";
    auto result = run_with(f.cfg, f.options, [&](runtime::CancellationToken stop) {
        // Both tasks must be waiting at the gate before the stop, otherwise one could submit ahead
        // of the deregistration.
        EXPECT_TRUE(local.wait_count("/generate", 2));
        stop.cancel();
        EXPECT_TRUE(coord.server.wait_count(kDeregister, 1));
        // The gate is still closed at this point, so a "Node stopped." line would mean that the
        // run did not wait for its tasks.
        EXPECT_EQ(logs.count("Node stopped."), 0u);
        gate.open();
    });
    ASSERT_TRUE(result);
    const auto seen = coord.server.seen();
    // If no deregistration was seen, this is seen.size(), the loop finds no submits and the count
    // of 2 fails.
    const std::size_t deregistered = index_of(seen, kDeregister);
    std::vector<std::string> submitted;
    for (std::size_t i = deregistered + 1; i < seen.size(); ++i)
        if (seen[i].path == kSubmit)
            submitted.push_back(seen[i].body);
    EXPECT_EQ(submitted.size(), 2u) << "both tasks submit after the deregistration";
    EXPECT_EQ(logs.count("Node stopped."), 1u);
}

TEST(CoordinatorRun, ShutdownWaitsForTasksOnlyUpToItsLimit) {
    LogCapture logs;
    Coordinator coord;
    coord.server.on(
        kPoll, TestHttpServer::Handler([n = std::make_shared<std::atomic<int>>(0)](const Seen&) {
            return ++*n == 1 ? Reply{200, task_answer("t1", "p")} : Reply{200, kNoTask};
        }));
    TestHttpServer local;
    Gate gate;
    local.on("/generate", TestHttpServer::Handler([&gate](const Seen&) {
                 gate.wait();
                 return Reply{200, "{}"};
             }));
    Fixture f(coord.server);
    f.options.chat.generate_url = local.base() + "/generate";
    // The script does not open the gate, so the task cannot finish. The run has to give up after
    // these 200 ms, well before the fixture's 20 seconds, and nothing gets submitted.
    f.options.task_wait_limit = std::chrono::milliseconds(200);
    auto result = run_with(f.cfg, f.options, [&](runtime::CancellationToken stop) {
        EXPECT_TRUE(local.wait_count("/generate", 1));
        stop.cancel();
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(logs.count("Node stopped."), 1u);
    EXPECT_TRUE(coord.server.seen(kSubmit).empty());
}

// The chat task is run directly, without a coordinator. Both kinds of failure must come back as an
// ordinary result with success false and a message, so that there is something to submit.
TEST(ChatTask, FailuresAreSubmittedWithTheirTexts) {
    TestHttpServer local;
    // The text is not JSON and the second case expects a parse error from it, so status 500 by
    // itself does not decide the message.
    local.on("/generate", Reply{500, "upstream <b>down</b>"});
    // The middle of a message can hold the port and system error text, which vary, so a case gives
    // only its start and end. The last field is the log line that goes with it.
    struct Case {
        std::string url;
        std::string starts;
        std::string ends;
        std::string log;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(velnor::testing::closed_port()) + "/generate",
         "Cluster offline: error sending request for url (", ". Run: make inference",
         "ERROR velnor_node::worker: Cluster unreachable: "},
        {local.base() + "/generate", "Cluster parse error: expected value at line 1 column 1",
         "column 1", "ERROR velnor_node::worker: Cluster response parse error: "},
    };
    for (const Case& c : cases) {
        // A new capture for each case starts with no lines, so the count of 1 is not spoiled by
        // the case before.
        LogCapture logs;
        ChatTaskSettings settings;
        settings.generate_url = c.url;
        auto cluster = make_cluster_http_client();
        const TaskResult r = run_async(
            run_chat_task(CoordinatorTask{"t9", "m", "Hi", 0.7, 256}, "n1", cluster, settings));
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.task_id, "t9");
        EXPECT_EQ(r.response_text, "");
        EXPECT_TRUE(r.error_message.starts_with(c.starts)) << r.error_message;
        EXPECT_TRUE(r.error_message.ends_with(c.ends)) << r.error_message;
        EXPECT_EQ(logs.count(c.log), 1u) << c.log;
        EXPECT_EQ(logs.with(c.log).at(0).find("task_id=t9") != std::string::npos, true);
    }
}

}  // namespace
}  // namespace velnor::node::coordinator
