// Runs the test hub (velnor-test-hub, see test_hub/hub.hpp) as a child
// process for one test and drives it: commands over its control port,
// events from its record.
//
//   TestHub hub;
//   Child node(bin_dir() / "velnor-node", {"pool", "--hub", hub.hub_url(), ...});
//   auto hello = hub.wait_received("hello", 10s);
//   hub.command(R"(assign {"generation":1,"model":{...},"role":{...}})");
//   auto engine = hub.wait_received("engine", 10s, hub.events().size());
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "protocol/json.hpp"

namespace velnor::testing {

// One line of the hub's record.
struct HubEvent {
    std::int64_t ms = 0;     // since the hub started, monotonic
    std::uint64_t conn = 0;  // connection number; 0 for commands
    std::string event;       // "received", "sent", "hello", "connected", "ended", ...
    json::Value line;        // the whole line

    // A member of the line as text ("" when absent or not a string).
    std::string text(std::string_view key) const;
    std::optional<std::uint64_t> number(std::string_view key) const;
    // "received" text frames: the message's "type" and the message itself
    // (null when the text was not JSON).
    std::string type() const { return text("type"); }
    const json::Value* msg() const { return line.find("msg"); }
};

struct TestHubOptions {
    // More arguments for the hub, e.g. {"--protocol", "1"}.
    std::vector<std::string> args;
};

class TestHub {
  public:
    explicit TestHub(const TestHubOptions& options = {});
    ~TestHub();
    TestHub(const TestHub&) = delete;
    TestHub& operator=(const TestHub&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}": the hub address the node takes.
    std::string hub_url() const;
    // "ws://127.0.0.1:{port}/pool/v1/ws".
    std::string ws_url() const;
    const std::filesystem::path& record_path() const { return record_; }

    // Sends one command and gives the detail of its "ok" answer ("" when it
    // has none). A refused command fails the test and gives nullopt.
    std::optional<std::string> command(std::string_view line);
    // The answer line as it came: "ok ..." or "error ...".
    std::string answer(std::string_view line);

    // Everything recorded so far, in order.
    std::vector<HubEvent> events() const;
    // The first event at index `from` or later that `match` accepts, waiting
    // up to `limit` for it to be recorded.
    std::optional<HubEvent> wait_for(const std::function<bool(const HubEvent&)>& match,
                                     std::chrono::milliseconds limit, std::size_t from = 0) const;
    // A text message of that type from the node.
    std::optional<HubEvent> wait_received(std::string_view type, std::chrono::milliseconds limit,
                                          std::size_t from = 0) const;
    // An event of that name ("hello", "ended", "refused", ...).
    std::optional<HubEvent> wait_event(std::string_view event, std::chrono::milliseconds limit,
                                       std::size_t from = 0) const;

  private:
    TempDir dir_;
    std::filesystem::path record_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
    int control_ = -1;     // connected socket to the control port
    std::string pending_;  // bytes of the control connection after the last answer
};

}  // namespace velnor::testing
