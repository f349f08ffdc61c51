// A chat task: one polled prompt answered by the local inference service and
// submitted to the coordinator. The task never fails as a whole: every
// outcome is submitted, then the task's slot is given back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "coordinator/client.hpp"
#include "net/http_client.hpp"
#include "protocol/json_value.hpp"
#include "runtime/notify.hpp"
#include "runtime/semaphore.hpp"

namespace velnor::node::coordinator {

// Where chat tasks are answered; the defaults are the service's own.
struct ChatTaskSettings {
    std::string generate_url = "http://localhost:18000/generate";
    std::chrono::milliseconds request_limit{300'000};
};

// The client of the local inference service that all chat tasks share:
// connections kept, at most 8 idle ones.
std::shared_ptr<net::HttpClient> make_cluster_http_client();

// The prompt inside the chat template of the served model.
std::string chat_prompt(std::string_view prompt);

// The request body for the local inference service.
std::string local_inference_body(const CoordinatorTask& task);

// What the node reads of the local service's answer.
struct LocalAnswer {
    std::string text;          // `text`, empty when missing
    std::uint64_t tokens = 0;  // `tokens`, logged only
    std::string cluster;       // `cluster` as compact JSON, empty when missing
};
LocalAnswer read_local_answer(const json::Value& answer);

// The answer text followed by the cluster metadata comment.
std::string decorate_answer(std::string_view text, std::string_view cluster);

// The number of running chat tasks, shared with the heartbeat.
using ActiveTaskCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

// The run step: asks the local service and builds the result.
boost::asio::awaitable<TaskResult> run_chat_task(const CoordinatorTask& task, std::string node_id,
                                                 std::shared_ptr<net::HttpClient> cluster,
                                                 const ChatTaskSettings& settings);

// The whole task: run, submit, then the counter and the permit; `ended` is
// notified last, for the run's wait at shutdown.
boost::asio::awaitable<void> execute_coordinator_task(
    CoordinatorTask task, std::string node_id, CoordinatorClient client, ActiveTaskCounter active,
    runtime::AsyncSemaphore::Permit permit, std::shared_ptr<net::HttpClient> cluster,
    ChatTaskSettings settings, runtime::Notify ended);

}  // namespace velnor::node::coordinator
