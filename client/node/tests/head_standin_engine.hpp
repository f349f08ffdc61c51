// A stand-in head engine for the head proxy tests: an HTTP/1.1 server on
// 127.0.0.1 (port chosen by the system), on a thread of its own, that
// records every request and answers each by the next script the test gave
// (a JSON 200 when none is left).
//
//   StandInEngine engine;
//   engine.then(EngineScript::sse({"data: 1\n\n", EngineStep::wait_go(), "data: 2\n\n"}));
//   ... the proxy's request reaches engine.base_url() ...
//   engine.go();                        // lets the script past its wait_go step
//   engine.requests()[0].target;
//
// A script is a list of steps run in order: its head (status line and
// headers) goes out at its `head` step (at once if it has none before a body
// step); pieces of the body go out as chunks of a chunked body, or the fixed
// body with its length in one piece. After the last step a chunked body is
// ended properly, unless the script cut the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velnor::testing {

struct EngineStep {
    enum class Kind {
        head,     // the status line and headers
        chunk,    // one chunk of the body: `text`
        pause,    // wait `pause`
        wait_go,  // wait until the test calls go()
        hang,     // send nothing more until the peer closes the connection
        cut,      // close the connection here
    };
    Kind kind = Kind::chunk;
    std::string text;
    std::chrono::milliseconds pause{0};

    static EngineStep head() { return {Kind::head, {}, {}}; }
    static EngineStep chunk(std::string text) { return {Kind::chunk, std::move(text), {}}; }
    static EngineStep wait(std::chrono::milliseconds d) { return {Kind::pause, {}, d}; }
    static EngineStep wait_go() { return {Kind::wait_go, {}, {}}; }
    static EngineStep hang() { return {Kind::hang, {}, {}}; }
    static EngineStep cut() { return {Kind::cut, {}, {}}; }
};

struct EngineScript {
    unsigned status = 200;
    // The head's header lines as written ("content-type: text/event-stream").
    std::vector<std::string> headers;
    // A body with a length, sent with the head; otherwise the body is chunked.
    std::optional<std::string> fixed_body;
    std::vector<EngineStep> steps;

    // `body` with its length and content type, after the steps given.
    static EngineScript json(unsigned status, std::string body, std::vector<EngineStep> before = {},
                             std::string content_type = "application/json; charset=utf-8");
    // An event stream: "text/event-stream", "cache-control: no-cache", then
    // the steps (text steps are chunks).
    static EngineScript sse(std::vector<EngineStep> steps);
};

struct SeenRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The values of every header of that name (lower case).
    std::vector<std::string> all(const std::string& name) const;
    std::optional<std::string> header(const std::string& name) const;
};

class StandInEngine {
  public:
    StandInEngine();
    ~StandInEngine();
    StandInEngine(const StandInEngine&) = delete;
    StandInEngine& operator=(const StandInEngine&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    void then(EngineScript script);
    void go();

    std::vector<SeenRequest> requests() const;
    std::size_t connections() const;  // accepted so far
    // Scripts that ended early because the peer went away (a failed write,
    // or the peer closing while the script hung).
    std::size_t peer_gone() const;
    std::size_t scripts_done() const;     // run to their end
    std::size_t body_bytes_sent() const;  // of chunk steps, framing left out
    // Waits until the condition holds or `limit` passes; whether it held.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;  // the server's state, on its thread (in the .cpp)

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::testing
