// A small HTTP/1.1 server on the loopback interface for tests of HTTP
// clients: each path answers with a canned reply, or with a function of how
// many times that path was asked (1 for the first); unknown paths get 404.
// It records every request it read.
//
//   LoopbackServer server;
//   server.on("/status", Reply{200, R"({"ok":true})"});
//   ... the client under test asks http://127.0.0.1:{server.port()}/status ...
//   EXPECT_EQ(server.seen().size(), 1u);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velnor::testing {

// One request as the server saw it.
struct Seen {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;

    friend bool operator==(const Seen&, const Seen&) = default;
    friend void PrintTo(const Seen& s, std::ostream* os) {
        *os << s.method << " " << s.path << " [" << s.content_type << "] " << s.body;
    }
};

struct Reply {
    Reply(unsigned s = 200, std::string b = "{}") : status(s), body(std::move(b)) {}

    unsigned status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;  // no content-length: the body's size shows only while reading
    bool hang = false;     // read the request, never answer
};

inline Reply hanging() {
    Reply r;
    r.hang = true;
    return r;
}

class LoopbackServer {
  public:
    using Handler = std::function<Reply(int nth)>;

    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const;
    void on(const std::string& path, Handler h);
    void on(const std::string& path, Reply r);
    std::vector<Seen> seen() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::testing
