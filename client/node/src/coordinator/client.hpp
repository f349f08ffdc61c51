// The coordinator's HTTP API: the node's five life-cycle requests under
// "/api/v1/node/" (register, heartbeat, poll, submit, deregister), their
// compact bodies with members in ascending name order, and the lenient
// reading of the answers (a missing member or a body that is no object reads
// as null; the status is never looked at).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "config/node_error.hpp"
#include "coordinator/shared_state.hpp"
#include "net/http_client.hpp"
#include "protocol/json_value.hpp"

namespace velnor::node::coordinator {

using config::NodeError;

// A `Transport` error with `text`.
NodeError transport_error(std::string text);

// The limit on each whole coordinator request.
inline constexpr std::chrono::milliseconds kCoordinatorRequestLimit{30'000};
// The heartbeat interval when the registration answer names none.
inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{20};

// The node's handle on the coordinator, made by a registration. Copies share
// the HTTP client (and its kept connections) and the node id.
struct CoordinatorClient {
    std::string base_address;
    std::shared_ptr<NodeIdentity> node_id;
    std::string node_name;
    std::chrono::seconds heartbeat_interval = kDefaultHeartbeatInterval;
    std::shared_ptr<net::HttpClient> http;
    std::chrono::milliseconds request_limit = kCoordinatorRequestLimit;
};

// A new client for the coordinator with connections kept between requests.
std::shared_ptr<net::HttpClient> make_coordinator_http_client();

// One chat task handed out by a poll.
struct CoordinatorTask {
    std::string task_id;
    std::string model;
    std::string prompt;
    double temperature = 0.7;
    std::uint32_t max_tokens = 256;

    bool operator==(const CoordinatorTask&) const = default;
};

// The outcome of one chat task.
struct TaskResult {
    std::string node_id;  // carried, not sent
    std::string task_id;
    std::string response_text;
    std::string error_message;
    std::uint64_t duration_ms = 0;
    bool success = false;
};

// The `signal` member of a heartbeat answer, with the two texts read inside
// it (empty when missing, not strings, or when the signal is no object).
struct CoordinatorSignal {
    json::Value value;
    std::string signal;
    std::string role;
};

// ---- Addresses -------------------------------------------------------------

// The base address for `coordinator_url`: ":17001" becomes ":17000"
// everywhere; else an address on the hosted coordinator's domain that does
// not begin with "https" is reached over https; else it stays as it is.
std::string coordinator_base_address(std::string_view coordinator_url,
                                     std::string_view hosted_domain);

// ---- Bodies ------------------------------------------------------------------

struct RegisterRequest {
    std::string hardware_info;
    std::uint32_t max_concurrent_tasks = 1;
    std::vector<std::string> models;
    std::string node_name;
};

std::string register_body(const RegisterRequest& request);
std::string heartbeat_body(std::uint32_t active_tasks, std::string_view node_id);
// The body of poll and deregister.
std::string node_id_body(std::string_view node_id);
std::string submit_body(const TaskResult& result);

// ---- Answers -----------------------------------------------------------------

struct Registration {
    std::string node_id;
    std::chrono::seconds heartbeat_interval = kDefaultHeartbeatInterval;
};

// "No node_id in register response" when the answer has no text `node_id`.
Result<Registration, NodeError> read_register_answer(const json::Value& answer);

struct HeartbeatAnswer {
    bool registration_lost = false;  // `error` is exactly "Node not registered"
    std::optional<CoordinatorSignal> signal;
};
HeartbeatAnswer read_heartbeat_answer(const json::Value& answer);

// The task when `has_task` is JSON true; its members take their defaults.
std::optional<CoordinatorTask> read_poll_answer(const json::Value& answer);

// ---- Requests ------------------------------------------------------------------

// The first registration, on a client of its own: "Register failed: {}",
// "Register parse error: {}" or "No node_id in register response".
boost::asio::awaitable<Result<Registration, NodeError>> register_node(
    std::shared_ptr<net::HttpClient> http, std::string base_address, RegisterRequest request,
    std::chrono::milliseconds limit = kCoordinatorRequestLimit);

// A heartbeat with the number of running chat tasks. An answer saying that
// the coordinator lost the node's registration registers again (and gives
// no signal). Errors: "Heartbeat failed: {}", "Heartbeat parse: {}".
boost::asio::awaitable<Result<std::optional<CoordinatorSignal>, NodeError>> heartbeat(
    const CoordinatorClient& client, std::uint32_t active_tasks);

// Registers again with the fixed values of a re-registration; a new node id
// in the answer replaces the client's. Failures are dropped.
boost::asio::awaitable<void> reregister(const CoordinatorClient& client);

// Errors: "Poll failed: {}", "Poll parse: {}".
boost::asio::awaitable<Result<std::optional<CoordinatorTask>, NodeError>> poll(
    const CoordinatorClient& client);

// Error: "Submit failed: {}"; the answer is not read.
boost::asio::awaitable<Status<NodeError>> submit(const CoordinatorClient& client,
                                                 const TaskResult& result);

// The outcome is dropped.
boost::asio::awaitable<void> deregister(const CoordinatorClient& client);

}  // namespace velnor::node::coordinator
