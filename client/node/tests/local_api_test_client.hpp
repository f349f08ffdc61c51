// A raw HTTP/1.1 client for the local API tests: the request goes out byte
// for byte as the test wrote it (any Host, any Origin, none at all, a body
// of any size, chunked or not), and the answer is read until the server
// closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "test_hub_client.hpp"

namespace velnor::testing {

struct RawAnswer {
    int status = 0;                                            // 0: no status line came
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;                                          // decoded when chunked
    bool chunked = false;
    bool complete = false;  // a chunked body ended with its last chunk
    std::string raw;        // every byte received

    std::optional<std::string> header(std::string_view name) const;
};

struct RawRequest {
    std::string method = "GET";
    std::string target = "/";
    // Sent in this order; nothing is added but "connection: close" and,
    // with a body, "content-length" (unless `chunked`).
    std::vector<std::pair<std::string, std::string>> headers = {{"host", "127.0.0.1"}};
    std::string body;
    bool chunked = false;  // the body as chunks of at most 64 KiB

    std::string bytes() const;
};

// Sends the request on a new connection to 127.0.0.1:`port` (from another
// thread, so a server that answers before reading the body is heard) and
// reads until the server closes the connection or `limit` passes.
RawAnswer raw_exchange(std::uint16_t port, const RawRequest& request,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

// The same for a streamed answer, with a client that gives up: once
// `events` server-sent events ("data: " lines) have come, the connection is
// reset (no FIN). Gives what came until then.
RawAnswer raw_exchange_reset_after_events(
    std::uint16_t port, const RawRequest& request, std::size_t events,
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// Parses what a server sent; `head_request` says the answer has no body.
RawAnswer parse_raw_answer(std::string raw, bool head_request);

// The real `velnor-node pool` joined to a test hub, its local API on a port
// of the system's choice (or `api_port`), its state folder in `dir`.
struct LocalApiNodeOptions {
    std::uint16_t api_port = 0;
    // On top of the test's environment (nullopt removes a variable).
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;  // more arguments after the usual ones
};

struct LocalApiNode {
    TempDir dir;
    TestHub hub;
    std::unique_ptr<Child> node;
    std::vector<std::string> args;
    ChildOptions child_options;

    explicit LocalApiNode(const LocalApiNodeOptions& options = {});
    // Stops the node (SIGINT), waits for its end and starts it again on the
    // same state folder and hub; what the old one wrote stays in `ended`.
    void restart();
    ChildResult ended;
    std::filesystem::path state_dir() const { return dir.path / "state"; }
    // The port of "Local API listening addr=127.0.0.1:{port}", waiting up to
    // `limit` for the line; 0 when it did not come.
    std::uint16_t wait_listening(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The whole line of the first output line that contains `text`, waiting
    // up to `limit` for its end; "" when it did not come.
    std::string wait_line(std::string_view text,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));
};

}  // namespace velnor::testing
