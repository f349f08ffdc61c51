/*
 * Answers one coordinator chat task through the local inference service and reports the outcome.
 * execute_coordinator_task owns the task's data for its whole life: it awaits run_chat_task, then
 * submits what that returned. run_chat_task posts the wrapped prompt and turns the reply into a
 * TaskResult. A service that cannot be reached or a reply that cannot be read becomes a result
 * with an error text, so these outcomes are submitted as well.
 */
#include "coordinator/chat_task.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "config/node_error.hpp"
#include "coordinator/http_exchange.hpp"
#include "protocol/json_read.hpp"
#include "protocol/json_write.hpp"

namespace velnor::node::coordinator {

namespace {

constexpr std::string_view kWorkerTarget = "velnor_node::worker";
constexpr std::string_view kNodeTarget = "velnor_node";

// The steady clock never runs backwards, so the difference is not negative and survives the cast
// to unsigned. Parts of a millisecond are cut off: 1999 microseconds give 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto d = std::chrono::steady_clock::now() - since;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Corrects the counter and gives the slot back however the task ends, the
// counter first so that a heartbeat never counts a task whose slot is free.
struct TaskEnd {
    ActiveTaskCounter active;
    runtime::AsyncSemaphore::Permit permit;
    runtime::Notify ended;
    // Whoever starts the task must have raised the counter before, since lowering an unsigned 0
    // would wrap to 4294967295. Notifying last means that a woken waiter finds the counter lowered
    // and the permit returned.
    ~TaskEnd() {
        active->fetch_sub(1);
        permit.release();
        ended.notify();
    }
};

}  // namespace

std::shared_ptr<net::HttpClient> make_cluster_http_client() {
    net::HttpClientSettings settings;
    settings.max_idle_connections = 8;
    return std::make_shared<net::HttpClient>(settings);
}

// The text ends with the assistant turn opened but not closed, so that what the model generates
// next is the answer itself.
std::string chat_prompt(std::string_view prompt) {
    return fmt::format(
        "<|im_start|>system\nYou are Velnor, an expert coding assistant.<|im_end|>\n"
        "<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n",
        prompt);
}

std::string local_inference_body(const CoordinatorTask& task) {
    json::Writer w;
    w.begin_object();
    w.member("max_tokens", task.max_tokens);
    w.member("prompt", chat_prompt(task.prompt));
    w.member("temperature", task.temperature);  // not finite: null
    w.end_object();
    return w.take();
}

LocalAnswer read_local_answer(const json::Value& answer) {
    LocalAnswer out;
    if (const json::Value* text = answer.find("text"); text && text->is_string())
        out.text = text->as_string();
    // Only a non-negative integer is taken: 12 counts, while -1 or the string "12" leaves the 0.
    if (const json::Value* tokens = answer.find("tokens");
        tokens && tokens->kind() == json::Kind::unsigned_integer)
        out.tokens = tokens->as_u64();
    // The value may be of any JSON kind, since it is only written back as text and not
    // interpreted.
    if (const json::Value* cluster = answer.find("cluster"))
        out.cluster = json::to_text(*cluster);
    return out;
}

// The metadata comment is added even when both arguments are empty.
std::string decorate_answer(std::string_view text, std::string_view cluster) {
    return fmt::format("{}\n\n<!-- CLUSTER_META: {} -->", text, cluster);
}

// `task` and `settings` are references that are read again after the suspension, so the caller
// must keep both alive until this coroutine has finished.
boost::asio::awaitable<TaskResult> run_chat_task(const CoordinatorTask& task, std::string node_id,
                                                 std::shared_ptr<net::HttpClient> cluster,
                                                 const ChatTaskSettings& settings) {
    LOG_INFO(kWorkerTarget, "Executing via distributed cluster", log::kv("task_id", task.task_id));
    const auto started = std::chrono::steady_clock::now();
    TaskResult result;
    result.node_id = std::move(node_id);
    result.task_id = task.task_id;

    // Named: g++ 12 destroys an aggregate temporary built in a co_await twice.
    ExchangeRequest request{"POST", settings.generate_url, local_inference_body(task),
                            settings.request_limit};
    auto answer = co_await http_exchange(std::move(cluster), std::move(request));
    // Only a request that got no answer at all ends here. A failure after the answer had begun
    // goes on to the parse error below. `success` keeps its default of false on both paths.
    if (!answer && !answer.error().answered) {
        const std::string& error = answer.error().text;
        LOG_ERROR(kWorkerTarget, fmt::format("Cluster unreachable: {}", error),
                  log::kv("task_id", task.task_id));
        result.error_message = fmt::format("Cluster offline: {}. Run: make inference", error);
        result.duration_ms = elapsed_ms(started);
        co_return result;
    }
    std::string parse_error;
    std::optional<json::Value> body;
    // The answer began but its body could not be read; this is reported in the same way as a body
    // that is not valid JSON.
    if (!answer) {
        parse_error = answer.error().text;
    } else if (auto parsed = json::parse(answer->body); !parsed) {
        parse_error = parsed.error().text();
    } else {
        body = std::move(*parsed);
    }
    if (!body) {
        LOG_ERROR(kWorkerTarget, fmt::format("Cluster response parse error: {}", parse_error),
                  log::kv("task_id", task.task_id));
        result.error_message = fmt::format("Cluster parse error: {}", parse_error);
        result.duration_ms = elapsed_ms(started);
        co_return result;
    }
    // Measured once, so that the log line and the submitted result show the same duration.
    result.duration_ms = elapsed_ms(started);
    const LocalAnswer local = read_local_answer(*body);
    LOG_INFO(kWorkerTarget, "Distributed inference complete", log::kv("task_id", task.task_id),
             log::kv("tokens", local.tokens), log::kv("duration_ms", result.duration_ms),
             log::kv("distributed", true));
    result.success = true;
    result.response_text = decorate_answer(local.text, local.cluster);
    co_return result;
}

boost::asio::awaitable<void> execute_coordinator_task(
    CoordinatorTask task, std::string node_id, CoordinatorClient client, ActiveTaskCounter active,
    runtime::AsyncSemaphore::Permit permit, std::shared_ptr<net::HttpClient> cluster,
    ChatTaskSettings settings, runtime::Notify ended) {
    // Constructed before the first co_await, so its destructor also runs when an exception leaves
    // the body or the suspended coroutine is destroyed. Until then the slot stays taken, the
    // submission included.
    TaskEnd end{std::move(active), std::move(permit), std::move(ended)};
    const TaskResult result =
        co_await run_chat_task(task, std::move(node_id), std::move(cluster), settings);
    // A failed submission is logged and not repeated; the slot is given back all the same.
    if (auto sent = co_await submit(client, result); !sent)
        LOG_ERROR(kNodeTarget,
                  fmt::format("Failed to submit result: {}", config::fmt_node_error(sent.error())));
}

}  // namespace velnor::node::coordinator
